#include "tunnel/registration.h"

#include <array>
#include <utility>

#include "common/files.h"
#include "common/json.h"
#include "common/strings.h"
#include "platform/system.h"
#include "tunnel/constants.h"

namespace nexadel::tunnel {
namespace fs = std::filesystem;

namespace {

using Member = std::pair<std::string_view, std::string DeviceRecord::*>;

// The record's members in the order of the file.
constexpr std::array<Member, 5> kMembers{{
    {"registrationNonce", &DeviceRecord::RegistrationNonce},
    {"devicePublicId", &DeviceRecord::DevicePublicID},
    {"publicUrl", &DeviceRecord::PublicURL},
    {"ownerUserId", &DeviceRecord::OwnerUserID},
    {"deviceAccessToken", &DeviceRecord::DeviceAccessToken},
}};

constexpr std::string_view kInvalidTunnelURL = "url del tunel invalida";

std::string TrimmedEnv(const std::string& name) { return Trim(platform::GetEnv(name).value_or("")); }

// The device id of a public URL: the text between the first "/d/" and the last
// "/mcp", when the URL is exactly devicePublicURL of it.
Result<std::string> DeviceIdOf(std::string_view public_url) {
  const auto d = public_url.find("/d/");
  const auto mcp = public_url.rfind("/mcp");
  if (d == std::string_view::npos || mcp == std::string_view::npos || mcp < d + 3 + 1) {
    return Fail(ErrorKind::kInvalidArgument, std::string(kInvalidTunnelURL));
  }
  std::string id(public_url.substr(d + 3, mcp - (d + 3)));
  if (devicePublicURL(id) != public_url) return Fail(ErrorKind::kInvalidArgument, std::string(kInvalidTunnelURL));
  return id;
}

}  // namespace

Result<DeviceRecord> readStoredDevice(const fs::path& data_directory) {
  const fs::path path = data_directory / kDeviceFile;
  auto text = ReadWholeFile(path);
  if (!text) return Fail(FileExists(path) ? ErrorKind::kIo : ErrorKind::kNotFound, text.error());
  auto json = ParseJson(*text);
  if (!json) return Fail(ErrorKind::kInvalidArgument, std::string(kDeviceFile) + ": " + json.error());
  if (!json->is_object()) return Fail(ErrorKind::kInvalidArgument, std::string(kDeviceFile) + ": no es un objeto");
  DeviceRecord record;
  for (const auto& [key, field] : kMembers) {
    const auto member = json->find(key);
    if (member == json->end() || member->is_null()) continue;
    if (!member->is_string()) {
      return Fail(ErrorKind::kInvalidArgument, std::string(kDeviceFile) + ": " + std::string(key) + " no es texto");
    }
    record.*field = member->get<std::string>();
  }
  if (record.RegistrationNonce.empty()) return Fail(ErrorKind::kNotFound, std::string(kErrorNoRegistration));
  return record;
}

bool registrationReady(const Result<DeviceRecord>& stored) {
  if (!stored) return false;
  return !stored->DevicePublicID.empty() && !stored->OwnerUserID.empty() && !stored->DeviceAccessToken.empty() &&
         stored->PublicURL == devicePublicURL(stored->DevicePublicID);
}

Result<void> writeDevice(const fs::path& data_directory, const DeviceRecord& record) {
  OrderedJson json = OrderedJson::object();
  for (const auto& [key, field] : kMembers) json[std::string(key)] = record.*field;
  auto written = WriteFileAtomic(data_directory / kDeviceFile, Dump(json), fs::perms(0600));
  if (!written) return Fail(ErrorKind::kIo, written.error());
  return {};
}

Result<void> SeedInstalledDevice(const fs::path& data_directory) {
  DeviceRecord record;
  record.OwnerUserID = TrimmedEnv("TORVANEL_USER_ID");
  record.PublicURL = TrimmedEnv("TORVANEL_PUBLIC_URL");
  record.DeviceAccessToken = TrimmedEnv("TORVANEL_DEVICE_TOKEN");
  record.RegistrationNonce = TrimmedEnv("TORVANEL_REGISTRATION_NONCE");
  if (record.OwnerUserID.empty() || record.PublicURL.empty() || record.DeviceAccessToken.empty() ||
      record.RegistrationNonce.empty()) {
    return {};
  }
  auto id = DeviceIdOf(record.PublicURL);
  if (!id) return std::unexpected(std::move(id.error()));
  record.DevicePublicID = std::move(*id);
  return writeDevice(data_directory, record);
}

}  // namespace nexadel::tunnel
