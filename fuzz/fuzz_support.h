// What the fuzz targets share: splitting one input into fields, the check that
// stops the run when a property fails, and a scratch folder per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nexadel::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first `count - 1` fields end at `separator`; the last one takes the rest.
// Missing fields are empty.
std::vector<std::string_view> SplitFields(std::string_view input, std::size_t count, char separator = '\n');

// Reports the broken property with the values that broke it and aborts, which
// libFuzzer records as a crash with the input that caused it.
[[noreturn]] void PropertyFailed(std::string_view property, std::string_view detail = {});

// A fresh folder for this process, removed with its contents when the process ends.
const std::filesystem::path& ScratchFolder();

// Removes everything inside the folder, keeping the folder.
void EmptyFolder(const std::filesystem::path& folder);

}  // namespace nexadel::fuzz

#define FUZZ_CHECK(condition, detail)                                        \
  do {                                                                       \
    if (!(condition)) ::nexadel::fuzz::PropertyFailed(#condition, (detail)); \
  } while (false)
