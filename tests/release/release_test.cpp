/*
 * Installs a release from a local HTTP server and checks the file placed, the error text, the
 * requests made and what stays on disk. The fixture publishes an archive and a checksum list
 * carrying its digest, and Run hands the profile, asset, target and options to Install. The list
 * is fetched before the archive, so a failure at the list shows as requests for the list alone.
 * Tests change the fixture's fields before Run, which reads them at the call. The suites at the
 * end exercise the checksum lookup, the executable check and the file copy without a server.
 */
#include "release/release.h"

#include <gtest/gtest.h>

#include <cctype>

#include "build_settings.h"
#include "cbm/release.h"
#include "support/release_server.h"
#include "support/temp_dir.h"
#include "tunnel/frpc_release.h"

namespace nexadel::release {
namespace {

namespace fs = std::filesystem;
using nexadel::testing::FakeProgramScript;
using nexadel::testing::ReadTestFile;
using nexadel::testing::ReleaseServer;
using nexadel::testing::ScopedEnv;
using nexadel::testing::TempDir;
using nexadel::testing::WriteTestFile;

// Sorted because directory_iterator gives no fixed order, which lets callers compare with a
// literal vector. The iterator throws when the folder does not exist, so an empty result also
// proves that the folder is there.
std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The suffix decides how the archive is built, so its bytes agree with its name. A name without
// ".zip" at the end is packed as tar.gz.
std::string FormatOf(const std::string& asset) { return asset.ends_with(".zip") ? "zip" : "tar.gz"; }

// The frp client's release on a local server: the profile and asset of this
// build, a scratch folder of the test's own in place of the system's.
class ReleaseTest : public ::testing::Test {
 protected:
  ReleaseTest() {
    // Created up front so that Listing(scratch_) has a folder to read even when the install fails
    // before unpacking anything.
    fs::create_directories(scratch_);
    options_.scratch_directory = scratch_;
    options_.http_timeout = std::chrono::seconds(30);
  }

  // Publishes an archive with the entries and a checksum list naming it as given
  // ("<digest>  <asset>" by default).
  void Publish(const Json& entries, const std::string& list_line_format = "%s  %s\n") {
    // The server returns the digest of the archive it has just built, so the archive has to be
    // published before the checksum line can be written.
    const std::string digest = server_.PublishArchive(asset_, Json{{"format", FormatOf(asset_)}, {"entries", entries}});
    std::string line = list_line_format;
    // Each replace fills the first marker still left: the digest goes in first, then the asset
    // name. A format needs both markers, since replace throws when find returns npos.
    line.replace(line.find("%s"), 2, digest);
    line.replace(line.find("%s"), 2, asset_);
    // A line for another asset stands first, so the lookup has to match by name and cannot just
    // take the first digest.
    server_.PublishText("frp_sha256_checksums.txt", std::string(64, '0') + "  frp_otro.zip\n" + line);
  }

  // The program sits one folder down, so the installer has to search the unpacked tree. Its mode
  // is 0644, without execute bits, so the 0755 expected on the target has to come from the install
  // and not from the archive.
  Json ProgramEntries(const std::string& script) const {
    const std::string top = "frp_0.72.0_" + std::string(settings::kTargetOS) + "_amd64";
    return Json::array({
        {{"name", top + "/"}, {"type", "dir"}},
        {{"name", top + "/LICENSE"}, {"data", "licencia"}},
        {{"name", top + "/" + tunnel_program_}, {"data", script}, {"mode", 0644}},
    });
  }

  Result<void> Run() { return Install(profile_, asset_, target_, options_); }

  std::vector<std::string> Requests() const { return server_.Requests(); }
  std::string ListPath() const { return "/rel/frp_sha256_checksums.txt"; }
  std::string AssetPath() const { return "/rel/" + asset_; }

  // Declaration order matters here: server_ is built from dir_, and profile_ from the URL of
  // server_. Destruction runs backwards, so the server goes before its folder.
  TempDir dir_;
  ReleaseServer server_{dir_.path()};
  fs::path scratch_ = dir_ / "tmp";
  // The constructor does not create the parent folder "data"; tests that list it rely on the
  // install having made it.
  fs::path target_ = dir_ / "data" / "frpc";
  Options options_;
  Profile profile_ = tunnel::FrpcReleaseProfile(server_.release_url());
  std::string asset_ = tunnel::FrpcAssetName();
  // The name looked for inside the archive. It carries the platform's suffix, while the target is
  // plain "frpc", so the two names can differ.
  std::string tunnel_program_ = std::string("frpc") + std::string(settings::kExeSuffix);
  // Exits with status 0, which is what lets it pass the start check.
  std::string good_program_ = FakeProgramScript(0, "frpc version 0.72.0");
};

TEST_F(ReleaseTest, InstallsTheProgramFromAVerifiedArchive) {
  Publish(ProgramEntries(good_program_));
  auto installed = Run();
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(ReadTestFile(target_), good_program_);
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0755));
  EXPECT_EQ(Requests(), (std::vector<std::string>{ListPath(), AssetPath()}));
  EXPECT_TRUE(Listing(scratch_).empty());
  // A temporary file left beside the target would show up here as a second name.
  EXPECT_EQ(Listing(target_.parent_path()), std::vector<std::string>{"frpc"});
}

