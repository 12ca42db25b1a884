/*
 * Runs the bridge on its own thread against a fake cloud service and a fake account service, then
 * checks the traffic, the log lines and the state files. The fixture writes a session, points the
 * environment at the fakes and starts Correr; tests send requests through the fake cloud and wait
 * for replies or log lines. The bridge's waits follow a simulated clock that tests advance by
 * hand, while the tests' own waits use real time limits. Small tests at the end cover the address,
 * the computer name, the envelopes and message parsing without a connection.
 */
#include "puente/puente.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <set>
#include <mutex>
#include <thread>

#include "common/time_text.h"
#include "cuenta/account_fake.h"
#include "platform/process.h"
#include "platform/system.h"
#include "puente/cloud_fake.h"
#include "puente/internos.h"
#include "support/temp_dir.h"

namespace nexadel::puente {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Simulated time starts at 14:07 UTC on this fixed day, and the sessions' expiry times are counted
// from it, so the real date has no influence on them.
const WallTime kStart = std::chrono::sys_days(std::chrono::year(2026) / 3 / 5) + 14h + 7min;
const std::int64_t kStartUnix = UnixSeconds(kStart);

// Log lines as the bridge writes them, with waits for a line to appear.
class CapturedLog {
 public:
  // The returned function keeps a pointer to this object and is called from the bridge's threads,
  // so the log must outlive them.
  Registro Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
  }
  // Waits up to 20 real seconds until that many lines in all contain the text. Lines logged before
  // the call count too, so waiting for a second occurrence takes a count of 2.
  bool WaitFor(const std::string& part, int count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return countLocked(part) >= count; });
  }
  int Count(const std::string& part) {
    std::lock_guard lock(mutex_);
    return countLocked(part);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // The caller must hold the mutex. A line counts once, however often the text appears in it.
  int countLocked(const std::string& part) const {
    int count = 0;
    for (const auto& line : lines_) count += line.find(part) != std::string::npos;
    return count;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Requests that wait in the handler until the test lets them go.
class HeldHandler {
 public:
  // Runs on the bridge's handler threads, several at a time. The stop token is ignored, so a call
  // returns only after its id or everything has been released. Waiting on the condition gives up
  // the mutex, which lets other requests enter meanwhile.
  Respuesta operator()(std::string_view message, std::stop_token) {
    const json request = json::parse(message);
    // The id is kept as JSON text: the number 3 becomes "3", while a string id would keep its
    // quotes. Release and WaitEvent must use the same form.
    const std::string id = request.contains("id") ? request["id"].dump() : "";
    std::unique_lock lock(mutex_);
    events_.push_back("start " + id);
    ++running_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_.count(id) > 0 || release_all_; });
    --running_;
    events_.push_back("end " + id);
    changed_.notify_all();
    return {R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})", false};
  }
  bool WaitRunning(int count) {
    // Counts the calls that are inside the handler now, not those that have ever started.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return running_ >= count; });
  }
  bool WaitEvent(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  void Release(const std::string& id) {
    std::lock_guard lock(mutex_);
    released_.insert(id);
    changed_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mutex_);
    // This stays set, so requests that arrive later pass through without waiting.
    release_all_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::set<std::string> released_;
  bool release_all_ = false;
  int running_ = 0;
};

// The echo of a handler: the reply names the method.
Respuesta Echo(std::string_view message, std::stop_token) {
  const json request = json::parse(message);
  // A message without an id is a notification. The empty text comes with true, where the other
  // replies carry false, and the bridge then sends nothing back.
  if (!request.contains("id")) return {"", true};
  return {json({{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"metodo", request["method"]}}}}).dump(), false};
}

class PuenteTest : public ::testing::Test {
 protected:
  explicit PuenteTest(bool tls = false) : cloud_(dir_.path(), tls) {}

  void SetUp() override {
    ajustes_.clock = &clock_;
    // Removes the random extra from the waits, so that retries come after exactly 1, 2, 4 seconds
    // and so on. The back-off test puts its own function here.
    ajustes_.azar = [](Clock::Duration) { return Clock::Duration::zero(); };
    WriteSession(3600);
  }

  // Also runs after a failed assertion. Without the join, destroying a thread that is still
  // joinable would end the whole test program.
  void TearDown() override { Stop(); }

  // The lifetime counts from kStart and not from the simulated present. The token and the stored
  // expiry carry the same moment, and token_ keeps the text for later comparison.
  void WriteSession(std::int64_t expires_in) {
    cuenta::Credenciales session;
    session.access_token = testing::MakeToken({{"exp", kStartUnix + expires_in}});
    session.refresh_token = "refresh-1";
    session.expira = kStartUnix + expires_in;
    session.servidor = account_.url();
    session.desde = "2026-03-05T14:00:00Z";
    fs::create_directories(data_);
    testing::WriteTestFile(data_ / "cuenta.json", cuenta::CodificarCredenciales(session));
    token_ = session.access_token;
  }

  Opciones Options(Manejador manejar = Echo) {
    return Opciones{.cuenta = std::make_shared<cuenta::Cliente>(data_, clock_),
                    .manejar = std::move(manejar),
                    .equipo = "equipo prueba",
                    .version = "1.2.3",
                    .log = log_.Sink()};
  }

