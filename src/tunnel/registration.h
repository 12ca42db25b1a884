#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace nexadel::tunnel {

// The tunnel device record "device.json" of the data folder: five texts, written
// in this order as compact JSON with mode 0600.
struct DeviceRecord {
  std::string registration_nonce;  // empty: no record
  std::string device_public_id;    // the tunnel path "/d/<id>" and the frpc proxy name
  std::string public_url;          // must be DevicePublicURL of the id
  std::string owner_user_id;
  std::string device_access_token;  // a secret: the header the tunnel server adds to each request

  bool operator==(const DeviceRecord&) const = default;
};

// The error of a record without a registration nonce.
inline constexpr std::string_view kErrorNoRegistration = "sin registro de equipo";

// Reads the data folder's "device.json" (members by name, others ignored).
// A record with an empty nonce fails with "sin registro de equipo".
Result<DeviceRecord> ReadStoredDevice(const std::filesystem::path& data_directory);

// Whether the tunnel can run on what was read: read without error, id, owner and
// token set, and the public URL exactly DevicePublicURL of the id (nothing trimmed).
bool RegistrationReady(const Result<DeviceRecord>& stored);

// Writes the record as the data folder's "device.json" (mode 0600), replacing any.
Result<void> WriteDevice(const std::filesystem::path& data_directory, const DeviceRecord& record);

// The installer's step: from TORVANEL_USER_ID, TORVANEL_PUBLIC_URL,
// TORVANEL_DEVICE_TOKEN and TORVANEL_REGISTRATION_NONCE (each trimmed) writes the
// device record. With any of them empty nothing changes. A public URL that is not
// the tunnel's "/d/<id>/mcp" fails with "url del tunel invalida".
Result<void> SeedInstalledDevice(const std::filesystem::path& data_directory);

}  // namespace nexadel::tunnel
