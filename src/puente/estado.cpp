/*
 * Keeps the bridge's two files in the data directory: puente.json, a status snapshot for readers,
 * and puente.pid, which holds the process id of the running bridge and serves as its lock. The run
 * loop takes the lock before its first status write and writes the last status before releasing
 * it. Status writes are best effort and report nothing, while reading the status back returns an
 * error for a missing or malformed file.
 */
#include <system_error>

#include "common/files.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/time_text.h"
#include "crypto/crypto.h"
#include "platform/private_file.h"
#include "platform/process_alive.h"
#include "platform/system.h"
#include "puente/internos.h"

namespace nexadel::puente {
namespace {

namespace fs = std::filesystem;

std::string CodificarEstado(const Estado& e) {
  OrderedJson object = OrderedJson::object();
  object["conectado"] = e.conectado;
  object["equipo"] = e.equipo;
  object["servidor"] = e.servidor;
  object["desde"] = e.desde;
  object["pid"] = e.pid;
  // Left out when empty; LeerEstado accepts the absence and keeps the field's default.
  if (!e.detalle.empty()) object["detalle"] = e.detalle;
  return Dump(object);
}

// Replaces the file at once: a private scratch file renamed over it.
void ReemplazarPrivado(const fs::path& path, const std::string& bytes) {
  auto random = crypto::RandomBytes(8);
  if (!random) return;
  // The scratch file sits beside its target so that the rename stays on one volume. The random
  // part keeps concurrent writers apart: puente.json goes through ".puente-<hex>.json".
  const fs::path scratch = path.parent_path() / ("." + path.stem().string() + "-" + crypto::HexEncode(*random) + ".json");
  auto created = platform::CreatePrivateFile(scratch, bytes);
  if (!created || !*created) return;
  std::error_code ec;
  fs::rename(scratch, path, ec);
  // A failed rename leaves the old file in place, so only the scratch copy has to go.
  if (ec) fs::remove(scratch, ec);
}

// Accepts surrounding blanks and one sign: " 42 " gives 42, "-7" gives -7, while "12a" and a lone
// "+" give nothing.
std::optional<long long> ParsePid(std::string_view text) {
  text = TrimView(text);
  // At most 18 characters keep the value below 10^18, so the multiplication below can't overflow a
  // long long.
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long value = 0;
  std::size_t at = 0;
  const bool negative = text[0] == '-';
  if (negative || text[0] == '+') at = 1;
  if (at == text.size()) return std::nullopt;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    value = value * 10 + (text[at] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

void estado(const fs::path& data_dir, Clock& clock, const std::string& equipo, bool conectado,
            const std::string& detalle) {
  Estado e;
  e.conectado = conectado;
  e.equipo = equipo;
  e.servidor = cuenta::MCPURL();
  e.desde = FormatRfc3339Nano(clock.WallNow());
  e.pid = static_cast<int>(platform::CurrentProcessId());
  e.detalle = detalle;
  ReemplazarPrivado(data_dir / "puente.json", CodificarEstado(e));
}

Result<Estado> LeerEstado(const fs::path& data_dir) {
  const fs::path path = data_dir / "puente.json";
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  auto parsed = ParseJson(*text);
  if (!parsed || !parsed->is_object()) return Fail(ErrorKind::kInvalidArgument, "puente.json no es válido");
  Estado e;
  const Json& object = *parsed;
  // An absent or null member keeps its default and passes; one of another type makes the whole
  // file invalid.
  const auto text_of = [&](const char* key, std::string& into) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    into = found->get<std::string>();
    return true;
  };
  bool ok = text_of("equipo", e.equipo) && text_of("servidor", e.servidor) && text_of("desde", e.desde) &&
            text_of("detalle", e.detalle);
  if (const auto found = object.find("conectado"); found != object.end() && !found->is_null()) {
    ok = ok && found->is_boolean();
    if (found->is_boolean()) e.conectado = found->get<bool>();
  }
  if (const auto found = object.find("pid"); found != object.end() && !found->is_null()) {
    ok = ok && found->is_number_integer();
    if (found->is_number_integer()) e.pid = found->get<std::int64_t>();
  }
  if (!ok) return Fail(ErrorKind::kInvalidArgument, "puente.json no es válido");
  return e;
}

// Tries to create the file, and on failure checks who holds it. A live holder ends the attempt at
// once with its pid; a stale or unreadable file is removed and the creation tried again.
Candado tomarCandado(const fs::path& data_dir) {
  const fs::path path = data_dir / "puente.pid";
  const int own = static_cast<int>(platform::CurrentProcessId());
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto created = platform::CreatePrivateFile(path, std::to_string(own));
    if (created && *created) {
      return Candado{[path] {
        std::error_code ignored;
        fs::remove(path, ignored);
      }};
    }
    if (auto text = ReadWholeFile(path)) {
      const auto pid = ParsePid(*text);
      // A holder that no longer runs (a crash, a kill) does not keep the lock.
      if (pid && *pid > 0 && *pid != own && *pid <= INT32_MAX && platform::ProcessRunning(static_cast<int>(*pid))) {
        return Candado{{}, static_cast<int>(*pid)};
      }
    }
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  // After three failed rounds the bridge runs without the file: the release does nothing but isn't
  // empty, so the caller stops waiting.
  return Candado{[] {}};
}

std::string NombreEquipo() {
  if (std::string name = Trim(platform::GetEnv("TORVANEL_EQUIPO").value_or("")); !name.empty()) return name;
  auto host = platform::HostName();
  if (!host) return "pc";
  std::string name = *host;
  // Drops the six characters of ".local": "mesa.local" becomes "mesa", and a bare ".local" falls
  // back to "pc".
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  return name.empty() ? "pc" : name;
}

}  // namespace nexadel::puente