  void Start(Manejador manejar = Echo) {
    // The options are stored in the fixture because the thread uses them for as long as the bridge
    // runs. Tests must change ajustes_ before this call, since the thread reads it without a lock.
    options_ = Options(std::move(manejar));
    runner_ = std::thread([this] { Correr(stop_.get_token(), options_, ajustes_); });
  }

  // May be called twice: a test can stop the bridge itself, and TearDown then finds nothing to
  // join. The stop source cannot be reset, so a stopped bridge is not started again in the same
  // test.
  void Stop() {
    stop_.request_stop();
    if (runner_.joinable()) runner_.join();
  }

  void StartConnected(Manejador manejar = Echo) {
    Start(std::move(manejar));
    // A failure here leaves only this helper; the test body goes on and meets its own checks.
    ASSERT_TRUE(log_.WaitFor("puente conectado a "));
  }

  // "puente.json" (replaced whole); the first one is written just after the log
  // line a test may be waiting for, so a missing file is waited for a moment.
  json Estado() {
    std::string text = testing::ReadTestFile(data_ / "puente.json");
    // Allows up to 200 pauses of 50 ms, 10 seconds in all. If the file is still empty then, the
    // parse throws and the test fails.
    for (int i = 0; i < 200 && text.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      text = testing::ReadTestFile(data_ / "puente.json");
    }
    return json::parse(text);
  }

  // The envelope's id is separate from the JSON-RPC id inside the message: the first pairs the
  // reply with its request on the connection, the second belongs to the caller.
  json Rpc(const std::string& id, const json& mensaje) { return {{"tipo", "rpc"}, {"id", id}, {"mensaje", mensaje}}; }

  // The order of these members matters. They are built from top to bottom: the folder before the
  // fakes that work in it, the fakes before the variables that hold their URLs, and the clock
  // before anything that uses it. Destruction runs the other way, so the variables are restored
  // before the fakes go.
  testing::TempDir dir_;
  testing::AccountFake account_{dir_.path()};
  testing::CloudFake cloud_;
  testing::ScopedEnv auth_{"TORVANEL_AUTH_URL", account_.url().c_str()};
  testing::ScopedEnv mcp_{"TORVANEL_MCP_URL", cloud_.url().c_str()};
  SimulatedClock clock_{kStart};
  fs::path data_ = dir_ / "datos";
  Ajustes ajustes_;
  Opciones options_;
  CapturedLog log_;
  std::stop_source stop_;
  std::thread runner_;
  std::string token_;
};

TEST_F(PuenteTest, ConnectsWithItsHeadersPublishesItsStateAndCleansUpOnStop) {
  StartConnected();
  EXPECT_EQ(log_.Lines().back(), "puente conectado a " + cloud_.url() + " como \"equipo prueba\"");
  const json state = cloud_.State();
  EXPECT_EQ(state["paths"][0], "/puente?equipo=equipo+prueba");
  EXPECT_EQ(state["headers"][0]["authorization"], "Bearer " + token_);
  EXPECT_EQ(state["headers"][0]["x-torvanel-version"], "1.2.3");
  EXPECT_EQ(state["headers"][0]["x-torvanel-so"], "linux-amd64");

  const json connected = Estado();
  EXPECT_EQ(connected["conectado"], true);
  EXPECT_EQ(connected["equipo"], "equipo prueba");
  EXPECT_EQ(connected["servidor"], cloud_.url());
  EXPECT_EQ(connected["pid"], static_cast<int>(platform::CurrentProcessId()));
  EXPECT_FALSE(connected.contains("detalle"));
  // Both files must be readable and writable by their owner alone.
  EXPECT_EQ(fs::status(data_ / "puente.json").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(testing::ReadTestFile(data_ / "puente.pid"), std::to_string(static_cast<int>(platform::CurrentProcessId())));
  EXPECT_EQ(fs::status(data_ / "puente.pid").permissions() & fs::perms::all, fs::perms(0600));

  Stop();
  const json stopped = Estado();
  EXPECT_EQ(stopped["conectado"], false);
  EXPECT_EQ(stopped["detalle"], "detenido");
  EXPECT_FALSE(fs::exists(data_ / "puente.pid"));
  // The access token must not appear in any log line, from the connection to the stop.
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find(token_), std::string::npos) << line;
}

