/*
 * Keeps the registration of this device in device.json and checks when it may be used. WriteDevice
 * stores a record, ReadStoredDevice gives it back or an error, and RegistrationReady takes that
 * whole result, so a failed read simply counts as not ready. SeedInstalledDevice builds the same
 * record from four environment variables, taking the device id out of the public URL. The URL
 * builders tie these together: a record is usable only if its URL is exactly the one built from
 * its id.
 */
#include "tunnel/registration.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "support/temp_dir.h"
#include "tunnel/constants.h"

namespace nexadel::tunnel {
namespace {

namespace fs = std::filesystem;
using nexadel::testing::ReadTestFile;
using nexadel::testing::ScopedEnv;
using nexadel::testing::TempDir;
using nexadel::testing::WriteTestFile;

// Built from the build setting, so the expected URLs follow whatever tunnel host this build is
// made for.
const std::string kBase = "https://" + std::string(settings::kTunnelHost);

TEST(DeviceUrlTest, BuildsOnTheTunnelHost) {
  EXPECT_EQ(TunnelBaseURL(), kBase);
  EXPECT_EQ(DeviceBaseURL("x1"), kBase + "/d/x1");
  EXPECT_EQ(DevicePublicURL("x1"), kBase + "/d/x1/mcp");
}

// The seeding test compares against this record as well, so its values must stay equal to the
// trimmed ones passed there.
DeviceRecord SampleRecord() {
  return DeviceRecord{"nonce-1", "x1", DevicePublicURL("x1"), "usuario-7", "token-del-equipo"};
}

TEST(DeviceRecordTest, IsWrittenAsCompactJsonInItsOrderForThisUserOnly) {
  TempDir dir;
  ASSERT_TRUE(WriteDevice(dir.path(), SampleRecord()));
  // The comparison is by bytes: the member order and the lack of blanks are part of the expected
  // format, not just the values.
  EXPECT_EQ(ReadTestFile(dir / "device.json"),
            "{\"registrationNonce\":\"nonce-1\",\"devicePublicId\":\"x1\",\"publicUrl\":\"" + kBase +
                "/d/x1/mcp\",\"ownerUserId\":\"usuario-7\",\"deviceAccessToken\":\"token-del-equipo\"}");
  EXPECT_EQ(fs::status(dir / "device.json").permissions(), fs::perms(0600));
  auto read = ReadStoredDevice(dir.path());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, SampleRecord());
  EXPECT_TRUE(RegistrationReady(read));
}

TEST(DeviceRecordTest, OnlyAWholeMatchingRecordIsReady) {
  const std::string url = DevicePublicURL("x1");
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nothing: no device.json
    bool ready;
    std::string error;  // expected error of the read, when it fails with a known text
  };
  // The near misses differ from a good record in one respect each. "x1 " is not trimmed, so the
  // URL built from it no longer equals the stored one, and a trailing slash breaks the same
  // equality from the other side. Member order, unknown members and a null in an unknown member do
  // no harm.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, ""},
      {"not json", "{no", false, ""},
      {"not an object", "[]", false, ""},
      {"a member that is not text", R"({"registrationNonce":"n","devicePublicId":7})", false, ""},
      {"empty nonce",
       R"({"registrationNonce":"","devicePublicId":"x1","publicUrl":")" + url +
           R"(","ownerUserId":"u","deviceAccessToken":"t"})",
       false, "sin registro de equipo"},
      {"url with a trailing slash",
       R"({"registrationNonce":"n","devicePublicId":"x1","publicUrl":")" + url +
           R"(/","ownerUserId":"u","deviceAccessToken":"t"})",
       false, ""},
      {"id with a blank, not trimmed",
       R"({"registrationNonce":"n","devicePublicId":"x1 ","publicUrl":")" + url +
           R"(","ownerUserId":"u","deviceAccessToken":"t"})",
       false, ""},
      {"no owner",
       R"({"registrationNonce":"n","devicePublicId":"x1","publicUrl":")" + url + R"(","deviceAccessToken":"t"})", false,
       ""},
      {"no token", R"({"registrationNonce":"n","devicePublicId":"x1","publicUrl":")" + url + R"(","ownerUserId":"u"})",
       false, ""},
      {"members in another order, one more, a null",
       R"({"extra":1,"deviceAccessToken":"t","ownerUserId":"u","publicUrl":")" + url +
           R"(","devicePublicId":"x1","registrationNonce":"n","otro":null})",
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) WriteTestFile(dir / "device.json", *c.file);
    const auto read = ReadStoredDevice(dir.path());
    EXPECT_EQ(RegistrationReady(read), c.ready);
    // An empty error here does not mean that the read succeeds, only that the case does not pin
    // down its outcome.
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

