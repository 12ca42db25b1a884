/*
 * Drives a Cliente against the fake account service over HTTP, with a simulated clock in place of
 * real waiting. A test sets the fake's replies, runs the client, and then judges the returned
 * value, cuenta.json on disk and the requests the fake recorded. Where the client has to wait, it
 * runs on a second thread, and the test waits until that thread sleeps on the clock before moving
 * time; an earlier advance could be over before the sleep begins. The session tests share one data
 * folder, so what one step leaves on disk is the input of the next.
 */
#include "cuenta/cuenta.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <sstream>
#include <thread>

#include "common/time_text.h"
#include "cuenta/account_fake.h"
#include "support/temp_dir.h"

namespace nexadel::cuenta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::MakeToken;

// Wall time of the simulated clocks: a fixed recent moment, so that file times
// compare sensibly with it.
const WallTime kStart = std::chrono::sys_days(std::chrono::year(2026) / 3 / 5) + 14h + 7min;
const std::int64_t kStartUnix = UnixSeconds(kStart);

// Members are initialised in the order they are declared, and the order matters: the fake needs
// the folder, the address variable needs the running fake, and the client needs the data folder
// and the clock.
class CuentaTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::AccountFake fake_{dir_.path()};
  // The slash added here has to be dropped by the client: the login test expects the saved
  // "servidor" to equal the bare address of the fake.
  testing::ScopedEnv auth_{"TORVANEL_AUTH_URL", (fake_.url() + "/").c_str()};
  testing::ScopedEnv mcp_{"TORVANEL_MCP_URL", "https://mcp.prueba.example"};
  SimulatedClock clock_{kStart};
  // Only the path is made here. The save test relies on this, as it expects guardar to create the
  // folder with its private permissions.
  fs::path data_ = dir_ / "datos";
  Cliente client_{data_, clock_};

  // Puts a session on disk without calling guardar, so tests of renewal and logout start from a
  // known file.
  void WriteSession(const Credenciales& c) {
    fs::create_directories(data_);
    testing::WriteTestFile(data_ / "cuenta.json", CodificarCredenciales(c));
  }

  // Builds the same session for the same arguments, so a test can call it again to get the
  // expected token. The expiry is counted from the clock's start and is put both in the token's
  // exp claim and in expira, which keeps the two in agreement.
  Credenciales Session(std::int64_t expires_in_seconds, std::string refresh = "refresh-1") {
    Credenciales c;
    c.access_token = MakeToken({{"exp", kStartUnix + expires_in_seconds}, {"preferred_username", "ana@example.com"}});
    c.refresh_token = std::move(refresh);
    c.expira = kStartUnix + expires_in_seconds;
    c.correo = "ana@example.com";
    c.servidor = fake_.url();
    c.desde = "2026-01-02T03:04:05.5Z";
    return c;
  }

  json Saved() { return json::parse(testing::ReadTestFile(data_ / "cuenta.json")); }
};

// ---- the session file ----

TEST_F(CuentaTest, SavesTheSessionPrivatelyIndentedInItsKeyOrderAndLeavesNoScratchFile) {
  Credenciales c = Session(3600);
  c.tenant = "t-1";
  ASSERT_TRUE(client_.guardar(c));
  const std::string text = testing::ReadTestFile(data_ / "cuenta.json");
  EXPECT_EQ(text.substr(0, 20), "{\n  \"access_token\": ");
  // The order of the keys in the text itself.
  std::size_t last = 0;
  // Each key must stand further on than the one before. The first is at offset 4, after the brace,
  // the line break and two spaces, so a start value of 0 lets it pass.
  for (const char* key : {"access_token", "refresh_token", "expira", "correo", "tenant", "servidor", "desde"}) {
    const auto at = text.find("\"" + std::string(key) + "\"");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  // Session() sets no scope, and an empty field is left out of the file instead of being written
  // as "".
  EXPECT_EQ(text.find("\"scope\""), std::string::npos);
  // The file is for its owner to read and write, and the folder below also needs the execute bit
  // to be entered.
  EXPECT_EQ(fs::status(data_ / "cuenta.json").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms(0700));
  // A scratch file left by the save would show up here as a second name.
  for (const auto& entry : fs::directory_iterator(data_)) EXPECT_EQ(entry.path().filename(), "cuenta.json");
  auto read = client_.Leer();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tenant, "t-1");
  EXPECT_EQ(read->expira, c.expira);
}

