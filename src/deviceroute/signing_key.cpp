/*
 * Keeps an RSA signing key in a PEM file and hands out its public numbers, creating the file when
 * it is missing. SigningKey::Get runs LoadOrCreateSigningKey once and caches the result;
 * RsaPublicJwk turns such numbers into a JWK.
 */
#include "deviceroute/signing_key.h"

#include "common/files.h"
#include "crypto/crypto.h"
#include "platform/private_file.h"

namespace nexadel::deviceroute {
namespace {

namespace fs = std::filesystem;

// Eight random bytes give 16 hex digits, so processes creating a key at the same time write to
// different scratch files.
Result<std::string> ScratchName() {
  auto random = crypto::RandomBytes(8);
  if (!random) return Fail(ErrorKind::kInternal, "no se pudo leer la fuente aleatoria del sistema");
  return "." + std::string(kSigningKeyFile) + "." + crypto::HexEncode(*random) + ".tmp";
}

// Writes a new key to a scratch file and links it to `path`. True when this
// call's key took the name, false when a file was already there.
Result<bool> CreateKeyFile(const fs::path& path) {
  auto pem = crypto::NewRsaPrivateKeyPem(kSigningKeyBits);
  if (!pem) return std::unexpected(pem.error());
  auto name = ScratchName();
  if (!name) return std::unexpected(name.error());
  // The scratch file goes in the key's own folder because a hard link cannot cross file systems.
  const fs::path scratch = path.parent_path() / *name;
  auto created = platform::CreatePrivateFile(scratch, *pem);
  if (!created) return std::unexpected(created.error());
  if (!*created) return Fail(ErrorKind::kInternal, "el archivo temporal de la clave ya existe");
  std::error_code linked;
  fs::create_hard_link(scratch, path, linked);
  std::error_code ignored;
  // Removed whether or not the link was made; after a successful link the key stays reachable
  // through `path`.
  fs::remove(scratch, ignored);
  if (linked == std::errc::file_exists) return false;
  if (linked) return std::unexpected(SystemError("link", path, linked));
  return true;
}

}  // namespace

Result<crypto::RsaPublicNumbers> LoadOrCreateSigningKey(const fs::path& folder) {
  // Without a data folder the key would land in whatever folder the process runs in.
  if (folder.empty()) return Fail(ErrorKind::kInvalidArgument, "no hay carpeta de datos para la clave de firma");
  const fs::path path = folder / kSigningKeyFile;
  auto text = ReadWholeFile(path);
  // Only a missing file leads to a new key. Any other read error is returned, so an existing key
  // that cannot be read is not replaced.
  if (!text && text.error().kind == ErrorKind::kNotFound) {
    auto created = CreateKeyFile(path);
    if (!created) return std::unexpected(created.error());
    // Read back even when `created` is false: another process then took the name first, and its
    // key is the one to use.
    text = ReadWholeFile(path);
  }
  if (!text) return std::unexpected(text.error());
  return crypto::RsaPublicNumbersFromPem(*text);
}

Json RsaPublicJwk(const crypto::RsaPublicNumbers& key) {
  Json jwk = Json::object();
  jwk["kty"] = "RSA";
  jwk["use"] = "sig";
  jwk["alg"] = "RS256";
  jwk["kid"] = kSigningKeyId;
  jwk["n"] = crypto::Base64UrlEncode(key.modulus);
  jwk["e"] = crypto::Base64UrlEncode(key.exponent);
  return jwk;
}

const Result<crypto::RsaPublicNumbers>& SigningKey::Get() {
  std::call_once(once_, [this] {
    result_.emplace(LoadOrCreateSigningKey(folder_));
    // Stored after result_ is filled, with release order, so a thread that sees Loaded() true also
    // sees the result.
    loaded_.store(true, std::memory_order_release);
  });
  return *result_;
}

}  // namespace nexadel::deviceroute
