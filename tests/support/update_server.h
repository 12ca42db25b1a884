#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/python_server.h"

namespace nexadel::testing {

// A fake of the maker's update server on 127.0.0.1 (tests/update/fixtures/update_server.py):
// serves the files published under its base, answers a status or announces a
// length instead when told, and records every request.
class UpdateServer {
 public:
  explicit UpdateServer(const std::filesystem::path& work_directory);

  // "http://127.0.0.1:<port>/releases/": the update base.
  std::string base_url() const { return server_->url() + "/releases/"; }

  void PublishText(const std::string& name, const std::string& bytes) const;
  void PublishFile(const std::string& name, const std::filesystem::path& file) const;
  // Answers `status` for the name instead of its content.
  void AnswerStatus(const std::string& name, int status) const;
  // Announces this Content-Length for the name, then sends its bytes and closes.
  void AnnounceLength(const std::string& name, std::uint64_t length) const;

  // The request paths received so far, in order ("/releases/version.json").
  std::vector<std::string> Requests() const;
  // The wall time (seconds since 1970) at which the body of `path` was last sent; 0 if never.
  double SentAt(const std::string& path) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path log_;
  std::unique_ptr<PythonServer> server_;
};

}  // namespace nexadel::testing