TEST_F(CuentaTest, ASessionWithoutUsableContentCountsAsNotConnected) {
  const std::vector<std::string> contents = {
      "",                                                   // empty
      "{",                                                  // not JSON
      R"({"access_token":"a","expira":1})",                 // no refresh token
      R"({"access_token":"a","refresh_token":""})",         // empty refresh token
      R"({"refresh_token":"r","expira":"mañana"})",         // a member of the wrong type
      R"(["refresh_token"])",                               // not an object
  };
  EXPECT_TRUE(client_.Leer().error().Is(kNoConectada));  // no file at all
  for (const std::string& content : contents) {
    testing::WriteTestFile(data_ / "cuenta.json", content);
    auto read = client_.Leer();
    ASSERT_FALSE(read) << content;
    EXPECT_TRUE(read.error().Is(kNoConectada)) << content;
    // The two fixed errors must stay apart: a file that can't be used means that there is no
    // session, not that one has ended.
    EXPECT_FALSE(read.error().Is(kSesionVencida));
  }
  // The counterpart of the cases above: a refresh token alone makes a session, and an unknown
  // member does no harm.
  testing::WriteTestFile(data_ / "cuenta.json", R"({"refresh_token":"r","otra":1})");
  EXPECT_TRUE(client_.Leer());
}

TEST_F(CuentaTest, TheFixedErrorsAreKnownByTheirTagNotByTheirText) {
  // Has the same text as the fixed error but is built without its tag, so Is must say no. Wrapping
  // the real one with Within must keep the tag.
  Error copy = MakeError(ErrorKind::kNotFound, NoConectada().text());
  EXPECT_FALSE(copy.Is(kNoConectada));
  EXPECT_TRUE(NoConectada().Within("contexto").Is(kNoConectada));
  EXPECT_EQ(NoConectada().text(), "esta computadora no está conectada a tu cuenta: ejecuta 'nexadel login'");
  EXPECT_EQ(SesionVencida().text(),
            "la sesión de esta computadora venció o se cerró desde tu cuenta: ejecuta 'nexadel login'");
}

TEST_F(CuentaTest, ServiceAddressesDropWhiteSpaceAndTrailingSlashes) {
  // Hides the fixture's value until the end of this test.
  testing::ScopedEnv auth("TORVANEL_AUTH_URL", "  https://cuenta.local:8443//  ");
  EXPECT_EQ(AuthURL(), "https://cuenta.local:8443");
  // A value of blanks counts as unset. The default address isn't pinned down, just that there is
  // one and that it has no slash at the end.
  testing::ScopedEnv none("TORVANEL_MCP_URL", "   ");
  EXPECT_FALSE(MCPURL().empty());
  EXPECT_NE(MCPURL().back(), '/');
  // User name, port, path and query are all dropped from the host.
  EXPECT_EQ(UrlHost("https://usuario@host.example:8443/x?y"), "host.example");
}

// ---- claims ----

TEST(ClaimsTest, ReadsThePayloadOfThreePartTokensOnly) {
  const std::string payload = R"({"sub":"u1","exp":1900000000,"preferred_username":"ana@example.com",)"
                              R"("scope":"mcp:tools","tenant":{"id":"t-9","kind":"personal"}})";
  // The first and last parts are no real header or signature, which shows that the claims are read
  // from the middle part alone.
  const std::string good = crypto::Base64UrlEncode("{}") + "." + crypto::Base64UrlEncode(payload) + ".sig";
  const ClaimsToken claims = Claims(good);
  EXPECT_EQ(claims.sub, "u1");
  EXPECT_EQ(claims.exp, 1900000000);
  EXPECT_EQ(claims.preferred_username, "ana@example.com");
  EXPECT_EQ(claims.scope, "mcp:tools");
  EXPECT_EQ(claims.tenant.id, "t-9");
  EXPECT_EQ(claims.tenant.kind, "personal");

  const std::string encoded = crypto::Base64UrlEncode(payload);
  const std::vector<std::string> unreadable = {
      "opaco",                                   // one part
      "a." + encoded,                            // two parts
      "a." + encoded + ".b.c",                   // four parts
      "a." + encoded + "==.b",                   // padded
      "a.!!!.b",                                 // not base64url
      "a." + crypto::Base64UrlEncode("no json") + ".b",
  };
  // A token that can't be read gives empty claims, not an error, so callers have to cope with an
  // empty sub and an exp of 0.
  for (const std::string& token : unreadable) {
    const ClaimsToken empty = Claims(token);
    EXPECT_EQ(empty.sub, "") << token;
    EXPECT_EQ(empty.exp, 0) << token;
  }
  // Members of another type stay empty; the rest is read.
  const ClaimsToken partial =
      Claims("a." + crypto::Base64UrlEncode(R"({"sub":5,"tenant":"t","preferred_username":"x"})") + ".b");
  // A number where text is expected, and text where an object is expected, each blank just their
  // own member.
  EXPECT_EQ(partial.sub, "");
  EXPECT_EQ(partial.tenant.id, "");
  EXPECT_EQ(partial.preferred_username, "x");
}

