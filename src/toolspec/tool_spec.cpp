/*
 * Reads tool specifications from JSON files and validates them before they are published.
 * LoadNamed and LoadPlantillas both go through ReadSpec, which has DecodeSpec check the types and
 * then demands a name and arguments. The first bad file ends the load with its error, so a caller
 * gets the complete list or none of it. DirectoryBeside works apart from these and only locates a
 * tools folder on disk.
 */
#include "toolspec/tool_spec.h"

#include "common/files.h"

namespace nexadel::toolspec {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxToolNameBytes = 63;

// Decodes a specification file: "name" and "description" must be texts when
// present, "arguments" must be an object when present; other keys are ignored.
Result<ToolSpec> DecodeSpec(const std::string& file_name, const std::string& bytes, bool& has_arguments) {
  auto parsed = ParseJson(bytes);
  if (!parsed) return Fail(ErrorKind::kInvalidArgument, file_name + ": " + parsed.error());
  if (!parsed->is_object()) return Fail(ErrorKind::kInvalidArgument, file_name + ": el archivo no es un objeto JSON");
  ToolSpec spec;
  has_arguments = false;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "name" || key == "description") {
      // Null counts as absent: a null name stays empty and is refused later by ReadSpec, while a
      // null description is accepted.
      if (value.is_null()) continue;
      if (!value.is_string()) return Fail(ErrorKind::kInvalidArgument, file_name + ": \"" + key + "\" no es texto");
      (key == "name" ? spec.Name : spec.Description) = value.get<std::string>();
    } else if (key == "arguments") {
      if (value.is_null()) continue;
      if (!value.is_object()) return Fail(ErrorKind::kInvalidArgument, file_name + ": \"arguments\" no es un objeto");
      spec.Arguments = value;
      // The flag tells an empty object, which is accepted, from "arguments" that is absent or
      // null.
      has_arguments = true;
    }
  }
  return spec;
}

Result<ToolSpec> ReadSpec(const FileTree& tree, const std::string& file_name) {
  auto bytes = tree.ReadFile(file_name);
  if (!bytes) return std::unexpected(bytes.error());
  bool has_arguments = false;
  auto spec = DecodeSpec(file_name, *bytes, has_arguments);
  if (!spec) return spec;
  if (spec->Name.empty() || !has_arguments)
    return Fail(ErrorKind::kInvalidArgument, file_name + " no tiene name y arguments");
  return spec;
}

}  // namespace

fs::path DirectoryBeside(const fs::path& working_directory, const fs::path& executable_directory) {
  for (const fs::path& base : {working_directory, executable_directory}) {
    // An empty base is skipped because "tools/search.json" alone would be looked up in the
    // process's current directory.
    if (!base.empty() && FileExists(base / "tools" / "search.json")) return base / "tools";
  }
  return {};
}

Result<std::vector<ToolSpec>> LoadNamed(const FileTree& tree, const std::vector<std::string>& names) {
  std::vector<ToolSpec> specs;
  for (const std::string& file_name : names) {
    auto spec = ReadSpec(tree, file_name);
    if (!spec) return std::unexpected(spec.error());
    // The length is counted in bytes: 63 ASCII letters pass and 64 fail, and a letter that takes
    // two bytes in UTF-8 counts twice.
    if (spec->Name.size() > kMaxToolNameBytes) {
      return Fail(ErrorKind::kInvalidArgument,
                  "tool " + spec->Name + " supera " + std::to_string(kMaxToolNameBytes) + " caracteres");
    }
    for (const ToolSpec& loaded : specs) {
      if (loaded.Name == spec->Name) return Fail(ErrorKind::kInvalidArgument, "tool duplicada: " + spec->Name);
    }
    specs.push_back(std::move(*spec));
  }
  for (const char* required : {"search", "describe", "execute"}) {
    bool found = false;
    for (const ToolSpec& spec : specs) found = found || spec.Name == required;
    if (!found) return Fail(ErrorKind::kInvalidArgument, std::string("falta la tool ") + required);
  }
  // Names are unique by now and the three required ones were found, so a size of three proves that
  // there is no other tool. A fourth one gets as far as this test.
  if (specs.size() != 3)
    return Fail(ErrorKind::kInvalidArgument, std::string("el MCP local publica solo search, describe y execute"));
  return specs;
}

Result<std::vector<ToolSpec>> LoadPlantillas(const FileTree& tree) {
  std::vector<ToolSpec> specs;
  // The result keeps this order. The length, duplicate and required-name checks of LoadNamed are
  // not made here.
  for (const char* file_name : {"tools/plantillas_lista.json", "tools/plantillas_describir.json",
                                "tools/plantillas_instalar.json", "tools/plantillas_ejecutar.json"}) {
    auto spec = ReadSpec(tree, file_name);
    if (!spec) return std::unexpected(spec.error());
    specs.push_back(std::move(*spec));
  }
  return specs;
}

}  // namespace nexadel::toolspec
