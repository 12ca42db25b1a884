// The tunnel's frpc.toml. Input lines: the port, the device public id, the device
// access token, the tunnel host and the shared token. The written text reads, with
// the strict reader below for the TOML it uses (tables, dotted keys, basic
// strings, integers, booleans, arrays of strings), as exactly the values given.
// The values come from JSON documents and build settings, so they are UTF-8: the
// input's invalid bytes are replaced first, and the reader refuses invalid UTF-8.
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>

#include "common/json.h"
#include "fuzz_support.h"
#include "tunnel/client.h"

using namespace nexadel;

namespace {

// Every key with its dotted table prefix; a value is its text (strings unquoted,
// other scalars as written) or, for arrays, its elements joined by "\x1f".
using Toml = std::map<std::string, std::string>;

class TomlReader {
 public:
  explicit TomlReader(std::string_view text) : text_(text) {}

  std::optional<Toml> Read() {
    Toml values;
    std::string table;
    while (at_ < text_.size()) {
      SkipBlanks();
      if (Eat('\n')) continue;
      if (Eat('[')) {
        const bool array_table = Eat('[');
        auto name = Key();
        if (!name || !Eat(']') || (array_table && !Eat(']'))) return std::nullopt;
        table = *name + ".";
      } else {
        auto key = Key();
        SkipBlanks();
        if (!key || !Eat('=')) return std::nullopt;
        SkipBlanks();
        auto value = Value();
        if (!value || !values.emplace(table + *key, *value).second) return std::nullopt;
      }
      SkipBlanks();
      if (!Eat('\n')) return std::nullopt;
    }
    return values;
  }

 private:
  bool Eat(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void SkipBlanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  static bool BareKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  std::optional<std::string> Key() {
    std::string key;
    do {
      const std::size_t start = at_;
      while (at_ < text_.size() && BareKeyChar(text_[at_])) ++at_;
      if (at_ == start) return std::nullopt;
      if (!key.empty()) key += '.';
      key += text_.substr(start, at_ - start);
    } while (Eat('.'));
    return key;
  }
  std::optional<std::string> Value() {
    if (at_ < text_.size() && text_[at_] == '"') return String();
    if (Eat('[')) {
      std::string joined;
      for (bool first = true;; first = false) {
        SkipBlanks();
        if (Eat(']')) return joined;
        if (!first && !(Eat(',') && (SkipBlanks(), true))) return std::nullopt;
        auto element = String();
        if (!element) return std::nullopt;
        if (!first) joined += '\x1f';
        joined += *element;
      }
    }
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '\n' && text_[at_] != ' ') ++at_;
    const std::string_view word = text_.substr(start, at_ - start);
    if (word == "true" || word == "false") return std::string(word);
    long long number = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), number);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return std::string(word);
  }
  std::optional<std::string> String() {
    if (!Eat('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return IsValidUtf8(out) ? std::optional(out) : std::nullopt;
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;  // control characters are escaped
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      const char e = text_[at_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'u': {
          unsigned code = 0;
          if (at_ + 4 > text_.size()) return std::nullopt;
          auto [end, ec] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
          if (ec != std::errc() || end != text_.data() + at_ + 4 || code >= 0x80) return std::nullopt;
          out.push_back(static_cast<char>(code));  // the writer escapes control characters only
          at_ += 4;
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 5);
  int port = 0;
  std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), port);
  const std::string id = ReplaceInvalidUtf8(fields[1]), token = ReplaceInvalidUtf8(fields[2]);
  const tunnel::FrpcServer server{ReplaceInvalidUtf8(fields[3]), ReplaceInvalidUtf8(fields[4])};

  const std::string text = tunnel::FrpcConfigText(port, id, token, server);
  auto toml = TomlReader(text).Read();
  FUZZ_CHECK(toml.has_value(), text);
  const Toml expected = {
      {"serverAddr", server.host},
      {"serverPort", "443"},
      {"auth.method", "token"},
      {"auth.additionalScopes", "HeartBeats\x1fNewWorkConns"},
      {"auth.token", server.token},
      {"transport.protocol", "wss"},
      {"transport.tls.useSystemCa", "true"},
      {"transport.tls.serverName", server.host},
      {"proxies.name", "nexadel-" + id},
      {"proxies.type", "http"},
      {"proxies.localIP", "127.0.0.1"},
      {"proxies.localPort", std::to_string(port)},
      {"proxies.customDomains", server.host},
      {"proxies.locations", "/d/" + id},
      {"proxies.requestHeaders.set.x-torvanel-tunnel", token},
      {"proxies.metadatas.deviceAccessToken", token},
  };
  FUZZ_CHECK(*toml == expected, text);
  return 0;
}