// ---- login ----

class LoginTest : public CuentaTest {
 protected:
  std::ostringstream out_;
  std::stop_source stop_;
  std::vector<std::string> opened_;
  // Notes each link it is given and reports success, so opened_ tells which links got past the
  // client's own check.
  AbrirFn opener_ = [this](std::string_view url) -> Result<void> {
    opened_.emplace_back(url);
    return {};
  };
  // The destructor of a future from std::async waits for its thread. Being declared last, this one
  // is destroyed first, while the stream, the stop source and the opener that Login uses still
  // exist.
  std::future<Result<Credenciales>> login_;

  void Start(const AbrirFn& opener) {
    // Login blocks on the simulated clock, which the test has to advance, so it can't run on the
    // test's own thread. The opener is copied because the thread may outlast the argument.
    login_ = std::async(std::launch::async, [this, opener] { return client_.Login(stop_.get_token(), out_, opener); });
  }
  void Start() { Start(opener_); }

  int TokenPolls() { return fake_.CountCalls("/token"); }

  // Moves time by `gap` and checks that the poll comes exactly then, not earlier.
  void ExpectPollAfter(Clock::Duration gap) {
    // Login must already be asleep, or the time moved below would not count towards its wait.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    const int before = TokenPolls();
    // For a gap of 5 s the clock first moves 4.999 s, which must bring no request, and then the
    // last millisecond, which must bring exactly one.
    clock_.Advance(gap - 1ms);
    EXPECT_EQ(TokenPolls(), before) << "polled too early";
    clock_.Advance(1ms);
    if (login_.wait_for(0s) != std::future_status::ready) {
      // After its poll Login either sleeps again or ends. Waiting for one of the two makes sure
      // that the request has been answered before it is counted.
      ASSERT_TRUE(clock_.WaitForSleepers(1) || login_.wait_for(5s) == std::future_status::ready);
    }
    EXPECT_EQ(TokenPolls(), before + 1);
  }

  // For tests that don't care when the polls come: gives the thread 10 ms of real time, then moves
  // the clock by a second, until Login ends.
  Result<Credenciales> Finish() {
    while (login_.wait_for(10ms) != std::future_status::ready) clock_.Advance(1s);
    return login_.get();
  }
};

