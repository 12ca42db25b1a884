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
    {"registrationNonce", &DeviceRecord::registration_nonce},
    {"devicePublicId", &DeviceRecord::device_public_id},
    {"publicUrl", &DeviceRecord::public_url},
    {"ownerUserId", &DeviceRecord::owner_user_id},
    {"deviceAccessToken", &DeviceRecord::device_access_token},
}};

constexpr std::string_view kInvalidTunnelURL = "url del tunel invalida";

std::string TrimmedEnv(const std::string& name) { return Trim(platform::GetEnv(name).value_or("")); }

// The device id of a public URL: the text between the first "/d/" and the last
// "/mcp", when the URL is exactly DevicePublicURL of it.
Result<std::string> DeviceIdOf(std::string_view public_url) {
  const auto d = public_url.find("/d/");
  const auto mcp = public_url.rfind("/mcp");
  if (d == std::string_view::npos || mcp == std::string_view::npos || mcp < d + 3 + 1) {
    return Fail(ErrorKind::kInvalidArgument, std::string(kInvalidTunnelURL));
  }
  std::string id(public_url.substr(d + 3, mcp - (d + 3)));
  if (DevicePublicURL(id) != public_url) return Fail(ErrorKind::kInvalidArgument, std::string(kInvalidTunnelURL));
  return id;
}

}  // namespace

Result<DeviceRecord> ReadStoredDevice(const fs::path& data_directory) {
  const fs::path path = data_directory / kDeviceFile;
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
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
  if (record.registration_nonce.empty()) return Fail(ErrorKind::kNotFound, std::string(kErrorNoRegistration));
  return record;
}

bool RegistrationReady(const Result<DeviceRecord>& stored) {
  if (!stored) return false;
  return !stored->device_public_id.empty() && !stored->owner_user_id.empty() && !stored->device_access_token.empty() &&
         stored->public_url == DevicePublicURL(stored->device_public_id);
}

Result<void> WriteDevice(const fs::path& data_directory, const DeviceRecord& record) {
  OrderedJson json = OrderedJson::object();
  for (const auto& [key, field] : kMembers) json[std::string(key)] = record.*field;
  auto written = WriteFileAtomic(data_directory / kDeviceFile, Dump(json), fs::perms(0600));
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<void> SeedInstalledDevice(const fs::path& data_directory) {
  DeviceRecord record;
  record.owner_user_id = TrimmedEnv("TORVANEL_USER_ID");
  record.public_url = TrimmedEnv("TORVANEL_PUBLIC_URL");
  record.device_access_token = TrimmedEnv("TORVANEL_DEVICE_TOKEN");
  record.registration_nonce = TrimmedEnv("TORVANEL_REGISTRATION_NONCE");
  if (record.owner_user_id.empty() || record.public_url.empty() || record.device_access_token.empty() ||
      record.registration_nonce.empty()) {
    return {};
  }
  auto id = DeviceIdOf(record.public_url);
  if (!id) return std::unexpected(std::move(id.error()));
  record.device_public_id = std::move(*id);
  return WriteDevice(data_directory, record);
}

}  // namespace nexadel::tunnel
