#include "ollama/proxy.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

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

}  // namespace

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

// The line feeds of every page that waits, written by one thread: starting a
// thread for each forwarded request cost a large part of the time to its first
// byte. Pages all share one interval, so a page added later is never due before
// the ones already there.
class KeepAliveService {
 public:
  KeepAliveService(Clock& clock, Clock::Duration interval) : clock_(clock), interval_(interval) {}

  ~KeepAliveService() {
    std::jthread thread;
    {
      MutexLock hold(mutex_);
      thread = std::move(thread_);
    }
  }

  // Line feeds for `writer` from one interval on, until Stop or until a write fails.
  std::uint64_t Start(PageWriter& writer) {
    MutexLock hold(mutex_);
    const std::uint64_t id = next_id_++;
    pages_.emplace(id, Page{&writer, clock_.Now() + interval_});
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    changed_.notify_all();
    return id;
  }

  // No line feed for that page is written once this returns.
  void Stop(std::uint64_t id) {
    MutexLock hold(mutex_);
    pages_.erase(id);
    changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return writing_ != id; });
  }

 private:
  struct Page {
    PageWriter* writer;
    Clock::TimePoint due;
  };

  void Run(std::stop_token stop) {
    MutexLock hold(mutex_);
    while (!stop.stop_requested()) {
      if (pages_.empty()) {
        changed_.wait(mutex_, stop, [&]() REQUIRES(mutex_) { return !pages_.empty(); });
        continue;
      }
      Clock::TimePoint earliest = Clock::TimePoint::max();
      for (const auto& [id, page] : pages_) earliest = std::min(earliest, page.due);
      if (clock_.Now() < earliest) {
        mutex_.unlock();
        clock_.SleepUntil(earliest, stop);
        mutex_.lock();
        continue;
      }
      WriteDue();
    }
  }

  void WriteDue() REQUIRES(mutex_) {
    const Clock::TimePoint now = clock_.Now();
    std::vector<std::uint64_t> due;
    for (const auto& [id, page] : pages_) {
      if (page.due <= now) due.push_back(id);
    }
    for (const std::uint64_t id : due) {
      const auto found = pages_.find(id);
      if (found == pages_.end()) continue;  // stopped meanwhile
      PageWriter& writer = *found->second.writer;
      writing_ = id;
      mutex_.unlock();
      const bool written = writer.Send("\n");
      mutex_.lock();
      writing_ = 0;
      changed_.notify_all();
      const auto page = pages_.find(id);
      if (page == pages_.end()) continue;
      if (written) {
        page->second.due = now + interval_;
      } else {
        pages_.erase(page);  // the page has gone
      }
    }
  }

  Clock& clock_;
  const Clock::Duration interval_;
  Mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::uint64_t, Page> pages_ GUARDED_BY(mutex_);
  std::uint64_t next_id_ GUARDED_BY(mutex_) = 1;
  std::uint64_t writing_ GUARDED_BY(mutex_) = 0;  // the page whose line feed is being written, 0 for none
  std::jthread thread_ GUARDED_BY(mutex_);        // started with the first page
};

namespace {

// One page's line feeds, from its start until Stop or the end of its scope.
class KeepAlive {
 public:
  KeepAlive(KeepAliveService& service, PageWriter& writer) : service_(service), id_(service.Start(writer)) {}
  ~KeepAlive() { Stop(); }
  // Ends the line feeds; when it returns, none is being written.
  void Stop() {
    if (id_ == 0) return;
    service_.Stop(id_);
    id_ = 0;
  }

 private:
  KeepAliveService& service_;
  std::uint64_t id_;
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

OllamaRoute::OllamaRoute(Engine& engine, ProxyOptions options, Clock& clock)
    : engine_(engine), options_(options), keep_alive_(std::make_unique<KeepAliveService>(clock, options.keep_alive_interval)) {}

OllamaRoute::~OllamaRoute() = default;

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
  KeepAlive keep_alive(*keep_alive_, writer);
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