TEST_F(LoginTest, PollsEveryFiveSecondsForAnIntervalOfTwoAndTenAfterSlowDown) {
  const std::string access = MakeToken({{"exp", kStartUnix + 3600}, {"preferred_username", "ana@example.com"},
                                        {"tenant", {{"id", "t-1"}, {"kind", "equipo"}}}});
  // The replies are handed out in this order, one for each poll.
  fake_.Configure({{"polls",
                    {{{"status", 400}, {"body", {{"error", "authorization_pending"}}}},
                     {{"status", 400}, {"body", {{"error", "slow_down"}}}},
                     {{"status", 400}, {"body", {{"error", "authorization_pending"}}}},
                     {{"status", 200},
                      {"body", {{"access_token", access}, {"refresh_token", "r-1"}, {"scope", "mcp:tools"}}}}}}});
  Start();
  // The polls fall at 5, 10, 20 and 30 s. The interval of two seconds is raised to five, and
  // slow_down adds five more, which stay in force for the polls after it.
  ExpectPollAfter(5s);
  ExpectPollAfter(5s);   // this one answers slow_down
  ExpectPollAfter(10s);
  ExpectPollAfter(10s);  // approved
  auto session = login_.get();
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->correo, "ana@example.com");
  EXPECT_EQ(session->tenant, "t-1");
  EXPECT_EQ(session->expira, kStartUnix + 3600);
  const json saved = Saved();
  EXPECT_EQ(saved["refresh_token"], "r-1");
  EXPECT_EQ(saved["scope"], "mcp:tools");
  EXPECT_EQ(saved["servidor"], fake_.url());
  // The clock started at 14:07:00 and the four gaps add up to 30 s, so this is the moment of
  // approval.
  EXPECT_EQ(saved["desde"], "2026-03-05T14:07:30Z");

  const json calls = fake_.Calls();
  EXPECT_EQ(calls[0]["path"], "/device_authorization");
  EXPECT_EQ(calls[0]["form"], json({{"client_id", "torvanel-local"},
                                    {"scope", "local:bridge mcp:tools files:read files:write offline_access"},
                                    {"resource", "https://mcp.prueba.example/mcp"}}));
  EXPECT_EQ(calls[0]["content_type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(calls[0]["accept"], "application/json");
  // The form above compares the fields in no order, while this fixes the raw text: names in
  // alphabetical order, colons and slashes percent-encoded, spaces as plus signs.
  EXPECT_EQ(calls[0]["body"],
            "client_id=torvanel-local&resource=https%3A%2F%2Fmcp.prueba.example%2Fmcp&"
            "scope=local%3Abridge+mcp%3Atools+files%3Aread+files%3Awrite+offline_access");
  EXPECT_EQ(calls[1]["form"], json({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                    {"device_code", "dev-1"},
                                    {"client_id", "torvanel-local"}}));
}

TEST_F(LoginTest, WritesTheInstructionsBeforeTheFirstPollAndOpensTheLink) {
  Start();
  // Once Login sleeps it has written its instructions, so out_ can be read here without racing the
  // other thread.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(out_.str(),
            "\nPara conectar esta computadora con tu cuenta de Torvanel:\n\n"
            "  1. Abre este enlace:  https://cuenta.example/activar?c=ABCD-EFGH\n"
            "  2. Revisa que el código sea:  ABCD-EFGH\n"
            "  3. Entra con tu huella o tu rostro y toca \"Aprobar\".\n\n"
            "Abrí tu navegador en esa página.\n"
            "Esperando tu aprobación (el código vence en 10 minutos)...\n");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://cuenta.example/activar?c=ABCD-EFGH"});
  // The stop has to wake the sleeping Login by itself, as the clock isn't moved again.
  stop_.request_stop();
  auto result = login_.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorKind::kCancelled));
  EXPECT_FALSE(fs::exists(data_ / "cuenta.json"));
}

TEST_F(LoginTest, WithoutAnOpenerOrWhenItFailsNothingIsSaidAboutTheBrowser) {
  // The two rounds pass an empty AbrirFn and one that returns an error. Neither may end the login,
  // which still prints the code and goes on to wait for a poll.
  for (const bool failing : {false, true}) {
    std::ostringstream out;
    std::stop_source stop;
    auto login = std::async(std::launch::async, [&] {
      return client_.Login(stop.get_token(), out,
                           failing ? AbrirFn([](std::string_view) -> Result<void> {
                             return Fail(ErrorKind::kUnavailable, "sin navegador");
                           })
                                   : AbrirFn());
    });
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_NE(out.str().find("ABCD-EFGH"), std::string::npos);
    EXPECT_EQ(out.str().find("Abrí tu navegador"), std::string::npos);
    stop.request_stop();
    EXPECT_FALSE(login.get());
  }
}

