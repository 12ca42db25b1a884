#pragma once

#include <expected>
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

  FakeCodeIndex(std::string status, std::string detail = "") : status_{std::move(status), std::move(detail)} {}

  void AnswerWith(Json result) { answer_ = std::move(result); }
  void FailWith(std::string error) { answer_ = std::unexpected(std::move(error)); }

  cbm::StatusReport Status() const override { return status_; }

  std::expected<Json, std::string> SearchCode(std::string_view pattern, std::string_view path_filter,
                                              int limit) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(pattern), std::string(path_filter), limit});
    return answer_;
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  cbm::StatusReport status_;
  std::expected<Json, std::string> answer_ = Json::object();
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace nexadel::testing
