// check_update and install_update in the running program, against a real
// nginx over TLS (a test authority), with a feed and package made and
// signed here (a fresh Ed25519 key whose public half the program is given)
// and a stub installer that records its arguments.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/http_peer.h"
#include "common/icecast_peer.h"
#include "common/nginx_static_peer.h"
#include "common/program.h"
#include "json/value.h"
#include "json/writer.h"

namespace vade::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::NginxStaticPeer;
using testing::Program;
using testing::Reply;
using testing::TempDir;

// These are the reply bodies for each refusal, which come back as plain text. The install's
// success body is kInstalling as a JSON string, hence as_json wherever it is compared.
const std::string kNotSigned = "The update information isn't signed correctly, so it was ignored.";
const std::string kLooksWrong = "The update information doesn't look right, so it was ignored.";
const std::string kNotOffered =
    "This update wasn't offered by the last check, so it wasn't installed.";
const std::string kStopFirst = "Stop the broadcast first, then update.";
const std::string kMismatch =
    "The download didn't match its fingerprint, so it was deleted. Try again later.";
const std::string kTooBig = "The download is larger than announced, so it was stopped.";
const std::string kInstalling = "Installing… VORELL Vade will reopen by itself in a moment.";

// Two lower-case digits per byte, high nibble first, so 0xA7 becomes "a7".
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string sha256_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // For SHA-256, n comes back as 32, giving the 64 hex digits a feed's sha256 holds.
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return hex(digest, n);
}

// Bytes that hold no server-side include mark, so the length-hiding
// location passes them through unchanged.
std::string package_bytes(std::size_t n) {
  std::string out(n, '\0');
  // A fixed starting state makes each run serve the same package bytes for a given n.
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // x % 26 maps each step to a capital letter, so no byte is ever "<".
    c = static_cast<char>('A' + x % 26);
  }
  return out;
}

std::string as_json(std::string_view text) {
  std::string out;
  // json::Writer quotes and escapes the text, so versions holding a NUL, a line feed or non-ASCII
  // letters still form valid JSON.
  json::Writer(out).string(text);
  return out;
}

// A signing key made with the openssl tool for this run.
class SigningKey {
 public:
  // The DER form of an Ed25519 public key ends with the 32 raw key bytes, which tail cuts off and
  // base64 encodes. The line feeds base64 appends are then trimmed, so the value fits in one
  // environment variable.
  SigningKey() {
    const fs::path key = dir_ / "key.pem";
    int status = 0;
    // Errors are folded into the captured output, so only the exit status decides success.
    testing::command_output("openssl genpkey -algorithm ed25519 -out '" + key.string() + "' 2>&1",
                            &status);
    EXPECT_EQ(status, 0);
    public_base64_ = testing::command_output("openssl pkey -in '" + key.string() +
                                             "' -pubout -outform DER | tail -c 32 | base64");
    while (!public_base64_.empty() && public_base64_.back() == '\n') public_base64_.pop_back();
  }
  const std::string& public_base64() const { return public_base64_; }
  // The Base64 signature file's text for `bytes`.
  std::string sign(std::string_view bytes) const {
    const fs::path in = dir_ / "in";
    // pkeyutl -rawin signs a file's whole content, so the bytes go to a file first; base64 -w0
    // keeps the signature on one line.
    testing::write_bytes(in, bytes);
    return testing::command_output("openssl pkeyutl -sign -rawin -inkey '" +
                                   (dir_ / "key.pem").string() + "' -in '" + in.string() +
                                   "' | base64 -w0");
  }

 private:
  // Holds key.pem and the input file of each sign call.
  TempDir dir_;
  std::string public_base64_;
};