TEST_F(LoginTest, OnlyWebLinksReachTheBrowserButEveryLinkIsPrinted) {
  const std::vector<std::string> links = {"file:///etc/passwd", "calc.exe", "ms-settings:privacy",
                                          "javascript:alert(1)", "https://x.example/a b"};
  // The opener would accept anything, so an empty opened_ after the loop shows that the client
  // held these links back. The last one has a web scheme but contains a space.
  for (const std::string& link : links) {
    fake_.Configure({{"device",
                      {{"status", 200},
                       {"body", {{"device_code", "d"}, {"user_code", "U"}, {"verification_uri_complete", link}}}}}});
    std::ostringstream out;
    std::stop_source stop;
    auto login = std::async(std::launch::async, [&] { return client_.Login(stop.get_token(), out, opener_); });
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_NE(out.str().find("Abre este enlace:  " + link + "\n"), std::string::npos);
    EXPECT_EQ(out.str().find("Abrí tu navegador"), std::string::npos);
    stop.request_stop();
    EXPECT_FALSE(login.get());
  }
  EXPECT_TRUE(opened_.empty());
  // verification_uri serves when there is no complete link.
  fake_.Configure({{"device",
                    {{"status", 200},
                     {"body", {{"device_code", "d"}, {"user_code", "U"}, {"verification_uri", "http://a.example/x"}}}}}});
  // Plain http is enough for a link to be opened, as this second part shows.
  Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  stop_.request_stop();
  EXPECT_FALSE(login_.get());
  EXPECT_EQ(opened_, std::vector<std::string>{"http://a.example/x"});
}

TEST_F(LoginTest, EndsOnEachAnswerOfTheServiceWithItsText) {
  struct Case {
    json poll;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"status", 400}, {"body", {{"error", "access_denied"}}}},
       "rechazaste la conexión en el navegador; no se conectó nada"},
      {{{"status", 400}, {"body", {{"error", "expired_token"}}}}, "el código venció; vuelve a ejecutar 'nexadel login'"},
      {{{"status", 400}, {"body", {{"error", "invalid_request"}, {"error_description", "falta algo"}}}},
       "cuenta.torvanel.example respondió 400 invalid_request falta algo"},
      {{{"status", 502}, {"body", "<html>"}}, "cuenta.torvanel.example respondió 502  "},
  };
  // A failed login leaves no session file, so the next case starts from the same state.
  for (const Case& c : cases) {
    fake_.Configure({{"polls", {c.poll}}});
    Start();
    auto result = Finish();
    ASSERT_FALSE(result);
    // The text joins status, error and description with spaces. The HTML body of the 502 case
    // supplies neither of the last two, hence the two spaces at the end of its expected text.
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_FALSE(fs::exists(data_ / "cuenta.json"));
  }
}

TEST_F(LoginTest, GivesUpTenMinutesAfterTheInstructionsWhateverTheServiceSays) {
  fake_.Configure({{"device",
                    {{"status", 200},
                     {"body", {{"device_code", "d"}, {"user_code", "U"}, {"verification_uri", "https://a"},
                               {"interval", 60}, {"expires_in", 3600}}}}}});
  Start();
  // Covers the polls at minutes one to nine. The service allows 3600 s, but the client's own limit
  // of ten minutes comes first.
  for (int i = 0; i < 9; ++i) ExpectPollAfter(60s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(60s);
  auto result = login_.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "el código venció; vuelve a ejecutar 'nexadel login'");
  // The poll at 600 s is still sent, and the login then ends without sleeping again: nine polls
  // from the loop and this one.
  EXPECT_EQ(TokenPolls(), 10);
}

TEST_F(LoginTest, ADeviceRequestWithoutACodeEndsAtOnce) {
  fake_.Configure({{"device", {{"status", 500}, {"body", {{"error", "server_error"}}}}}});
  // Can run on the test's own thread because it should return before its first sleep. The default
  // stop token never asks for a stop.
  auto result = client_.Login({}, out_, opener_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "cuenta.torvanel.example no dio un código (500 server_error )");
  // Instructions without a code would be of no use, so nothing may be printed before the service
  // has given one.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(LoginTest, AnUnreadableTokenStillLogsInWithoutNameOrWorkspace) {
  fake_.Configure({{"polls", {{{"status", 200}, {"body", {{"access_token", "opaco"}, {"refresh_token", "r"},
                                                          {"expires_in", 900}}}}}}});
  Start();
  // Time stands still while the poll is answered: "now" is exactly the poll's time.
  ExpectPollAfter(5s);
  auto session = login_.get();
  ASSERT_TRUE(session) << session.error().text();
  const json saved = Saved();
  // The token has just one part, so its claims are empty, and empty fields aren't written.
  EXPECT_FALSE(saved.contains("correo"));
  EXPECT_FALSE(saved.contains("tenant"));
  EXPECT_EQ(saved["expira"], kStartUnix + 5 + 900);  // no exp claim: now plus expires_in
}

