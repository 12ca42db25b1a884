/*
 * Checks the crypto helpers against fixed vectors and, for files, against the in-memory digest of
 * the same bytes, so the two known SHA-256 values support both paths.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nexadel::crypto {
namespace {

TEST(Base64UrlTest, EncodesWithoutPaddingAndDecodesBothForms) {
  struct Case {
    std::string bytes, encoded;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {std::string("\x01\x00\x01", 3), "AQAB"}};
  // The bytes fb ff split into the six-bit values 62, 63 and 60, so "-_8" covers both letters in
  // which this alphabet differs from plain Base64.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.encoded);
    EXPECT_EQ(Base64UrlDecode(c.encoded), c.bytes);
  }
  EXPECT_EQ(Base64UrlDecode("Zg=="), "f");
  EXPECT_FALSE(Base64UrlDecode("Zm9v+"));
  // One letter carries six bits, too few for a byte, so it is refused and not read as empty.
  EXPECT_FALSE(Base64UrlDecode("Z"));
  EXPECT_FALSE(Base64UrlDecode("a b"));
}

TEST(Sha256Test, DigestsOfTextAndOfAFileReadInPieces) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testing::TempDir dir;
  const std::string big(200'000, 'a');
  // Any file name opens, one outside any Windows ANSI code page too.
  for (const std::filesystem::path& name : {std::filesystem::path("f"), std::filesystem::path(u8"José-数据")}) {
    testing::WriteTestFile(dir.path() / name, big);
    EXPECT_EQ(Sha256FileHex(dir.path() / name), Sha256Hex(big));
  }
  auto missing = Sha256FileHex(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

TEST(CryptoHelpersTest, RandomBytesHexAndComparison) {
  const auto a = RandomBytes(16), b = RandomBytes(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
  // The length is given because the leading zero byte would otherwise end the literal at once.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xab\xff", 3)), std::string("00abff"));
  EXPECT_TRUE(ConstantTimeEquals("token", "token"));
  EXPECT_FALSE(ConstantTimeEquals("token", "tokeN"));
  EXPECT_FALSE(ConstantTimeEquals("token", "token2"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

}  // namespace
}  // namespace nexadel::crypto