class UpdateProgram : public ::testing::Test {
 protected:
  // One authority and one key serve every test of the suite; both are made once here and freed in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    authority_ = new testing::TestAuthority;
    key_ = new SigningKey;
  }
  static void TearDownTestSuite() {
    delete key_;
    delete authority_;
  }

  // Serves the feed folder; "slow/" answers at 200 KB/s, "nolen/" without
  // a Content-Length, and the feed answers 500 while "fail500" exists;
  // "away.deb" redirects to another origin, "out.deb" out of the folder.
  void SetUp() override {
    // The server's certificate comes from the test authority, whose CA file start_program hands
    // the program as CURL_CA_BUNDLE.
    server_.use_tls(authority_->cert_file(), authority_->key_file());
    ASSERT_NO_FATAL_FAILURE(server_.start(
        "    location = /vorell/dj/latest.json { if (-f $document_root/fail500) { return 500; } }\n"
        "    location /vorell/dj/slow/ { limit_rate 200k; ssi on; ssi_types *; }\n"
        "    location /vorell/dj/nolen/ { ssi on; ssi_types *; }\n"
        "    location = /vorell/dj/away.deb { return 302 https://localhost:$server_port/elsewhere/p.deb; }\n"
        "    location = /vorell/dj/out.deb { return 307 /vorell/p.deb; }\n"));
    // This runs before any program starts, so each test begins with the accepting installer at
    // root_/installer.sh.
    write_installer();
  }

  void start_program(const fs::path& installer = {}) {
    // The program is pointed at this server, this authority, this run's public key and an
    // installer path; an empty installer argument picks root_/installer.sh.
    program_ = std::make_unique<Program>(
        root_, std::vector<std::string>{
                   "VORELL_UPDATE_URL=" + server_.url(""),
                   "CURL_CA_BUNDLE=" + authority_->ca_file().string(),
                   "VORELL_TEST_UPDATE_KEY=" + key_->public_base64(),
                   "VORELL_TEST_INSTALLER=" +
                       (installer.empty() ? root_ / "installer.sh" : installer).string()});
    ASSERT_NO_FATAL_FAILURE(program_->start());
  }

  // The stand-in for the helper records its arguments and accepts them on
  // the descriptor it is handed, as the helper does.
  void write_installer() {
    const std::string args = (root_ / "installer-args").string();
    // The arguments go to a .part file that is then moved into place, so a test waiting for
    // installer-args never reads it half-written. "accepted" then goes to descriptor 3, the one
    // named after --ready-fd.
    write_script(root_ / "installer.sh",
                 "printf '%s\\n' \"$@\" > '" + args + ".part'\nmv '" + args + ".part' '" + args +
                     "'\nprintf 'accepted\\n' >&3\n");
  }

  static void write_script(const fs::path& script, const std::string& body) {
    testing::write_bytes(script, "#!/bin/sh\n" + body);
    // owner_all includes owner execute, so the program can run the script directly.
    fs::permissions(script, fs::perms::owner_all);
  }

  std::string folder_url() const { return server_.url("/vorell/dj/"); }

  // Publishes a feed; `signature` replaces the right one when given.
  void publish(const std::string& feed, std::optional<std::string> signature = std::nullopt) {
    server_.put("vorell/dj/latest.json", feed);
    std::error_code ec;
    // The old signature is removed first, so a case asking for none leaves no file from an earlier
    // case.
    fs::remove(server_.www() / "vorell/dj/latest.json.sig", ec);
    // An empty signature publishes the feed unsigned; nullopt has key_ sign it.
    if (signature && signature->empty()) return;
    server_.put("vorell/dj/latest.json.sig", signature ? *signature : key_->sign(feed));
  }

  static std::string feed(const std::string& version, const std::string& url,
                          const std::string& sha, std::uint64_t size) {
    // The version, URL and hash go through as_json, so odd versions still make a well-formed feed
    // that only the version check rejects.
    return R"({"version":)" + as_json(version) + R"(,"notes":"Faster decks","windows":null,)"
           R"("linux":{"url":)" + as_json(url) + R"(,"sha256":)" + as_json(sha) +
           R"(,"size":)" + std::to_string(size) + "}}";
  }

  // Publishes `bytes` as "<name>" in the feed folder with a feed naming it.
  std::string publish_package(const std::string& name, const std::string& bytes,
                              std::uint64_t size, std::optional<std::string> sha = std::nullopt) {
    server_.put("vorell/dj/" + name, bytes);
    const std::string url = folder_url() + name;
    // The size is announced apart from the bytes, so a test can announce less than it serves; the
    // hash defaults to the real one.
    publish(feed("v1.2", url, sha ? *sha : sha256_of(bytes), size));
    return url;
  }

  fs::path updates_folder() const { return program_->home() / ".cache/vorell-vade/updates"; }
  std::vector<fs::path> downloads() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // Passing the error code makes a missing updates folder list as empty instead of throwing.
    for (const auto& e : fs::recursive_directory_iterator(updates_folder(), ec)) out.push_back(e.path());
    return out;
  }

  Reply check() { return program_->call("check_update"); }
  Reply install(const std::string& info) {
    return program_->call("install_update", R"({"info":)" + info + "}");
  }
  std::string progress() { return program_->call("update_progress").body; }

  // inline static lets the pointers be defined in the class; they are null outside the suite's
  // setup and teardown.
  inline static testing::TestAuthority* authority_ = nullptr;
  inline static SigningKey* key_ = nullptr;
  NginxStaticPeer server_;
  TempDir root_;
  std::unique_ptr<Program> program_;
};

