/*
 * Gives tests folders, small files and environment variables that clean up after themselves.
 * TempDir and ScopedEnv do their undoing in their destructors, so it also happens when a test
 * returns early.
 */
#include "support/temp_dir.h"

#include "platform/system.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace nexadel::testing {
namespace fs = std::filesystem;

namespace {
std::string Utf8(const fs::path& path) {
  // In C++20 u8string() yields char8_t characters, which have to be copied one by one into a
  // std::string.
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}
}  // namespace

TempDir::TempDir() {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  do {
    // create_directory returns false when the name is already taken, so the loop tries another
    // number and never adopts an existing folder.
    path_ = base / ("nexadel-test-" + std::to_string(random()));
  } while (!fs::create_directory(path_));
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away so the folder can be removed.
  for (fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    // The rights are added before the iterator steps into the folder. Links are skipped, as
    // changing one would alter its target, perhaps outside this folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ec);
}

void WriteTestFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadTestFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int ReadPidFile(const fs::path& path) {
  int pid = 0;
  std::ifstream(path) >> pid;
  return pid;
}

// had_value_ separates a variable that was unset from one set to an empty string, so each is
// restored as it was.
ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (auto old = platform::GetEnv(name_)) {
    had_value_ = true;
    old_value_ = std::move(*old);
  }
  if (value) {
    platform::SetEnv(name_, value);
  } else {
    platform::UnsetEnv(name_);
  }
}

// The temporary string lives until the delegated constructor has finished, so the pointer stays
// valid while it is used.
ScopedEnv::ScopedEnv(std::string name, const fs::path& value) : ScopedEnv(std::move(name), Utf8(value).c_str()) {}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    platform::SetEnv(name_, old_value_);
  } else {
    platform::UnsetEnv(name_);
  }
}

}  // namespace nexadel::testing
