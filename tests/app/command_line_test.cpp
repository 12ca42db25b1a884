/*
 * Runs the command line inside the test process, with string streams in place of the standard
 * ones, and checks exit codes and exact output. The fixture points the data and library variables
 * into a temporary folder, and single tests shadow those settings or change the working directory
 * to provoke a failure. The choice of browser at login is tested directly, without running a
 * command.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_dir.h"

namespace nexadel::app {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteTestFile;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

class CommandLineTest : public ::testing::Test {
 protected:
  // The whole input is there from the start, so the command meets end of input after its last byte
  // instead of waiting.
  Outcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int code = RunCommandLine(args, in, out, err);
    return {code, out.str(), err.str()};
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // declaration order and destroyed in reverse.
  TempDir temp_;
  ScopedEnv data_{"NEXADEL_DATA_DIR", (temp_.path() / "data").c_str()};
  ScopedEnv library_{"NEXADEL_LIBRARY", (temp_.path() / "library").c_str()};
  ScopedEnv port_{"NEXADEL_PORT", nullptr};
  ScopedEnv cbm_{"NEXADEL_CBM_BINARY", nullptr};
};

TEST_F(CommandLineTest, UnrecognisedCommandsPrintUsageAndExitTwo) {
  const std::string usage = UsageText();
  // Only the start and the end are compared; the words between "puente con " and " está activo"
  // are left open.
  EXPECT_TRUE(usage.starts_with("uso: nexadel [stdio|serve|install|login|logout|estado|puente]\n"
                                "  login    conecta esta computadora con tu cuenta de Torvanel (huella o rostro en el navegador)\n"
                                "  logout   desconecta esta computadora de tu cuenta\n"
                                "  estado   muestra la cuenta conectada y si el puente con "));
  EXPECT_TRUE(usage.ends_with(" está activo\n"
                              "  puente   mantiene el puente abierto en primer plano (serve ya lo hace en segundo plano)\n"));
  // Commands match by exact case, and an empty string is an unknown command, unlike an empty
  // argument list, which serves stdio.
  for (const std::string command : {"STDIO", "Serve", "--help", "-h", "help", "ayuda", ""}) {
    const Outcome outcome = Run({command});
    EXPECT_EQ(outcome.code, 2) << command;
    EXPECT_EQ(outcome.err, usage) << command;
    EXPECT_EQ(outcome.out, "") << command;
  }
}

TEST_F(CommandLineTest, NoArgumentServesStdio) {
  // The newline is a separate literal because a raw string would keep \n as two characters.
  // Replies are compared as text, so the key order counts.
  const Outcome outcome = Run({}, R"({"id":1,"method":"ping"})" "\n");
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
  EXPECT_EQ(Run({"stdio", "ignorado"}, R"({"id":2,"method":"ping"})").out,
            R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n");
}

TEST_F(CommandLineTest, FailuresPrintTheErrorAndExitOne) {
  // All digits, but above 65535, the highest TCP port.
  ScopedEnv port("NEXADEL_PORT", "99999");
  const Outcome outcome = Run({"stdio"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err, "NEXADEL_PORT no es un puerto válido: 99999\n");
}

// The library is copied beside the first message; when that copy fails the
// command ends with its error instead of taking a second message.
TEST_F(CommandLineTest, ALibraryThatCannotBeCopiedEndsStdioAfterTheFirstAnswer) {
  ScopedEnv library("NEXADEL_LIBRARY", nullptr);
  // A plain file takes the place where the library folder would go, which makes the copy fail.
  WriteTestFile(temp_.path() / "data" / "library", "un archivo donde iría la carpeta");
  // Both pings are available at once, so the single reply shows that the second was not answered.
  const Outcome outcome = Run({"stdio"}, R"({"id":1,"method":"ping"})" "\n" R"({"id":2,"method":"ping"})" "\n");
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.out, R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
  EXPECT_NE(outcome.err.find("library"), std::string::npos) << outcome.err;
}

TEST_F(CommandLineTest, StdioTransportErrorExitsOne) {
  // A header line and the blank line that ends it, with nothing after them.
  const Outcome outcome = Run({"stdio"}, "X-Otro: 1\r\n\r\n");
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err, "unexpected EOF\n");
}

TEST_F(CommandLineTest, ToolsFolderWithSearchButWithoutDescribeFailsWithoutFallback) {
  WriteTestFile(temp_ / "work" / "tools" / "search.json",
                R"({"name":"search","description":"d","arguments":{"type":"object"}})");
  // The working directory belongs to the whole process, so it is put back right after the run,
  // before the checks and the tests that follow.
  const fs::path previous = fs::current_path();
  fs::current_path(temp_ / "work");
  const Outcome outcome = Run({"stdio"}, R"({"id":1,"method":"ping"})");
  fs::current_path(previous);
  EXPECT_EQ(outcome.code, 1);
  EXPECT_NE(outcome.err.find("describe.json"), std::string::npos) << outcome.err;
  // Even the ping gets no reply.
  EXPECT_EQ(outcome.out, "");
}

TEST_F(CommandLineTest, ToolsFolderWithoutSearchJsonIsIgnored) {
  // The reverse of the previous test: without search.json the folder does not count, so this bare
  // "{}" causes no error.
  WriteTestFile(temp_ / "work" / "tools" / "describe.json", "{}");
  const fs::path previous = fs::current_path();
  fs::current_path(temp_ / "work");
  const Outcome outcome = Run({"stdio"}, R"({"id":1,"method":"ping"})");
  fs::current_path(previous);
  EXPECT_EQ(outcome.code, 0) << outcome.err;
}

TEST(LoginArgumentTest, OnlyAnExactSecondArgumentDisablesTheBrowser) {
  // The flag must be the whole second argument; what follows it is ignored, but "x" in front moves
  // it to third place and it no longer counts.
  EXPECT_TRUE(LoginWithoutBrowser({"login", "--sin-navegador"}));
  EXPECT_TRUE(LoginWithoutBrowser({"login", "--sin-navegador", "x"}));
  EXPECT_FALSE(LoginWithoutBrowser({"login"}));
  EXPECT_FALSE(LoginWithoutBrowser({"login", "--sin-navegador=1"}));
  EXPECT_FALSE(LoginWithoutBrowser({"login", "-sin-navegador"}));
  EXPECT_FALSE(LoginWithoutBrowser({"login", "x", "--sin-navegador"}));
}

}  // namespace
}  // namespace nexadel::app
