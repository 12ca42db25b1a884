/*
 * Stores header fields and builds the small stock replies that handlers and the connection code
 * send through a ResponseWriter. Fields sit in a plain vector searched linearly, with names folded
 * by ASCII case at comparison time, so the original spelling is kept for output. The reply helpers
 * set their fields first, then fix the status, then write the body, because a write may send the
 * head and later field changes would be lost.
 */
#include "http/message.h"

#include <algorithm>

namespace nexadel::http {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Escapes in one pass over the input, so the ampersand of an entity just added is not escaped
// again. The reserve is only a lower bound: a"b grows from 3 bytes to 7.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void WriteJsonText(ResponseWriter& response, int status, const std::string& encoded) {
  response.Header().Set("Content-Type", "application/json");
  response.WriteHead(status);
  response.Write(encoded);
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal gets no end for b and would read past a shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// The view points into the stored field, so a later Set, Add or Remove can leave it dangling. A
// field with an empty value looks like an absent one here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (EqualsIgnoringCase(field, name)) return value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualsIgnoringCase(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Removing first collapses duplicates and moves the field to the end of the order. Neither
  // argument may view a field stored here, as it would dangle before Add copies it.
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoringCase(f.first, name); });
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Callers must cope with an empty phrase; WriteRedirect would then produce a link without
    // text.
    default: return {};
  }
}

// Dump runs before the response is touched, so an exception from it leaves the headers and status
// unset.
void WriteJSON(ResponseWriter& response, int status, const Json& value) { WriteJsonText(response, status, Dump(value)); }

void WriteJSON(ResponseWriter& response, int status, const OrderedJson& value) {
  WriteJsonText(response, status, Dump(value));
}

void WritePlainError(ResponseWriter& response, int status, std::string_view message) {
  Headers& headers = response.Header();
  headers.Set("Content-Type", "text/plain; charset=utf-8");
  headers.Set("X-Content-Type-Options", "nosniff");
  response.WriteHead(status);
  std::string body(message);
  body += '\n';
  response.Write(body);
}

void WriteRedirect(ResponseWriter& response, const Request& request, std::string_view location, int status) {
  response.Header().Set("Location", location);
  // Other methods, such as POST, get only the head.
  const bool note = request.method == "GET" || request.method == "HEAD";
  if (note) response.Header().Set("Content-Type", "text/html; charset=utf-8");
  response.WriteHead(status);
  if (note) {
    // Written for HEAD too: the writer drops the bytes but counts them, so Content-Length can
    // match that of a GET.
    response.Write("<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

}  // namespace nexadel::http
