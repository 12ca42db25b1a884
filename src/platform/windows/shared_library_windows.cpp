/*
 * Loads a DLL and looks up its exports through the module handle kept in the SharedLibrary object.
 */
#include <windows.h>

#include "platform/shared_library.h"
#include "platform/windows/utf16.h"

namespace nexadel::platform {

Result<SharedLibrary> SharedLibrary::Open(const std::string& file_name) {
  HMODULE module = LoadLibraryW(Widen(file_name).c_str());
  if (module == nullptr) {
    Error error = SystemError("LoadLibrary", file_name, static_cast<int>(GetLastError()));
    return std::unexpected(std::move(error));
  }
  return SharedLibrary(module);
}

// Returns null for a name the module does not export, as GetProcAddress does.
void* SharedLibrary::Find(const char* symbol) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), symbol));
}

}  // namespace nexadel::platform