TEST_F(LoginTest, AnUnreachableServiceIsReportedWithItsAddress) {
  // The client was built earlier with the fake's address in place, so this works because the
  // variable is read when Login runs.
  testing::ScopedEnv gone("TORVANEL_AUTH_URL", "http://127.0.0.1:1");
  auto result = client_.Login({}, out_, opener_);
  ASSERT_FALSE(result);
  // rfind with position 0 tests for a prefix. What follows it is the connection error's own
  // wording, which isn't fixed here.
  EXPECT_EQ(result.error().text().rfind("no se pudo contactar http://127.0.0.1:1: ", 0), 0u) << result.error().text();
}

// ---- renewal ----

TEST_F(CuentaTest, ATokenThatStillHasTimeIsUsedAsItIs) {
  // With 121 s left the token is used without a request, while the 60 s of the tests below lead to
  // a renewal, so the limit lies between the two.
  WriteSession(Session(121));
  auto token = client_.Token({});
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, Session(121).access_token);
  EXPECT_EQ(fake_.CountCalls("/token"), 0);
}

TEST_F(CuentaTest, ARenewalWithoutANewRefreshTokenKeepsTheOldOneAndTheFirstDate) {
  WriteSession(Session(60));
  const std::string fresh = MakeToken({{"exp", kStartUnix + 3600}, {"preferred_username", "ana@example.com"}});
  // The reply has no refresh_token. Losing the old one at this point would leave a session that
  // couldn't be renewed again.
  fake_.Configure({{"refresh", {{"status", 200}, {"body", {{"access_token", fresh}, {"expires_in", 3600}}}}}});
  auto token = client_.Token({});
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token, fresh);
  const json saved = Saved();
  EXPECT_EQ(saved["refresh_token"], "refresh-1");
  // This is the date from Session(), not the clock's: a renewal continues the session that the
  // login began.
  EXPECT_EQ(saved["desde"], "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(saved["expira"], kStartUnix + 3600);
  const json calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["form"],
            json({{"grant_type", "refresh_token"}, {"refresh_token", "refresh-1"}, {"client_id", "torvanel-local"}}));
  // A lock left behind would make the next renewal wait until it counted as stale.
  EXPECT_FALSE(fs::exists(data_ / "cuenta.lock"));
}

TEST_F(CuentaTest, ARefusedRenewalEndsTheSessionButKeepsTheFile) {
  struct Case {
    json reply;
    bool ended;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"status", 400}, {"body", {{"error", "invalid_grant"}}}}, true, ""},
      {{{"status", 400}, {"body", {{"error", "invalid_client"}}}}, true, ""},
      {{{"status", 401}, {"body", json::object()}}, true, ""},
      {{{"status", 500}, {"body", {{"error", "server_error"}}}}, false, "no se pudo renovar la sesión (500 server_error)"},
      {{{"status", 200}, {"body", json::object()}}, false, "no se pudo renovar la sesión (200 )"},
  };
  // invalid_grant, invalid_client and a bare 401 mean that the session is over. A server error, or
  // a 200 without a token, is a failure that leaves the session valid, so it must not carry the
  // kSesionVencida tag.
  for (const Case& c : cases) {
    WriteSession(Session(60));
    const std::string before = testing::ReadTestFile(data_ / "cuenta.json");
    fake_.Configure({{"refresh", c.reply}});
    auto renewed = client_.Refrescar({});
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().Is(kSesionVencida), c.ended) << c.reply.dump();
    if (!c.ended) {
      EXPECT_EQ(renewed.error().text(), c.text);
    }
    // The file stays as it was even when the session has ended, and the refresh token must not
    // appear in the error text.
    EXPECT_EQ(testing::ReadTestFile(data_ / "cuenta.json"), before);
    EXPECT_EQ(renewed.error().text().find("refresh-1"), std::string::npos);
  }
}

