// The installer's steps: the copies, the task definition, the health wait, and a
// whole installation that stops where a step fails.
#include "install/installer.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "platform/background_service.h"
#include "support/python_server.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace nexadel::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::PythonServer;
using testing::ReadTestFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteTestFile;

const fs::path kFixtures = fs::path(NEXADEL_SOURCE_DIR) / "tests/install/fixtures";

// UTF-16LE (no byte order mark) back to UTF-8, for comparing texts.
std::string DecodeUtf16Le(std::string_view bytes) {
  std::string text;
  // Joins two bytes, low one first. The casts to unsigned char matter where char is signed: a byte
  // such as 0xE9 would otherwise become negative and set all the high bits.
  const auto unit = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  };
  // The bound i + 1 keeps unit from reading past the end, so an odd last byte is ignored.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t point = unit(i);
    // A code point above U+FFFF takes two units. For D834 DD1E: 0x10000 + (0x34 << 10) + 0x11E =
    // 0x1D11E. The check on i + 3 makes sure the second unit is there, and the extra step below
    // skips it.
    if (point >= 0xD800 && point <= 0xDBFF && i + 3 < bytes.size()) {
      point = 0x10000 + ((point - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    }
    // The size of the code point decides how many UTF-8 bytes are written, from one to four. The
    // first byte carries the length mark and the top bits, and each later byte carries six bits.
    // For example U+20AC takes the third branch and gives E2 82 AC.
    if (point < 0x80) {
      text += static_cast<char>(point);
    } else if (point < 0x800) {
      text += static_cast<char>(0xC0 | (point >> 6));
      text += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      text += static_cast<char>(0xE0 | (point >> 12));
      text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (point >> 18));
      text += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (point & 0x3F));
    }
  }
  return text;
}

TEST(TaskDefinitionTest, IsTheEscapedDefinitionInUtf16WithAByteOrderMark) {
  // The folder mixes what could break the definition: an accent, a space, the XML marks "&", "<"
  // and ">", and a character that needs two UTF-16 units.
  const std::string data = "C:\\Users\\José & Ana\\<prueba>\\𝄞";
  const std::string bytes =
      platform::EncodeUtf16Le(platform::TaskDefinition(PathFromText(data + "\\nexadel.exe"), PathFromText(data)));
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  // Six characters take twelve bytes. The length is given because every second byte is zero and
  // would end a plain literal.
  EXPECT_EQ(bytes.substr(2, 12), std::string("<\0?\0x\0m\0l\0 \0", 12));
  // The two mark bytes are skipped first, as the decoder would turn them into a character of the
  // text.
  EXPECT_EQ(DecodeUtf16Le(std::string_view(bytes).substr(2)), ReadTestFile(kFixtures / "nexadel-task.expected.xml"));
}

TEST(TaskDefinitionTest, EncodesEveryPlaneAndReplacesBrokenBytes) {
  struct Case {
    std::string utf8, utf16le;
  };
  // Broken input gives U+FFFD, stored as FD FF, once per bad byte. 0xFF can't start a character,
  // 0xC3 lacks its second byte, and E0 80 80 is an overlong form, so it counts as three bad bytes.
  const std::vector<Case> cases = {
      {"", ""},
      {"a", std::string("a\0", 2)},
      {"é", "\xE9\x00"s},
      {"€", "\xAC\x20"},
      {"𝄞", "\x34\xD8\x1E\xDD"},
      {"\xFF", "\xFD\xFF"},
      {"\xC3", "\xFD\xFF"},
      {"\xE0\x80\x80", "\xFD\xFF\xFD\xFF\xFD\xFF"},
  };
  for (const auto& c : cases) {
    // The byte order mark is written even when the text is empty.
    EXPECT_EQ(platform::EncodeUtf16Le(c.utf8), "\xFF\xFE" + c.utf16le) << c.utf8;
  }
}

TEST(UserUnitTest, RunsTheInstalledProgramInTheDataFolderAndRestartsItOnFailure) {
  // systemd reads "%" as the start of a specifier, so a literal one is doubled on both lines.
  // Quotes are escaped within the quoted ExecStart path, while WorkingDirectory takes the rest of
  // its line without quotes, spaces included.
  EXPECT_EQ(platform::SystemdUserUnit("/home/ana/Mis datos/100% \"nexadel\"/nexadel", "/home/ana/Mis datos/100%"),
            "[Unit]\nDescription=Nexadel\n\n[Service]\n"
            "ExecStart=\"/home/ana/Mis datos/100%% \\\"nexadel\\\"/nexadel\" serve\n"
            "WorkingDirectory=/home/ana/Mis datos/100%%\nRestart=on-failure\nRestartSec=60\n\n"
            "[Install]\nWantedBy=default.target\n");
}

