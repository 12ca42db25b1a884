/*
 * Runs a Client against a fake Python program and checks what it sends, what it makes of the
 * answers and which status it reports. Environment variables tell the fake what to print, how to
 * exit or which gate file to wait for, and it records the calls it receives in calls.jsonl. An
 * index run goes on in the background after StartIndex returns, so its outcome is read after
 * WaitForIndex. Tests of overlapping calls first wait for a recorded call, which proves that the
 * program is running. The last tests call the output parsing and file scoring functions directly.
 */
#include "cbm/client.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/strings.h"
#include "platform/process.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace nexadel::cbm {
namespace {

using namespace std::chrono_literals;
using nexadel::testing::ScopedEnv;
using nexadel::testing::TempDir;
using nexadel::testing::WriteTestFile;

const std::filesystem::path kFakeProgram = std::filesystem::path(NEXADEL_SOURCE_DIR) / "tests/cbm/fixtures/fake_cbm.py";
const std::filesystem::path kRecordedOutputs =
    std::filesystem::path(NEXADEL_SOURCE_DIR) / "tests/cbm/fixtures/code-index-cli";

using nexadel::testing::RealPython;

// Gives a fixed text for a success, so that a call that should have failed shows up as a readable
// mismatch instead of reading an error that is not there.
template <typename T>
std::string ErrorOf(const Result<T>& value) {
  return value.has_value() ? std::string("(sin error)") : value.error().message;
}

// The value, or the error's text.
std::expected<Json, std::string> Outcome(const Result<Json>& result) {
  if (!result) return std::unexpected(result.error().message);
  return *result;
}

std::string ReadRecordedFile(const std::string& folder, const std::string& name) {
  return nexadel::testing::ReadTestFile(kRecordedOutputs / folder / name);
}

// Every test gets an executable "cbm" that runs the fake program, a library folder
// and a record of the calls the fake received.
class CbmClientTest : public ::testing::Test {
 protected:
  CbmClientTest() : record_env_("FAKE_CBM_RECORD", (dir_ / "calls.jsonl").c_str()) {
    program_ = dir_ / "cbm";
    // The exec replaces the shell with Python, so a client that kills its child process hits the
    // fake itself and leaves no orphan behind. The -S option skips Python's site setup.
    WriteTestFile(program_, "#!/bin/sh\nexec '" + RealPython().string() + "' -S '" + kFakeProgram.string() + "' \"$@\"\n");
    std::filesystem::permissions(program_, std::filesystem::perms(0755));
    library_ = dir_ / "library";
    std::filesystem::create_directories(library_);
  }

  // The download target, dest/cbm-downloaded, differs from program_, so a test can tell a
  // downloaded program from a configured one. The cache folder is not created here: the client has
  // to do that before its first call.
  std::unique_ptr<Client> MakeClient(std::filesystem::path binary, CliTimeouts timeouts = {},
                                     EnsureBinaryFn ensure = {}, Clock& clock = RealClock()) {
    return std::make_unique<Client>(std::move(binary), dir_ / "dest" / "cbm-downloaded", dir_ / "cache", "nexadel",
                                    "fast", timeouts, std::move(ensure), clock);
  }

  // Reads one JSON object per line. Before the first call the file does not exist, the stream
  // fails to open and the result is empty, so a count of 0 needs no special case.
  std::vector<Json> Calls() const {
    std::vector<Json> calls;
    std::ifstream in(dir_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) calls.push_back(Json::parse(line));
    return calls;
  }