TEST_F(PuenteTest, AnswersTheFourMethodsAndRefusesTheRestWithTheRequestId) {
  ajustes_.ranuras = 1;  // one request at a time: replies come back in order
  StartConnected();
  cloud_.Send(Rpc("a", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}));
  cloud_.Send(Rpc("b", {{"jsonrpc", "2.0"}, {"id", "x"}, {"method", "resources/list"}}));
  cloud_.Send(Rpc("c", {{"jsonrpc", "2.0"}, {"method", "ping"}}));  // a notification: no answer
  // A message that is not an object, like one whose method is not text, is answered as a parse
  // error with a null id; only the envelope's id still ties the reply to its request.
  cloud_.Send(Rpc("d", 5));
  cloud_.Send({{"tipo", "rpc"}, {"id", "e"}, {"mensaje", {{"jsonrpc", "2.0"}, {"method", 7}}}});
  cloud_.Send({{"tipo", "desconocido"}, {"id", "f"}});
  cloud_.SendText("no es json");
  cloud_.Send({{"tipo", "error"}, {"error", "aviso del servicio"}});
  cloud_.Send(Rpc("g", {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "initialize"}}));
  // Escaped text in the envelope and in the method reads as the text it stands for.
  cloud_.SendText(R"({"tipo":"rpc","id":"h\u00e9","mensaje":{"jsonrpc":"2.0","id":3,"method":"pi\u006eg"}})");
  cloud_.Send(Rpc("i", nullptr));  // a null message has no method
  // Seven replies are due, to a, b, d, e, g, hé and i. The notification, the unknown envelope
  // type, the text that is not JSON and the service's own error get none, and none of them may end
  // the connection.
  ASSERT_FALSE(cloud_.WaitReceived(7).contains("timeout"));
  EXPECT_TRUE(log_.WaitFor("puente: el servidor dijo: aviso del servicio"));
  const json received = cloud_.State()["received"];
  ASSERT_EQ(received.size(), 7u);
  EXPECT_EQ(received[0], json({{"tipo", "rpc_resp"}, {"id", "a"},
                               {"mensaje", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"metodo", "tools/list"}}}}}}));
  EXPECT_EQ(received[1]["id"], "b");
  EXPECT_EQ(received[1]["mensaje"],
            json::parse(R"j({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"método no permitido por el puente: resources/list"}})j"));
  EXPECT_EQ(received[2]["mensaje"], json::parse(R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})j"));
  EXPECT_EQ(received[3]["id"], "e");
  EXPECT_EQ(received[3]["mensaje"]["error"]["code"], -32700);
  EXPECT_EQ(received[4]["id"], "g");
  EXPECT_EQ(received[5], json({{"tipo", "rpc_resp"}, {"id", "h\u00e9"},
                               {"mensaje", {{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"metodo", "ping"}}}}}}));
  EXPECT_EQ(received[6]["id"], "i");
  EXPECT_EQ(received[6]["mensaje"],
            json::parse(R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"método no permitido por el puente: "}})j"));
}

TEST_F(PuenteTest, AReplyOverTheLimitBecomesAnErrorWithTheRequestId) {
  ajustes_.max_respuesta = 1000;
  StartConnected([](std::string_view message, std::stop_token) {
    const json request = json::parse(message);
    const std::size_t size = request["params"]["size"];
    std::string reply = R"({"jsonrpc":"2.0","id":)" + request["id"].dump() + R"(,"result":")";
    // Pads the reply to exactly the requested size. With a one-digit id the text so far has 34
    // bytes and the closing quote and brace add 2, so size 1000 takes 964 letters. That reply just
    // fits the limit, and 1001 is one byte over.
    reply += std::string(size - reply.size() - 2, 'x') + "\"}";
    return Respuesta{reply, false};
  });
  cloud_.Send(Rpc("justo", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"size", 1000}}}}));
  ASSERT_FALSE(cloud_.WaitReceived(1).contains("timeout"));
  cloud_.Send(Rpc("grande", {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"size", 1001}}}}));
  const json received = cloud_.WaitReceived(2)["received"];
  EXPECT_EQ(received[0]["mensaje"]["result"].get<std::string>().size(), 1000u - 36u);
  EXPECT_EQ(received[1]["mensaje"],
            json::parse(R"j({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"la respuesta de tu computadora es demasiado grande (máx. 3 MiB)"}})j"));
}

TEST_F(PuenteTest, TheSeventeenthRequestWaitsForAFreeSlotAndReadingPausesMeanwhile) {
  HeldHandler held;
  // Passed by reference because the handler owns a mutex and cannot be copied, and because the
  // test must release the very object in which the bridge waits.
  StartConnected(std::ref(held));
  cloud_.Control("rpcs", {{"n", "17"}, {"method", "tools/call"}});
  ASSERT_TRUE(held.WaitRunning(16));
  // A ping after the seventeenth request: its pong can only come once reading
  // goes on, which it does only after a slot has been freed by a reply.
  cloud_.Control("ping");
  held.Release("3");
  ASSERT_TRUE(held.WaitEvent("start 17"));
  held.ReleaseAll();
  const json state = cloud_.WaitReceived(17);
  ASSERT_EQ(state["received"].size(), 17u);

  // The service saw the reply to "3" before the pong, and nothing else before it.
  int reply3 = 0, pong = 0;
  for (const auto& event : state["events"]) {
    if (event["kind"] == "received" && event["detail"] == "3") reply3 = event["seq"];
    if (event["kind"] == "pong_received") pong = event["seq"];
  }
  ASSERT_GT(reply3, 0);
  ASSERT_GT(pong, 0);
  EXPECT_LT(reply3, pong);
  EXPECT_EQ(state["received"][0]["id"], "3");
  // The handler began the seventeenth only after the third had ended.
  const auto events = held.Events();
  const auto end3 = std::find(events.begin(), events.end(), "end 3");
  const auto start17 = std::find(events.begin(), events.end(), "start 17");
  EXPECT_LT(end3, start17);
  // Exactly sixteen requests had started before the seventeenth, so all the slots were in use and
  // no more than that.
  EXPECT_EQ(std::count_if(events.begin(), start17, [](const std::string& e) { return e.starts_with("start"); }), 16);
}

