#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace nexadel::tunnel {

// The tunnel device record "device.json" of the data folder: five texts, written
// in this order as compact JSON with mode 0600.
struct DeviceRecord {
  std::string RegistrationNonce;  // empty: no record
  std::string DevicePublicID;     // the tunnel path "/d/<id>" and the frpc proxy name
  std::string PublicURL;          // must be devicePublicURL of the id
  std::string OwnerUserID;
  std::string DeviceAccessToken;  // a secret: the header the tunnel server adds to each request

  bool operator==(const DeviceRecord&) const = default;
};

// The error of a record without a registration nonce.
inline constexpr std::string_view kErrorNoRegistration = "sin registro de equipo";

// Reads the data folder's "device.json" (members by name, others ignored).
// A record with an empty nonce fails with "sin registro de equipo".
Result<DeviceRecord> readStoredDevice(const std::filesystem::path& data_directory);

// Whether the tunnel can run on what was read: read without error, id, owner and
// token set, and the public URL exactly devicePublicURL of the id (nothing trimmed).
bool registrationReady(const Result<DeviceRecord>& stored);

// Writes the record as the data folder's "device.json" (mode 0600), replacing any.
Result<void> writeDevice(const std::filesystem::path& data_directory, const DeviceRecord& record);

// The installer's step: from TORVANEL_USER_ID, TORVANEL_PUBLIC_URL,
// TORVANEL_DEVICE_TOKEN and TORVANEL_REGISTRATION_NONCE (each trimmed) writes the
// device record. With any of them empty nothing changes. A public URL that is not
// the tunnel's "/d/<id>/mcp" fails with "url del tunel invalida".
Result<void> SeedInstalledDevice(const std::filesystem::path& data_directory);

}  // namespace nexadel::tunnel