TEST_F(UpdateProgram, ASignedNewerFeedIsOfferedInItsShape) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  // 0.8.91 is the running version every offer below is compared with.
  EXPECT_EQ(program_->call("app_version").body, "\"0.8.91\"");
  const std::string url = folder_url() + "VORELL-Vade-1.2.deb";
  const std::string upper(64, 'C');
  // The feed has a padded version, an upper-case hash with spaces, and keys beyond version, notes
  // and linux. The offer comes back trimmed, lower-cased and without the extra keys.
  publish(R"({"version":" v1.2 ","notes":"Faster decks","mac":null,"channel":"stable",)"
          R"("linux":{"url":)" + as_json(url) + R"(,"sha256":" )" + upper + R"( ","size":4096}})");
  const Reply r = check();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"version":"v1.2","notes":"Faster decks","url":)" + as_json(url) +
                        R"(,"sha256":")" + std::string(64, 'c') + R"(","size":4096})");
  // Both the feed and its signature are asked for afresh, by the updater.
  const std::string log = server_.access_log();
  EXPECT_NE(log.find("GET /vorell/dj/latest.json?t="), std::string::npos) << log;
  EXPECT_NE(log.find("GET /vorell/dj/latest.json.sig?t="), std::string::npos) << log;
  // The user agent names the program and its running version.
  EXPECT_NE(log.find("\"VORELL-Vade/0.8.91\""), std::string::npos) << log;
}

TEST_F(UpdateProgram, AFeedThatIsNotSignedOrLooksWrongOffersNothing) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string sha(64, 'a');
  const std::string good = feed("v1.2", folder_url() + "p.deb", sha, 10);
  struct Case {
    const char* what;
    std::string feed;
    std::optional<std::string> signature;
    std::string want;
  };
  // An empty signature means no .sig file, and {} has publish sign the feed correctly. The NUL
  // version is built with an explicit length of 7, since a plain literal would end at the NUL.
  // Only "null" comes back with status 200.
  const std::vector<Case> cases = {
      {"a signature of other bytes", good, key_->sign(good + " "), kNotSigned},
      {"no signature", good, "", kNotSigned},
      {"a signature that is no Base64", good, "not a signature", kNotSigned},
      {"outside the feed folder", feed("v1.2", server_.url("/vorell/p.deb"), sha, 10), {}, kLooksWrong},
      {"..", feed("v1.2", folder_url() + "../dj/p.deb", sha, 10), {}, kLooksWrong},
      {"%2e%2e", feed("v1.2", folder_url() + "%2e%2e/dj/p.deb", sha, 10), {}, kLooksWrong},
      {"%2E.", feed("v1.2", folder_url() + "%2E./dj/p.deb", sha, 10), {}, kLooksWrong},
      {"63 digits", feed("v1.2", folder_url() + "p.deb", std::string(63, 'a'), 10), {}, kLooksWrong},
      {"not a .deb", feed("v1.2", folder_url() + "p.exe", sha, 10), {}, kLooksWrong},
      {"a version holding a NUL", feed(std::string("v99.0\0x", 7), folder_url() + "p.deb", sha, 10), {},
       kLooksWrong},
      {"a version holding a slash", feed("v99.0/../../x", folder_url() + "p.deb", sha, 10), {}, kLooksWrong},
      {"a version holding a line feed", feed("v99.0\nx", folder_url() + "p.deb", sha, 10), {}, kLooksWrong},
      {"a version holding a space", feed("v99.0 beta", folder_url() + "p.deb", sha, 10), {}, kLooksWrong},
      {"a version holding a letter beyond ASCII", feed("v99.0-\u00e9", folder_url() + "p.deb", sha, 10), {},
       kLooksWrong},
      {"unreadable version", feed("beta", folder_url() + "p.deb", sha, 10), {},
       "The update information is unreadable."},
      {"the running version", feed("0.8.91", folder_url() + "p.deb", sha, 10), {}, "null"},
  };
  for (const Case& c : cases) {
    publish(c.feed, c.signature);
    const Reply r = check();
    EXPECT_EQ(r.body, c.want) << c.what;
    EXPECT_EQ(r.status, c.want == "null" ? 200 : 400) << c.what;
  }
}

