/*
 * Chooses a handler for a decoded path by scanning the patterns in a vector, or answers with a
 * redirect when the path is not in the form the patterns expect.
 */
#include "http/routes.h"

#include "http/paths.h"

namespace nexadel::http {
namespace {

// The path is decoded and must be escaped again, while the query is still raw and would be encoded
// twice if escaped.
std::string WithQuery(std::string_view path, std::string_view raw_query) {
  std::string location = EscapePath(path);
  if (!raw_query.empty()) {
    location += '?';
    location += raw_query;
  }
  return location;
}

}  // namespace

// Only the handler's address is kept, so it must outlive the table.
void RouteTable::Add(std::string pattern, Handler& handler) { routes_.push_back({std::move(pattern), &handler}); }

bool RouteTable::HasPattern(std::string_view pattern) const {
  for (const Route& route : routes_) {
    if (route.pattern == pattern) return true;
  }
  return false;
}

Handler* RouteTable::Match(std::string_view clean_path) const {
  Handler* best = nullptr;
  std::size_t best_length = 0;
  for (const Route& route : routes_) {
    if (!route.pattern.ends_with('/')) {
      if (route.pattern == clean_path) return route.handler;
      continue;
    }
    // With "/" and "/api/", the path "/api/x" matches both and the length 5 beats 1. On equal
    // patterns the first one added stays.
    if (clean_path.starts_with(route.pattern) && route.pattern.size() > best_length) {
      best = route.handler;
      best_length = route.pattern.size();
    }
  }
  return best;
}

RouteTable::Decision RouteTable::Find(std::string_view decoded_path, std::string_view raw_query) const {
  const std::string clean = CleanPath(decoded_path);
  const std::string slashed = clean + "/";
  // Tested before the cleaned form, so "/x/../api" goes to "/api/" in one redirect instead of two.
  if (!HasPattern(clean) && HasPattern(slashed)) return {nullptr, WithQuery(slashed, raw_query)};
  if (clean != decoded_path) return {nullptr, WithQuery(clean, raw_query)};
  return {Match(clean), std::nullopt};
}

}  // namespace nexadel::http