// Pings arriving together are answered on the connection's thread until its
// queue of replies is full, then by the reading task: each must arrive, once, whole.
TEST_F(PuenteTest, ABurstOfPingsIsAnsweredWholeEachOnce) {
  StartConnected(Echo);
  constexpr int kPings = 300;
  cloud_.Control("rpcs", {{"n", std::to_string(kPings)}, {"method", "ping"}});
  const json received = cloud_.WaitReceived(kPings)["received"];
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kPings));
  std::set<std::string> ids;
  for (const json& sobre : received) {
    const std::string id = sobre["id"];
    // Replies may arrive in any order, so they are matched by id; insert reports false for an id
    // that was seen before.
    EXPECT_TRUE(ids.insert(id).second) << "twice: " << id;
    // The envelope id is the number as text, so id "7" must carry a message whose own id is the
    // number 7.
    EXPECT_EQ(sobre["mensaje"], json::parse(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"metodo":"ping"}})"));
  }
}

// A ping is answered at once only while a request slot is free; with every slot
// busy it waits for one like any other request.
struct PingSlotCase {
  int ranuras;
  bool ping_waits;
};

class PuentePingTest : public PuenteTest, public ::testing::WithParamInterface<PingSlotCase> {};

TEST_P(PuentePingTest, APingTakesAFreeSlotOrWaitsForOne) {
  ajustes_.ranuras = GetParam().ranuras;
  std::promise<void> paused;
  std::once_flag paused_once;
  // Reading may pause more than once, but a promise accepts its value only once and would throw
  // the second time.
  ajustes_.al_pausar_lectura = [&] { std::call_once(paused_once, [&] { paused.set_value(); }); };
  HeldHandler held;
  // A failed check still lets the held request go before the bridge is stopped.
  struct AtExit {
    std::function<void()> run;
    // Locals are destroyed in reverse order, so this runs while held and the promise still exist.
    // The bridge's thread refers to both and must be joined before they go.
    ~AtExit() { run(); }
  } let_go{[&] {
    // The release has to come before the stop: Stop joins the bridge's thread, and a held call
    // does not react to the stop token.
    held.ReleaseAll();
    Stop();
  }};
  StartConnected([&](std::string_view message, std::stop_token stop) {
    // Only the other methods are held, so an unanswered ping can be waiting for nothing but a
    // slot.
    return json::parse(message)["method"] == "ping" ? Echo(message, stop) : held(message, stop);
  });
  cloud_.Send(Rpc("1", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}}));
  ASSERT_TRUE(held.WaitRunning(1));
  cloud_.Send(Rpc("2", {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}}));
  if (GetParam().ping_waits) {
    // The pause shows that the ping has been read and found no free slot. Checking for zero
    // replies before that would prove nothing, as the ping might still be on its way.
    ASSERT_EQ(paused.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(cloud_.State()["received"].size(), 0u);
    held.ReleaseAll();
  } else {
    // With two slots the ping overtakes the held request, so its reply is the first to arrive.
    EXPECT_EQ(cloud_.WaitReceived(1)["received"][0]["id"], "2");
    held.ReleaseAll();
  }
  const json received = cloud_.WaitReceived(2)["received"];
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[GetParam().ping_waits ? 1 : 0]["mensaje"],
            json::parse(R"({"jsonrpc":"2.0","id":2,"result":{"metodo":"ping"}})"));
  EXPECT_EQ(received[GetParam().ping_waits ? 0 : 1]["id"], "1");
}

INSTANTIATE_TEST_SUITE_P(Slots, PuentePingTest,
                         ::testing::Values(PingSlotCase{.ranuras = 2, .ping_waits = false},
                                           PingSlotCase{.ranuras = 1, .ping_waits = true}));

TEST_F(PuenteTest, ANameConflictWaitsFiveMinutesBeforeTheNextAttempt) {
  StartConnected();
  cloud_.Control("close", {{"code", "4000"}, {"reason", "reemplazada"}});
  ASSERT_TRUE(log_.WaitFor("puente: otra computadora con el mismo nombre se conectó a tu cuenta; reintento en 5 minutos "
                           "(usa TORVANEL_EQUIPO para darle otro nombre)"));
  // The clock may move only once the bridge sleeps on it. A sleep that began after the advance
  // would be counted from the later time, and the expected wake-up would not come.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Estado()["detalle"], "otra computadora con el mismo nombre se conectó a tu cuenta");
  // Stopping one millisecond short and then adding it pins the wait to exactly five minutes.
  clock_.Advance(5min - 1ms);
  EXPECT_EQ(cloud_.State()["connections"], 1);
  clock_.Advance(1ms);
  EXPECT_FALSE(cloud_.WaitConnections(2).contains("timeout"));
}

TEST_F(PuenteTest, AClose4401RenewsOnceAndReconnectsAfterTheBackOff) {
  StartConnected();
  cloud_.Control("close", {{"code", "4401"}});
  ASSERT_TRUE(log_.WaitFor("puente: el servidor pidió token nuevo (reintento en 1s)"));
  // The renewal comes before the wait and happens once; the reconnection then uses the new token,
  // as the second connection's header shows below.
  EXPECT_EQ(account_.CountCalls("/token", "refresh_token"), 1);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1s);
  const json state = cloud_.WaitConnections(2);
  ASSERT_TRUE(log_.WaitFor("puente conectado a ", 2));
  EXPECT_EQ(cloud_.State()["headers"][1]["authorization"], "Bearer renovado");
}