TEST_F(ReleaseTest, ChecksumLinesMatchInTheirUsualForms) {
  const std::vector<std::string> forms = {
      "%s  ./%s\n",       // a leading ./ and two blanks
      "%s\tdist/%s\r\n",  // a folder in front, a tab, a carriage return
      "%s %s",            // the last line without its newline
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    // Each form starts without a target, so a file from the round before cannot stand in for a new
    // install. In the first round there is nothing to remove, and fs::remove then returns false
    // without throwing.
    fs::remove(target_);
    Publish(ProgramEntries(good_program_), form);
    auto installed = Run();
    EXPECT_TRUE(installed) << installed.error().message;
  }
  // A digest written in capitals.
  fs::remove(target_);
  // Published by hand because Publish would write the digest just as the server returns it.
  const std::string digest =
      server_.PublishArchive(asset_, Json{{"format", FormatOf(asset_)}, {"entries", ProgramEntries(good_program_)}});
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
  // stay as they are and a to f become A to F, so the digest comparison has to ignore case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  server_.PublishText("frp_sha256_checksums.txt", upper + "  " + asset_ + "\n");
  auto installed = Run();
  EXPECT_TRUE(installed) << installed.error().message;
}

TEST_F(ReleaseTest, WithoutAChecksumLineTheArchiveIsNeverRequested) {
  // The archive is on the server, so its absence from the requests shows that the installer
  // stopped by itself and did not run into a 404.
  server_.PublishArchive(asset_, Json{{"format", FormatOf(asset_)}, {"entries", ProgramEntries(good_program_)}});
  server_.PublishText("frp_sha256_checksums.txt", std::string(64, 'a') + "  frp_0.72.0_darwin_arm64.tar.gz\n");
  auto installed = Run();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "checksum no encontrado para " + asset_);
  EXPECT_EQ(Requests(), std::vector<std::string>{ListPath()});
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(ReleaseTest, AWrongDigestLeavesNoTargetAndNoScratch) {
  server_.PublishArchive(asset_, Json{{"format", FormatOf(asset_)}, {"entries", ProgramEntries(good_program_)}});
  // The digest has a valid length but belongs to other bytes. That can be known only after the
  // download, hence the two requests expected below.
  server_.PublishText("frp_sha256_checksums.txt", std::string(64, 'b') + "  " + asset_ + "\n");
  auto installed = Run();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "checksum distinto para " + asset_);
  EXPECT_EQ(Requests(), (std::vector<std::string>{ListPath(), AssetPath()}));
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(Listing(scratch_).empty());
}

TEST_F(ReleaseTest, NotFoundNamesTheListByUrlAndTheAssetByName) {
  // Nothing is published under this path, so the first download, the list, is the one that fails.
  profile_.release_url = server_.url() + "/nada";
  auto no_list = Run();
  ASSERT_FALSE(no_list);
  EXPECT_EQ(no_list.error().message, "descarga " + server_.url() + "/nada/frp_sha256_checksums.txt: 404 Not Found");
  EXPECT_EQ(no_list.error().kind, ErrorKind::kNotFound);

  // With the list in place and no archive published, the 404 moves to the second download, whose
  // message carries the asset name instead of the URL.
  profile_.release_url = server_.release_url();
  server_.PublishText("frp_sha256_checksums.txt", std::string(64, 'c') + "  " + asset_ + "\n");
  auto no_asset = Run();
  ASSERT_FALSE(no_asset);
  EXPECT_EQ(no_asset.error().message, "descarga " + asset_ + ": 404 Not Found");
  EXPECT_TRUE(Listing(scratch_).empty());
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(ReleaseTest, AnOverlongChecksumListIsRefused) {
  // The asset's line starts at byte 301, past the limit of 256. Reading just the first 256 bytes
  // would end in "checksum no encontrado", so the expected message tells a refusal from a silent
  // cut.
  server_.PublishText("frp_sha256_checksums.txt", std::string(300, '#') + "\n" + std::string(64, 'd') + "  " + asset_);
  options_.max_checksum_list_bytes = 256;
  auto installed = Run();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message,
            "descarga " + server_.release_url() + "/frp_sha256_checksums.txt: la respuesta pasa de 256 bytes");
  EXPECT_EQ(Requests(), std::vector<std::string>{ListPath()});
}