TEST_F(CuentaTest, TwoClientsRenewingAtOnceContactTheServiceOnce) {
  WriteSession(Session(60));
  // Holds back the reply to the first renewal. The loop below waits for its request to arrive, so
  // the first client already has the lock when the second starts.
  fake_.Configure({{"gate_closed", true}});
  // Two clients of one folder are what two processes are to each other: separate
  // in-process locks, one lock file.
  Cliente other(data_, clock_);
  auto first = std::async(std::launch::async, [&] { return client_.Token({}); });
  while (fake_.CountCalls("/token") == 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] { return other.Token({}); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the second waits for the lock file
  fake_.OpenGate();
  // The first client must be done, with its lock gone, before time moves. The 200 ms then end one
  // wait of the second client, which finds the renewed session on disk and sends no request.
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  clock_.Advance(200ms);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "renovado");
  EXPECT_EQ(*b, "renovado");
  EXPECT_EQ(fake_.CountCalls("/token"), 1);
}

TEST_F(CuentaTest, AStaleLockIsRemovedAndAFreshOneIsWaitedForUntilTheLimit) {
  WriteSession(Session(60));
  const fs::path lock = data_ / "cuenta.lock";
  testing::WriteTestFile(lock, "");
  // An age of 31 s is past the default limit, so the client removes the lock and renews without
  // waiting.
  fs::last_write_time(lock, std::chrono::file_clock::from_sys(kStart - 31s));
  auto renewed = client_.Refrescar({});
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_FALSE(fs::exists(lock));

  testing::WriteTestFile(lock, "");
  // Nothing has moved the clock so far, so this lock has an age of zero.
  fs::last_write_time(lock, std::chrono::file_clock::from_sys(kStart));
  Tiempos tiempos;
  tiempos.candado_viejo = 3600s;  // stays fresh while the waits pass
  Cliente waiting(data_, clock_, tiempos);
  auto result = std::async(std::launch::async, [&] { return waiting.Refrescar({}); });
  // 101 waits of 200 ms make 20.2 s of simulated time, after which the client gives up. Each round
  // waits for the sleep first, or one advance could be lost.
  for (int wait = 0; wait < 101; ++wait) {
    ASSERT_TRUE(clock_.WaitForSleepers(1)) << wait;
    clock_.Advance(200ms);
  }
  auto gave_up = result.get();
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().text(), "otro proceso está renovando la sesión");
  // A lock that isn't stale belongs to someone else and must survive the client giving up. The
  // single request counted below is that of the first renewal.
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(fake_.CountCalls("/token"), 1);
}

// ---- logout ----

TEST_F(CuentaTest, LogoutRevokesBothTokensAndDeletesTheSession) {
  WriteSession(Session(600));
  ASSERT_TRUE(client_.Logout({}));
  EXPECT_FALSE(fs::exists(data_ / "cuenta.json"));
  const json calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The refresh token goes first, the access token second.
  EXPECT_EQ(calls[0]["form"], json({{"token", "refresh-1"}, {"token_type_hint", "refresh_token"},
                                    {"client_id", "torvanel-local"}}));
  EXPECT_EQ(calls[1]["form"]["token_type_hint"], "access_token");
}

TEST_F(CuentaTest, LogoutDeletesTheSessionEvenWhenTheServiceRefusesOrIsAway) {
  WriteSession(Session(600));
  fake_.Configure({{"revoke_status", 400}});
  auto refused = client_.Logout({});
  ASSERT_FALSE(refused);
  // The message names the access token, so the second revocation was tried although the first had
  // been refused.
  EXPECT_EQ(refused.error().text(), "revocar access_token: HTTP 400");  // the later failure wins
  EXPECT_FALSE(fs::exists(data_ / "cuenta.json"));

  // The logout above deleted the file, so the offline case needs a new one.
  WriteSession(Session(600));
  testing::ScopedEnv gone("TORVANEL_AUTH_URL", "http://127.0.0.1:1");
  auto offline = client_.Logout({});
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().text().rfind("no se pudo contactar http://127.0.0.1:1: ", 0), 0u);
  // The error may name the address but must not carry the token that was being revoked.
  EXPECT_EQ(offline.error().text().find(Session(600).access_token), std::string::npos);
  EXPECT_FALSE(fs::exists(data_ / "cuenta.json"));

  // With no session on disk, logout reports that the computer isn't connected, even though the
  // service is still out of reach.
  auto nothing = client_.Logout({});
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().Is(kNoConectada));
}

}  // namespace
}  // namespace nexadel::cuenta