TEST_F(PuenteTest, LoggingOutWhileConnectedClosesWithSessionClosedAtTheNextTick) {
  StartConnected();
  fs::remove(data_ / "cuenta.json");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The missing session is noticed at the 25-second tick that also sends pings, not at the moment
  // the file disappears.
  clock_.Advance(25s);
  const json state = cloud_.WaitCloses(1);
  ASSERT_FALSE(state.contains("timeout"));
  ASSERT_EQ(state["closes"].size(), 1u);
  EXPECT_EQ(state["closes"][0], json({{"code", 1000}, {"reason", "sesión cerrada"}}));
  EXPECT_TRUE(log_.WaitFor("puente: se cerró la sesión en esta computadora"));
  ASSERT_TRUE(log_.WaitFor("puente: se cerró la conexión con el servidor (reintento en 1s)"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The dropped connection is retried like any other, and only this new attempt finds that there
  // is no session to use.
  clock_.Advance(1s);
  EXPECT_TRUE(log_.WaitFor("puente: esta computadora no está conectada a tu cuenta: ejecuta 'nexadel login'"));
}

TEST_F(PuenteTest, ARenewalTwoMinutesBeforeExpirySendsTheNewToken) {
  WriteSession(600);
  ajustes_.ping_cada = 1h;  // pings are another test's business
  StartConnected();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // A token valid for 600 seconds is renewed 120 seconds before its end, at second 480. One
  // millisecond earlier there must have been no call.
  clock_.Advance(480s - 1ms);
  EXPECT_EQ(account_.CountCalls("/token", "refresh_token"), 0);
  clock_.Advance(1ms);
  const json received = cloud_.WaitReceived(1)["received"];
  EXPECT_EQ(received[0], json({{"tipo", "renovar"}, {"token", "renovado"}}));
  EXPECT_EQ(account_.CountCalls("/token", "refresh_token"), 1);
  // The new token travels over the existing connection, which stays open; no reconnection is
  // needed.
  EXPECT_TRUE(cloud_.State()["open"]);
}

TEST_F(PuenteTest, ARefusedRenewalClosesWithSessionExpired) {
  WriteSession(200);  // renewed 80 seconds from now
  ajustes_.ping_cada = 1h;
  // The account service refuses the refresh token itself, so the bridge has to end the connection
  // and cannot carry on with the old session.
  account_.Configure({{"refresh", {{"status", 400}, {"body", {{"error", "invalid_grant"}}}}}});
  StartConnected();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(80s);
  const json state = cloud_.WaitCloses(1);
  ASSERT_FALSE(state.contains("timeout"));
  EXPECT_EQ(state["closes"][0], json({{"code", 1000}, {"reason", "sesión vencida"}}));
  EXPECT_TRUE(log_.WaitFor("puente: no se pudo renovar la sesión: la sesión de esta computadora venció"));
}

TEST_F(PuenteTest, APongThatDoesNotComeClosesWithGoingAway) {
  // The fake is told not to answer pings, and this is set before the connection opens so that the
  // first ping already goes unanswered.
  cloud_.Control("config", {{"pong", "0"}});
  StartConnected();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The first 25 seconds bring the ping, and the next 10 are the time allowed for its pong. The
  // second wait for a sleeper makes sure that the pong's limit is already running.
  clock_.Advance(25s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(10s);
  const json state = cloud_.WaitCloses(1);
  ASSERT_FALSE(state.contains("timeout"));
  EXPECT_EQ(state["closes"][0], json({{"code", 1001}, {"reason", "sin respuesta al ping"}}));
}

TEST_F(PuenteTest, NoPingIsSentWhileEverySlotIsBusySinceNoPongCouldBeRead) {
  ajustes_.ranuras = 1;
  std::promise<void> paused;
  ajustes_.al_pausar_lectura = [&] { paused.set_value(); };
  HeldHandler held;
  cloud_.Control("config", {{"pong", "0"}});
  StartConnected(std::ref(held));
  // The first request takes the only slot and the second makes reading pause, so a pong could not
  // be read even if it came.
  cloud_.Control("rpcs", {{"n", "2"}, {"method", "tools/call"}});
  ASSERT_TRUE(held.WaitRunning(1));
  ASSERT_EQ(paused.get_future().wait_for(20s), std::future_status::ready);
  // Three ticks cover 75 simulated seconds. Had one of them sent a ping, the silent fake would
  // have let the 10-second limit expire and the connection would have closed.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(25s);
  }
  EXPECT_TRUE(cloud_.State()["open"]);
  held.ReleaseAll();
  EXPECT_EQ(cloud_.WaitReceived(2)["received"].size(), 2u);
  EXPECT_EQ(cloud_.State()["closes"].size(), 0u);
}

TEST_F(PuenteTest, HandshakeRefusalsAndAMissingWelcomeAreReportedAndRetried) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> config;
    std::string line;
    int renewals;
  };
  const std::vector<Case> cases = {
      {{{"reject", "401"}}, "puente: token rechazado; renovado (reintento en 1s)", 1},
      {{{"reject", "403"}}, "puente: el servidor rechazó el puente (403): vuelve a ejecutar 'nexadel login' (reintento en 2s)", 1},
      {{{"reject", "0"}, {"welcome", "0"}}, "puente: el servidor no dio la bienvenida (reintento en 4s)", 1},
  };
  // The opening's own limit is far away: a refused handshake must still end the
  // attempt at once, not when that limit passes.
  ajustes_.apertura = std::chrono::hours(1);
  // Set before the start because the very first attempt must already be refused.
  cloud_.Control("config", cases.front().config);
  Start();
  for (const Case& c : cases) {
    if (&c == &cases.front()) {
      ASSERT_TRUE(log_.WaitFor(c.line));
    } else {
      // The fake is changed while the bridge is still sleeping, so the next attempt is sure to
      // meet the new behaviour.
      cloud_.Control("config", c.config);
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      // Moves past the wait that the previous case announced: 1 second before the second case and
      // 2 before the third.
      clock_.Advance(ajustes_.backoff_inicial * (&c == &cases[1] ? 1 : 2));
      ASSERT_TRUE(log_.WaitFor(c.line)) << ::testing::PrintToString(log_.Lines());
    }
    // The total stays at one: the 401 renews the token, while the 403 and the missing welcome must
    // not cause another renewal.
    EXPECT_EQ(account_.CountCalls("/token", "refresh_token"), c.renewals);
    EXPECT_EQ(Estado()["conectado"], false);
  }
}

