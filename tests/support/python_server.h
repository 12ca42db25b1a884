#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace nexadel::testing {

// A local fake service written in Python, run as a real child process. The script
// is given the path of a file into which it writes its port once it listens on
// 127.0.0.1 (port 0 chosen by the system), followed by its own arguments.
class PythonServer {
 public:
  // `interpreter` empty: RealPython().
  PythonServer(const std::filesystem::path& script, const std::filesystem::path& work_directory,
               std::vector<std::string> args = {}, std::filesystem::path interpreter = {});
  ~PythonServer();
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  int port_ = 0;
};

}  // namespace nexadel::testing
