/*
 * Loads a shared library with dlopen and looks up its symbols by name; a failed load becomes an
 * Error with the loader's reason.
 */
#include <dlfcn.h>

#include "platform/shared_library.h"

namespace nexadel::platform {

Result<SharedLibrary> SharedLibrary::Open(const std::string& file_name) {
  // RTLD_NOW resolves undefined functions here, so a missing one fails the load, not a later call.
  void* handle = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    Error error = MakeError(ErrorKind::kUnavailable, "no se pudo cargar " + file_name + ": " +
                                                         (reason != nullptr ? reason : "error desconocido"));
    error.operation = "dlopen";
    error.path = file_name;
    return std::unexpected(std::move(error));
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::Find(const char* symbol) const { return ::dlsym(handle_, symbol); }

}  // namespace nexadel::platform
