// The account commands and the bridge command, run as the real program against the
// fake account and cloud services.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/time_text.h"
#include "cuenta/account_fake.h"
#include "cuenta/cuenta.h"
#include "platform/process.h"
#include "puente/cloud_fake.h"
#include "support/temp_dir.h"

namespace nexadel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs the built program as a child process for login, logout, estado and puente, and checks its
// exit code, its text and the files it leaves in the data folder. Each test has its own temporary
// folder; Environment points the child at that folder and at the fakes, so a session saved by
// WriteSession is the one the next command finds. Run waits for the program to end, while Start
// leaves it running with its output in a file that Output and WaitOutput read. BridgeCommandTest
// keeps all of this and swaps in the address of a fake cloud.
const fs::path kLibrary = fs::path(NEXADEL_SOURCE_DIR) / "tests/e2e/fixtures/library";

struct Outcome {
  // Stays -1 when the process could not be run at all, so a check for 0 or 1 fails then instead of
  // passing on a default.
  int code = -1;
  std::string out;
  std::string err;
};

class AccountCommandsTest : public ::testing::Test {
 protected:
  // Built anew for each start, so it picks up the cloud_url_ that a derived fixture sets in its
  // constructor. TZ is fixed because estado prints times without a zone.
  std::vector<std::pair<std::string, std::string>> Environment() {
    return {{"NEXADEL_DATA_DIR", data_.string()},
            {"NEXADEL_LIBRARY", kLibrary.string()},
            {"TORVANEL_AUTH_URL", account_.url()},
            {"TORVANEL_MCP_URL", cloud_url_},
            {"TORVANEL_EQUIPO", "equipo de prueba"},
            {"TZ", "UTC"}};
  }

  Outcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    platform::ProcessOptions options;
    options.program = NEXADEL_PROGRAM;
    options.args = args;
    options.environment = Environment();
    options.stdin_data = input;
    // Bounds a command that would otherwise wait forever and hang the test run.
    options.timeout = 60s;
    auto result = platform::RunProcess(options);
    if (!result) return {};
    return {result->exit_code, result->stdout_data, result->stderr_data};
  }

  // Starts the program with its output in files, for commands that run until stopped.
  std::unique_ptr<platform::ChildProcess> Start(const std::vector<std::string>& args) {
    platform::BackgroundOptions options;
    options.program = NEXADEL_PROGRAM;
    options.args = args;
    options.environment = Environment();
    options.output_file = dir_ / "salida.txt";
    auto child = platform::StartBackground(options);
    // A function that returns a value cannot use ASSERT_TRUE, so a failed start is recorded here
    // and handed back as null; callers assert on the pointer before using it.
    EXPECT_TRUE(child);
    return child ? std::move(*child) : nullptr;
  }

  // Polls because the child writes at its own pace. A false after 30 seconds lets the caller fail
  // with the output so far in its message.
  bool WaitOutput(const std::string& part) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (Output().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Reads the file from the start on each call. A file that does not exist yet gives an empty
  // string, which WaitOutput simply takes as not there yet.
  std::string Output() {
    std::ifstream in(dir_ / "salida.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A negative expires_in makes a session that has already expired. The token's exp claim and the
  // expira field get the same moment, so the two cannot disagree.
  void WriteSession(std::int64_t expires_in, const std::string& correo = "ana@example.com") {
    cuenta::Credenciales session;
    const std::int64_t now = UnixSeconds(std::chrono::system_clock::now());
    session.access_token = testing::MakeToken({{"exp", now + expires_in}});
    session.refresh_token = "refresh-1";
    session.expira = now + expires_in;
    session.correo = correo;
    session.tenant = "t-1";
    session.servidor = account_.url();
    // The estado test expects this moment as "2026-03-05 14:07", without the seconds.
    session.desde = "2026-03-05T14:07:09.5Z";
    fs::create_directories(data_);
    testing::WriteTestFile(data_ / "cuenta.json", cuenta::CodificarCredenciales(session));
  }

  // Members are initialised in declaration order, so dir_ has to stay ahead of data_ and account_,
  // which are built from it.
  testing::TempDir dir_;
  fs::path data_ = dir_ / "datos";
  testing::AccountFake account_{dir_.path()};
  std::string cloud_url_ = "http://127.0.0.1:1";
};

TEST_F(AccountCommandsTest, LoginWithoutBrowserPrintsTheLinkAndTheCodeAndConnects) {
  const std::string access = testing::MakeToken({{"exp", 4102444800}, {"preferred_username", "ana@example.com"}});
  // The outermost braces after "polls" make an array holding one reply, an object with status and
  // body. That body carries only the two tokens; the account name expected below matches the claim
  // inside the access token.
  account_.Configure({{"polls", {{{"status", 200}, {"body", {{"access_token", access}, {"refresh_token", "r"}}}}}}});
  const Outcome outcome = Run({"login", "--sin-navegador"});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "\nPara conectar esta computadora con tu cuenta de Torvanel:\n\n"
            "  1. Abre este enlace:  https://cuenta.example/activar?c=ABCD-EFGH\n"
            "  2. Revisa que el código sea:  ABCD-EFGH\n"
            "  3. Entra con tu huella o tu rostro y toca \"Aprobar\".\n\n"
            "Esperando tu aprobación (el código vence en 10 minutos)...\n"
            "\nListo ✅ Esta computadora quedó conectada a la cuenta ana@example.com.\n"
            "El MCP local se conecta solo a http://127.0.0.1:1 mientras esté abierto; no tienes que recordar nada.\n");
  EXPECT_TRUE(fs::exists(data_ / "cuenta.json"));
  EXPECT_EQ(outcome.out.find(access), std::string::npos);
  EXPECT_EQ(outcome.err.find(access), std::string::npos);
}

// The fake keeps its default replies here, so the login is still waiting for approval when the
// signal arrives.
TEST_F(AccountCommandsTest, InterruptingTheLoginWaitExitsOneAndSavesNothing) {
  auto child = Start({"login", "--sin-navegador"});
  ASSERT_TRUE(child);
  // The instructions reach a pipe or file before the first poll.
  ASSERT_TRUE(WaitOutput("Esperando tu aprobación")) << Output();
  EXPECT_NE(Output().find("ABCD-EFGH"), std::string::npos);
  ::kill(child->Pid(), SIGINT);
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_TRUE(Output().ends_with("operación cancelada\n")) << Output();
  EXPECT_FALSE(fs::exists(data_ / "cuenta.json"));
}

TEST_F(AccountCommandsTest, LogoutTellsEachOutcomeAndAlwaysExitsZero) {
  Outcome none = Run({"logout"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "Esta computadora no estaba conectada a ninguna cuenta.\n");

  WriteSession(3600);
  Outcome done = Run({"logout"});
  EXPECT_EQ(done.code, 0);
  EXPECT_EQ(done.out, "Listo. Esta computadora ya no está conectada a tu cuenta de Torvanel.\n");
  // The count covers both logouts so far: the first had no session, so it must add nothing to the
  // two calls of the second.
  EXPECT_EQ(account_.CountCalls("/revoke"), 2);

  // The logout before has used up the session; without a new one this run would only report that
  // the computer was not connected.
  WriteSession(3600);
  account_.Configure({{"revoke_status", 503}});
  Outcome refused = Run({"logout"});
  EXPECT_EQ(refused.code, 0);
  EXPECT_EQ(refused.out,
            "Listo. Esta computadora ya no está conectada a tu cuenta de Torvanel.\n"
            "(Aviso: no se pudo avisar al servidor: revocar access_token: HTTP 503. Puedes cerrar la sesión también "
            "desde https://cuenta.torvanel.example/account)\n");
  // The local session goes even though the server refused to revoke it.
  EXPECT_FALSE(fs::exists(data_ / "cuenta.json"));
}

TEST_F(AccountCommandsTest, LogoutOfflineStillDeletesTheSessionAndWarns) {
  WriteSession(3600);
  // Read before the logout, which deletes the file.
  const std::string token = json::parse(testing::ReadTestFile(data_ / "cuenta.json"))["access_token"];
  platform::ProcessOptions options;
  options.program = NEXADEL_PROGRAM;
  options.args = {"logout"};
  options.environment = Environment();
  // Environment already holds this variable, so the test relies on the later entry winning. The
  // warning must name this address although the saved session names the fake's.
  options.environment.emplace_back("TORVANEL_AUTH_URL", "http://127.0.0.1:1");
  auto result = platform::RunProcess(options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_TRUE(result->stdout_data.starts_with("Listo. Esta computadora ya no está conectada a tu cuenta de Torvanel.\n"
                                              "(Aviso: no se pudo avisar al servidor: no se pudo contactar "
                                              "http://127.0.0.1:1: "))
      << result->stdout_data;
  // The end is checked apart from the start because the system's own connection error stands
  // between them.
  EXPECT_TRUE(result->stdout_data.ends_with(". Puedes cerrar la sesión también desde https://cuenta.torvanel.example/account)\n"));
  EXPECT_EQ(result->stdout_data.find(token), std::string::npos);
  EXPECT_FALSE(fs::exists(data_ / "cuenta.json"));
}

TEST_F(AccountCommandsTest, EstadoTellsTheAccountAndTheBridgeLineByLine) {
  const std::string not_connected = "Cuenta: no conectada. Ejecuta 'nexadel login' para conectar esta computadora.\n";
  EXPECT_EQ(Run({"estado"}).out, not_connected);
  // A file that cannot be parsed must read the same as no file at all.
  testing::WriteTestFile(data_ / "cuenta.json", "{dañado");
  EXPECT_EQ(Run({"estado"}).out, not_connected);

  const std::string account_lines =
      "Cuenta: ana@example.com (espacio t-1)\n"
      "Conectada desde: 2026-03-05 14:07\n";
  const std::string file_line = "Archivo de sesión: " + (data_ / "cuenta.json").string() + " (solo tu usuario puede leerlo)\n";

  WriteSession(-5);
  EXPECT_EQ(Run({"estado"}).out, account_lines + "Acceso: se renovará solo en la próxima conexión\n" + file_line +
                                     "Puente con mcp.torvanel.example: aún no se ha abierto (abre el MCP local o "
                                     "ejecuta 'nexadel puente').\n");

  // With 3630 seconds granted, a look two seconds later shows 1h0m28s. The hour and minute stay
  // the same for up to 30 seconds, so only the seconds are left open below.
  WriteSession(3600 + 30);  // a second or so passes before the program looks
  testing::WriteTestFile(data_ / "puente.json",
                         R"({"conectado":true,"equipo":"mi \"pc\"","servidor":"https://mcp.x","desde":"2026-03-06T01:02:03.4Z","pid":42})");
  // The team name holds quotes of its own, and the printed line must escape them again inside its
  // quotes.
  const std::string connected = Run({"estado"}).out;
  EXPECT_TRUE(connected.starts_with(account_lines + "Acceso vigente por 1h0m")) << connected;
  EXPECT_TRUE(connected.ends_with("s (se renueva solo)\n" + file_line +
                                  "Puente con https://mcp.x: conectado como \"mi \\\"pc\\\"\" desde 2026-03-06 01:02\n"))
      << connected;

  // Once disconnected, the line gives the reason from detalle, and the server it names is no
  // longer the one in the file.
  testing::WriteTestFile(data_ / "puente.json",
                         R"({"conectado":false,"equipo":"pc","servidor":"https://mcp.x","desde":"2026-03-06T01:02:03Z","pid":42,"detalle":"detenido"})");
  EXPECT_TRUE(Run({"estado"}).out.ends_with("Puente con mcp.torvanel.example: desconectado (detenido)\n"));
  EXPECT_EQ(Run({"estado"}).code, 0);
}

class BridgeCommandTest : public AccountCommandsTest {
 protected:
  // cloud_ is already built when the constructor body runs, so its address is known before any
  // test starts the program.
  BridgeCommandTest() { cloud_url_ = cloud_.url(); }
  testing::CloudFake cloud_{dir_.path()};
};

TEST_F(BridgeCommandTest, AnswersAToolCallLikeStdioAndCleansUpOnCtrlC) {
  const json arguments = {{"script", "contar_palabras"}, {"arguments", {{"texto", "uno dos tres"}}}};
  const json call = {{"jsonrpc", "2.0"},
                     {"id", 7},
                     {"method", "tools/call"},
                     {"params", {{"name", "execute"}, {"arguments", arguments}}}};
  // This reply is the reference for the bridge's answer. Input ends after the one line, which lets
  // stdio finish by itself.
  const Outcome stdio = Run({"stdio"}, call.dump() + "\n");
  ASSERT_EQ(stdio.code, 0) << stdio.err;

  WriteSession(3600);
  auto bridge = Start({"puente"});
  ASSERT_TRUE(bridge);
  // The call may be sent only once the bridge is connected.
  ASSERT_TRUE(WaitOutput("puente conectado a " + cloud_.url() + " como \"equipo de prueba\"")) << Output();
  EXPECT_NE(Output().find("Puente con " + cloud_.url() + " abierto. Ctrl+C para cerrar.\n"), std::string::npos)
      << Output();
  cloud_.Send({{"tipo", "rpc"}, {"id", "c-1"}, {"mensaje", call}});
  const json state = cloud_.WaitReceived(1);
  ASSERT_FALSE(state.contains("timeout")) << Output();
  // The envelope's id c-1 is separate from the call's own id 7, which travels inside mensaje; each
  // must come back in its place.
  EXPECT_EQ(state["received"][0]["id"], "c-1");
  EXPECT_EQ(state["received"][0]["mensaje"], json::parse(stdio.out));
  // Without this, two identical error replies would also pass the comparison.
  EXPECT_EQ(json::parse(stdio.out)["result"]["isError"], false);
  EXPECT_EQ(state["headers"][0]["x-torvanel-version"], "dev");

  ::kill(bridge->Pid(), SIGINT);
  // Ctrl+C is the normal way to close the bridge, so it exits 0, unlike an interrupted login,
  // which exits 1.
  EXPECT_EQ(bridge->Wait(), 0);
  const json estado = json::parse(testing::ReadTestFile(data_ / "puente.json"));
  EXPECT_EQ(estado["detalle"], "detenido");
  EXPECT_FALSE(fs::exists(data_ / "puente.pid"));
  const std::string token = json::parse(testing::ReadTestFile(data_ / "cuenta.json"))["access_token"];
  EXPECT_EQ(Output().find(token), std::string::npos);
}

}  // namespace
}  // namespace nexadel::app
