/*
 * Performs one blocking HTTP exchange through libcurl and encodes form and query text. Send leases
 * an easy handle, sets its options from the request and runs the transfer; during it libcurl calls
 * back into OnHeader, OnBody and OnProgress, which share one Transfer on Send's stack. The
 * callbacks can end the transfer early, and Send then uses the flags they left to tell a wanted
 * stop from an error. Handles are kept per thread, so the lease must outlive the transfer and the
 * reading of its results.
 */
#include "httpclient/http_client.h"

#include <algorithm>
#include <memory>

#include "common/strings.h"
#include "httpclient/curl_library.h"

namespace nexadel::httpclient {
namespace {

// State shared by Send and the callbacks. The request is borrowed; `cut` and `sink_refused` record
// why OnBody ended the transfer, since libcurl reports the same write error for both.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  bool cut = false;
  bool sink_refused = false;
};

// "HTTP/1.1 404 Not Found" starts a new response (after a redirect or a 100).
bool IsStatusLine(std::string_view line) { return line.starts_with("HTTP/"); }

// libcurl calls this once per header line, line ending included. The full length must be returned
// even for ignored lines, because any other count aborts the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The blank line that ends a head; an informational head ("HTTP/1.1 100 Continue") is followed by another.
    if (transfer.request->on_head && !transfer.response.status_text.starts_with('1')) transfer.request->on_head();
    return length;
  }
  if (IsStatusLine(line)) {
    // Drops the fields of an earlier redirect or informational response, so only the last head's
    // remain.
    transfer.response.headers.clear();
    const auto space = line.find(' ');
    transfer.response.status_text = space == std::string_view::npos ? std::string() : Trim(line.substr(space + 1));
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer.response.headers.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return length;
}

// Hands the piece to the request's sink or appends it to the kept body. Streamed bodies are not
// counted against max_body_bytes.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view piece(data, length);
  if (transfer.request->on_body) {
    if (!transfer.request->on_body(piece)) {
      transfer.sink_refused = true;
      return 0;
    }
    return length;
  }
  std::string& body = transfer.response.body;
  // The min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes kept,
  // room is 2: a 5-byte piece adds 2 bytes and sets `cut`. A piece that fits exactly does not
  // count as cut.
  const std::size_t room = transfer.request->max_body_bytes - std::min(transfer.request->max_body_bytes, body.size());
  if (piece.size() > room) {
    body.append(piece.substr(0, room));
    transfer.cut = true;
    return 0;  // ends the transfer: the rest is not wanted
  }
  body.append(piece);
  return length;
}

// A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which KindOf turns into
// kCancelled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<Transfer*>(user);
  return transfer.request->stop.stop_requested() ? 1 : 0;
}

// The default takes in name lookup, connect and TLS failures, and also write errors, which Send
// corrects when the sink refused.
ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::kCancelled;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::kInvalidArgument;
    default:
      return ErrorKind::kUnavailable;
  }
}

// "Get", "Post": the method as a word, for error texts.
std::string MethodWord(std::string_view method) {
  std::string word = AsciiLower(method);
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

// The handle a thread keeps between its requests. libcurl keeps the connections
// a handle opened, so a thread that calls the same server again (the local
// model's probe, then its forward) skips the connect and the server's accept.
class ThreadHandle {
 public:
  ~ThreadHandle() {
    if (handle_ != nullptr) api_->easy_cleanup(handle_);
  }
  // The kept handle, reset, or null while it is in use (a request made from
  // inside another one's callback gets a handle of its own).
  CURL* Acquire(const CurlLibrary& api) {
    if (busy_) return nullptr;
    if (handle_ == nullptr) {
      api_ = &api;
      handle_ = api.easy_init();
    } else {
      api.easy_reset(handle_);
    }
    // Stays false when no handle could be created, so a later request tries again.
    busy_ = handle_ != nullptr;
    return handle_;
  }
  void Release() { busy_ = false; }

 private:
  const CurlLibrary* api_ = nullptr;
  CURL* handle_ = nullptr;
  bool busy_ = false;
};

// Destroyed when its thread ends, which closes the kept connections. No locking is needed, as each
// thread sees only its own.
thread_local ThreadHandle thread_handle;

// A handle for one request: the thread's kept one when it is free, else a new one.
class HandleLease {
 public:
  explicit HandleLease(const CurlLibrary& api) : api_(api), handle_(thread_handle.Acquire(api)) {
    if (handle_ == nullptr) {
      own_ = true;
      handle_ = api.easy_init();
    }
  }
  ~HandleLease() {
    // Only a lease that took the kept handle may release it; a nested request releasing it would
    // free it while the outer one is still running.
    if (own_) {
      if (handle_ != nullptr) api_.easy_cleanup(handle_);
    } else {
      thread_handle.Release();
    }
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return handle_; }

 private:
  const CurlLibrary& api_;
  CURL* handle_;
  bool own_ = false;
};

// Carries the function table because slist_free_all is reached through a pointer.
struct SlistDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

}  // namespace

