#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/browser.h"
#include "support/temp_dir.h"

namespace nexadel::platform {
namespace {

using namespace std::chrono_literals;
using nexadel::testing::ReadTestFile;
using nexadel::testing::ScopedEnv;
using nexadel::testing::TempDir;
using nexadel::testing::WriteTestFile;

TEST(BrowserPosixTest, TheAddressGoesToXdgOpenAsOneArgument) {
  TempDir temp;
  const auto record = temp / "argumentos";
  // The script writes the argument count and the arguments to a .tmp file and then renames it, so
  // the record never appears half written. /bin/mv is spelled out because PATH holds only this bin
  // folder.
  WriteTestFile(temp / "bin" / "xdg-open",
                "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + record.string() + ".tmp'\n/bin/mv '" + record.string() +
                    ".tmp' '" + record.string() + "'\n");
  ::chmod((temp / "bin" / "xdg-open").c_str(), 0755);
  ScopedEnv path("PATH", (temp / "bin").c_str());

  // A shell would act on ;, & and $(id); arriving unchanged as one argument shows that none came
  // between.
  const std::string url = "https://cuenta.torvanel.example/activar?codigo=AB;CD&x=$(id)";
  ASSERT_TRUE(OpenInBrowser(url).has_value());
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadTestFile(record), "1|" + url + "|");
}

TEST(BrowserPosixTest, WithoutXdgOpenTheErrorSaysItIsMissing) {
  TempDir temp;
  ScopedEnv path("PATH", temp.path().c_str());
  auto opened = OpenInBrowser("https://ejemplo.example/");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "xdg-open no está disponible");
}

}  // namespace
}  // namespace nexadel::platform
