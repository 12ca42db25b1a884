#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace nexadel::platform {

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> GetEnv(const std::string& name);
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The user's home folder.
Result<std::filesystem::path> HomeDirectory();

// The folder of the running executable; empty when the system cannot tell.
std::filesystem::path ExecutableDirectory();

// The running executable's file, links resolved; empty when the system cannot tell.
std::filesystem::path ExecutablePath();

// The current working directory; empty when the system cannot tell.
std::filesystem::path CurrentDirectory();

// The id of this process.
long CurrentProcessId();

// The computer's name on the network.
Result<std::string> HostName();

// Fills `bytes` from the system's cryptographic random source (getrandom;
// BCryptGenRandom on Windows). False when the source fails.
bool FillRandom(std::span<std::byte> bytes);

// Process-wide set-up done once at start, before any other thread starts: broken
// pipes become write errors instead of ending the program, standard streams are
// binary, and the requests to end the program (SIGINT, SIGTERM, SIGHUP; on Windows
// Ctrl+C, Ctrl+Break, closing the console) first fire ProgramStopToken, so that
// what the program started ends with it, then end the program as they would have;
// while a stop watch lives (platform/stop_signal.h), they go to the watch instead.
void PrepareProcess();

// Fires when the program is asked to end (see PrepareProcess); never without it.
std::stop_token ProgramStopToken();

}  // namespace nexadel::platform
