#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace nexadel::http {

// Path patterns to handlers. A pattern ending in "/" matches every path below it
// (a prefix); any other pattern matches its path exactly; "/" catches every path
// that nothing else takes. The most specific pattern wins: an exact match first,
// else the longest prefix.
class RouteTable {
 public:
  void Add(std::string pattern, Handler& handler);

  // Where a request goes: a handler, or a 301 to another path first.
  struct Decision {
    Handler* handler = nullptr;    // null when nothing matches (no "/" route)
    std::optional<std::string> redirect;  // the Location, query kept
  };

  // `decoded_path` is the request's percent-decoded path; `raw_query` is kept in
  // redirects. The dispatcher's own two answers: a path equal to a prefix
  // pattern without its closing slash goes to the slashed form, and a path with
  // "." or ".." segments or repeated slashes goes to its cleaned form.
  Decision Find(std::string_view decoded_path, std::string_view raw_query) const;

  // The handler for a path that is already clean; null when nothing matches.
  Handler* Match(std::string_view clean_path) const;

 private:
  bool HasPattern(std::string_view pattern) const;

  struct Route {
    std::string pattern;
    Handler* handler;
  };
  std::vector<Route> routes_;
};

}  // namespace nexadel::http
