#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cbm/client.h"
#include "common/json.h"

namespace nexadel::testing {

// A code index that answers with a set status and a set search outcome, and
// remembers the searches it was asked for.
class FakeCodeIndex final : public cbm::CodeIndex {
 public:
  struct Call {
    std::string pattern;
    std::string path_filter;
    int limit = 0;
  };

  // `status` as the replies write it: "missing", "indexing", "ready" or "error".
  FakeCodeIndex(std::string_view status, std::string detail = "") : status_{StatusOf(status), std::move(detail)} {}

  void AnswerWith(Json result) { answer_ = std::move(result); }
  void FailWith(ErrorKind kind, std::string error) { answer_ = Fail(kind, std::move(error)); }

  cbm::StatusReport Status() const override { return status_; }

  Result<Json> SearchCode(std::string_view pattern, std::string_view path_filter, int limit,
                          std::stop_token /*stop*/) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(pattern), std::string(path_filter), limit});
    return answer_;
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static cbm::IndexStatus StatusOf(std::string_view text) {
    for (auto status : {cbm::IndexStatus::kMissing, cbm::IndexStatus::kIndexing, cbm::IndexStatus::kReady}) {
      if (cbm::StatusText(status) == text) return status;
    }
    return cbm::IndexStatus::kError;
  }

  cbm::StatusReport status_;
  Result<Json> answer_ = Json::object();
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace nexadel::testing
