#include "app/wire.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nexadel::app {
namespace {
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteTestFile;

// The program's stack over a data folder and a library of one script, without a
// code index program.
class WireTest : public ::testing::Test {
 protected:
  WireTest() {
    WriteTestFile(temp_ / "library/saludos/saludar/manifest.json",
                  R"({"name":"saludar","description":"Saluda","language":"python","entry":"saludar.py"})");
    WriteTestFile(temp_ / "library/saludos/saludar/saludar.py", "print('{}')\n");
    stack_ = Wire(false);
  }

  // The result object of a tools/call through the wired protocol.
  Json Call(const std::string& name, const Json& arguments = Json::object()) {
    const Json request{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
    const Json reply = Json::parse((*stack_)->protocol().Handle(request.dump()).reply);
    return Json::parse(reply.at("result").at("content").at(0).at("text").get<std::string>());
  }

  TempDir temp_;
  ScopedEnv data_{"NEXADEL_DATA_DIR", (temp_.path() / "data").c_str()};
  ScopedEnv library_{"NEXADEL_LIBRARY", (temp_.path() / "library").c_str()};
  ScopedEnv port_{"NEXADEL_PORT", nullptr};
  ScopedEnv cbm_{"NEXADEL_CBM_BINARY", nullptr};
  Result<std::unique_ptr<Stack>> stack_ = Fail(ErrorKind::kInternal, "sin armar");
};

TEST_F(WireTest, InitializeGivesTheInstructionsOfTheWiring) {
  ASSERT_TRUE(stack_.has_value()) << stack_.error();
  const Json reply = Json::parse((*stack_)->protocol().Handle(R"({"id":1,"method":"initialize"})").reply);
  EXPECT_EQ(reply["result"]["instructions"],
            "La librería de scripts no se publica como tools. Usa search para encontrar un script, describe para ver "
            "sus parámetros y execute para ejecutarlo. Las apps listas para instalar (como financiero) están en "
            "plantillas_lista, plantillas_describir, plantillas_instalar y plantillas_ejecutar.");
}

TEST_F(WireTest, TemplateNamesGoToTheTemplateToolWithTheirName) {
  ASSERT_TRUE(stack_.has_value()) << stack_.error();
  const Json list = Call("plantillas_lista");
  EXPECT_EQ(list["ok"], true) << list.dump();
  EXPECT_TRUE(list["plantillas"].is_array()) << list.dump();
  // The other three reach the template tool, which asks for a template by name.
  for (const char* name : {"plantillas_describir", "plantillas_instalar", "plantillas_ejecutar"}) {
    EXPECT_EQ(Call(name), (Json{{"ok", false}, {"error", R"(no existe la plantilla "" (usa plantillas_lista))"}}))
        << name;
  }
  EXPECT_EQ(Call("plantillas_Lista"), (Json{{"ok", false}, {"error", "Tool desconocida: plantillas_Lista"}}));
}

TEST_F(WireTest, LibraryToolsAnswerOnceTheCatalogIsLoaded) {
  ASSERT_TRUE(stack_.has_value()) << stack_.error();
  EXPECT_EQ(Call("describe", {{"script", "saludar"}})["scriptName"], "saludar");
  EXPECT_EQ(Call("search", {{"query", "saluda"}})["count"], 1);
  const Json executed = Call("execute", {{"script", "nadie"}});
  EXPECT_EQ(executed["error"], "script no encontrado: nadie");
  EXPECT_EQ(executed["scriptNames"], Json::array({"saludar"}));
}

}  // namespace
}  // namespace nexadel::app
