#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "http/message.h"
#include "ollama/engine.h"

namespace nexadel::ollama {

// The first bytes of a page's request body that are read; the rest is not.
inline constexpr std::size_t kBodyLimit = 8'000'000;
// "num_predict" when the page gives none.
inline constexpr int kDefaultNumPredict = 512;

struct ProxyOptions {
  Clock::Duration keep_alive_interval = std::chrono::seconds(10);
  Clock::Duration wait_limit = std::chrono::minutes(20);
};

// The request comes from the chat page: its "Origin", trimmed, is `chat_origin`.
bool PageRequest(const http::Request& request, std::string_view chat_origin);
// The cross-origin headers for the chat page, replacing earlier values.
void AllowPage(http::ResponseWriter& response, std::string_view chat_origin);

// What goes to Ollama for a page's request.
struct Upstream {
  std::string path;  // "/api/chat", "/api/generate" or the page's path after "/ollama"
  std::string body;
};

// The page's request as Ollama gets it: a POST to "/ollama" or "/ollama/" is a
// chat or generate call whose JSON object gets the default model and
// "options.num_predict" when missing and is written again with keys in ascending
// order; any other request keeps its path after "/ollama" and its body. A body
// that is no JSON object fails with the decoder's text; so does a pass-through
// body cut at kBodyLimit.
Result<Upstream> Prepare(const http::Request& request, std::string_view default_model);

class KeepAliveService;

// "/ollama" and the paths under it: the chat page's way to the local model.
// Every answer but the 403 carries the page's cross-origin headers; a forwarded
// request gets 200 and its headers at once, a line feed every keep-alive interval
// while the engine gets ready and Ollama answers, then Ollama's body streamed in
// pieces of at most 4096 bytes (or one {"error": ...} line).
class OllamaRoute final : public http::Handler {
 public:
  OllamaRoute(Engine& engine, ProxyOptions options = {}, Clock& clock = RealClock());
  ~OllamaRoute() override;

  std::size_t BodyLimit(const http::Request& request) const override;
  bool MayBlock(const http::Request&) const override { return true; }
  void Serve(http::Request& request, http::ResponseWriter& response) override;

 private:
  void Forward(const http::Request& request, http::ResponseWriter& response);

  Engine& engine_;
  const ProxyOptions options_;
  const std::unique_ptr<KeepAliveService> keep_alive_;  // the line feeds of the pages that wait
};

}  // namespace nexadel::ollama
