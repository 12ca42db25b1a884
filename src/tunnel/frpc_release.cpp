#include "tunnel/frpc_release.h"

#include "build_settings.h"
#include "tunnel/constants.h"

namespace nexadel::tunnel {

std::string FrpcAssetName() {
  const std::string os(settings::kTargetOS);
  const std::string extension = os == "windows" ? ".zip" : ".tar.gz";
  return "frp_" + std::string(kFrpVersion) + "_" + os + "_" + std::string(settings::kTargetArch) + extension;
}

release::Profile FrpcReleaseProfile(std::string release_url) {
  release::Profile profile;
  profile.release_url = std::move(release_url);
  profile.checksum_list = "frp_sha256_checksums.txt";
  profile.download_prefix = "nexadel-frp-";
  profile.unpack_prefix = "nexadel-frpc-";
  profile.is_program = [program = FrpcProgramName()](std::string_view name) { return name == program; };
  profile.missing_message = "el archivo no trae " + FrpcProgramName();
  profile.tar_file_mode = std::filesystem::perms(0755);
  profile.start_output = release::StartOutput::kDiscard;
  profile.start_failure_prefix = "frpc no arranca: ";
  return profile;
}

Result<void> EnsureFrpcBinary(const std::filesystem::path& target, const release::Options& options) {
  if (release::FileIsExecutable(target)) return {};
  const auto profile =
      FrpcReleaseProfile(release::ReleaseLocation("NEXADEL_FRP_RELEASE_URL", settings::kFrpReleaseURL));
  return release::Install(profile, FrpcAssetName(), target, options);
}

}  // namespace nexadel::tunnel
