/*
 * Answers a free-text search by merging two sources into one map: the catalog's hits go in first,
 * then the code index's file scores raise those entries or bring in further scripts. Both sources
 * meet on the lower-cased script name, the map's key. The merged hits are sorted, cut to the limit
 * and written as JSON. A code index that is missing, busy or failing does not fail the search; it
 * shows only in "cbmStatus" and "cbmWarning".
 */
#include "search/tool.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "catalog/text_case.h"
#include "cbm/scores.h"
#include "steptrace/step_trace.h"

namespace nexadel::search {
namespace {

constexpr std::string_view kLabel = "buscar scripts";
constexpr std::string_view kErrorQueryRequired = "query es requerido";
constexpr std::string_view kErrorLimitNotInteger = "limit debe ser un entero";
constexpr std::string_view kErrorLimitNegative = "limit debe ser mayor que 0";

// A missing "query", one that is not text and one of only spaces all come back empty, so Run needs
// a single test to refuse them.
std::string QueryFrom(const Json& arguments) {
  const auto it = arguments.find("query");
  if (it == arguments.end() || !it->is_string()) return {};
  return std::string(catalog::TrimUnicodeSpace(it->get_ref<const std::string&>()));
}

Json ResultItem(const RankedHit& ranked) {
  return Json{{"scriptName", ranked.hit.ScriptName}, {"description", ranked.hit.Description},
              {"language", ranked.hit.Language},     {"relativePath", ranked.hit.RelativePath},
              {"score", ranked.hit.Score},           {"matchSource", ranked.match_source}};
}

std::vector<RankedHit> SortedHits(const HitsByName& hits) {
  std::vector<RankedHit> sorted;
  sorted.reserve(hits.size());
  for (const auto& [key, ranked] : hits) sorted.push_back(ranked);
  std::sort(sorted.begin(), sorted.end(), [](const RankedHit& a, const RankedHit& b) {
    // Equal scores are ordered by name, which keeps the cut to the limit repeatable.
    if (a.hit.Score != b.hit.Score) return a.hit.Score > b.hit.Score;
    return a.hit.ScriptName < b.hit.ScriptName;
  });
  return sorted;
}

}  // namespace

SearchTool::SearchTool(const catalog::ScriptCatalog& catalog, cbm::CodeIndex& code_index)
    : catalog_(catalog), code_index_(code_index) {}

Result<int> LimitFromArguments(const Json& arguments) {
  const auto it = arguments.find("limit");
  if (it == arguments.end() || it->is_null()) return kDefaultLimit;
  if (!it->is_number()) return Fail(ErrorKind::kInvalidArgument, std::string(kErrorLimitNotInteger));
  // Compare in floating point first so that values beyond any integer type clamp
  // instead of wrapping.
  const double value = std::trunc(it->get<double>());
  // The fraction is already gone: -0.5 has become zero, passes this test and takes the default 8,
  // while -1 fails. 2.9 goes on as 2, and 1e30 is capped at 20 before the cast to int.
  if (value < 0) return Fail(ErrorKind::kInvalidArgument, std::string(kErrorLimitNegative));
  if (value == 0) return kDefaultLimit;
  if (value > kMaxLimit) return kMaxLimit;
  return static_cast<int>(value);
}

CbmOutcome ApplyCbmScores(const catalog::ScriptCatalog& catalog, cbm::CodeIndex& code_index, std::string_view query,
                          int limit, HitsByName& hits, std::stop_token stop) {
  // Read before the search because it decides whether to search at all and, if the search fails,
  // what is reported. The hits change only after a successful search.
  const cbm::StatusReport status = code_index.Status();
  if (status.status == cbm::IndexStatus::kMissing) return {status.status, ""};

  const auto found = code_index.SearchCode(query, "", limit, std::move(stop));
  if (!found) {
    // Busy: the index run (or another search) holds the program.
    if (status.status == cbm::IndexStatus::kIndexing || found.error().Is(ErrorKind::kBusy)) {
      return {cbm::IndexStatus::kIndexing, ""};
    }
    // The index's own detail explains more than the failed search when the index was already in
    // error; otherwise the search's message becomes the warning.
    const bool use_detail = status.status == cbm::IndexStatus::kError && !status.detail.empty();
    return {status.status, use_detail ? status.detail : found.error().message};
  }

  for (const auto& [path, score] : cbm::FileScores(*found)) {
    const std::string name = catalog.ScriptNameForPath(path);
    // A file that belongs to no script has nothing to add its score to.
    if (name.empty()) continue;
    // Must be the same folding as in Run, or a script found by both sources would be listed twice.
    const std::string key = catalog::UnicodeLower(name);
    if (const auto it = hits.find(key); it != hits.end()) {
      it->second.hit.Score += score;
      it->second.match_source = "local+cbm";
    } else if (const catalog::ScriptRecord* record = catalog.Find(name)) {
      // The index gives only a path and a score, so the catalog's record supplies the rest; a name
      // without a record is dropped.
      hits.emplace(key, RankedHit{{record->Name, record->Description, record->Language, record->RelativePath, score},
                                  "cbm"});
    }
  }
  return {cbm::IndexStatus::kReady, ""};
}

Json SearchTool::Run(const Json& arguments, std::stop_token stop) {
  const auto trace = steptrace::StepTrace::Begin(std::string(kLabel));
  const std::string query = QueryFrom(arguments);
  if (query.empty()) {
    trace.Fail("query vacío");
    return mcp::ToolError(std::string(kErrorQueryRequired));
  }
  const auto limit = LimitFromArguments(arguments);
  if (!limit) {
    trace.Fail(limit.error().message);
    return mcp::ToolError(limit.error().message);
  }

  HitsByName hits;
  for (catalog::SearchHit& hit : catalog_.Search(query)) {
    // The key is built before the hit is moved from. If two hits share a key, emplace keeps the
    // first.
    std::string key = catalog::UnicodeLower(hit.ScriptName);
    hits.emplace(std::move(key), RankedHit{std::move(hit), "local"});
  }
  const CbmOutcome code_search = ApplyCbmScores(catalog_, code_index_, query, *limit, hits, std::move(stop));

  std::vector<RankedHit> sorted = SortedHits(hits);
  // Cutting after the merge lets a script that is low among the catalog's hits rise through its
  // code score. With a limit of 8 and 11 merged hits, three are dropped, and "count" says 8.
  if (sorted.size() > static_cast<std::size_t>(*limit)) sorted.resize(static_cast<std::size_t>(*limit));
  Json results = Json::array();
  for (const RankedHit& ranked : sorted) results.push_back(ResultItem(ranked));

  Json reply{{"ok", true},
             {"query", query},
             {"count", sorted.size()},
             {"results", std::move(results)},
             {"cbmStatus", cbm::StatusText(code_search.status)}};
  if (!code_search.warning.empty()) reply["cbmWarning"] = code_search.warning;
  trace.End("count=" + std::to_string(sorted.size()));
  return reply;
}

}  // namespace nexadel::search