class SeedInstalledDeviceTest : public ::testing::Test {
 protected:
  // The variables stay set until SeedInstalledDevice has returned, because the result is computed
  // before the ScopedEnv locals are destroyed. A null argument is how a test leaves one variable
  // out.
  Result<void> Seed(const char* user, const char* url, const char* token, const char* nonce) {
    ScopedEnv user_env("TORVANEL_USER_ID", user);
    ScopedEnv url_env("TORVANEL_PUBLIC_URL", url);
    ScopedEnv token_env("TORVANEL_DEVICE_TOKEN", token);
    ScopedEnv nonce_env("TORVANEL_REGISTRATION_NONCE", nonce);
    return SeedInstalledDevice(dir_.path());
  }
  TempDir dir_;
};

TEST_F(SeedInstalledDeviceTest, WritesTheRecordFromTheTrimmedVariables) {
  // Spaces, a tab and a newline around the values must all go; a newline left in the URL would
  // keep it from ending in /mcp.
  const std::string url = "  " + DevicePublicURL("x1") + "\n";
  ASSERT_TRUE(Seed(" usuario-7 ", url.c_str(), "token-del-equipo\t", " nonce-1"));
  auto read = ReadStoredDevice(dir_.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, SampleRecord());
}

TEST_F(SeedInstalledDeviceTest, ChangesNothingUnlessAllFourAreSet) {
  // This text is not a valid record, so even a rewrite with good values would show. A missing or
  // blank variable counts as success: there is nothing to seed, and the earlier file stays.
  WriteTestFile(dir_ / "device.json", "anterior");
  const std::string url = DevicePublicURL("x1");
  EXPECT_TRUE(Seed("u", url.c_str(), "t", nullptr));
  EXPECT_TRUE(Seed("u", url.c_str(), "  ", "n"));
  EXPECT_TRUE(Seed(nullptr, url.c_str(), "t", "n"));
  EXPECT_EQ(ReadTestFile(dir_ / "device.json"), "anterior");
}

TEST_F(SeedInstalledDeviceTest, TakesTheIdBetweenTheFirstDAndTheLastMcp) {
  // The id may itself contain slashes or "/mcp". For "<base>/d/x/mcp/y/mcp" the prefix "<base>/d/"
  // and the final "/mcp" are cut off, which leaves "x/mcp/y"; stopping at the first "/mcp" would
  // give "x".
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {DevicePublicURL("a/b"), "a/b"},
      {DevicePublicURL("x/mcp/y"), "x/mcp/y"},
      {DevicePublicURL("é"), "é"},
  };
  for (const auto& [url, id] : accepted) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(Seed("u", url.c_str(), "t", "n"));
    // Every round overwrites the record of the one before, so the id read back belongs to this
    // URL.
    EXPECT_EQ(ReadStoredDevice(dir_.path())->device_public_id, id);
  }
  const std::vector<std::string> refused = {
      kBase + "/d//mcp",                // an empty id
      "https://otro.example/d/x1/mcp",  // another host
      kBase + "/d/x1/mcp/",             // something after /mcp
      kBase + "/d/x1",                  // no /mcp
      kBase + "/x1/mcp",                // no /d/
      "http://" + std::string(settings::kTunnelHost) + "/d/x1/mcp",
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    auto seeded = Seed("u", url.c_str(), "t", "n");
    ASSERT_FALSE(seeded);
    EXPECT_EQ(seeded.error().message, "url del tunel invalida");
  }
}

}  // namespace
}  // namespace nexadel::tunnel