TEST_F(PuenteTest, FailedAttemptsBackOffByDoublingUpToAMinuteWithUpToHalfAgain) {
  // Nothing is expected to listen on this port, so each attempt fails at once and only the waits
  // between attempts matter.
  testing::ScopedEnv nowhere("TORVANEL_MCP_URL", "http://127.0.0.1:1");
  ajustes_.azar = [](Clock::Duration hasta) { return hasta; };  // the largest extra
  Start();
  const std::vector<std::string> shown = {"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s"};
  const std::vector<Clock::Duration> base = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // Tells how often this text should have been logged by now, since the log keeps old lines. The
    // second "1m0s", at index 7, needs a count of 2; the earlier texts need 1.
    const auto seen = static_cast<int>(std::count(shown.begin(), shown.begin() + static_cast<long>(i) + 1, shown[i]));
    ASSERT_TRUE(log_.WaitFor("(reintento en " + shown[i] + ")", seen));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    const int attempts = static_cast<int>(log_.Lines().size());
    // With the largest extra, the real wait is one and a half times the one shown: 1.5 seconds for
    // "1s" and 90 for "1m0s". The log gives the base without the extra.
    clock_.Advance(base[i] * 3 / 2 - 1ms);
    EXPECT_EQ(static_cast<int>(log_.Lines().size()), attempts) << "retried before " << shown[i] << " and half";
    clock_.Advance(1ms);
  }
  for (const auto& line : log_.Lines()) EXPECT_TRUE(line.starts_with("puente: conectar ws://127.0.0.1:1/puente")) << line;
}

TEST_F(PuenteTest, AConnectionThatLastedOverAMinuteIsRetriedAfterOneSecond) {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool go = false;
  options_ = Options();
  runner_ = std::thread([&] {
    // The connection is replaced by a function that fails on demand, so the test decides how long
    // each attempt lasts without any network.
    detail::CorrerCon(stop_.get_token(), options_, ajustes_, [&](std::stop_token, const Contexto&) -> Result<void> {
      std::unique_lock lock(mutex);
      ++calls;
      changed.notify_all();
      // The first three calls fail at once. The fourth stays up until go is set, and waiting gives
      // up the mutex so that wait_calls can see the count.
      if (calls == 4) changed.wait(lock, [&] { return go; });  // the long one
      return Fail(ErrorKind::kUnavailable, "caída");
    });
  });
  auto wait_calls = [&](int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return calls >= n; });
  };
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(wait_calls(n));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    // The three waits double: 1, 2 and 4 seconds.
    clock_.Advance(ajustes_.backoff_inicial * (1 << (n - 1)));
  }
  ASSERT_TRUE(wait_calls(4));
  // The fourth call has begun but does not sleep on the clock, so this advance only makes the
  // connection look ten minutes old.
  clock_.Advance(10min);  // the connection stays up ten minutes
  {
    std::lock_guard lock(mutex);
    go = true;
    changed.notify_all();
  }
  // The line shows the 8 seconds that the doubling had reached, yet the next attempt must come
  // after the single second advanced below.
  ASSERT_TRUE(log_.WaitFor("caída (reintento en 8s)"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1s);
  EXPECT_TRUE(wait_calls(5));
}

TEST_F(PuenteTest, WithoutASessionItSaysSoOnceRetriesEveryFifteenSecondsAndConnectsAfterLogin) {
  fs::remove(data_ / "cuenta.json");
  Start();
  const std::string text = "puente: esta computadora no está conectada a tu cuenta: ejecuta 'nexadel login'";
  ASSERT_TRUE(log_.WaitFor(text));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Estado()["detalle"], "esta computadora no está conectada a tu cuenta: ejecuta 'nexadel login'");
  // The wait without a session stays at 15 seconds and does not double. Waiting for the sleeper
  // after each advance proves that the attempt was made, and the message must still have been
  // logged only once.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(15s);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  EXPECT_EQ(log_.Count(text), 1);
  WriteSession(3600);
  clock_.Advance(15s);
  EXPECT_TRUE(log_.WaitFor("puente conectado a "));
}

