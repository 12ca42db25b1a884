#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nexadel::http {

// The path and the query of a request target, both still percent-encoded. Origin
// form ("/a?b") and absolute form ("http://host/a?b") are accepted; anything else
// (the asterisk form, a bare word) is not a target these routes serve.
struct TargetParts {
  std::string raw_path;
  std::string raw_query;
  std::string authority;  // the host of an absolute-form target, which stands for the Host header
};
std::optional<TargetParts> SplitTarget(std::string_view target);

// Decodes %XX escapes ("+" stays "+"); nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text);

// The canonical form of a decoded URL path: a leading "/", repeated slashes and
// "." segments removed, each ".." removing the segment before it (a ".." at the
// top is dropped), and a trailing slash kept when there was one.
std::string CleanPath(std::string_view path);

// The path of a site file below the site's folder, from the rest of a URL path:
// "/" and "\" both separate segments, "." and empty segments are removed, ".."
// removes the segment before it and is dropped at the top. The result begins with
// "/" and uses "/" only; the top of the site ("/") gives "/index.html".
std::string CleanSitePath(std::string_view rest);

// The path escaped for a URL (a Location header): bytes outside the unreserved and
// path characters become %XX; "\" too, so that no browser reads "/\host" as a host.
std::string EscapePath(std::string_view path);

}  // namespace nexadel::http