TEST_F(UpdateProgram, TheServersFailuresHaveTheirOwnTexts) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  // No feed has been put on the server yet, so this check meets a missing file.
  Reply r = check();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "No updates have been published yet.");

  publish(feed("v1.2", folder_url() + "p.deb", std::string(64, 'a'), 10));
  // While this file exists the feed location answers 500, and the failure text carries that
  // status.
  server_.put("fail500", "");
  r = check();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Couldn't reach the update server (")) << r.body;
  EXPECT_NE(r.body.find("500"), std::string::npos) << r.body;
  fs::remove(server_.www() / "fail500");

  // Past 10 MiB the feed is not read on; its signature is not asked for.
  publish(std::string(10 * 1024 * 1024 + 1, ' '));
  r = check();
  EXPECT_EQ(r.body, "response too big for into_string");
}

TEST_F(UpdateProgram, OnlyTheLastOfferIsInstalled) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string bytes = package_bytes(5000);
  publish_package("p.deb", bytes, bytes.size());
  // Nothing offered yet.
  const std::string made_up = R"({"version":"v1.2","notes":"","url":)" +
                              as_json(folder_url() + "p.deb") + R"(,"sha256":)" +
                              as_json(sha256_of(bytes)) + R"(,"size":5000})";
  // Before any check there is no offer, so even an exact description of the published package is
  // refused.
  EXPECT_EQ(install(made_up).body, kNotOffered);

  const Reply offer = check();
  ASSERT_EQ(offer.status, 200) << offer.body;
  const json::Value info = json::parse(offer.body);
  // Rewrites one field of the real offer by swapping the first place its JSON text appears,
  // leaving the rest byte for byte.
  auto changed = [&](std::string_view key, const std::string& value) {
    std::string text = offer.body;
    const std::string old = as_json(info.find(key)->text);
    text.replace(text.find(old), old.size(), as_json(value));
    return text;
  };
  EXPECT_EQ(install(changed("url", server_.url("/elsewhere/p.deb"))).body, kNotOffered);
  EXPECT_EQ(install(changed("sha256", std::string(64, 'b'))).body, kNotOffered);
  EXPECT_EQ(install(changed("version", "v9")).body, kNotOffered);
  // A later check with nothing newer withdraws the offer.
  publish(feed("0.8.91", folder_url() + "p.deb", sha256_of(bytes), 5000));
  EXPECT_EQ(check().body, "null");
  EXPECT_EQ(install(offer.body).body, kNotOffered);

  // None of the refusals fetched the package, moved progress off 0 or left a file.
  EXPECT_EQ(server_.access_log().find("p.deb HTTP"), std::string::npos);
  EXPECT_EQ(progress(), "0");
  EXPECT_TRUE(downloads().empty());
}

TEST_F(UpdateProgram, AWrongFingerprintOrAnOversizeDownloadLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  // 300000 bytes, against an announced 100000 in the last two rows.
  const std::string bytes = package_bytes(300000);
  struct Case {
    const char* what;
    std::string name;
    std::uint64_t size;
    std::optional<std::string> sha;
    std::string want;
    std::string progress;
  };
  // A wrong hash is found after all the bytes arrive, leaving progress at 99. With a
  // Content-Length of 300000, over twice the announced 100000, the refusal comes while progress is
  // still 0. Without a length, it comes only after progress has reached 99.
  const Case cases[] = {
      {"another fingerprint", "p.deb", bytes.size(), std::string(64, 'e'), kMismatch, "99"},
      {"over twice its size, with a length", "p.deb", 100000, {}, kTooBig, "0"},
      {"over twice its size, without a length", "nolen/p.deb", 100000, {}, kTooBig, "99"},
  };
  for (const Case& c : cases) {
    publish_package(c.name, bytes, c.size, c.sha);
    const Reply offer = check();
    ASSERT_EQ(offer.status, 200) << offer.body;
    const Reply r = install(offer.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, c.want) << c.what;
    EXPECT_EQ(progress(), c.progress) << c.what;
    EXPECT_TRUE(downloads().empty()) << c.what << ": " << downloads().front();
  }
}

