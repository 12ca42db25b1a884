/*
 * Supplies random bytes, text encodings for binary data, a constant-time comparison and SHA-256.
 * Binary data travels in strings, so bytes are turned into unsigned char before a shift or table
 * lookup; a signed char would spoil values from 0x80 up. The one-call hash functions run through
 * the Sha256 class, which is constructed, updated as often as needed and finished once.
 */
#include "crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <span>

#include "platform/file_io.h"
#include "platform/system.h"

namespace nexadel::crypto {
namespace {

constexpr std::string_view kBase64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of the alphabet above: each value must equal the character's position there. The +
// and / of ordinary base64 give -1.
int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// Straight from the system's source: OpenSSL's generator would cost its
// start-up (configuration, providers) on the first call, which serve makes
// before it listens.
std::optional<std::string> RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (!platform::FillRandom(std::as_writable_bytes(std::span(bytes.data(), bytes.size())))) return std::nullopt;
  return bytes;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high half goes first, so byte 0xaf gives "af".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64UrlAlphabet[(group >> 18) & 63]);
    out.push_back(kBase64UrlAlphabet[(group >> 12) & 63]);
    out.push_back(kBase64UrlAlphabet[(group >> 6) & 63]);
    out.push_back(kBase64UrlAlphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over gives two characters and two give three, with the missing low bits zero:
  // "M" becomes "TQ" and "Ma" becomes "TWE".
  if (rest > 0) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kBase64UrlAlphabet[(group >> 18) & 63]);
    out.push_back(kBase64UrlAlphabet[(group >> 12) & 63]);
    if (rest == 2) out.push_back(kBase64UrlAlphabet[(group >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character beyond a multiple of four carries 6 bits, too few for a byte, so no valid
  // encoding has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t group = 0;
  int bits = 0;
  for (char c : text) {
    const int value = Base64UrlValue(c);
    if (value < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // A byte leaves as soon as eight bits are waiting. For "TWE" the count runs 6, 12 down to 4,
    // then 10 down to 2: two bytes come out and the last 2 bits are not written. Bits shifted off
    // the top of group have already been output.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((group >> bits) & 0xff));
    }
  }
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp goes through the whole length wherever the difference lies, while == may stop at
  // the first one. Empty views are answered beforehand, as their data pointers may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Defined here so that the header needs no OpenSSL include.
struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr);
}

// Defaulted here, not in the header, because unique_ptr can delete a Context only where that type
// is complete.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) { EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()); }

std::array<std::uint8_t, 32> Sha256::Finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md, digest.data(), &length);
  return digest;
}

// Ends the digest through Finish, so an object gets one call to either of them, not both.
std::string Sha256::FinishHex() {
  const auto digest = Finish();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.Update(bytes);
  return digest.FinishHex();
}

Result<std::string> Sha256FileHex(const std::filesystem::path& path) {
  // Binary mode matters on Windows, where text mode would convert line ends and change the digest.
  std::FILE* file = platform::OpenFile(path, "rb");
  if (file == nullptr) return std::unexpected(SystemError("open", path, errno));
  Sha256 digest;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) digest.Update(std::string_view(buffer, n));
  // fread returns 0 both at the end and on failure; ferror tells them apart. errno is saved before
  // fclose, which may overwrite it.
  const int read_error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (read_error != 0) return std::unexpected(SystemError("read", path, read_error));
  return digest.FinishHex();
}

}  // namespace nexadel::crypto
