// Archive extraction over libarchive. Each input becomes a crafted archive: the
// first byte picks ZIP (odd) or tar.gz (even), and from 4 on, with bit 1 set, the
// rest of the input is the archive itself; otherwise the rest describes its
// entries, one a line (kind, mode, name, link target or data). After extraction into a fresh folder, nothing exists
// outside it but the untouched marker file beside it, and inside it only folders and regular files with no permission
// bits beyond 0755. Every name SafeTarget accepts is lexically inside the folder.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "fuzz_support.h"
#include "release/archive.h"

using namespace nexadel;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "marca-fuera-del-destino";

struct Entry {
  char kind;  // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link
  int mode;
  std::string name;
  std::string link;
  std::string data;
};

// One entry a line: its kind, four octal digits of mode, the name, then a tab and
// the data of a file or the target of a link.
std::vector<Entry> Entries(std::string_view text) {
  std::vector<Entry> entries;
  while (!text.empty() && entries.size() < 16) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.size() < 5) continue;
    Entry entry{.kind = line[0], .mode = 0644};
    int mode = 0;
    for (char digit : line.substr(1, 4)) mode = mode * 8 + (digit & 7);
    entry.mode = mode;
    line.remove_prefix(5);
    const std::size_t tab = line.find('\t');
    entry.name = std::string(line.substr(0, tab));
    const std::string rest(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
    (entry.kind == 'l' || entry.kind == 'h' ? entry.link : entry.data) = rest;
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool WriteArchive(const fs::path& path, bool zip, const std::vector<Entry>& entries) {
  archive* writer = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(writer);
  } else {
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
  }
  bool ok = archive_write_open_filename(writer, path.c_str()) == ARCHIVE_OK;
  for (const Entry& e : entries) {
    if (!ok) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case 'd':
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
    }
    // A writer may refuse one entry (an empty name); the archive goes on without it.
    if (archive_write_header(writer, entry) == ARCHIVE_OK && !e.data.empty()) {
      archive_write_data(writer, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  ok = archive_write_close(writer) == ARCHIVE_OK && ok;
  archive_write_free(writer);
  return ok;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void CheckOutcome(const fs::path& top, const fs::path& target, std::string_view detail) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const fs::file_status status = fs::symlink_status(path, ec);
    if (path == top / "archivo" || path == top / "marca.txt") continue;
    const fs::path relative = path.lexically_relative(target);
    FUZZ_CHECK(!relative.empty() && *relative.begin() != "..", path.string() + "\n" + std::string(detail));
    FUZZ_CHECK(fs::is_directory(status) || fs::is_regular_file(status), path.string());
    if (fs::is_regular_file(status)) {
      FUZZ_CHECK((status.permissions() & ~fs::perms(0755)) == fs::perms::none, path.string());
    }
  }
  FUZZ_CHECK(ReadAll(top / "marca.txt") == kMarker, std::string(detail));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path top = fuzz::ScratchFolder() / "extraccion";
  fs::create_directories(top);
  fuzz::EmptyFolder(top);
  {
    std::ofstream marker(top / "marca.txt", std::ios::binary);
    marker << kMarker;
  }
  const fs::path archive_path = top / "archivo";
  const fs::path target = top / "destino";

  const std::uint8_t choice = data[0];
  const bool zip = (choice & 1) != 0;
  const std::string_view description = fuzz::AsText(data + 1, size - 1);
  std::string detail;
  if (choice > 3 && (choice & 2) != 0) {
    std::ofstream raw(archive_path, std::ios::binary);
    raw.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    detail = "raw";
  } else {
    const std::vector<Entry> entries = Entries(description);
    for (const Entry& entry : entries) {
      detail += entry.kind + (" " + entry.name) + " -> " + entry.link + "\n";
      auto safe = release::SafeTarget(target, entry.name);
      if (!safe) continue;
      const fs::path relative = safe->lexically_normal().lexically_relative(target);
      FUZZ_CHECK(!relative.empty() && *relative.begin() != "..", entry.name);
    }
    if (!WriteArchive(archive_path, zip, entries)) return 0;
  }
  if (zip) {
    (void)release::ExtractZip(archive_path, target, {.max_total_bytes = 1 << 20, .max_entries = 64});
  } else {
    (void)release::ExtractTarGz(archive_path, target, std::nullopt, {.max_total_bytes = 1 << 20, .max_entries = 64});
  }
  CheckOutcome(top, target, detail);
  return 0;
}
