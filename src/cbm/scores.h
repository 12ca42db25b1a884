#pragma once

#include <map>
#include <string>

#include "common/json.h"

namespace nexadel::cbm {

// Per-file scores of a code index search result, keyed by path with "/" separators.
// Listed items under "results", "matches", "hits" and "files" count: a path text
// adds 1, an object with a path under "file", "file_path", "path" or "rel_path"
// adds 2. The plain-text table that the program writes in compact mode (a "text"
// member holding "results: N  (cols: ... file ...)" and one row per line) counts
// each row like an object item. Anything else scores nothing.
std::map<std::string, double> FileScores(const Json& result);

}  // namespace nexadel::cbm