  // Polls up to 1000 times, 10 ms apart, so it gives up after a little over 10 s. A fatal check in
  // a helper returns from the helper alone: on a timeout the test is marked as failed but its next
  // lines still run.
  void WaitForCalls(std::size_t count) const {
    for (int i = 0; i < 1000 && Calls().size() < count; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(Calls().size(), count);
  }

  // Must stay the first member: record_env_ and the paths are built from it, and members are
  // destroyed in reverse order, so the variable is restored before the folder object goes.
  TempDir dir_;
  ScopedEnv record_env_;
  std::filesystem::path program_;
  std::filesystem::path library_;
};

// Opens a gate file when it goes out of scope, so that a failed check never leaves
// a fake program (and the test) waiting.
class Gate {
 public:
  explicit Gate(std::filesystem::path path) : path_(std::move(path)) {}
  ~Gate() { Open(); }
  // The gate is open as soon as the file exists; its content does not matter. The check makes a
  // second call harmless, which happens when a test opens the gate and the destructor follows.
  void Open() {
    if (!std::filesystem::exists(path_)) WriteTestFile(path_, "");
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A path of blanks counts as no program, just like an empty one. With a program configured the
// status is "indexing" from the start, even though StartIndex has not been called yet, and the
// detail stays empty until a run names its library.
TEST_F(CbmClientTest, StatusAtCreationDependsOnAConfiguredProgram) {
  EXPECT_EQ(StatusText(MakeClient("")->Status().status), "missing");
  EXPECT_EQ(StatusText(MakeClient("  ")->Status().status), "missing");
  const auto status = MakeClient(program_)->Status();
  EXPECT_EQ(StatusText(status.status), "indexing");
  EXPECT_EQ(status.detail, "");
}

TEST_F(CbmClientTest, IndexRunSendsTheLibraryAndBecomesReady) {
  // The test process itself has "debug" here, while the fake must see "warn": the client sets its
  // own level instead of passing on the inherited one.
  ScopedEnv inherited_level("CBM_LOG_LEVEL", "debug");
  std::vector<std::string> log;
  // Log lines can come from the background run while the test's thread is still at work, so the
  // sink guards the vector.
  std::mutex log_mutex;
  SetLogSink([&](std::string_view line) {
    std::lock_guard lock(log_mutex);
    log.emplace_back(line);
  });
  auto client = MakeClient(program_);
  client->StartIndex(library_, false);
  client->WaitForIndex();
  // The sink holds references to log and log_mutex. It has to be removed before they go out of
  // scope, and before log is read below without the lock.
  SetLogSink({});

  const auto status = client->Status();
  EXPECT_EQ(StatusText(status.status), "ready");
  EXPECT_EQ(status.detail, library_.string());
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], (Json{"cli", "--json", "index_repository"}));
  // Compared as text, so key order and spacing count too. "nexadel" and "fast" come from
  // MakeClient. The library path is pasted in unescaped, which works while it holds no quote or
  // backslash.
  EXPECT_EQ(calls[0]["stdin"], R"({"mode":"fast","name":"nexadel","repo_path":")" + library_.string() + "\"}");
  EXPECT_EQ(calls[0]["env"], (Json{{"CBM_CACHE_DIR", (dir_ / "cache").string()},
                                   {"CBM_ALLOWED_ROOT", library_.string()},
                                   {"CBM_LOG_LEVEL", "warn"}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "cache"));
  // The log names just the last part of the library path, whereas the status detail above carries
  // the whole path.
  EXPECT_EQ(log, (std::vector<std::string>{"indexar library antes", "indexar library despues resultado=ready"}));
}

TEST_F(CbmClientTest, IndexRunOutcomes) {
  // Plays the part of a download: it puts the fake at the path the client asks for. The parent
  // folder has to be made first, since the fixture does not create dest.
  const auto copy_fake = [this](const std::filesystem::path& target) -> Result<void> {
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(program_, target);
    return {};
  };
  // Its message must reach the status detail unchanged. In the case with a configured program it
  // also acts as a tripwire: if the client called it there, the run would not end as "ready".
  const auto fail_download = [](const std::filesystem::path&) -> Result<void> {
    return Fail(ErrorKind::kUnavailable, "checksum no encontrado para cbm.zip");
  };
  struct Case {
    std::string name;
    bool configured;
    bool allow_download;
    EnsureBinaryFn ensure;
    std::string index_exit;
    std::string status;
    std::string detail;
    // How many times the program was started. A 0 shows that the run ended before any launch, a 1
    // that there was no retry, even after a failed call.
    std::size_t calls;
  };
  // Without a program the detail depends on why none could be fetched: the bare message when
  // downloads are not allowed, a longer one when they are allowed but there is no download
  // function, and the function's own error when it fails.
  const Case cases[] = {
      {"no program, no download", false, false, {}, "0", "missing", "codebase memory no está instalado", 0},
      {"download allowed but not possible here", false, true, {}, "0", "missing",
       "codebase memory no está instalado: esta versión no puede descargarlo", 0},
      {"download failed", false, true, fail_download, "0", "missing", "checksum no encontrado para cbm.zip", 0},
      {"downloaded program is used", false, true, copy_fake, "0", "ready", library_.string(), 1},
      {"configured program wins over download", true, true, fail_download, "0", "ready", library_.string(), 1},
      {"index call fails", true, false, {}, "1", "error", "CBM cli index_repository: sin proyecto", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts clean. A program left in dest by the download case would make copy_file
    // fail on an existing target or be found without a download, and an old calls file would spoil
    // the count.
    std::filesystem::remove_all(dir_ / "dest");
    std::filesystem::remove(dir_ / "calls.jsonl");
    ScopedEnv exit_code("FAKE_CBM_INDEX_REPOSITORY_EXIT", c.index_exit.c_str());
    // Set for the successful cases too, which shows that text on standard error does not make a
    // run fail when the exit status is 0.
    ScopedEnv error_text("FAKE_CBM_INDEX_REPOSITORY_STDERR", "sin proyecto\n");
    auto client = MakeClient(c.configured ? program_ : std::filesystem::path(), {}, c.ensure);
    client->StartIndex(library_, c.allow_download);
    client->WaitForIndex();
    const auto status = client->Status();
    EXPECT_EQ(StatusText(status.status), c.status);
    EXPECT_EQ(status.detail, c.detail);
    EXPECT_EQ(Calls().size(), c.calls);
  }
}

TEST_F(CbmClientTest, DownloadedProgramServesLaterSearches) {
  auto client = MakeClient("", {}, [this](const std::filesystem::path& target) -> Result<void> {
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(program_, target);
    return {};
  });
  // Nothing has been downloaded yet, and a search does not fetch the program by itself: it fails
  // although the client has a download function.
  EXPECT_EQ(ErrorOf(client->SearchCode("x", "", 5, {})), "codebase memory no está instalado");
  client->StartIndex(library_, true);
  client->WaitForIndex();
  ScopedEnv answer("FAKE_CBM_SEARCH_CODE_STDOUT", R"({"files":["a.py"]})");
  // The same client object now finds the program that the index run installed. If the search
  // failed, value_or would give a null value and the comparison would report it.
  EXPECT_EQ(client->SearchCode("x", "", 5, {}).value_or(Json()), (Json{{"files", Json::array({"a.py"})}}));
}

TEST_F(CbmClientTest, SearchDuringTheIndexRunAnswersIndexandoAtOnce) {
  Gate gate(dir_ / "index-gate");
  ScopedEnv gate_env("FAKE_CBM_INDEX_REPOSITORY_GATE", gate.path().c_str());
  auto client = MakeClient(program_);
  client->StartIndex(library_, false);
  // The fake records its call and then waits at the gate, so from here on the index run is
  // certainly in progress and stays so until gate.Open().
  WaitForCalls(1);
  EXPECT_EQ(StatusText(client->Status().status), "indexing");
  EXPECT_EQ(client->Status().detail, library_.string());
  EXPECT_EQ(ErrorOf(client->SearchCode("copy", "", 10, {})), "indexando");
  // Callers can tell this case by its kind, without comparing the message.
  EXPECT_EQ(client->SearchCode("copy", "", 10, {}).error().kind, ErrorKind::kBusy);

  gate.Open();
  client->WaitForIndex();
  EXPECT_EQ(StatusText(client->Status().status), "ready");
  EXPECT_TRUE(client->SearchCode("copy", "", 10, {}).has_value());
}

TEST_F(CbmClientTest, SecondSearchWhileOneRunsAnswersIndexando) {
  Gate gate(dir_ / "search-gate");
  ScopedEnv gate_env("FAKE_CBM_SEARCH_CODE_GATE", gate.path().c_str());
  auto client = MakeClient(program_);
  Result<Json> first;
  // The first search needs its own thread because it blocks until the gate opens. Its result is
  // read only after join(), so the two threads never touch it at the same time.
  std::thread running([&] { first = client->SearchCode("uno", "", 10, {}); });
  WaitForCalls(1);
  EXPECT_EQ(ErrorOf(client->SearchCode("dos", "", 10, {})), "indexando");
  gate.Open();
  running.join();
  EXPECT_EQ(first.value_or(Json()), (Json{{"ok", true}}));
  // Still one call: the search for "dos" was turned away before a program was started, not queued
  // to run later.
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(CbmClientTest, SearchSendsItsArgumentsAndAFilterOnlyWhenNotBlank) {
  auto client = MakeClient(program_);
  struct Case {
    std::string filter;
    std::string stdin_text;
  };
  // A filter of blanks and tabs leaves path_filter out altogether, while the pattern keeps its
  // outer blanks. The expected texts have their keys in alphabetical order, as the client writes
  // them.
  const Case cases[] = {
      {"", R"({"limit":7,"mode":"compact","pattern":" copiar archivo ","project":"nexadel","regex":false})"},
      {" \t ", R"({"limit":7,"mode":"compact","pattern":" copiar archivo ","project":"nexadel","regex":false})"},
      {"^files/", R"({"limit":7,"mode":"compact","path_filter":"^files/","pattern":" copiar archivo ","project":"nexadel","regex":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("filter '" + c.filter + "'");
    std::filesystem::remove(dir_ / "calls.jsonl");
    ASSERT_TRUE(client->SearchCode(" copiar archivo ", c.filter, 7, {}).has_value());
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"], (Json{"cli", "--json", "search_code"}));
    EXPECT_EQ(calls[0]["stdin"], c.stdin_text);
  }
}

TEST_F(CbmClientTest, ProgramOutputBecomesTheResultOrTheError) {
  // The text field holds JSON written as a string. Unwrapping parses it again, so the caller gets
  // {"files":["a.py"]} and sees nothing of the envelope.
  const std::string envelope_json = R"({"content":[{"type":"text","text":"{\"files\":[\"a.py\"]}"}],"isError":false})";
  const std::string envelope_word = R"({"content":[{"text":"listo"}]})";
  struct Case {
    std::string name;
    const char* stdout_text;
    const char* stderr_text;
    const char* exit_code;
    std::expected<Json, std::string> expected;
  };
  // On exit status 0 standard error is ignored, empty or blank output becomes {"ok":true}, and a
  // word that is not JSON is trimmed and kept under "raw". On failure the message takes the first
  // text that is not empty: standard error, then standard output, then the exit status. So
  // "parcial" is dropped in favour of "falla grave".
  const Case cases[] = {
      {"log lines then JSON", "cargando\nindexado 3\n{\"a\": 1}\n", "", "0", Json{{"a", 1}}},
      {"JSON line then a non-JSON last line", "{\"a\": 1}\nadiós\n", "", "0", Json{{"a", 1}}},
      {"bare number", "42", "", "0", Json(42)},
      {"envelope with JSON text", envelope_json.c_str(), "", "0", Json{{"files", Json::array({"a.py"})}}},
      {"envelope with a plain word", envelope_word.c_str(), "", "0", Json{{"text", "listo"}}},
      {"empty content is no envelope", R"({"content":[]})", "", "0", Json{{"content", Json::array()}}},
      {"empty output", "", "aviso\n", "0", Json{{"ok", true}}},
      {"blank output", " \n\t", "", "0", Json{{"ok", true}}},
      {"plain word", "  hola \n", "", "0", Json{{"raw", "hola"}}},
      {"failure with standard error", "parcial", "  falla grave \n", "2",
       std::unexpected(std::string("CBM cli search_code: falla grave"))},
      {"failure with only standard output", " salida \n", "", "2",
       std::unexpected(std::string("CBM cli search_code: salida"))},
      {"failure with no output at all", "", "", "2",
       std::unexpected(std::string("CBM cli search_code: exit status 2"))},
  };
  auto client = MakeClient(program_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv out("FAKE_CBM_STDOUT", c.stdout_text);
    ScopedEnv err("FAKE_CBM_STDERR", c.stderr_text);
    ScopedEnv code("FAKE_CBM_EXIT", c.exit_code);
    EXPECT_EQ(Outcome(client->SearchCode("x", "", 10, {})), c.expected);
  }
}

TEST_F(CbmClientTest, ProgramThatCannotStartIsACliError) {
  // Creating the client does not check that the path exists; the problem comes out at the first
  // call, with the path in the message.
  auto client = MakeClient(dir_ / "no-such-program");
  auto result = client->SearchCode("x", "", 10, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "CBM cli search_code: no se pudo iniciar " + (dir_ / "no-such-program").string() +
                                        ": no existe el archivo o la carpeta");
}

TEST_F(CbmClientTest, CacheFolderThatCannotBeCreatedFailsTheCall) {
  // A regular file in the place of a parent folder stops the creation for any user, whereas a
  // folder without write permission would not stop root.
  WriteTestFile(dir_ / "blocked", "a file where the cache folder should go");
  Client client(program_, dir_ / "dest", dir_ / "blocked" / "cache", "nexadel", "fast");
  auto result = client.SearchCode("x", "", 10, {});
  ASSERT_FALSE(result.has_value());
  // The missing prefix tells this failure from one of the program: the client gave up before
  // starting it, as the empty call record confirms.
  EXPECT_FALSE(result.error().message.starts_with("CBM cli")) << result.error();
  EXPECT_TRUE(Calls().empty());
}

TEST_F(CbmClientTest, HungProgramIsKilledAtItsLimitAndFreesTheLock) {
  // The limit runs on simulated time: it runs out when the test says, never because
  // a loaded machine started the program slowly.
  SimulatedClock clock;
  auto client = MakeClient(program_, CliTimeouts{.index = 10s, .search = 500ms}, {}, clock);
  {
    ScopedEnv hang("FAKE_CBM_SEARCH_CODE_SLEEP", "30");
    // Measured on the real clock, because the simulated one moves only when the test advances it.
    // The bound shows that the program was killed and not waited for.
    const auto start = std::chrono::steady_clock::now();
    // Waits until the client sleeps on the simulated clock and then moves it by exactly the search
    // limit. The jthread joins itself at the end of the block, while clock still exists.
    std::jthread limit([&clock] {
      if (clock.WaitForSleepers(1)) clock.Advance(500ms);
    });
    auto result = client->SearchCode("x", "", 10, {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(result.has_value());
    // The limit is printed in seconds: 500ms becomes "0.5 s".
    EXPECT_EQ(result.error().message, "CBM cli search_code: no respondió en 0.5 s y se detuvo");
    EXPECT_EQ(result.error().kind, ErrorKind::kTimeout);
  }
  // The block has ended, so the fake no longer hangs. A lock still held by the killed call would
  // make this search answer "indexando".
  EXPECT_TRUE(client->SearchCode("x", "", 10, {}).has_value());
}

TEST_F(CbmClientTest, DestroyingTheClientEndsARunningIndexCall) {
  Gate gate(dir_ / "never-opened-in-time");
  ScopedEnv gate_env("FAKE_CBM_INDEX_REPOSITORY_GATE", gate.path().c_str());
  auto client = MakeClient(program_);
  client->StartIndex(library_, false);
  WaitForCalls(1);
  const auto start = std::chrono::steady_clock::now();
  // The gate is still shut at this point, as it was declared before the client and opens in its
  // destructor. The program cannot finish by itself, so a quick return means that the client ended
  // it.
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(CbmClientTest, RecordedProgramOutputs) {
  struct Case {
    std::string folder;
    std::string filter;
    std::map<std::string, double> scores;
  };
  // A path listed in a result table scores 2 per row. With the filter "^database/" the recording
  // lists one file, so files/file_copy is gone from the scores.
  const Case cases[] = {
      {"search_dst", "", {{"files/file_copy/file_copy.py", 2}, {"database/db_query/db_query.py", 2}}},
      {"search_dst_pf", "^database/", {{"database/db_query/db_query.py", 2}}},
  };
  auto client = MakeClient(program_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    std::filesystem::remove(dir_ / "calls.jsonl");
    ScopedEnv fixture("FAKE_CBM_FIXTURE", (kRecordedOutputs / c.folder).c_str());
    auto result = client->SearchCode("dst", c.filter, 10, {});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE((*result)["text"].get<std::string>().starts_with("results: ")) << result->dump();
    EXPECT_EQ(FileScores(*result), c.scores);
    // The request matches the one the recording was made with.
    EXPECT_EQ(Json::parse(Calls().at(0)["stdin"].get<std::string>()),
              Json::parse(ReadRecordedFile(c.folder, "stdin.json")));
  }

  {
    ScopedEnv fixture("FAKE_CBM_FIXTURE", (kRecordedOutputs / "search_noindex").c_str());
    // The recorded standard error ends up in the message without its outer blanks. TrimView works
    // on a temporary string, so the copy into a std::string has to happen within this same
    // expression.
    EXPECT_EQ(ErrorOf(client->SearchCode("copy_file", "", 10, {})),
              "CBM cli search_code: " + std::string(TrimView(ReadRecordedFile("search_noindex", "stderr"))));
  }
}

TEST_F(CbmClientTest, RecordedIndexRunBecomesReady) {
  // This variable affects index_repository alone, unlike FAKE_CBM_FIXTURE, which the search tests
  // use.
  ScopedEnv fixture("FAKE_CBM_INDEX_REPOSITORY_FIXTURE", (kRecordedOutputs / "index1").c_str());
  auto client = MakeClient(program_);
  client->StartIndex(library_, false);
  client->WaitForIndex();
  EXPECT_EQ(StatusText(client->Status().status), "ready");
}

TEST(CbmOutputTest, ParseAndUnwrap) {
  EXPECT_EQ(ErrorOf(detail::ParseJsonOutput("sin json\nnada")), "salida CBM sin JSON");
  EXPECT_EQ(detail::ParseJsonOutput("\"texto\"").value_or(Json()), Json("texto"));
  // Each value misses the envelope shape at a different depth: no object, content that is no list,
  // an element that is no object, and a text that is no string. All must come back unchanged.
  const Json not_envelopes[] = {
      Json::array({1}),
      Json{{"content", "texto"}},
      Json{{"content", Json::array({"texto"})}},
      Json{{"content", Json::array({Json{{"text", 5}}})}},
  };
  for (const auto& value : not_envelopes) EXPECT_EQ(detail::UnwrapEnvelope(value), value) << value.dump();
  // The element's type is not looked at.
  EXPECT_EQ(detail::UnwrapEnvelope(Json{{"content", Json::array({Json{{"type", "image"}, {"text", "[1]"}}})}}),
            Json::array({1}));
}

TEST(FileScoresTest, ScoresListedPathsAndObjects) {
  struct Case {
    std::string name;
    Json result;
    std::map<std::string, double> scores;
  };
  // A bare path counts 1 and an object with a path counts 2. The first case adds up "lib\a.py"
  // (1), the object (2) and the entry in files (1) to 4, because backslashes become slashes before
  // the sum. An empty path is passed over inside an object but counts as a bare text.
  const Case cases[] = {
      {"the same path three ways sums to 4",
       Json{{"results", Json::array({"lib\\a.py", Json{{"file", "lib/a.py"}}})}, {"files", Json::array({"lib/a.py"})}},
       {{"lib/a.py", 4}}},
      {"an array is no result", Json::array({"a.py"}), {}},
      {"raw output scores nothing", Json{{"raw", "a.py"}}, {}},
      {"empty path falls through to rel_path", Json{{"hits", Json::array({Json{{"path", ""}, {"rel_path", "c.py"}}})}},
       {{"c.py", 2}}},
      {"file comes before file_path", Json{{"matches", Json::array({Json{{"file_path", "d.py"}, {"file", "e.py"}}})}}, {{"e.py", 2}}},
      {"an empty path text counts", Json{{"results", Json::array({""})}}, {{"", 1}}},
      {"lists that are not arrays add nothing", Json{{"results", "a.py"}, {"files", Json{{"a.py", 1}}}}, {}},
      {"other items are ignored", Json{{"results", Json::array({3, nullptr, Json::array(), Json{{"name", "x"}}})}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileScores(c.result), c.scores);
  }
}

TEST(FileScoresTest, ReadsTheCompactResultTable) {
  struct Case {
    std::string name;
    std::string text;
    std::map<std::string, double> scores;
  };
  // The header's cols list says which column holds the file, and each row adds 2, so two rows for
  // files/a.py give 4. A row with more words than columns gives the extra ones to the file: of
  // "p.x Function mis cosas/x.py 1-2", the first two and the last are fixed, which leaves "mis
  // cosas/x.py". The dirs row is not counted, since a new header ends the section.
  const Case cases[] = {
      {"rows until the next section",
       "results: 3  (cols: qn label file lines)\n"
       "  p.a.f Function files/a.py 1-2\n"
       "  p.a.g Function files/a.py 4-9\n"
       "  p.b.h Method db\\b.py 3-3\n"
       "dirs: 2  (cols: dir hits)\n"
       "  files/ 2\n",
       {{"files/a.py", 4}, {"db/b.py", 2}}},
      {"a file name with blanks", "results: 1  (cols: qn label file lines)\n  p.x Function mis cosas/x.py 1-2\n",
       {{"mis cosas/x.py", 2}}},
      {"no file column", "results: 1  (cols: qn label)\n  p.x Function\n", {}},
      {"short rows are skipped", "results: 1  (cols: qn label file lines)\n  p.x Function\n", {}},
      {"no results", "results: 0  (cols: qn label file lines)\ntotal_results: 0\n", {}},
      {"a plain word", "listo", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileScores(Json{{"text", c.text}}), c.scores);
  }
  // Table and list are added together: 2 for the row and 1 for the entry in files make 3.
  EXPECT_EQ(FileScores(Json{{"text", "results: 1  (cols: file)\n  a.py\n"}, {"files", Json::array({"a.py"})}}),
            (std::map<std::string, double>{{"a.py", 3}}));
}

}  // namespace
}  // namespace nexadel::cbm
