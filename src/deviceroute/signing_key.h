#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "crypto/rsa.h"

namespace nexadel::deviceroute {

inline constexpr std::string_view kSigningKeyFile = "oauth-signing-key.pem";
inline constexpr std::string_view kSigningKeyId = "nexadel-rs256";
inline constexpr int kSigningKeyBits = 2048;

// The public side of the key in "oauth-signing-key.pem" of `folder`. A missing
// file gets a new key: written whole to a scratch file (mode 0600 from the start)
// that is then linked to the name, which fails when the name exists, so of two
// processes on first use exactly one key wins and neither reads half a file. A
// file without a PEM block fails as kInvalidArgument.
Result<crypto::RsaPublicNumbers> LoadOrCreateSigningKey(const std::filesystem::path& folder);

// The key as a JWK: kty, use, alg, kid, n, e (n and e in unpadded base64url).
Json RsaPublicJwk(const crypto::RsaPublicNumbers& key);

// The signing key of one server: loaded on first use, and that result, failure
// included, kept for the life of the object. Callers at the same time wait for
// the one load.
class SigningKey {
 public:
  explicit SigningKey(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const Result<crypto::RsaPublicNumbers>& Get();
  // The load has been made (Get returns at once from now on).
  bool Loaded() const { return loaded_.load(std::memory_order_acquire); }

 private:
  const std::filesystem::path folder_;
  std::once_flag once_;
  std::optional<Result<crypto::RsaPublicNumbers>> result_;
  std::atomic<bool> loaded_ = false;
};

}  // namespace nexadel::deviceroute