TEST_F(ReleaseTest, FollowsTenRedirectsButNotEleven) {
  Publish(ProgramEntries(good_program_));
  profile_.release_url = server_.url() + "/redirect/10/rel";
  auto followed = Run();
  ASSERT_TRUE(followed) << followed.error().message;

  fs::remove(target_);
  // The server's record grows over both installs, so the second one is measured as a difference.
  // The first request and ten followed redirects make 11; the answer to the last is the eleventh
  // redirect, which is not followed.
  const auto before = Requests().size();
  profile_.release_url = server_.url() + "/redirect/11/rel";
  auto too_many = Run();
  ASSERT_FALSE(too_many);
  // The message names the URL first asked for, with 11 still in it, and not the hop where the
  // chain stopped. The text after that prefix is left open.
  EXPECT_TRUE(too_many.error().message.starts_with("Get \"" + server_.url() + "/redirect/11/rel/"))
      << too_many.error().message;
  EXPECT_EQ(Requests().size(), before + 11);  // the list's chain only: no archive request
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(ReleaseTest, AnUnsafeEntryFailsTheInstallAndNothingIsWrittenOutside) {
  // In "a/../../x" the first ".." only cancels "a" and the second one leaves the destination, so a
  // check of the leading component alone would miss it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../evil.exe", "ruta fuera del destino: ../evil.exe"},
      {"a/../../x", "ruta fuera del destino: a/../../x"},
      {"/abs/evil", "ruta absoluta en el archivo: /abs/evil"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    Json entries = ProgramEntries(good_program_);
    // Added after the valid program, so the install has to fail even though a usable file came
    // earlier in the archive.
    entries.push_back({{"name", name}, {"data", "mal"}});
    Publish(entries);
    auto installed = Run();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, message);
    EXPECT_FALSE(fs::exists(target_));
    // A climbing entry would land in scratch_ or in dir_, depending on how deep the unpack folder
    // lies. This listing and the two checks below cover both places.
    EXPECT_TRUE(Listing(scratch_).empty());
    EXPECT_FALSE(fs::exists(dir_ / "evil.exe"));
    EXPECT_FALSE(fs::exists(dir_ / "x"));
  }
}

TEST_F(ReleaseTest, TheFirstProgramFileOfTheLexicalWalkIsTaken) {
  // Each copy prints a different text, so the content of the target tells which one was chosen.
  const std::string at_top = FakeProgramScript(0, "arriba");
  const std::string in_a = FakeProgramScript(0, "en a");
  const std::string in_z = FakeProgramScript(0, "en z");
  // The archive stores "z" first and "a" last, so a choice by archive order would give in_z.
  Publish(Json::array({
      {{"name", "z/" + tunnel_program_}, {"data", in_z}},
      {{"name", tunnel_program_}, {"data", at_top}},
      {{"name", "a/b/" + tunnel_program_}, {"data", in_a}},
  }));
  auto installed = Run();
  ASSERT_TRUE(installed) << installed.error().message;
  // "a" comes before the file itself, and its sub-folder is walked first.
  EXPECT_EQ(ReadTestFile(target_), in_a);
}

