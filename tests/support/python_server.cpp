/*
 * Starts a Python script as a background process and learns its port through a file that the
 * script writes. The constructor blocks until a port appears, the child exits or 20 seconds pass;
 * the last two add a test failure and leave the port at 0. The destructor kills the child and
 * waits for it.
 */
#include "support/python_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/python.h"

namespace nexadel::testing {

PythonServer::PythonServer(const std::filesystem::path& script, const std::filesystem::path& work_directory,
                           std::vector<std::string> args, std::filesystem::path interpreter) {
  const auto port_file = work_directory / ("port-" + script.stem().string());
  // A port file left by an earlier server in the same folder would otherwise be read as this
  // one's.
  std::filesystem::remove(port_file);
  platform::BackgroundOptions options;
  options.program = interpreter.empty() ? RealPython() : interpreter;
  options.args = {script.string(), port_file.string()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.output_file = work_directory / (script.stem().string() + ".log");
  auto child = platform::StartBackground(options);
  if (!child) {
    ADD_FAILURE() << "the fake server did not start: " << child.error();
    return;
  }
  child_ = std::move(*child);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream in(port_file);
    int port = 0;
    if (in >> port && port > 0) {
      port_ = port;
      return;
    }
    // A child that has already exited will write no port, so there is no point in waiting out the
    // limit.
    if (!child_->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the fake server " << script << " never wrote its port (see " << options.output_file << ")";
}

PythonServer::~PythonServer() {
  if (!child_) return;
  child_->Kill();
  child_->Wait();
}

}  // namespace nexadel::testing
