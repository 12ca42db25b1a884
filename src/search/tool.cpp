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

std::string QueryFrom(const Json& arguments) {
  const auto it = arguments.find("query");
  if (it == arguments.end() || !it->is_string()) return {};
  return std::string(catalog::TrimUnicodeSpace(it->get_ref<const std::string&>()));
}

Json ResultItem(const rankedHit& ranked) {
  return Json{{"scriptName", ranked.hit.ScriptName},     {"description", ranked.hit.Description},
              {"language", ranked.hit.Language},         {"relativePath", ranked.hit.RelativePath},
              {"score", ranked.hit.Score},               {"matchSource", ranked.matchSource}};
}

std::vector<rankedHit> SortedHits(const HitsByName& hits) {
  std::vector<rankedHit> sorted;
  sorted.reserve(hits.size());
  for (const auto& [key, ranked] : hits) sorted.push_back(ranked);
  std::sort(sorted.begin(), sorted.end(), [](const rankedHit& a, const rankedHit& b) {
    if (a.hit.Score != b.hit.Score) return a.hit.Score > b.hit.Score;
    return a.hit.ScriptName < b.hit.ScriptName;
  });
  return sorted;
}

}  // namespace

SearchTool::SearchTool(const catalog::ScriptCatalog& catalog, cbm::CodeIndex& code_index)
    : catalog_(catalog), code_index_(code_index) {}

std::expected<int, std::string> limitFromArguments(const Json& arguments) {
  const auto it = arguments.find("limit");
  if (it == arguments.end() || it->is_null()) return kDefaultLimit;
  if (!it->is_number()) return std::unexpected(std::string(kErrorLimitNotInteger));
  // Compare in floating point first so that values beyond any integer type clamp
  // instead of wrapping.
  const double value = std::trunc(it->get<double>());
  if (value < 0) return std::unexpected(std::string(kErrorLimitNegative));
  if (value == 0) return kDefaultLimit;
  if (value > kMaxLimit) return kMaxLimit;
  return static_cast<int>(value);
}

CbmOutcome applyCbmScores(const catalog::ScriptCatalog& catalog, cbm::CodeIndex& code_index, std::string_view query,
                          int limit, HitsByName& hits) {
  const cbm::StatusReport status = code_index.Status();
  if (status.status == cbm::kStatusMissing) return {status.status, ""};

  const auto found = code_index.SearchCode(query, "", limit);
  if (!found) {
    if (status.status == cbm::kStatusIndexing || found.error() == cbm::kErrorIndexing) {
      return {std::string(cbm::kStatusIndexing), ""};
    }
    const bool use_detail = status.status == cbm::kStatusError && !status.detail.empty();
    return {status.status, use_detail ? status.detail : found.error()};
  }

  for (const auto& [path, score] : cbm::FileScores(*found)) {
    const std::string name = catalog.ScriptNameForPath(path);
    if (name.empty()) continue;
    const std::string key = catalog::UnicodeLower(name);
    if (const auto it = hits.find(key); it != hits.end()) {
      it->second.hit.Score += score;
      it->second.matchSource = "local+cbm";
    } else if (const catalog::ScriptRecord* record = catalog.Find(name)) {
      hits.emplace(key, rankedHit{{record->Name, record->Description, record->Language, record->RelativePath, score},
                                  "cbm"});
    }
  }
  return {std::string(cbm::kStatusReady), ""};
}

Json SearchTool::Run(const Json& arguments) {
  const auto trace = steptrace::StepTrace::Begin(std::string(kLabel));
  const std::string query = QueryFrom(arguments);
  if (query.empty()) {
    trace.Fail("query vacío");
    return mcp::ToolError(std::string(kErrorQueryRequired));
  }
  const auto limit = limitFromArguments(arguments);
  if (!limit) {
    trace.Fail(limit.error());
    return mcp::ToolError(limit.error());
  }

  HitsByName hits;
  for (catalog::SearchHit& hit : catalog_.Search(query)) {
    std::string key = catalog::UnicodeLower(hit.ScriptName);
    hits.emplace(std::move(key), rankedHit{std::move(hit), "local"});
  }
  const CbmOutcome cbm = applyCbmScores(catalog_, code_index_, query, *limit, hits);

  std::vector<rankedHit> sorted = SortedHits(hits);
  if (sorted.size() > static_cast<std::size_t>(*limit)) sorted.resize(static_cast<std::size_t>(*limit));
  Json results = Json::array();
  for (const rankedHit& ranked : sorted) results.push_back(ResultItem(ranked));

  Json reply{{"ok", true}, {"query", query}, {"count", sorted.size()}, {"results", std::move(results)},
             {"cbmStatus", cbm.status}};
  if (!cbm.warning.empty()) reply["cbmWarning"] = cbm.warning;
  trace.End("count=" + std::to_string(sorted.size()));
  return reply;
}

}  // namespace nexadel::search