TEST_F(ReleaseTest, TheProgramNameMatchesExactlyForFrpAndInAnyCaseForTheCodeIndex) {
  Publish(Json::array({{{"name", "FRPC" + std::string(settings::kExeSuffix)}, {"data", good_program_}}}));
  auto upper_frpc = Run();
  ASSERT_FALSE(upper_frpc);
  EXPECT_EQ(upper_frpc.error().message, "el archivo no trae " + tunnel_program_);
  EXPECT_FALSE(fs::exists(target_));

  const auto cbm = cbm::CbmReleaseProfile(server_.release_url());
  // Names with and without ".EXE" are accepted on the same build, so for this profile the suffix
  // does not depend on the platform.
  const std::vector<std::string> cbm_names = {"CODEBASE-MEMORY-MCP.EXE", "Codebase-Memory-MCP", "codebase-memory-mcp"};
  for (const auto& name : cbm_names) {
    SCOPED_TRACE(name);
    const std::string digest = server_.PublishArchive(
        "cbm.tar.gz",
        Json{{"format", "tar.gz"}, {"entries", Json::array({{{"name", "bin/" + name}, {"data", good_program_}}})}});
    server_.PublishText("checksums.txt", digest + "  cbm.tar.gz\n");
    fs::remove(target_);
    auto installed = Install(cbm, "cbm.tar.gz", target_, options_);
    EXPECT_TRUE(installed) << installed.error().message;
  }
  // "codebase-memory" is a prefix of the wanted name, which shows that a partial match is not
  // enough.
  const std::string digest = server_.PublishArchive(
      "cbm.tar.gz",
      Json{{"format", "tar.gz"}, {"entries", Json::array({{{"name", "codebase-memory"}, {"data", "x"}}})}});
  server_.PublishText("checksums.txt", digest + "  cbm.tar.gz\n");
  fs::remove(target_);
  auto missing = Install(cbm, "cbm.tar.gz", target_, options_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "el archivo no trae codebase-memory-mcp");
}

TEST_F(ReleaseTest, AProgramThatDoesNotStartIsRemovedWithTheProfilesMessage) {
  // The script prints a text and exits with 1. The frp message reports the exit status and leaves
  // the text out, while the code index's message below uses the printed text with its outer blanks
  // trimmed.
  Publish(ProgramEntries(FakeProgramScript(1, "no arranco")));
  auto frp = Run();
  ASSERT_FALSE(frp);
  EXPECT_EQ(frp.error().message, "frpc no arranca: exit status 1");
  EXPECT_FALSE(fs::exists(target_));
  // The folder exists and is empty: the program had been placed before the start check and was
  // taken away after it failed.
  EXPECT_TRUE(Listing(target_.parent_path()).empty());

  const auto cbm = cbm::CbmReleaseProfile(server_.release_url());
  const std::string digest = server_.PublishArchive(
      "cbm.zip",
      Json{{"format", "zip"},
           {"entries",
            Json::array({{{"name", "codebase-memory-mcp"}, {"data", FakeProgramScript(1, "  falta libfoo.so  ")}}})}});
  server_.PublishText("checksums.txt", digest + "  cbm.zip\n");
  auto code_index = Install(cbm, "cbm.zip", target_, options_);
  ASSERT_FALSE(code_index);
  EXPECT_EQ(code_index.error().message, "codebase memory no arranca: falta libfoo.so");
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(ReleaseTest, AStartCheckThatNeverEndsFailsAtItsLimit) {
  // With exec, sleep takes over the shell's own process, so stopping that process ends the sleep
  // too. Without it, a child could go on for up to 30 seconds.
  Publish(ProgramEntries("#!/bin/sh\nexec sleep 30\n"));
  options_.start_check_timeout = std::chrono::seconds(1);
  auto installed = Run();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "frpc no arranca: no terminó en 1 s y se detuvo");
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(ReleaseTest, AZipAssetIsUnpackedByItsCentralDirectory) {
  // The name makes FormatOf choose zip on whatever system runs the test. The program inside keeps
  // this build's suffix and is a runnable script, because the start check executes it here.
  asset_ = "frp_0.72.0_windows_amd64.zip";
  Publish(Json::array({
      {{"name", "frp_0.72.0_windows_amd64/"}, {"type", "dir"}},
      {{"name", "frp_0.72.0_windows_amd64/" + tunnel_program_}, {"data", good_program_}, {"mode", 0600}},
  }));
  auto installed = Run();
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(ReadTestFile(target_), good_program_);
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0755));
}

TEST_F(ReleaseTest, AnArchivePastTheUnpackLimitLeavesNothingBehind) {
  Json entries = ProgramEntries(good_program_);
  // The filler is 3 << 20 = 3145728 bytes against a limit of 2 << 20 = 2097152, which the message
  // gives as 2 MiB. It follows the program, so the limit is passed after a valid file has already
  // been read.
  entries.push_back({{"name", "relleno"}, {"size", 3 << 20}});
  Publish(entries);
  options_.unpack_limits.max_total_bytes = 2 << 20;
  auto installed = Run();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "el archivo pasa de 2 MiB al descomprimirlo");
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(Listing(scratch_).empty());
}

TEST_F(ReleaseTest, AStopEndsTheProcedureWithoutATarget) {
  Publish(ProgramEntries(good_program_));
  std::stop_source stop;
  // Requested before Run, so the result does not depend on how far the install gets before it
  // notices the stop.
  stop.request_stop();
  options_.stop = stop.get_token();
  auto installed = Run();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, ErrorKind::kCancelled);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(Listing(scratch_).empty());
}

