#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "app/serve.h"

namespace nexadel::app {

// The usage text printed for an unrecognised command (five lines).
std::string UsageText();

// Runs the command named by the first argument (none: "stdio") and returns the
// process exit code: 0 success, 1 a command error (its text on `err`), 2 an
// unrecognised command (the usage text on `err`).
int RunCommandLine(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
// The same with the background instance's parts given (a test build's own).
int RunCommandLine(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                   const ServeParts& serve_parts);

// True exactly when the second argument is "--sin-navegador".
bool LoginWithoutBrowser(const std::vector<std::string>& args);

}  // namespace nexadel::app