TEST_F(UpdateProgram, AnEngineRunningRefusesTheInstall) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  // 600 KB at 200 KB/s: an engine can start during the download.
  const std::string bytes = package_bytes(600000);
  publish_package("slow/p.deb", bytes, bytes.size());
  const Reply offer = check();
  ASSERT_EQ(offer.status, 200) << offer.body;

  const std::string archive = (root_ / "archive").string();
  // Settings for an engine that does not broadcast and only records into root_/archive.
  const std::string record_only =
      R"({"broadcast":false,"settings":{"server":{"station_name":"Update FM"},)"
      R"("audio":{"input_enabled":false,"bitrate":128},"archive":{"enabled":true,"mode":"vade",)"
      R"("folder":)" + as_json(archive) + R"(,"filename":"{show}","min_free_gb":0}}})";
  ASSERT_EQ(program_->call("start_engine", record_only).body, "null");
  Reply r = install(offer.body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, kStopFirst);
  // The refusal comes before any download: there is no request for the package, and progress is
  // still 0.
  EXPECT_EQ(server_.access_log().find("p.deb HTTP"), std::string::npos);
  EXPECT_EQ(progress(), "0");
  ASSERT_EQ(program_->call("stop_engine").body, "null");

  // An engine started while the package arrives stops the installer.
  std::thread installing([&] { r = install(offer.body); });
  // Waits up to 30 s for progress to leave 0, that is, for the download to begin, before starting
  // the engine.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (progress() == "0" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(program_->call("start_engine", record_only).body, "null");
  installing.join();
  EXPECT_EQ(r.body, kStopFirst);
  // The download reached 100, yet the installer never ran, since its arguments file is absent.
  EXPECT_EQ(progress(), "100");
  EXPECT_FALSE(fs::exists(root_ / "installer-args"));

  // Once the engine has stopped, the same offer installs.
  ASSERT_EQ(program_->call("stop_engine").body, "null");
  r = install(offer.body);
  EXPECT_EQ(r.body, as_json(kInstalling));
  // The accepting installer lets the program end with status 0.
  const int status = program_->wait_exit(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(UpdateProgram, AnInstallerThatCannotStartLeavesTheProgramRunning) {
  ASSERT_NO_FATAL_FAILURE(start_program(root_ / "no-such-installer"));
  const std::string bytes = package_bytes(5000);
  publish_package("p.deb", bytes, bytes.size());
  const Reply offer = check();
  ASSERT_EQ(offer.status, 200) << offer.body;
  const Reply r = install(offer.body);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Couldn't start the installer (")) << r.body;
  // The error carries the system's text for the missing file.
  EXPECT_NE(r.body.find("No such file"), std::string::npos) << r.body;
  EXPECT_EQ(progress(), "100");
  // Still running and ready to try again.
  EXPECT_EQ(program_->wait_exit(2s), -1);
  // wait_exit gives -1 when the program has not ended in time; the failed start leaves the offer
  // usable, so a second install meets the same error.
  EXPECT_TRUE(install(offer.body).body.starts_with("Couldn't start the installer ("));
}

TEST_F(UpdateProgram, TheDownloadFollowsNoRedirect) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string bytes = package_bytes(5000);
  // What the redirects lead to: the very bytes the offer's fingerprint names.
  server_.put("elsewhere/p.deb", bytes);
  server_.put("vorell/p.deb", bytes);
  struct Case {
    const char* what;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"a 302 to another https origin", "away.deb", "Download failed (HTTP status 302)"},
      {"a 307 out of the feed's folder", "out.deb", "Download failed (HTTP status 307)"},
  };
  for (const Case& c : cases) {
    publish(feed("v1.2", folder_url() + c.name, sha256_of(bytes), bytes.size()));
    const Reply offer = check();
    ASSERT_EQ(offer.status, 200) << c.what << ": " << offer.body;
    const Reply r = install(offer.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, c.want) << c.what;
    EXPECT_TRUE(downloads().empty()) << c.what;
  }
  const std::string log = server_.access_log();
  // Neither target was ever requested, no installer ran, and the program is still running.
  EXPECT_EQ(log.find("GET /elsewhere/p.deb"), std::string::npos) << log;
  EXPECT_EQ(log.find("GET /vorell/p.deb"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(root_ / "installer-args"));
  EXPECT_EQ(program_->wait_exit(1s), -1);
}

