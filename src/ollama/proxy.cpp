#include "ollama/proxy.h"

#include <algorithm>
#include <thread>

#include "common/mutex.h"
#include "common/strings.h"
#include "httpclient/http_client.h"

namespace nexadel::ollama {
namespace {

constexpr std::size_t kPieceBytes = 4096;

// Ollama's own JSON replies: the page's headers, the status, the value and a line feed.
void WritePageJson(http::ResponseWriter& response, std::string_view chat_origin, int status, const Json& value) {
  AllowPage(response, chat_origin);
  response.Header().Set("Content-Type", "application/json");
  response.WriteHead(status);
  response.Write(Dump(value) + "\n");
}

Json ErrorObject(std::string_view text) {
  Json error = Json::object();
  error["error"] = std::string(text);
  return error;
}

bool BlankText(std::string_view text) { return TrimView(text).empty(); }

// The writes of one forwarded response: the keep-alive line feeds and the
// pieces of the answer never interleave.
class PageWriter {
 public:
  explicit PageWriter(http::ResponseWriter& response) : response_(response) {}
  // In pieces of at most kPieceBytes, each flushed.
  bool Send(std::string_view bytes) {
    MutexLock hold(lock_);
    return response_.WritePieces(bytes, kPieceBytes);
  }

 private:
  http::ResponseWriter& response_;
  Mutex lock_;
};

// Writes a line feed every interval until stopped or the page goes away.
class KeepAlive {
 public:
  KeepAlive(PageWriter& writer, Clock& clock, Clock::Duration interval, std::stop_token page_gone)
      : page_gone_(std::move(page_gone), [this] { stop_.request_stop(); }), thread_([this, &writer, &clock, interval] {
          while (clock.SleepFor(interval, stop_.get_token())) {
            if (!writer.Send("\n")) return;
          }
        }) {}
  ~KeepAlive() { Stop(); }
  // Ends the line feeds and waits for the last one to be written.
  void Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> page_gone_;
  std::thread thread_;
};

}  // namespace

bool PageRequest(const http::Request& request, std::string_view chat_origin) {
  return TrimView(request.headers.Get("Origin")) == chat_origin;
}

void AllowPage(http::ResponseWriter& response, std::string_view chat_origin) {
  http::Headers& headers = response.Header();
  headers.Set("Access-Control-Allow-Origin", chat_origin);
  headers.Set("Vary", "Origin");
  headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  headers.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
}

Result<Upstream> Prepare(const http::Request& request, std::string_view default_model) {
  std::string path = request.path;
  if (path.starts_with("/ollama")) path.erase(0, 7);
  if (path.empty()) path = "/";
  if (request.method != "POST" || path != "/") {
    if (request.body_cut) return Fail(ErrorKind::kInvalidArgument, "cuerpo de la solicitud demasiado grande");
    return Upstream{std::move(path), request.body};
  }
  Json call = Json::object();
  if (!BlankText(request.body)) {
    auto parsed = ParseJson(request.body);
    if (!parsed) return Fail(ErrorKind::kInvalidArgument, parsed.error());
    if (!parsed->is_object()) return Fail(ErrorKind::kInvalidArgument, "el cuerpo no es un objeto JSON");
    call = std::move(*parsed);
  }
  const auto model = call.find("model");
  if (model == call.end() || !model->is_string() || BlankText(model->get_ref<const std::string&>())) {
    call["model"] = std::string(default_model);
  }
  if (!call.contains("options") || !call["options"].is_object()) call["options"] = Json::object();
  if (!call["options"].contains("num_predict")) call["options"]["num_predict"] = kDefaultNumPredict;
  const std::string upstream_path = call.contains("messages") ? "/api/chat"
                                    : call.contains("prompt") ? "/api/generate"
                                                              : "/api/chat";
  return Upstream{upstream_path, Dump(call, {.escape_html = false})};
}

std::size_t OllamaRoute::BodyLimit(const http::Request& request) const {
  if (!PageRequest(request, engine_.options().chat_origin) || request.method == "OPTIONS") return 0;
  return kBodyLimit;
}

void OllamaRoute::Serve(http::Request& request, http::ResponseWriter& response) {
  const std::string& origin = engine_.options().chat_origin;
  if (!PageRequest(request, origin)) return http::WritePlainError(response, 403, "origen no permitido");
  AllowPage(response, origin);
  if (request.method == "OPTIONS") return response.WriteHead(204);
  if (request.path == "/ollama/health" && request.method == "GET") {
    engine_.Ensure();
    const EngineStatus status = engine_.Status();
    Json health = Json::object();
    health["detail"] = status.detail;
    health["model"] = engine_.options().default_model;
    health["status"] = status.status;
    return http::WriteJSON(response, 200, health);
  }
  Forward(request, response);
}

void OllamaRoute::Forward(const http::Request& request, http::ResponseWriter& response) {
  auto upstream = Prepare(request, engine_.options().default_model);
  if (!upstream) {
    return WritePageJson(response, engine_.options().chat_origin, 400, ErrorObject(upstream.error().message));
  }
  response.Header().Set("Content-Type", "application/json");
  response.WriteHead(200);
  response.Flush();
  PageWriter writer(response);
  KeepAlive keep_alive(writer, clock_, options_.keep_alive_interval, request.stop);
  const auto fail = [&](std::string_view text) {
    keep_alive.Stop();
    writer.Send(Dump(ErrorObject(text)) + "\n");
  };
  if (auto ready = engine_.WaitReady(options_.wait_limit, request.stop); !ready) return fail(ready.error().message);

  httpclient::Request call;
  call.method = request.method;
  call.url = engine_.BaseURL() + upstream->path;
  call.headers = {{"Content-Type", "application/json"}};
  if (!upstream->body.empty() || (request.method != "GET" && request.method != "HEAD")) {
    call.body = std::move(upstream->body);
  }
  call.stop = request.stop;
  bool head_arrived = false;
  call.on_head = [&] {
    head_arrived = true;
    keep_alive.Stop();
  };
  call.on_body = [&](std::string_view bytes) { return writer.Send(bytes); };
  auto answer = httpclient::Send(call);
  keep_alive.Stop();
  if (!answer && !head_arrived) fail(answer.error().message);
}

}  // namespace nexadel::ollama
