/*
 * Runs a Python update server over a "releases" folder and steers it through files alone.
 * Contents, statuses and announced lengths are all written there, so a test can change them while
 * the server runs. One log holds both the requests and the "sent" lines, which Requests() and
 * SentAt() pick apart.
 */
#include "support/update_server.h"

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace nexadel::testing {

UpdateServer::UpdateServer(const std::filesystem::path& work_directory)
    : root_(work_directory / "update-root"), log_(work_directory / "update-requests.log") {
  std::filesystem::create_directories(root_ / "releases");
  // Created empty before the server starts, so the log can be read even if no request ever comes.
  WriteTestFile(log_, "");
  server_ = std::make_unique<PythonServer>(std::filesystem::path(NEXADEL_SOURCE_DIR) /
                                               "tests/update/fixtures/update_server.py",
                                           work_directory, std::vector<std::string>{root_.string(), log_.string()});
}

void UpdateServer::PublishText(const std::string& name, const std::string& bytes) const {
  WriteTestFile(root_ / "releases" / name, bytes);
}

void UpdateServer::PublishFile(const std::string& name, const std::filesystem::path& file) const {
  std::filesystem::copy_file(file, root_ / "releases" / name, std::filesystem::copy_options::overwrite_existing);
}

void UpdateServer::AnswerStatus(const std::string& name, int status) const {
  // The status goes in a side file and the published file stays as it is: for "a.zip" and 503,
  // "a.zip.status" holds "503".
  WriteTestFile(root_ / "releases" / (name + ".status"), std::to_string(status));
}

void UpdateServer::AnnounceLength(const std::string& name, std::uint64_t length) const {
  WriteTestFile(root_ / "releases" / (name + ".announce"), std::to_string(length));
}

std::vector<std::string> UpdateServer::Requests() const {
  std::vector<std::string> requests;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    // Lines starting with "sent " are left out, so counts and order cover requests only.
    if (!line.starts_with("sent ")) requests.push_back(line);
  }
  return requests;
}

double UpdateServer::SentAt(const std::string& path) const {
  double when = 0;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string word, sent_path;
    double time = 0;
    // A line counts only if all three fields parse. Later matches overwrite earlier ones, so the
    // last time wins, and 0 means the path was never logged as sent.
    if (fields >> word >> sent_path >> time && word == "sent" && sent_path == path) when = time;
  }
  return when;
}

}  // namespace nexadel::testing