TEST(SamePathTest, ComparesAbsoluteCleanedPathsWithLetterCase) {
  TempDir dir;
  const fs::path here = fs::current_path();
  struct Case {
    fs::path a, b;
    bool same;
  };
  // The paths under dir are not created, so the answer can't depend on files being there. "." and
  // ".." are resolved first, and a relative path counts from the current folder.
  const std::vector<Case> cases = {
      {dir / "a/b", dir / "a/b", true},      {dir / "a/./b", dir / "a/c/../b", true}, {dir / "a/b", dir / "a/B", false},
      {"relativo", here / "relativo", true}, {dir / "a", dir / "a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::SamePath(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(CopyTreeTest, CopiesInOrderSkippingBuildFoldersAndLinks) {
  TempDir dir;
  const fs::path source = dir / "dist";  // a root named like a skipped folder is still copied
  WriteTestFile(source / "a/manifest.json", "{}");
  WriteTestFile(source / ".git/config", "x");
  WriteTestFile(source / "a/node_modules/m.js", "x");
  WriteTestFile(source / "a/b/dist/out.js", "x");
  // This and "distintos" only begin like a skipped folder. They show that the whole name has to
  // match, not its start.
  WriteTestFile(source / "a/b/dist.txt", "se copia");
  WriteTestFile(source / "a/distintos/f.py", "se copia");
  WriteTestFile(source / "run.py", "print(1)");
  fs::permissions(source / "run.py", fs::perms(0755));
  // A link to a file and a link to a folder. Neither may reach the target, as a link or as a copy
  // of what it points to.
  fs::create_symlink(source / "run.py", source / "enlace.py");
  fs::create_directory_symlink(source / "a", source / "carpeta-enlace");
  const fs::path target = dir / "destino";
  // The target already holds files: one the source lacks, which must survive, and an old run.py,
  // which must be replaced.
  WriteTestFile(target / "solo-aqui.txt", "se queda");
  WriteTestFile(target / "run.py", "viejo");

  ASSERT_TRUE(detail::CopyTree(source, target));

  std::vector<std::string> copied;
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    copied.push_back(entry.path().lexically_relative(target).generic_string());
  }
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"a", "a/b", "a/b/dist.txt", "a/distintos", "a/distintos/f.py",
                                              "a/manifest.json", "run.py", "solo-aqui.txt"}));
  EXPECT_EQ(ReadTestFile(target / "run.py"), "print(1)");
  // The source file was 0755, so this shows that the copy gets a fixed mode and doesn't inherit
  // the one it had.
  EXPECT_EQ(fs::status(target / "run.py").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(target / "a/b").permissions(), fs::perms(0755));
  EXPECT_EQ(ReadTestFile(target / "solo-aqui.txt"), "se queda");

  // The same folder on both sides copies nothing.
  EXPECT_TRUE(detail::CopyTree(target, target / "." / ""));
}

TEST(CopyTreeTest, AMissingSourceIsAnError) {
  TempDir dir;
  // A missing source must be reported, not treated as an empty folder with nothing to copy.
  EXPECT_FALSE(detail::CopyTree(dir / "no-existe", dir / "destino"));
}

TEST(ProgramNameTest, RecognisesThisSystemsExecutablesOnly) {
  struct Case {
    fs::path program;
    bool ours;
  };
  // The file name decides, not the folders above it: "/nexadel/sleep" is not ours. Letter case is
  // ignored, and the ".exe" and ".previous" endings also count.
  const std::vector<Case> cases = {
      {"/home/u/.local/share/Nexadel/nexadel", true},
      {"C:/Users/u/AppData/Local/Nexadel/nexadel.exe", true},
      {"/datos/NEXADEL.EXE", true},
      {"/datos/nexadel.previous", true},
      {"/usr/bin/sleep", false},
      {"/usr/bin/python3", false},
      {"/nexadel/sleep", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::IsNexadelProgram(c.program), c.ours) << c.program;
}

class HealthTest : public ::testing::Test {
 protected:
  // Starts a fake server that is given the status and body to answer with. It is returned by
  // pointer so that a test can start a new one for each case.
  std::unique_ptr<PythonServer> Instance(int status, const std::string& body) {
    return std::make_unique<PythonServer>(kFixtures / "health_server.py", dir_.path(),
                                          std::vector<std::string>{std::to_string(status), body});
  }
  TempDir dir_;
};

TEST_F(HealthTest, PrintsTheScriptsLineOnceTheInstanceAnswers) {
  struct Case {
    std::string body, line;
  };
  // A 200 is enough to count as healthy. Missing fields or a body that isn't JSON turn into 0 and
  // an empty text, not into a failure.
  const std::vector<Case> cases = {
      {R"({"scriptCount":42,"cbmStatus":"listo","version":"x"})", "Scripts: 42. Codebase memory: listo\n"},
      {R"({"status":"ok"})", "Scripts: 0. Codebase memory: \n"},
      {"no es json", "Scripts: 0. Codebase memory: \n"},
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so the next case starts its own server with another body.
    auto instance = Instance(200, c.body);
    std::ostringstream out;
    ASSERT_TRUE(detail::WaitForHealth(instance->port(), out, 5s, 300ms));
    EXPECT_EQ(out.str(), c.line);
  }
}

TEST_F(HealthTest, GivesUpAfterTheDeadlineWithTheLastAnswer) {
  auto instance = Instance(503, "{}");
  std::ostringstream out;
  // Each attempt may take a whole second, so that a loaded machine still gets
  // the fake's answer rather than a timeout as the last one.
  const auto waited = detail::WaitForHealth(instance->port(), out, 2s, 1s);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "el MCP no respondió en el puerto " + std::to_string(instance->port()) +
                                       ": health 503 Service Unavailable");
  // The scripts line belongs to success; a failed wait leaves the output untouched.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace nexadel::install
