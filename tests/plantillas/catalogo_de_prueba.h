#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/file_tree.h"
#include "plantillas/catalogo.h"

namespace nexadel::plantillas {

// The compiled-in catalog seen with one template only, so that tests of one template
// do not depend on the state of the others.
inline std::unique_ptr<FileTree> ArbolConUnaPlantilla(std::string id) {
  class Filtrado final : public FileTree {
   public:
    explicit Filtrado(std::string id) : id_(std::move(id)), base_(MakeSubTree(EmbeddedTree(), "catalogo")) {}
    Result<std::string> ReadFile(std::string_view path) const override { return base_->ReadFile(path); }
    Result<std::vector<TreeEntry>> ListDir(std::string_view path) const override {
      auto entries = base_->ListDir(path);
      if (!entries || !(path.empty() || path == ".")) return entries;
      std::vector<TreeEntry> kept;
      for (auto& entry : *entries) {
        if (entry.name == id_) kept.push_back(entry);
      }
      return kept;
    }
    bool IsDir(std::string_view path) const override { return base_->IsDir(path); }

   private:
    std::string id_;
    std::unique_ptr<FileTree> base_;
  };
  return std::make_unique<Filtrado>(std::move(id));
}

inline const Catalogo& CatalogoSoloFinanciero() {
  static const Catalogo catalogo(ArbolConUnaPlantilla("financiero"));
  return catalogo;
}

// A catalog from a fixture folder under tests/plantillas/fixtures.
inline std::unique_ptr<Catalogo> CatalogoDeFixture(const std::string& carpeta) {
  return std::make_unique<Catalogo>(
      MakeDiskTree(std::filesystem::path(NEXADEL_SOURCE_DIR) / "tests/plantillas/fixtures" / carpeta));
}

}  // namespace nexadel::plantillas
