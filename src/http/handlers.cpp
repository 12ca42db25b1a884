/*
 * Answers the MCP, banner and health requests once routing has picked a handler. BodyLimit and
 * MayBlock tell how a request is to be read and run, and Serve writes the answer, setting headers
 * before WriteHead and the body after it. A POST to McpHandler passes through handle_message_,
 * whose result decides between an empty 202, one event and plain JSON. The handlers' members are
 * const, so requests share no changing state here.
 */
#include "http/handlers.h"

namespace nexadel::http {

bool WantsEventStreamOnly(const Request& request) {
  const std::string_view accept = request.headers.Get("Accept");
  // A client that lists both types gets plain JSON; the event form is only for one that names the
  // stream alone.
  return accept.find("text/event-stream") != std::string_view::npos &&
         accept.find("application/json") == std::string_view::npos;
}

std::size_t McpHandler::BodyLimit(const Request& request) const {
  return request.method == "POST" ? kMcpBodyLimit : 0;
}

// Only a tool call runs anything that may take long (a script, a query, a template
// process). A message that does not name "tools/call", holds no escape that could
// spell it and is small is answered on the connection's thread: pings, lists and
// notifications skip the hand-over to a worker and back.
bool McpHandler::MayBlock(const Request& request) const {
  // Serve hands only POST bodies to handle_message_, so other methods run no tool.
  if (request.method != "POST") return false;
  constexpr std::size_t kSmallMessage = 64 * 1024;
  const std::string_view body = request.body;
  return body.size() > kSmallMessage || body.find("tools/call") != std::string_view::npos ||
         body.find('\\') != std::string_view::npos;
}

void McpHandler::Serve(Request& request, ResponseWriter& response) {
  if (request.method == "GET") return EventStream(response);
  if (request.method == "POST") return Post(request, response);
  WritePlainError(response, 405, kMethodNotAllowedText);
}

void McpHandler::Post(const Request& request, ResponseWriter& response) {
  const mcp::HandleResult result = handle_message_(request.body, request.stop);
  // Set ahead of the branches so that the 202 carries the session id too.
  response.Header().Set("Mcp-Session-Id", session_id_);
  if (result.no_reply || result.reply.empty()) {
    response.WriteHead(202);
    return;
  }
  if (WantsEventStreamOnly(request)) {
    response.Header().Set("Content-Type", "text/event-stream");
    response.WriteHead(200);
    // The blank line ends the event. The reply sits in one data line, so it must hold no raw line
    // break.
    response.Write("event: message\ndata: " + result.reply + "\n\n");
    return;
  }
  response.Header().Set("Content-Type", "application/json");
  response.WriteHead(200);
  response.Write(result.reply);
}

void McpHandler::EventStream(ResponseWriter& response) {
  Headers& headers = response.Header();
  headers.Set("Content-Type", "text/event-stream");
  headers.Set("Cache-Control", "no-cache");
  headers.Set("Mcp-Session-Id", session_id_);
  response.WriteHead(200);
  // A line starting with a colon is a comment that event-stream clients ignore. Flushing it sends
  // the client something at once, although no event follows.
  response.Write(": nexadel\n\n");
  response.Flush();
  response.HoldOpen();
}

void RootHandler::Serve(Request& request, ResponseWriter& response) {
  // This handler also receives the paths no other route claims, and this test turns them into 404.
  // On "/" itself the method does not matter.
  if (request.path != "/") return WritePlainError(response, 404, kNotFoundText);
  response.Header().Set("Content-Type", "text/plain; charset=utf-8");
  response.WriteHead(200);
  response.Write("Nexadel en ejecución. " + public_url_ + "\n");
}

OrderedJson HealthDocument(const HealthReport& report) {
  // The ordered object keeps insertion order, so moving an assignment moves its key in the output.
  OrderedJson document = OrderedJson::object();
  document["ok"] = true;
  document["status"] = "running";
  document["version"] = report.version;
  document["url"] = report.url;
  document["publicUrl"] = report.public_url;
  document["libraryDirectory"] = report.library_directory;
  document["scriptCount"] = report.script_count;
  document["cbmStatus"] = report.cbm_status;
  document["cbmDetail"] = report.cbm_detail;
  return document;
}

void HealthHandler::Serve(Request& request, ResponseWriter& response) {
  // Refused before report_ is called, so a wrong method never waits for the script catalog.
  if (request.method != "GET") return WritePlainError(response, 405, kMethodNotAllowedText);
  // Lets pages of any origin read the answer; no-store keeps caches from repeating an old report.
  response.Header().Set("Access-Control-Allow-Origin", "*");
  response.Header().Set("Cache-Control", "no-store");
  WriteJSON(response, 200, HealthDocument(report_()));
}

}  // namespace nexadel::http