// A linear search that lowers both names. A header present with an empty value gives an empty
// string, not nullopt.
std::optional<std::string> Response::Header(std::string_view name) const {
  const std::string wanted = AsciiLower(name);
  for (const auto& [key, value] : headers) {
    if (AsciiLower(key) == wanted) return value;
  }
  return std::nullopt;
}

constexpr long kStreamReadBytes = 256 * 1024;

Result<Response> Send(const Request& request) {
  Result<const CurlLibrary*> library = Curl();
  if (!library) return std::unexpected(library.error());
  const CurlLibrary& api = **library;
  HandleLease handle(api);
  if (handle.get() == nullptr) return Fail(ErrorKind::kInternal, "no se pudo preparar la conexión HTTP");
  CURL* curl = handle.get();
  Transfer transfer;
  transfer.request = &request;

  std::vector<std::string> header_lines;
  // libcurl takes "Name:" as an order to drop that header; "Name;" is its form for sending one
  // with an empty value.
  for (const auto& [name, value] : request.headers) header_lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  // A body over 1 MiB would otherwise wait a second for "100 Continue".
  if (request.body && request.body->size() > 1024 * 1024) header_lines.push_back("Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(nullptr, SlistDeleter{&api});
  for (const std::string& line : header_lines) {
    curl_slist* appended = api.slist_append(header_list.get(), line.c_str());
    if (appended == nullptr) return Fail(ErrorKind::kInternal, "no se pudo preparar la conexión HTTP");
    // Appending returns the head of the same list, so the old pointer is released, not freed. This
    // comes after the null check: on failure the list built so far is still owned and gets freed.
    header_list.release();
    header_list.reset(appended);
  }

  api.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // The custom method changes only the word sent; without NOBODY libcurl would wait for a body
  // that a HEAD answer never has.
  if (request.method == "HEAD") api.easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.body) {
    // libcurl does not copy these bytes, so the request must stay alive until the transfer ends.
    // The explicit size lets the body hold zero bytes.
    api.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (header_list) api.easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  if (request.timeout.count() > 0)
    api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.max_redirects > 0) {
    api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  }
#ifdef _WIN32
  api.easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // A streamed body is handed on piece by piece: bigger reads mean fewer of them
  // for a long answer, while a short piece still comes out as soon as it arrives.
  api.easy_setopt(curl, CURLOPT_BUFFERSIZE, request.on_body ? kStreamReadBytes : CURL_MAX_WRITE_SIZE);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default; without this OnProgress would never run and `stop` would go
  // unseen.
  api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  api.easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = api.easy_perform(curl);
  // A write error caused by reaching max_body_bytes is a success with a shortened body.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.cut)) {
    ErrorKind kind = KindOf(code);
    std::string reason = api.easy_strerror(code);
    // A refusing sink surfaces as a write error, so the kind is set to kCancelled here. A stop
    // request wins over whatever error libcurl gave.
    if (transfer.sink_refused || request.stop.stop_requested()) {
      kind = ErrorKind::kCancelled;
      if (request.stop.stop_requested()) reason = "cancelado";
    }
    Error error = MakeError(kind, MethodWord(request.method) + " \"" + request.url + "\": " + reason);
    error.operation = "http";
    error.system_error = static_cast<int>(code);
    return std::unexpected(std::move(error));
  }

  long status = 0;
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  // Falls back to the bare code when the kept text is empty or does not begin with it.
  if (transfer.response.status_text.empty() || !transfer.response.status_text.starts_with(std::to_string(status))) {
    transfer.response.status_text = std::to_string(status);
  }
  curl_off_t announced = -1;
  // libcurl gives -1 when the length is unknown; content_length then stays unset, distinct from an
  // announced 0.
  if (api.easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0) {
    transfer.response.content_length = static_cast<std::uint64_t>(announced);
  }
  char* effective = nullptr;
  if (api.easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    // Copied into a string because the text belongs to the handle.
    transfer.response.effective_url = effective;
  }
  transfer.response.body_cut = transfer.cut;
  return std::move(transfer.response);
}

std::string QueryEscape(std::string_view value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the shift within the digit table: "é" in UTF-8 is C3 A9 and becomes
  // "%C3%A9".
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

std::string FormEncode(Fields fields) {
  // Works on its own copy of the fields. The stable sort keeps repeated keys in the given order:
  // b=2, a=x y, b=1 becomes "a=x+y&b=2&b=1".
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(key);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace nexadel::httpclient
