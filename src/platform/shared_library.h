#pragma once

#include <string>

#include "common/error.h"

namespace nexadel::platform {

// A shared library loaded into the process for the rest of its life (never
// unloaded: what was resolved from it stays valid).
class SharedLibrary {
 public:
  // Loads the library by its file name, searched where the system searches.
  static Result<SharedLibrary> Open(const std::string& file_name);

  // The address of an exported function or object; null when the library lacks it.
  void* Find(const char* symbol) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace nexadel::platform