TEST_F(ReleaseTest, EnsureFrpcFetchesOnlyWhenTheTargetIsMissingOrEmpty) {
  // EnsureFrpcBinary takes no URL, so this variable is what points it at the local server. It has
  // to be set before the first call.
  ScopedEnv location("NEXADEL_FRP_RELEASE_URL", server_.release_url().c_str());
  Publish(ProgramEntries(good_program_));
  // This text is not a program, yet it is kept: content alone is enough, with no start check and
  // no request.
  WriteTestFile(target_, "ya estaba");
  ASSERT_TRUE(tunnel::EnsureFrpcBinary(target_, options_));
  EXPECT_EQ(ReadTestFile(target_), "ya estaba");
  EXPECT_TRUE(Requests().empty());

  // An empty file counts as missing and is replaced through a full download.
  WriteTestFile(target_, "");
  auto replaced = tunnel::EnsureFrpcBinary(target_, options_);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(ReadTestFile(target_), good_program_);
  EXPECT_EQ(Requests(), (std::vector<std::string>{ListPath(), AssetPath()}));
}

TEST(ChecksumForAssetTest, FindsTheFirstLineNamingTheAsset) {
  const std::string asset = "frp_0.72.0_windows_amd64.zip";
  // The one-field and blank lines are skipped, and ".sig" makes a different name. "otra/" and the
  // carriage return are dropped before comparing, so "bbb" wins over the later exact line "ccc".
  const std::string list =
      "solo-un-campo\n"
      "\n"
      "aaa  frp_0.72.0_windows_amd64.zip.sig\n"
      "bbb  otra/frp_0.72.0_windows_amd64.zip\r\n"
      "ccc  frp_0.72.0_windows_amd64.zip\n";
  EXPECT_EQ(*ChecksumForAsset(list, asset), "bbb");
  // The digest comes back as written, in capitals; the lookup does not change its case.
  EXPECT_EQ(*ChecksumForAsset("  DDD \t ./" + asset + "  \r", asset), "DDD");
  // The first field is the digest and the last one the name; fields between them are ignored.
  EXPECT_EQ(*ChecksumForAsset("eee extra campos " + asset, asset), "eee");
  // The star stays part of the name, so this line does not match.
  auto missing = ChecksumForAsset("fff  *" + asset + "\n", asset);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "checksum no encontrado para " + asset);
  EXPECT_FALSE(ChecksumForAsset("", asset));
}

TEST(FileIsExecutableTest, IsANonEmptyFileWhateverItsBits) {
  TempDir dir;
  WriteTestFile(dir / "lleno", "x");
  WriteTestFile(dir / "vacio", "");
  // Mode 0600 has no execute bit, and the file still counts, so the answer rests on type and size.
  fs::permissions(dir / "lleno", fs::perms(0600));
  EXPECT_TRUE(FileIsExecutable(dir / "lleno"));
  EXPECT_FALSE(FileIsExecutable(dir / "vacio"));
  EXPECT_FALSE(FileIsExecutable(dir / "no-existe"));
  // The folder holds two files and is still refused, because it is not a regular file.
  EXPECT_FALSE(FileIsExecutable(dir.path()));
}

TEST(CopyFileModeTest, ReplacesTheTargetWholeThroughAScratchBesideIt) {
  TempDir dir;
  // Long enough that a copy stopping after a small first block would show in the comparison.
  WriteTestFile(dir / "origen", std::string(200000, 'p'));
  // Two levels of this path do not exist yet, so the copy has to create them both.
  const fs::path target = dir / "nuevo" / "carpeta" / "programa";
  ASSERT_TRUE(CopyFileMode(dir / "origen", target, fs::perms(0755)));
  EXPECT_EQ(ReadTestFile(target), std::string(200000, 'p'));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
  EXPECT_EQ(Listing(target.parent_path()), std::vector<std::string>{"programa"});

  // A regular file stands where the parent folder would go, so the folder cannot be created and
  // the copy has to report an error.
  WriteTestFile(dir / "bloqueo", "un archivo donde iría una carpeta");
  auto blocked = CopyFileMode(dir / "origen", dir / "bloqueo" / "programa", fs::perms(0755));
  EXPECT_FALSE(blocked);
  auto no_source = CopyFileMode(dir / "no-existe", dir / "otro", fs::perms(0755));
  EXPECT_FALSE(no_source);
  EXPECT_FALSE(fs::exists(dir / "otro"));
}

}  // namespace
}  // namespace nexadel::release