TEST_F(PuenteTest, ALiveLockHolderIsWaitedForAndADeadOneIsTakenOver) {
  // A live holder: a child process that sleeps.
  platform::BackgroundOptions sleeper;
  sleeper.program = *platform::FindProgram("sleep");
  sleeper.args = {"60"};
  auto live = platform::StartBackground(sleeper);
  ASSERT_TRUE(live);
  fs::create_directories(data_);
  // The lock file holds nothing but the owner's process id as text, so writing a living process's
  // id is enough to make the lock look taken.
  testing::WriteTestFile(data_ / "puente.pid", std::to_string((*live)->Pid()));
  Start();
  ASSERT_TRUE(log_.WaitFor("puente: ya está abierto en otro proceso de esta computadora (pid " +
                           std::to_string((*live)->Pid()) + "); este espera"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The bridge looks at the lock again after 30 seconds; with the holder still alive it goes back
  // to sleep without logging the message a second time or connecting.
  clock_.Advance(30s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(log_.Count("este espera"), 1);
  EXPECT_EQ(cloud_.State()["connections"], 0);
  // The holder ends without its clean-up: its lock is taken over.
  (*live)->Kill();
  (*live)->Wait();
  // The child has been killed and also waited for. A child that has ended but was not reaped still
  // owns its id and could pass for a living holder.
  clock_.Advance(30s);
  ASSERT_TRUE(log_.WaitFor("puente conectado a "));
  EXPECT_EQ(testing::ReadTestFile(data_ / "puente.pid"), std::to_string(static_cast<int>(platform::CurrentProcessId())));
}

TEST_F(PuenteTest, StoppingWhileWaitingForTheLockWritesNothing) {
  platform::BackgroundOptions sleeper;
  sleeper.program = *platform::FindProgram("sleep");
  sleeper.args = {"60"};
  auto live = platform::StartBackground(sleeper);
  ASSERT_TRUE(live);
  fs::create_directories(data_);
  testing::WriteTestFile(data_ / "puente.pid", std::to_string((*live)->Pid()));
  Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  Stop();
  // A bridge that did not get the lock must publish no state and must leave the other process's
  // lock file as it was.
  EXPECT_FALSE(fs::exists(data_ / "puente.json"));
  EXPECT_EQ(testing::ReadTestFile(data_ / "puente.pid"), std::to_string((*live)->Pid()));
  (*live)->Kill();
  (*live)->Wait();
}

TEST_F(PuenteTest, AnUnreadableOrOwnLockIsReplaced) {
  // The contents are empty, not a number, zero, negative and this process's own id. None of them
  // names another living process, so each time the lock must be taken at once.
  for (const std::string& content : std::vector<std::string>{"", "abc", "0", "-4", std::to_string(static_cast<int>(platform::CurrentProcessId()))}) {
    testing::WriteTestFile(data_ / "puente.pid", content);
    Candado candado = tomarCandado(data_);
    // The release function is set only when the lock was obtained; calling it must remove the
    // file.
    ASSERT_TRUE(candado.liberar) << content;
    EXPECT_EQ(testing::ReadTestFile(data_ / "puente.pid"), std::to_string(static_cast<int>(platform::CurrentProcessId())));
    candado.liberar();
    EXPECT_FALSE(fs::exists(data_ / "puente.pid"));
  }
}

TEST_F(PuenteTest, AMessageOverTheIncomingLimitEndsTheConnection) {
  ajustes_.max_mensaje = 4096;
  StartConnected();
  // 5000 bytes exceed the limit of 4096. The close code expected below, 1009, is the WebSocket
  // code for a message that is too big.
  cloud_.Control("big", {{"size", "5000"}});
  const json state = cloud_.WaitCloses(1);
  ASSERT_FALSE(state.contains("timeout")) << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(state["closes"][0]["code"], 1009);
  EXPECT_TRUE(log_.WaitFor("puente: se cerró la conexión con el servidor (reintento en 1s)"));
}

TEST_F(PuenteTest, ScriptsStartedForARequestDoNotInheritTheConnection) {
  StartConnected([](std::string_view message, std::stop_token) {
    platform::ProcessOptions options;
    options.program = *platform::FindProgram("sh");
    // The listing shows the descriptors of ls itself, which it inherited through the shell. A
    // connection that leaked from the bridge would appear there as a "socket:" link.
    options.args = {"-c", "ls -l /proc/self/fd/"};
    auto listing = platform::RunProcess(options);
    const bool socket_open = listing && listing->stdout_data.find("socket:") != std::string::npos;
    const json request = json::parse(message);
    return Respuesta{json({{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"socket", socket_open}}}}).dump(), false};
  });
  cloud_.Send(Rpc("1", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}}));
  const json state = cloud_.WaitReceived(1);
  ASSERT_FALSE(state.contains("timeout"));
  EXPECT_EQ(state["received"][0]["mensaje"]["result"]["socket"], false);
}

