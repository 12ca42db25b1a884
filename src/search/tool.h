#pragma once

#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "catalog/script_catalog.h"
#include "cbm/client.h"
#include "common/error.h"
#include "common/json.h"
#include "mcp/tool.h"

namespace nexadel::search {

// "search": ranks the library's scripts against free text, adding what the code
// index finds in their files when it is available.
class SearchTool final : public mcp::Tool {
 public:
  SearchTool(const catalog::ScriptCatalog& catalog, cbm::CodeIndex& code_index);
  Json Run(const Json& arguments, std::stop_token stop = {}) override;

 private:
  const catalog::ScriptCatalog& catalog_;
  cbm::CodeIndex& code_index_;
};

inline constexpr int kDefaultLimit = 8;
inline constexpr int kMaxLimit = 20;

// The number of results asked for: 8 when absent, null or 0 (fractions cut toward
// zero first), at most 20; not a number or negative is an error.
Result<int> LimitFromArguments(const Json& arguments);

// A ranked script and where its score came from: "local", "cbm" or "local+cbm".
struct RankedHit {
  catalog::SearchHit hit;
  std::string match_source;
};

// The hits of one call, keyed by lower-cased script name.
using HitsByName = std::map<std::string, RankedHit>;

struct CbmOutcome {
  cbm::IndexStatus status;  // the "cbmStatus" to report
  std::string warning;      // the "cbmWarning", empty for none
};

// Runs the query as a code search and adds each reported file's score to the
// script the file belongs to.
CbmOutcome ApplyCbmScores(const catalog::ScriptCatalog& catalog, cbm::CodeIndex& code_index, std::string_view query,
                          int limit, HitsByName& hits, std::stop_token stop);

}  // namespace nexadel::search
