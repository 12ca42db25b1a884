// The static sites: the path cleaning, the containment in the site folder and the
// file responder's header parsing, over a real folder. Input lines: the method,
// the rest of the URL path after "/private/", then the Range, If-Modified-Since
// and If-None-Match headers.
//  - A cleaned site path starts with "/", uses "/" only, holds no empty, "." or
//    ".." segment, stays below the folder when joined to it, and is a fixed point.
//  - No answer ever carries the bytes of a file outside the site folder, even
//    through a link inside it; a whole-file answer is a file of the site.
//  - Parsed ranges lie inside the body and are never empty.
#include <cstdint>
#include <stop_token>

#include "fuzz_support.h"
#include "recording_writer.h"
#include "http/paths.h"
#include "http/sites.h"
#include "http/static_files.h"

using namespace nexadel;
using namespace nexadel::http;
using nexadel::fuzz::RecordingWriter;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutside = "FUERA-DEL-SITIO";
constexpr std::string_view kIndex = "<!doctype html><h1>hola</h1>";
constexpr std::string_view kData = "0123456789abcdefghijklmnopqrstuvwxyz";

void Write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) fuzz::PropertyFailed("scratch file", path.string());
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

const fs::path& Sites() {
  static const fs::path sites = [] {
    const fs::path top = fuzz::ScratchFolder();
    Write(top / "fuera.txt", kOutside);
    Write(top / "sitios" / "private" / "index.html", kIndex);
    Write(top / "sitios" / "private" / "sub" / "datos.txt", kData);
    Write(top / "sitios" / "public" / "fuera.txt", kOutside);  // another site is outside too
    std::error_code ec;
    fs::create_symlink(top / "fuera.txt", top / "sitios" / "private" / "enlace.txt", ec);
    fs::create_directory_symlink(top, top / "sitios" / "private" / "arriba", ec);
    return top / "sitios";
  }();
  return sites;
}

void CheckCleanSitePath(std::string_view rest) {
  const std::string clean = CleanSitePath(rest);
  const std::string detail = std::string(rest) + " => " + clean;
  FUZZ_CHECK(clean.starts_with('/') && clean.find('\\') == std::string::npos, detail);
  FUZZ_CHECK(clean.find("//") == std::string::npos, detail);
  FUZZ_CHECK(clean.find("/./") == std::string::npos && !clean.ends_with("/."), detail);
  FUZZ_CHECK(clean.find("/../") == std::string::npos && !clean.ends_with("/.."), detail);
  FUZZ_CHECK(CleanSitePath(clean) == clean, detail);
  const fs::path root = "/sitio/private";
  const fs::path joined = (root / clean.substr(1)).lexically_normal();
  const fs::path relative = joined.lexically_relative(root);
  FUZZ_CHECK(!relative.empty() && *relative.begin() != "..", detail);
}

void CheckRanges(std::string_view header) {
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{36}, std::uint64_t{1} << 40}) {
    auto ranges = ParseRange(header, size);
    if (!ranges) continue;
    for (const ByteRange& range : *ranges) {
      FUZZ_CHECK(range.length > 0 && range.start < size && range.length <= size - range.start, header);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 5);
  CheckCleanSitePath(fields[1]);
  CheckRanges(fields[2]);
  (void)ParseHttpDate(fields[3]);

  Request request;
  request.method = std::string(fields[0]);
  request.path = "/private/" + std::string(fields[1]);
  request.target = request.path;
  if (!fields[2].empty()) request.headers.Set("Range", fields[2]);
  if (!fields[3].empty()) request.headers.Set("If-Modified-Since", fields[3]);
  if (!fields[4].empty()) request.headers.Set("If-None-Match", fields[4]);
  RecordingWriter response;
  ServeSiteFile(request, response, Sites(), "private", fields[1]);

  const std::string detail = std::string(fields[1]) + " => " + std::to_string(response.status) + " " + response.body;
  FUZZ_CHECK(response.body.find(kOutside) == std::string::npos, detail);
  if (response.status == 200 && request.method == "GET") {
    FUZZ_CHECK(response.body == kIndex || response.body == kData, detail);
  }
  return 0;
}
