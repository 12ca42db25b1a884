/*
 * Maps the rest of a URL path to a file below a site folder and hands it to ServeFile. SiteHandler
 * checks the Host and strips its prefix, then ServeSiteFile cleans the path, joins it segment by
 * segment and tests the result on disk. The textual checks come first and need no file; the check
 * with links followed needs an existing one.
 */
#include "http/sites.h"

#include <optional>

#include "common/files.h"
#include "http/guard.h"
#include "http/paths.h"
#include "http/static_files.h"
#include "platform/file_io.h"

namespace nexadel::http {
namespace {

namespace fs = std::filesystem;

// The file for a cleaned site path ("/a/b.css"), or nothing when a segment could
// leave the folder or name something else (a drive or root name, a device or a
// stream on Windows, a NUL byte).
std::optional<fs::path> JoinInside(const fs::path& root, std::string_view clean_path) {
  fs::path joined = root;
  // Starts behind the leading "/". A path that is only "/" or ends in "/" gives an empty segment
  // and is refused.
  std::size_t start = 1;
  while (start <= clean_path.size()) {
    std::size_t end = clean_path.find('/', start);
    if (end == std::string_view::npos) end = clean_path.size();
    const std::string_view segment = clean_path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos ||
        !platform::NameOpensItself(segment)) {
      return std::nullopt;
    }
    const fs::path part = PathFromText(segment);
    // Appending a part with a root can replace the path joined so far, and a part that is not its
    // own file name holds more than one component.
    if (part.has_root_path() || part != part.filename()) return std::nullopt;
    joined /= part;
    start = end + 1;
  }
  const fs::path relative = joined.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return joined;
}

// True when the file, links followed, still lies inside the site folder.
bool ResolvesInside(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  // The root is resolved too, since it may itself be reached through a link and would then not
  // match the resolved file. An error on either path counts as outside.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path real_file = fs::canonical(file, ec);
  if (ec) return false;
  const fs::path relative = real_file.lexically_relative(real_root);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

void ServeSiteFile(const Request& request, ResponseWriter& response, const fs::path& sites_directory,
                   std::string_view folder, std::string_view rest) {
  if (request.method != "GET" && request.method != "HEAD") {
    return WritePlainError(response, 405, kMethodNotAllowedText);
  }
  const fs::path root = sites_directory / PathFromText(folder);
  // Runs before the lookup, so even a request for a missing file leaves the folder in place.
  if (!CreateDirectories(root)) return WritePlainError(response, 500, "sitio no disponible");
  const auto file = JoinInside(root, CleanSitePath(rest));
  if (!file) return WritePlainError(response, 404, kNotFoundText);
  std::error_code ec;
  if (!fs::is_regular_file(*file, ec) || !ResolvesInside(root, *file)) {
    return WritePlainError(response, 404, kNotFoundText);
  }
  ServeFile(request, response, *file);
}

void SiteHandler::Serve(Request& request, ResponseWriter& response) {
  // Refused before the disk is touched, so a foreign Host does not create the folder either.
  if (!LocalHost(request.Host())) return WritePlainError(response, 404, kNotFoundText);
  std::string_view rest = request.path;
  // With prefix "/private/", the path "/private/a.css" leaves "a.css"; CleanSitePath puts the
  // leading slash back. The view points into request.path, which must not change during the call.
  if (rest.starts_with(prefix_)) rest.remove_prefix(prefix_.size());
  ServeSiteFile(request, response, sites_directory_, folder_, rest);
}

}  // namespace nexadel::http
