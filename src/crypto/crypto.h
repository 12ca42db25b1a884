#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nexadel::crypto {

// Bytes from the system's cryptographic random source; nothing when it fails.
std::optional<std::string> RandomBytes(std::size_t count);

// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);

// Base64url without padding (RFC 4648 section 5), and its decoding, which also
// takes padded input; nothing for any character outside the alphabet.
std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::string> Base64UrlDecode(std::string_view text);

// Compares in time that depends only on the lengths, so that a secret cannot be
// guessed byte by byte from response times.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// SHA-256 over data fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The 32-byte digest; the object cannot be fed afterwards.
  std::array<std::uint8_t, 32> Finish();
  std::string FinishHex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string Sha256Hex(std::string_view bytes);
// The digest of a file read in pieces (never whole), in lower-case hexadecimal.
Result<std::string> Sha256FileHex(const std::filesystem::path& path);

}  // namespace nexadel::crypto
