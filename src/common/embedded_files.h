#pragma once

#include <cstddef>
#include <span>

namespace nexadel::embedded {

// One file of the trees compiled into the program ("library", "tools", "catalogo").
struct EmbeddedFile {
  const char* path;  // relative to the repository root, "/"-separated
  const char* data;
  std::size_t size;
};

// All embedded files, sorted by path in byte order.
std::span<const EmbeddedFile> Files();

}  // namespace nexadel::embedded
