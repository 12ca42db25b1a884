/*
 * Serves made-up release files to tests through a Python server process. Publishing just writes
 * into the "rel" folder under the server's root, so files can be added or replaced while it runs.
 * The server also gets the path of a log file, which Requests() reads back line by line.
 */
#include "support/release_server.h"

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/crypto.h"
#include "platform/process.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace nexadel::testing {
namespace {

const std::filesystem::path kFixtures = std::filesystem::path(NEXADEL_SOURCE_DIR) / "tests/release/fixtures";

}  // namespace

// Returns void because the ASSERT macros need it; they leave only this function, so a caller
// carries on after a failure.
void BuildArchive(const std::filesystem::path& out, const Json& description) {
  std::filesystem::create_directories(out.parent_path());
  platform::ProcessOptions options;
  options.program = RealPython();
  options.args = {(kFixtures / "make_archive.py").string(), out.string()};
  options.stdin_data = Dump(description);
  auto run = platform::RunProcess(options);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->success()) << run->stderr_data;
}

// version_output sits inside single quotes in the script, so it must not contain one. Percent
// signs are fine, as printf gets it as an argument and not as the format.
std::string FakeProgramScript(int version_exit, const std::string& version_output, const std::string& body) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = \"--version\" ]; then\n"
         "  printf '%s\\n' '" +
         version_output + "'\n  exit " + std::to_string(version_exit) + "\nfi\n" + body + "\n";
}

ReleaseServer::ReleaseServer(const std::filesystem::path& work_directory)
    : root_(work_directory / "release-root"), log_(work_directory / "release-requests.log") {
  // The folder and the empty log are made before the server starts, so both paths exist when it
  // receives them.
  std::filesystem::create_directories(root_ / "rel");
  WriteTestFile(log_, "");
  server_ = std::make_unique<PythonServer>(kFixtures / "release_server.py", work_directory,
                                           std::vector<std::string>{root_.string(), log_.string()});
}

void ReleaseServer::Publish(const std::string& name, const std::filesystem::path& file) const {
  std::filesystem::copy_file(file, root_ / "rel" / name, std::filesystem::copy_options::overwrite_existing);
}

void ReleaseServer::PublishText(const std::string& name, const std::string& text) const {
  WriteTestFile(root_ / "rel" / name, text);
}

std::string ReleaseServer::PublishArchive(const std::string& asset, const Json& description) const {
  const auto path = root_ / "rel" / asset;
  BuildArchive(path, description);
  // Hashes the finished file in the served folder, so the digest belongs to the bytes on offer. If
  // hashing fails, the test is marked failed and the result is empty.
  auto digest = crypto::Sha256FileHex(path);
  EXPECT_TRUE(digest) << digest.error().text();
  return digest ? *digest : std::string();
}

std::vector<std::string> ReleaseServer::Requests() const {
  std::vector<std::string> requests;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) requests.push_back(line);
  return requests;
}

}  // namespace nexadel::testing