TEST_F(UpdateProgram, TheUpdatesFolderIsTheUsersOwnRealFolder) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string bytes = package_bytes(5000);
  publish_package("p.deb", bytes, bytes.size());
  const fs::path updates = updates_folder();
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(updates.parent_path());
  fs::create_directories(elsewhere);
  // Builds the whole refusal text, naming the folder and what is wrong with it.
  const auto refusal = [&](const std::string& what) {
    return "The update folder " + updates.string() + " " + what + ", so the update wasn't downloaded.";
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string want;
  };
  std::vector<Case> cases = {
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere, updates); }, refusal("is a link")},
      {"a link to nowhere", [&] { fs::create_directory_symlink(root_ / "nowhere", updates); },
       refusal("is a link")},
      {"a file", [&] { testing::write_bytes(updates, "x"); }, refusal("isn't a folder")},
  };
  // Only root can hand a folder to another user.
  if (::geteuid() == 0) {
    // Handing a folder to another user needs root, so this case is added only when running as
    // root.
    cases.push_back({"another user's folder",
                     [&] {
                       fs::create_directory(updates);
                       ASSERT_EQ(::chown(updates.c_str(), 65534, 65534), 0);
                     },
                     refusal("belongs to another user")});
  }
  for (const Case& c : cases) {
    // remove_all removes a link itself rather than what it points at, so each case starts with no
    // updates folder.
    fs::remove_all(updates);
    c.make();
    const Reply offer = check();
    ASSERT_EQ(offer.status, 200) << offer.body;
    const Reply r = install(offer.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, c.want) << c.what;
  }
  // elsewhere stays empty and root_/nowhere is never made, so no link was followed, and no refused
  // case fetched the package.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  EXPECT_EQ(server_.access_log().find("p.deb HTTP"), std::string::npos);

  // Our own folder with a wider mode is ours still: it is closed again and used.
  fs::remove_all(updates);
  fs::create_directory(updates);
  // Mode 0777 on a folder the user owns is narrowed to 0700 and then used.
  fs::permissions(updates, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  const Reply offer = check();
  ASSERT_EQ(offer.status, 200) << offer.body;
  EXPECT_EQ(install(offer.body).body, as_json(kInstalling));
  struct stat st {};
  ASSERT_EQ(::lstat(updates.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A successful install ends the program, so the test waits for that.
  EXPECT_NE(program_->wait_exit(30s), -1);
}

TEST_F(UpdateProgram, AnInstallerThatRefusesLeavesTheProgramRunning) {
  // The program starts with refusing.sh as its installer, and each case rewrites that same file.
  const fs::path installer = root_ / "refusing.sh";
  ASSERT_NO_FATAL_FAILURE(start_program(installer));
  const std::string bytes = package_bytes(5000);
  publish_package("p.deb", bytes, bytes.size());
  const std::string refused = "The installer refused the update (";
  struct Case {
    const char* what;
    std::string script;
    std::string starts, ends;
  };
  // The first script ends without writing to descriptor 3. The second deletes its second argument,
  // the package path, then runs the real program with the same arguments, which reports it
  // missing. The middle of that text holds a folder name not known in advance, so only its start
  // and end are compared.
  const Case cases[] = {
      {"a stand-in that ends without a word", "exit 0\n", refused + "it ended without accepting the package).",
       ""},
      // The helper itself finds the package gone before it accepts.
      {"the helper, with the package gone", "rm -f \"$2\"\nexec '" VADE_PROGRAM "' \"$@\"\n",
       refused + "the package " + updates_folder().string() + "/", "/VORELL-Vade-Setup-v1.2.deb is not a file)."},
  };
  for (const Case& c : cases) {
    write_script(installer, c.script);
    const Reply offer = check();
    ASSERT_EQ(offer.status, 200) << offer.body;
    const Reply r = install(offer.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << c.what << ": " << r.body;
    EXPECT_TRUE(r.body.ends_with(c.ends)) << c.what << ": " << r.body;
    EXPECT_EQ(progress(), "100") << c.what;
    // Still running, and ready to try again.
    EXPECT_EQ(program_->wait_exit(1s), -1) << c.what;
  }
  // Once one accepts, the program ends.
  write_installer();
  // write_installer has just rewritten installer.sh, and it is copied over refusing.sh, the path
  // the program was started with.
  fs::copy_file(root_ / "installer.sh", installer, fs::copy_options::overwrite_existing);
  const Reply offer = check();
  ASSERT_EQ(offer.status, 200) << offer.body;
  EXPECT_EQ(install(offer.body).body, as_json(kInstalling));
  EXPECT_NE(program_->wait_exit(30s), -1);
}

TEST_F(UpdateProgram, TheVerifiedPackageStartsTheInstallerAndTheProgramEnds) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  // 1 MB at 200 KB/s without a Content-Length: the offer's size counts.
  const std::string bytes = package_bytes(1000000);
  publish_package("slow/p.deb", bytes, bytes.size());
  const Reply offer = check();
  ASSERT_EQ(offer.status, 200) << offer.body;
  // A HEAD request shows slow/ answers 200 without a Content-Length, so progress can only come
  // from the offer's size.
  const std::string head = testing::command_output(
      "curl -s -I --cacert '" + authority_->ca_file().string() + "' '" +
      folder_url() + "slow/p.deb'");
  ASSERT_NE(head.find(" 200"), std::string::npos) << head;
  ASSERT_EQ(head.find("Content-Length"), std::string::npos) << head;

  std::atomic<bool> done{false};
  std::vector<long> seen;
  Reply second;
  // Polls progress every 100 ms; once it is above 0, a second install is asked for, which must be
  // refused while the first runs.
  std::thread poll([&] {
    bool asked = false;
    while (!done) {
      const std::string p = progress();
      if (!p.empty()) seen.push_back(std::stol(p));
      if (!asked && !seen.empty() && seen.back() > 0) {
        second = install(offer.body);
        asked = true;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // The pid is read before install, since the program ends after it; the installer must get this
  // id after --wait-pid.
  const pid_t pid = program_->pid();
  const Reply r = install(offer.body);
  const auto answered = std::chrono::steady_clock::now();
  done = true;
  poll.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, as_json(kInstalling));
  EXPECT_EQ(second.body, "An update is already being installed.");

  // Rising, never down, below 100 while the bytes arrive.
  ASSERT_FALSE(seen.empty());
  // Progress never went down, and at least one reading fell strictly between 0 and 100.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](long p) { return p > 0 && p < 100; }));

  const int status = program_->wait_exit(30s);
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
  ASSERT_NE(status, -1) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The program ends at least half a second and less than 20 s after its reply.
  EXPECT_GE(after, 0.5);
  EXPECT_LT(after, 20.0);

  // The installer got the package in a private folder and the program's id.
  const fs::path args_file = root_ / "installer-args";
  // Waits up to 200 × 50 ms = 10 s for the installer's file, which appears only once complete.
  for (int i = 0; i < 200 && !fs::exists(args_file); ++i) std::this_thread::sleep_for(50ms);
  const std::vector<std::string> args = testing::read_lines(args_file);
  // Six lines: the flag, the package path, --wait-pid with the pid, and --ready-fd with 3.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "--install-update");
  EXPECT_EQ(args[2], "--wait-pid");
  EXPECT_EQ(args[3], std::to_string(pid));
  EXPECT_EQ(args[4], "--ready-fd");
  EXPECT_EQ(args[5], "3");
  const fs::path package = args[1];
  EXPECT_EQ(package.filename(), "VORELL-Vade-Setup-v1.2.deb");
  // The package sits in a subfolder of the updates folder with a 16-character name and mode 0700,
  // holding exactly the served bytes.
  EXPECT_EQ(package.parent_path().parent_path(), updates_folder());
  EXPECT_EQ(package.parent_path().filename().string().size(), 16u);
  struct stat st {};
  ASSERT_EQ(::stat(package.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testing::read_bytes(package), bytes);
}

}  // namespace
}  // namespace vade::update
