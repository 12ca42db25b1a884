/*
 * Picks the archive of the code index program for the build's platform and hands it to the shared
 * release procedure. EnsureBinary passes the platform's names to EnsureBinaryFrom, which stops if
 * the target is already in place and otherwise runs InstallReleaseAsset name by name. That builds
 * a fresh profile on each call and leaves the work to release::Install, so no state is kept
 * between attempts.
 */
#include "cbm/release.h"

#include "build_settings.h"
#include "common/log.h"
#include "common/strings.h"

namespace nexadel::cbm {

namespace detail {

// Both parts must match exactly: "linux" and "amd64" give codebase-memory-mcp-linux-amd64.tar.gz.
// Another pair gives an empty list, which EnsureBinaryFrom turns into kNotFound.
std::vector<std::string> AssetNamesFor(std::string_view os, std::string_view arch) {
  const std::string platform = std::string(os) + "-" + std::string(arch);
  if (os == "windows" && arch == "amd64") return {"codebase-memory-mcp-" + platform + ".zip"};
  if (os == "linux" && arch == "amd64") return {"codebase-memory-mcp-" + platform + ".tar.gz"};
  return {};
}

Result<void> EnsureBinaryFrom(const std::vector<std::string>& asset_names, const std::filesystem::path& target,
                              const release::Options& options) {
  // Tested before the empty list, so a program already in place satisfies even a platform that has
  // no asset.
  if (release::FileIsExecutable(target)) return {};
  if (asset_names.empty()) {
    return Fail(ErrorKind::kNotFound, "no hay binario de codebase memory para " + std::string(settings::kTargetOS) +
                                          "/" + std::string(settings::kTargetArch));
  }
  // A default Result<void> means success, so without the empty-list return above an empty loop
  // would report an install that never ran.
  Result<void> last;
  for (const std::string& asset : asset_names) {
    last = InstallReleaseAsset(asset, target, options);
    if (last) return last;
    LogLine("codebase memory " + asset + ": " + last.error().message);
  }
  return last;
}

}  // namespace detail

std::vector<std::string> ReleaseAssetNames() {
  return detail::AssetNamesFor(settings::kTargetOS, settings::kTargetArch);
}

release::Profile CbmReleaseProfile(std::string release_url) {
  release::Profile profile;
  profile.release_url = std::move(release_url);
  profile.checksum_list = "checksums.txt";
  profile.download_prefix = "nexadel-cbm-";
  profile.unpack_prefix = "nexadel-cbm-";
  // Compared in lower case, so the spelling of the archive entry may differ in case.
  profile.is_program = [](std::string_view name) {
    const std::string lower = AsciiLower(name);
    return lower == "codebase-memory-mcp" || lower == "codebase-memory-mcp.exe";
  };
  profile.missing_message = "el archivo no trae codebase-memory-mcp";
  profile.tar_file_mode = std::nullopt;  // the entry's own bits, masked with 0755
  profile.start_output = release::StartOutput::kCollect;
  profile.start_failure_prefix = "codebase memory no arranca: ";
  return profile;
}

Result<void> InstallReleaseAsset(std::string_view asset_name, const std::filesystem::path& target,
                                 const release::Options& options) {
  LogLine("descargando codebase memory " + std::string(asset_name));
  const auto profile = CbmReleaseProfile(release::ReleaseLocation("NEXADEL_CBM_RELEASE_URL", settings::kCbmReleaseURL));
  return release::Install(profile, asset_name, target, options);
}

Result<void> EnsureBinary(const std::filesystem::path& target, const release::Options& options) {
  return detail::EnsureBinaryFrom(ReleaseAssetNames(), target, options);
}

}  // namespace nexadel::cbm
