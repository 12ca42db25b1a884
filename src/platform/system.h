#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nexadel::platform {

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> GetEnv(const std::string& name);
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The user's home folder.
std::expected<std::filesystem::path, std::string> HomeDirectory();

// The folder of the running executable; empty when the system cannot tell.
std::filesystem::path ExecutableDirectory();

// The current working directory; empty when the system cannot tell.
std::filesystem::path CurrentDirectory();

// The id of this process.
int ProcessId();

// The computer's name on the network.
std::expected<std::string, std::string> HostName();

// Process-wide set-up done once at start: broken pipes become write errors instead
// of ending the program, and standard streams are binary.
void PrepareProcess();

}  // namespace nexadel::platform
