// A response writer that keeps what a handler answers, for the targets that call
// HTTP handlers directly.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "http/message.h"

namespace nexadel::fuzz {

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHead(int code) override {
    if (status == 0) status = code;
  }
  bool Write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body += bytes;
    return true;
  }
  bool Flush() override { return true; }
  void HoldOpen() override { held_open = true; }
  std::stop_token Done() const override { return stop.get_token(); }

  http::Headers headers;
  int status = 0;
  std::string body;
  bool held_open = false;
  std::stop_source stop;
};

}  // namespace nexadel::fuzz