TEST(PuenteUrlTest, BuildsTheBridgeAddressFromTheServiceAddress) {
  struct Case {
    const char* base;
    const char* equipo;
    const char* url;
  };
  // The cases cover https turning into wss and http into ws, a final slash that must not be
  // doubled, a base path that is kept, and names escaped for a query: a space becomes a plus sign
  // and ñ its two UTF-8 bytes.
  const Case cases[] = {
      {"https://mcp.example", "mi pc", "wss://mcp.example/puente?equipo=mi+pc"},
      {"http://127.0.0.1:8080/", "a&b=c", "ws://127.0.0.1:8080/puente?equipo=a%26b%3Dc"},
      {"https://x.example/base", "ñ", "wss://x.example/base/puente?equipo=%C3%B1"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env("TORVANEL_MCP_URL", c.base);
    EXPECT_EQ(urlPuente(c.equipo), c.url);
  }
}

TEST(PuenteNameTest, TakesTheVariableOrTheHostNameWithoutLocal) {
  {
    testing::ScopedEnv env("TORVANEL_EQUIPO", "  oficina  ");
    EXPECT_EQ(NombreEquipo(), "oficina");
  }
  // A variable with only spaces counts as not set, so the host name is used, without a final
  // ".local" of six characters; "pc" is the last resort.
  testing::ScopedEnv env("TORVANEL_EQUIPO", "   ");
  std::string host = platform::HostName().value_or("");
  if (host.ends_with(".local")) host.resize(host.size() - 6);
  EXPECT_EQ(NombreEquipo(), host.empty() ? "pc" : host);
}

TEST(PuenteEnvelopeTest, KeepsTheMessageRawAndLeavesEmptyMembersOut) {
  // The number 2.50 shows that the message is copied as text: reading and writing it again as JSON
  // would give 2.5.
  const Sobre sobre{.tipo = "rpc_resp", .id = "7", .mensaje = R"({"a":[1,2.50,"<b>"]})"};
  EXPECT_EQ(CodificarSobre(sobre), R"({"tipo":"rpc_resp","id":"7","mensaje":{"a":[1,2.50,"<b>"]}})");
  EXPECT_EQ(CodificarSobre(Sobre{.tipo = "renovar", .token = "t"}), R"({"tipo":"renovar","token":"t"})");
  auto decoded = DecodificarSobre(R"({"tipo":"rpc","id":"9","mensaje": {"x" : 1e3},"exp":5,"extra":[]})");
  ASSERT_TRUE(decoded);
  // Spaces between the parts are removed, but 1e3 keeps its spelling; the unknown member "extra"
  // is ignored.
  EXPECT_EQ(decoded->mensaje, R"({"x":1e3})");
  EXPECT_EQ(decoded->exp, 5);
  // Members of the wrong type, a document that is not an object and text that is cut short must
  // all be refused.
  for (const char* bad : {R"({"tipo":1})", R"({"tipo":"rpc","id":9})", "[]", "{", R"({"tipo":"rpc","exp":"1"})"}) {
    EXPECT_FALSE(DecodificarSobre(bad)) << bad;
  }
}

TEST(PuenteAnswerTest, OnlyTheValueNullReadsAsAMessageWithoutMethod) {
  // None of the messages below has a permitted method, so any call of the handler is itself a
  // failure.
  const Manejador never = [](std::string_view message, std::stop_token) -> Respuesta {
    ADD_FAILURE() << "handled: " << message;
    return {};
  };
  const std::string without_method =
      R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"método no permitido por el puente: "}})j";
  const std::string parse_error = R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})j";
  // White space around null is allowed, but not inside it, and neither a second value nor the
  // quoted word is accepted. The two errors differ: a real null is a message without a method, and
  // the rest cannot be read as a message.
  const std::pair<std::string_view, const std::string*> cases[] = {
      {"null", &without_method},        {" \t\r\nnull\n", &without_method}, {"n\n\nu ll", &parse_error},
      {"nul l", &parse_error},          {"null null", &parse_error},       {"", &parse_error},
      {"\"null\"", &parse_error},
  };
  for (const auto& [message, expected] : cases) {
    const auto reply = atender(message, never, {}, 3'146'240);
    ASSERT_TRUE(reply) << message;
    EXPECT_EQ(json::parse(*reply), json::parse(*expected)) << message;
  }
}

class PuenteTlsTest : public PuenteTest {
 protected:
  // Starts the fake with its certificate, so its URL begins with https and the bridge has to speak
  // wss.
  PuenteTlsTest() : PuenteTest(true) {}
};

TEST_F(PuenteTlsTest, SpeaksWssToAServiceTheTestAuthorityVouchesFor) {
  ajustes_.ca_extra = testing::kPuenteFixtures / "ca.pem";
  StartConnected();
  cloud_.Send(Rpc("1", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}));
  const json received = cloud_.WaitReceived(1)["received"];
  EXPECT_EQ(received[0]["mensaje"]["result"]["metodo"], "ping");
}

TEST_F(PuenteTlsTest, RefusesAServiceNoTrustedAuthorityVouchesFor) {
  // Trusts a different test authority, so the service's certificate has no trusted issuer and the
  // handshake must fail.
  ajustes_.ca_extra = testing::kPuenteFixtures / "other_ca.pem";
  Start();
  ASSERT_TRUE(log_.WaitFor("(reintento en 1s)"));
  // The clock is not advanced, so there is no second attempt and the last line is the one for this
  // failure.
  EXPECT_NE(log_.Lines().back().find("certificate verify failed"), std::string::npos) << log_.Lines().back();
  EXPECT_EQ(log_.Count("puente conectado"), 0);
}

}  // namespace
}  // namespace nexadel::puente
