#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace nexadel::httpclient {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One outbound HTTP(S) exchange. Only http and https are spoken (redirects
// included); TLS is verified against the system's roots.
struct Request {
  std::string method = "GET";
  std::string url;
  Fields headers;
  std::optional<std::string> body;
  // Limit of the whole exchange, redirects included; zero: none.
  std::chrono::milliseconds timeout{0};
  // Redirects followed; zero: a redirect status is the answer.
  int max_redirects = 0;
  // The kept body ends here: the transfer stops and `body_cut` is set.
  std::size_t max_body_bytes = SIZE_MAX;
  // Called when the head of a response other than an informational one (1xx) has
  // arrived, before its first body piece (once per followed redirect).
  std::function<void()> on_head;
  // Streamed bodies: each piece goes here as it arrives instead of into `body`;
  // returning false ends the transfer with a kCancelled error.
  std::function<bool(std::string_view)> on_body;
  // Ends the transfer early with a kCancelled error.
  std::stop_token stop;
};

struct Response {
  int status = 0;
  // The status as the server wrote it: "404 Not Found" (the code alone when the
  // server gave no reason phrase).
  std::string status_text;
  Fields headers;  // of the final response, names as received
  std::string body;
  bool body_cut = false;
  // The length the final response announced, when it did.
  std::optional<std::uint64_t> content_length;
  std::string effective_url;

  // The value of the first header of that name (any letter case).
  std::optional<std::string> Header(std::string_view name) const;
};

// Sends the request and reads the answer. Errors: kTimeout when the limit ran
// out, kCancelled when stopped, kUnavailable when the server could not be
// reached or the connection broke, kInvalidArgument for a URL or scheme refused.
// Error texts are libcurl's own words, behind the method and the URL, as in
// `Get "https://x/y": Couldn't connect to server`.
Result<Response> Send(const Request& request);

// A URL-encoded form body: keys in ascending byte order, spaces written as "+".
std::string FormEncode(Fields fields);

// Percent-encoding of one query value (spaces as "+").
std::string QueryEscape(std::string_view value);

}  // namespace nexadel::httpclient
