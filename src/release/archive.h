#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nexadel::release {

// What one archive may unpack to. An archive past either bound is refused (and
// whatever it had unpacked is left to the caller's scratch folder).
struct UnpackLimits {
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;  // 1 GiB of file contents
  std::size_t max_entries = 100'000;
};

// Unpacks a ZIP archive into `folder`: folders and regular files only (links and
// other kinds are skipped), every file with bits 0755. Each entry name goes
// through SafeTarget; the first unsafe one stops the whole unpack.
Result<void> ExtractZip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                        const UnpackLimits& limits = {});

// Unpacks a gzip-compressed tar into `folder` the same way. Regular files get
// `file_mode`, or, when it is not given, the entry's own bits masked with 0755.
Result<void> ExtractTarGz(const std::filesystem::path& archive, const std::filesystem::path& folder,
                          std::optional<std::filesystem::perms> file_mode, const UnpackLimits& limits = {});

// The path inside `folder` where the entry `entry_name` (as written in the
// archive) is unpacked, decided by lexical rules only: "ruta absoluta en el
// archivo: %s" or "ruta fuera del destino: %s" for names that would leave it.
Result<std::filesystem::path> SafeTarget(const std::filesystem::path& folder, std::string_view entry_name);

namespace detail {

// The file name rules of one platform: POSIX ("/" only) or Windows ("/" and "\",
// drive letters, network shares).
enum class PathRules { kPosix, kWindows };

#ifdef _WIN32
inline constexpr PathRules kPlatformRules = PathRules::kWindows;
#else
inline constexpr PathRules kPlatformRules = PathRules::kPosix;
#endif

// The entry name cleaned lexically (separators made the platform's, repeated ones
// collapsed, "." dropped, "x/.." pairs removed, ".." at a root dropped), as
// UTF-8 text; "." for the folder itself. Fails as SafeTarget does.
Result<std::string> CleanEntryName(std::string_view entry_name, PathRules rules);

}  // namespace detail

}  // namespace nexadel::release
