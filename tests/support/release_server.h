#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/python_server.h"

namespace nexadel::testing {

// Builds an archive with Python's zipfile or tarfile from a description (see
// tests/release/fixtures/make_archive.py): {"format": "zip"|"tar.gz", "entries": [...]}.
void BuildArchive(const std::filesystem::path& out, const Json& description);

// A shell script that stands in for a fetched program: "--version" prints
// `version_output` and exits with `version_exit`; any other call runs `body`.
std::string FakeProgramScript(int version_exit, const std::string& version_output, const std::string& body = "exit 0");

// A release download server on 127.0.0.1 serving the files of a folder of its own,
// with a record of every request path.
class ReleaseServer {
 public:
  explicit ReleaseServer(const std::filesystem::path& work_directory);

  // "http://127.0.0.1:<port>/rel": where the published files are.
  std::string release_url() const { return server_->url() + "/rel"; }
  std::string url() const { return server_->url(); }

  // Serves the bytes of `file` as rel/<name>.
  void Publish(const std::string& name, const std::filesystem::path& file) const;
  void PublishText(const std::string& name, const std::string& text) const;
  // Builds the archive, publishes it as rel/<asset> and returns its SHA-256.
  std::string PublishArchive(const std::string& asset, const Json& description) const;

  // The request paths received so far, in order.
  std::vector<std::string> Requests() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path log_;
  std::unique_ptr<PythonServer> server_;
};

}  // namespace nexadel::testing
