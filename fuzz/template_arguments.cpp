// The template apps: the argument checks of a process run and the SQL text helpers.
// Input lines: a template id, a process name, then the rest, read both as the
// JSON arguments of a run against every template installed in a real SQLite
// database, and as SQL text.
//  - A run that succeeds had every required parameter, no undeclared one, and
//    values of the declared types, texts of at most 4000 bytes among the allowed ones.
//  - Literal blanking keeps the length and every byte outside literals, turns the
//    rest into spaces, and leaves the parameters outside literals as they were.
//  - An id is valid exactly when it is a lower-case letter and 1 to 40 lower-case
//    letters, digits or underscores.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/json.h"
#include "fuzz_support.h"
#include "plantillas/catalogo.h"
#include "plantillas/instalacion.h"
#include "plantillas/sql_texto.h"

using namespace nexadel;
using namespace nexadel::plantillas;

namespace {

const std::filesystem::path& InstalledFolder() {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path raiz = fuzz::ScratchFolder() / "datos";
    std::filesystem::create_directories(raiz);
    const auto& lista = Lista();
    if (!lista) fuzz::PropertyFailed("template catalog", lista.error().message);
    for (const Plantilla& plantilla : *lista) {
      auto installed = Instalar(raiz, nullptr, plantilla.ID);
      if (!installed) fuzz::PropertyFailed("template installation", installed.error().message);
    }
    return raiz;
  }();
  return folder;
}

bool ValueFits(const Parametro& parametro, const Json& value) {
  if (parametro.Tipo == "texto") {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() <= 4000 && (parametro.Valores.empty() || std::ranges::count(parametro.Valores, text) > 0);
  }
  if (!value.is_number() || !std::isfinite(value.get<double>())) return false;
  return parametro.Tipo == "numero" || !value.is_number_float() ||
         value.get<double>() == std::trunc(value.get<double>());
}

void CheckRun(std::string_view id, std::string_view name, const Json& arguments) {
  auto run = Ejecutar(InstalledFolder(), id, name, arguments);
  if (!run) return;
  auto plantilla = Obtener(id);
  FUZZ_CHECK(plantilla.has_value(), std::string(id));
  auto proceso = (*plantilla)->Proceso(name);
  FUZZ_CHECK(proceso.has_value(), std::string(name));
  const auto& declared = (*proceso)->Parametros;
  const std::string detail = std::string(id) + " " + std::string(name) + " " + Dump(arguments);
  if (arguments.is_object()) {
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
      FUZZ_CHECK(declared.contains(it.key()), detail);
      if (!it->is_null()) FUZZ_CHECK(ValueFits(declared.at(it.key()), *it), detail);
    }
  }
  for (const auto& [key, parametro] : declared) {
    if (!parametro.Requerido) continue;
    FUZZ_CHECK(arguments.is_object() && arguments.contains(key) && !arguments[key].is_null(), detail);
  }
}

bool LooksLikeId(std::string_view id) {
  if (id.size() < 2 || id.size() > 41 || id[0] < 'a' || id[0] > 'z') return false;
  return std::ranges::all_of(id.substr(1),
                             [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

void CheckSqlText(std::string_view sql) {
  const std::string blanked = BlanquearLiterales(sql);
  const std::string detail(sql);
  FUZZ_CHECK(blanked.size() == sql.size(), detail);
  for (std::size_t i = 0; i < sql.size(); ++i) {
    FUZZ_CHECK(blanked[i] == sql[i] || (blanked[i] == ' ' && sql[i] != '\''), detail);
  }
  // The parameters left after blanking appear, in the same order, among those before.
  const auto before = ParametrosUsados(sql), after = ParametrosUsados(blanked);
  auto position = before.begin();
  for (const std::string& name : after) {
    position = std::find(position, before.end(), name);
    FUZZ_CHECK(position != before.end(), detail);
    ++position;
  }
  const std::string statement = sentencia(sql);
  FUZZ_CHECK(statement.size() <= sql.size(), detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 3);
  FUZZ_CHECK(IdValido(fields[0]) == LooksLikeId(fields[0]), std::string(fields[0]));
  CheckSqlText(fields[2]);
  auto arguments = ParseJson(fields[2]);
  if (arguments) CheckRun(fields[0], fields[1], *arguments);
  return 0;
}
