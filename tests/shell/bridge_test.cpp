// The page bridge over real HTTP on loopback, with a fake dispatcher that
// records what reaches it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "json/value.h"
#include "shell/app_info.h"
#include "shell/bridge.h"
#include "shell/bridge_internal.h"
#include "shell/page_files.h"

namespace fs = std::filesystem;
using namespace vade::shell;

namespace {

// Reads the whole file in binary mode so served bytes can be compared exactly; a file that cannot
// be opened yields an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pairs the build packed: served path -> source file.
std::map<std::string, std::string> packed_sources() {
  std::map<std::string, std::string> out;
  std::ifstream in(VADE_PAGE_LIST);
  std::string line;
  while (std::getline(in, line)) {
    // Each line has the form "served path=source file". Splitting at the first '=' keeps any later
    // '=' in the source path, lines without '=' are skipped, and a repeated served path keeps the
    // last source.
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Stands in for the program's command table. It records each request it accepts and answers by
// name, so a test can check both what the bridge passes on and how the bridge turns each kind of
// answer into HTTP. calls_ is guarded by mutex_ because the dispatch closure and calls() may run
// on different threads.
class FakeDispatch {
 public:
  // Names the fake does not know: dispatch returns false.
  std::set<std::string> unknown = {"no_such_command"};
  // Answers by name; a name not listed answers null.
  std::map<std::string, Answer> answers;

  // The closure captures this, so the FakeDispatch must outlive any bridge using it. The fixtures
  // declare the fake before the bridge, so the bridge is destroyed first. Returning false for a
  // name in unknown makes the bridge answer 404 without any call being recorded.
  DispatchFn fn() {
    return [this](Request request, Reply reply) {
      std::lock_guard lock(mutex_);
      if (unknown.count(request.name)) return false;
      // Only accepted requests are recorded; unknown names never enter calls_, which the tests'
      // call counts rely on.
      calls_.push_back(request);
      const std::string name = request.name;
      // "later" answers from a detached thread after 20 ms, so the bridge must hold the HTTP
      // request open until the Reply is invoked. The thread captures the reply by value, so it
      // stays usable after this closure has returned.
      if (name == "later") {
        // Answer from another thread, as the event loop or a task would.
        std::thread([reply] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          reply(Answer::json_text("\"late\""));
        }).detach();
        return true;
      }
      if (name == "forgets") return true;  // drops the reply unanswered
      // A name with no entry in answers gets Answer::null(), which reaches the page as status 200
      // with the body "null".
      auto it = answers.find(name);
      reply(it == answers.end() ? Answer::null() : it->second);
      return true;
    };
  }

  // Returns a copy taken under the lock, so the caller can inspect it while a late reply thread
  // may still be running.
  std::vector<Request> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Request> calls_;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = draw_key();
    token_ = draw_media_token();
    bridge_ = std::make_unique<Bridge>(BridgeSecrets{key_, token_}, fake_.fn());
    // start returns an error value that is empty on success. An engaged value means the bridge
    // could not listen; its message is printed and the test stops.
    auto error = bridge_->start(0);
    ASSERT_FALSE(error) << *error;
    port_ = bridge_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
  }

  httplib::Client client() {
    // URL encoding is switched off so targets go out exactly as written. The tests write escapes
    // such as "%5F" and "%2F" themselves, and these must reach the server unchanged.
    httplib::Client c("127.0.0.1", port_);
    c.set_url_encode(false);
    c.set_read_timeout(10);
    return c;
  }

  // Posts to /ipc/<name> with the key percent-encoded, because a Z85 key can hold '%', which the
  // server side would otherwise read as an escape. extra is taken by value, so the added key
  // header does not leak back to the caller.
  httplib::Result call(const std::string& name, const std::string& body,
                       const std::string& type = "application/json", httplib::Headers extra = {}) {
    extra.emplace("X-Vade-Key", percent_encode(key_));
    return client().Post("/ipc/" + name, extra, body, type);
  }

  std::string encoded_key() const { return percent_encode(key_); }
  // Media routes live under /m/<token>/. The result matches the "asset" member that
  // /bridge/prefixes returns.
  std::string asset_prefix() const { return "/m/" + token_ + "/asset/"; }

  FakeDispatch fake_;
  std::string key_, token_, host_;
  std::unique_ptr<Bridge> bridge_;
  std::uint16_t port_ = 0;
};

// --- refusals ---------------------------------------------------------------

TEST_F(BridgeTest, RefusesCommandsWithoutKeyOrFromElsewhere) {
  // Each case breaks exactly one rule of the key, Host or Origin checks. The body is valid JSON,
  // so a 403 can only come from those checks.
  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  // One port above the bridge's own, with 65535 wrapped to 1 so the number stays a valid port that
  // differs from the bridge's.
  const std::string other_port = "127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1);
  const std::vector<Case> cases = {
      {"no key", {}},
      {"wrong key", {{"X-Vade-Key", draw_key()}}},
      {"key one character short", {{"X-Vade-Key", percent_encode(key_.substr(1))}}},
      {"key with one more character", {{"X-Vade-Key", encoded_key() + "x"}}},
      {"two keys", {{"X-Vade-Key", encoded_key()}, {"X-Vade-Key", encoded_key()}}},
      {"foreign host", {{"X-Vade-Key", encoded_key()}, {"Host", "evil.example:" + std::to_string(port_)}}},
      {"host without port", {{"X-Vade-Key", encoded_key()}, {"Host", "127.0.0.1"}}},
      {"host with another port", {{"X-Vade-Key", encoded_key()}, {"Host", other_port}}},
      {"foreign origin", {{"X-Vade-Key", encoded_key()}, {"Origin", "http://evil.example"}}},
      {"opaque origin", {{"X-Vade-Key", encoded_key()}, {"Origin", "null"}}},
      {"https origin", {{"X-Vade-Key", encoded_key()}, {"Origin", "https://" + host_}}},
  };
  for (const Case& c : cases) {
    auto res = client().Post("/ipc/get_status", c.headers, "{\"a\":1}", "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
    // Refusals carry Cache-Control: no-store, so a browser does not keep them.
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.what;
  }
  EXPECT_TRUE(fake_.calls().empty());

  // Page files and the key-less routes check Host and Origin as well.
  auto page = client().Get("/vade-bridge.js", {{"Host", "evil.example:" + std::to_string(port_)}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  page = client().Get("/vade-bridge.js", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  // Sent here without a key, the prefixes route is refused as well.
  auto prefixes = client().Post("/bridge/prefixes", "", "application/json");
  ASSERT_TRUE(prefixes);
  EXPECT_EQ(prefixes->status, 403);
}

TEST_F(BridgeTest, AcceptsBothNamesOfThisServer) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string authority = host + ":" + std::to_string(port_);
    auto res = call("get_status", "{}", "application/json",
                    {{"Host", authority}, {"Origin", "http://" + authority}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << host;
  }
  EXPECT_EQ(fake_.calls().size(), 2u);
}

TEST_F(BridgeTest, RefusesPreflightAndSendsNoCorsHeaders) {
  // A CORS preflight is refused whatever its Origin or key. No response from the bridge, whether
  // refused, dispatched or a page file, carries any Access-Control- header.
  auto res = client().Options("/ipc/get_status", {{"Origin", "http://evil.example"},
                                                   {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = client().Options("/ipc/get_status", {{"X-Vade-Key", encoded_key()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  auto ok = call("get_status", "{}");
  auto page = client().Get("/vade-bridge.js");
  for (const httplib::Result* r : {&res, &ok, &page}) {
    ASSERT_TRUE(*r);
    for (const auto& [name, value] : (*r)->headers) {
      // rfind(prefix, 0) == 0 means the header name starts with "Access-Control-"; the comparison
      // is case-sensitive.
      EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
    }
  }
  // Only the keyed POST is dispatched; neither OPTIONS request reaches the fake.
  EXPECT_EQ(fake_.calls().size(), 1u);
}

// On one kept-alive connection, two 200000-byte bodies are refused before dispatch, one for a bad
// key and one for a foreign Origin. The three small requests that follow must still be read and
// answered 200. A refused body therefore cannot remain in the stream to be taken as the start of
// the next request.
TEST_F(BridgeTest, RefusedBodyDoesNotUnsettleAKeptConnection) {
  httplib::Client c("127.0.0.1", port_);
  c.set_keep_alive(true);
  c.set_read_timeout(5);
  std::string big(200000, 'x');
  auto refused = c.Post("/ipc/get_status", {{"X-Vade-Key", "wrong"}}, big, "application/octet-stream");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto foreign = c.Post("/ipc/get_status", {{"X-Vade-Key", encoded_key()}, {"Origin", "http://evil.example"}},
                        big, "application/octet-stream");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  for (int i = 0; i < 3; ++i) {
    auto ok = c.Post("/ipc/get_status", {{"X-Vade-Key", encoded_key()}}, "{}", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // get_status has no entry in answers, so each call answers "null".
    EXPECT_EQ(ok->body, "null");
  }
  EXPECT_EQ(fake_.calls().size(), 3u);
}

// --- page files -------------------------------------------------------------

TEST_F(BridgeTest, ServesEveryPageFileAsItsSource) {
  // The page table compiled into the program (page_files) and the list written by the build must
  // name the same served paths. Each served file must then equal its source byte for byte.
  const auto sources = packed_sources();
  std::set<std::string> table_paths;
  for (const PageFile& f : page_files()) table_paths.insert(std::string(f.path));
  std::set<std::string> listed;
  for (const auto& [path, file] : sources) listed.insert(path);
  EXPECT_EQ(table_paths, listed);
  ASSERT_TRUE(table_paths.count("/vade-bridge.js"));
  EXPECT_EQ(sources.at("/vade-bridge.js"),
            (fs::path(VADE_SOURCE_DIR) / "src/shell/bridge.js").string());

  for (const PageFile& f : page_files()) {
    const std::string path(f.path);
    const std::string expected = read_file(sources.at(path));
    // The query string is ignored when the file is looked up, so a cache-busting "?v=4" serves the
    // same bytes and headers.
    for (const std::string& target : {path, path + "?v=4"}) {
      auto res = client().Get(target);
      ASSERT_TRUE(res) << target;
      EXPECT_EQ(res->status, 200) << target;
      EXPECT_TRUE(res->body == expected) << target << " differs from " << sources.at(path);
      EXPECT_EQ(res->get_header_value("Content-Type"), f.mime) << target;
      EXPECT_EQ(res->get_header_value("Content-Security-Policy"), content_security_policy()) << target;
      // Page files are sent with no-cache, so the browser revalidates them, while command answers
      // are sent with no-store.
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache") << target;
    }
  }
  // Text types carry a charset parameter, as the JavaScript entry shows.
  EXPECT_EQ(find_page_file("/vade-bridge.js")->mime, "text/javascript; charset=utf-8");
}

// Walks the ui folder and requires every regular file to be in the list. It skips dot-named
// entries, the top-level node_modules, and the two package files. disable_recursion_pending keeps
// the walk out of a skipped folder.
TEST_F(BridgeTest, PacksEveryFileUnderUiButPackageFilesAndDotfiles) {
  const fs::path ui = fs::path(VADE_SOURCE_DIR) / "ui";
  const auto sources = packed_sources();
  if (!fs::exists(ui)) GTEST_SKIP() << "no ui folder";
  for (auto it = fs::recursive_directory_iterator(ui); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), ui).generic_string();
    const std::string name = it->path().filename().string();
    // node_modules is matched only as the relative path "node_modules", so a folder of that name
    // deeper in the tree is still walked.
    if (name.front() == '.' || rel == "node_modules") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || rel == "package.json" || rel == "package-lock.json") continue;
    // A file's served path is "/" plus its path relative to ui, with forward slashes, e.g.
    // ui/css/a.css gives "/css/a.css".
    EXPECT_TRUE(sources.count("/" + rel)) << rel << " is not in the page table";
  }
}

// find_page_file drops the query, percent-decodes the path and maps "/" to "/index.html".
// Otherwise it matches exactly and case-sensitively, so a trailing slash, a different case or a
// missing leading slash finds nothing.
TEST_F(BridgeTest, FindsPageFilesByTheirRequestTarget) {
  EXPECT_EQ(find_page_file("/vade-bridge.js?v=4"), find_page_file("/vade-bridge.js"));
  EXPECT_EQ(find_page_file("/vade%2Dbridge.js"), find_page_file("/vade-bridge.js"));
  EXPECT_EQ(find_page_file("/"), find_page_file("/index.html"));
  EXPECT_EQ(find_page_file("/?x=1"), find_page_file("/index.html"));
  EXPECT_EQ(find_page_file("/vade-bridge.js/"), nullptr);
  EXPECT_EQ(find_page_file("/VADE-BRIDGE.JS"), nullptr);
  EXPECT_EQ(find_page_file("vade-bridge.js"), nullptr);

  // Every other GET answers 404. That covers unknown files with or without a query, the POST
  // routes /ipc/ and /bridge/prefixes, and a path holding "..".
  for (const char* target : {"/nope.js", "/nope.js?v=4", "/ipc/get_status", "/bridge/prefixes", "/../etc/passwd"}) {
    auto res = client().Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 404) << target;
  }
  // The root check runs only when the table holds an index.html.
  if (find_page_file("/index.html") != nullptr) {
    auto root = client().Get("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 200);
    EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(root->get_header_value("Content-Security-Policy"), content_security_policy());
  }
}

// --- commands ---------------------------------------------------------------

TEST_F(BridgeTest, JsonBodyReachesTheDispatcherParsed) {
  // The body repeats "db", and the parsed arguments keep the later value. Numbers keep their
  // literal text, so db reads "2" rather than a double.
  auto res = call("set_gain", R"({"db": -3.5, "on": true, "db": 2})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = call("get_status", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "set_gain");
  // raw is false for a JSON body; args holds the parsed value, while bytes is used for raw bodies.
  EXPECT_FALSE(calls[0].raw);
  ASSERT_TRUE(calls[0].args.is_object());
  ASSERT_NE(calls[0].args.find("db"), nullptr);
  EXPECT_EQ(calls[0].args.find("db")->text, "2");  // the later key wins
  ASSERT_NE(calls[0].args.find("on"), nullptr);
  EXPECT_TRUE(calls[0].args.find("on")->boolean);
  // An empty body is an empty object of arguments.
  EXPECT_TRUE(calls[1].args.is_object());
  EXPECT_TRUE(calls[1].args.members.empty());
}

// An application/octet-stream body is passed on untouched as bytes: every byte value from 0 to
// 255, then text that looks like JSON but is not parsed.
TEST_F(BridgeTest, RawBodyArrivesAsBytes) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += "{\"not\":\"json\"}";
  auto res = call("call_audio_in", bytes, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].raw);
  // Compared with == so that a mismatch does not print the binary bytes.
  EXPECT_TRUE(calls[0].bytes == bytes);
}

// Each body fails to parse in its own way: cut short, followed by trailing text, a partial
// literal, or leading bytes before the object. Each gets a 400 with a plain-text message that is
// not empty, and the dispatcher is never called.
TEST_F(BridgeTest, UnparsableJsonIsRefusedBeforeDispatch) {
  for (const char* body : {"{", "{\"a\":1} x", "nul", "\xEF\xBB\xBF{}"}) {
    auto res = call("set_gain", body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(res->body.empty());
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  }
  EXPECT_TRUE(fake_.calls().empty());
}

// Each answer kind maps to its own status and type. JSON text gives 200 application/json, raw
// bytes 200 octet-stream, and an error 400 plain text. An unknown name gives 404 and a dropped
// reply 500 with a fixed message. "later" shows that a reply given from another thread still
// completes its request.
TEST_F(BridgeTest, AnswersByKind) {
  // Four bytes that start with a NUL, so a body cut at the first zero byte would show up as a
  // mismatch.
  std::string raw = std::string("\0\1\2\xff", 4);
  fake_.answers = {
      {"get_settings", Answer::json_text(R"({"server":{"port":8000}})")},
      {"call_audio_out", Answer::raw_bytes(raw)},
      {"set_gain", Answer::error("invalid args `db` for command `set_gain`: command set_gain missing required key db")},
  };
  struct Case {
    std::string name;
    int status;
    std::string type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"get_settings", 200, "application/json", R"({"server":{"port":8000}})"},
      {"get_status", 200, "application/json", "null"},
      {"call_audio_out", 200, "application/octet-stream", raw},
      {"set_gain", 400, "text/plain; charset=utf-8",
       "invalid args `db` for command `set_gain`: command set_gain missing required key db"},
      {"later", 200, "application/json", "\"late\""},
      {"no_such_command", 404, "text/plain; charset=utf-8", "Command no_such_command not found"},
      {"forgets", 500, "text/plain; charset=utf-8", "The command ended without an answer."},
  };
  for (const Case& c : cases) {
    auto res = call(c.name, "{}");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.name;
    EXPECT_TRUE(res->body == c.body) << c.name << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.name;
  }
}

// The command name is the path after "/ipc/", with the query dropped and then percent-decoded.
// "get_status%20" becomes "get_status " with a trailing space, and "get%5Fstatus?x=1" becomes
// "get_status". The route itself is matched before decoding, so "/%69pc/" is not the command route
// and answers 404.
TEST_F(BridgeTest, CommandNameIsDecodedFromThePath) {
  // Listing the space-suffixed name as unknown makes the fake return false for it. The resulting
  // 404 message then shows the decoded name, including its space.
  fake_.unknown.insert("get_status ");
  auto res = call("get_status%20", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "Command get_status  not found");
  res = call("get%5Fstatus?x=1", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Only the name is decoded, not the route.
  res = client().Post("/%69pc/get_status", {{"X-Vade-Key", encoded_key()}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  auto calls = fake_.calls();
  // Only the decoded "get_status" call is recorded; the unknown name and the undecoded route never
  // reach the fake.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "get_status");
}

// The trace variable is read when the bridge is built, so it is set only around the constructor.
// Each /ipc request, refused or not, writes one "ipc <name> <status>" line to stderr. Neither the
// body nor the key appears in it, and the page GET writes nothing.
TEST(BridgeTrace, WritesOneLinePerCallWithoutTheKey) {
  FakeDispatch fake;
  ::setenv("VORELL_TRACE_IPC", "1", 1);
  std::string key = draw_key();
  Bridge bridge(BridgeSecrets{key, draw_media_token()}, fake.fn());
  ::unsetenv("VORELL_TRACE_IPC");
  ASSERT_FALSE(bridge.start(0));
  httplib::Client c("127.0.0.1", bridge.port());
  testing::internal::CaptureStderr();
  c.Post("/ipc/get_status", {{"X-Vade-Key", "wrong"}}, "{}", "application/json");
  c.Post("/ipc/get_status", {{"X-Vade-Key", percent_encode(key)}}, "{\"secret\":1}", "application/json");
  c.Post("/ipc/no_such_command", {{"X-Vade-Key", percent_encode(key)}}, "{}", "application/json");
  c.Get("/vade-bridge.js");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ipc get_status 403\nipc get_status 200\nipc no_such_command 404\n");
}

// --- media routes -----------------------------------------------------------

class AssetTest : public BridgeTest {
 protected:
  // Each test gets its own folder, named after the process id, and a 1000-byte file. The file name
  // holds a space, '%', '#', '?', a non-ASCII letter and an upper-case extension, so the URL has
  // to encode and decode every one of them.
  void SetUp() override {
    BridgeTest::SetUp();
    dir_ = fs::temp_directory_path() / ("vade-bridge-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // i * 7 % 251 spreads the values over 0..250, e.g. i = 0 gives 0 and i = 36 gives 252 % 251 =
    // 1, so a slice taken at the wrong offset shows different bytes.
    for (int i = 0; i < 1000; ++i) content_.push_back(static_cast<char>(i * 7 % 251));
    song_ = dir_ / "My Song 100% #1 ?é.MP3";
    std::ofstream(song_, std::ios::binary) << content_;
  }
  // remove_all also clears the fifo made by RefusesWhatWasNotAdmitted.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, song_;
  std::string content_;
};

TEST_F(AssetTest, ServesAdmittedFilesWithRanges) {
  // The returned URL is the asset prefix plus the file's whole path percent-encoded as one
  // segment, with '/' as %2F.
  const std::string url = bridge_->admit_file(song_);
  EXPECT_EQ(url, asset_prefix() + percent_encode(song_.string()));

  auto whole = client().Get(url);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == content_);
  // The type follows the extension even in upper case: ".MP3" gives audio/mpeg.
  EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/mpeg");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");

  struct Case {
    std::string range;
    int status;
    std::size_t first, length;  // of the expected slice
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=100-199", 206, 100, 100, "bytes 100-199/1000"},
      {"bytes=0-", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=999-999", 206, 999, 1, "bytes 999-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=-0", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-6", 200, 0, 1000, ""},
  };
  for (const Case& c : cases) {
    auto res = client().Get(url, {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    // The body of a 416 is not checked.
    if (c.status != 416) {
      EXPECT_TRUE(res->body == content_.substr(c.first, c.length)) << c.range;
    }
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
  }

  // The path as the page's convertFileSrc writes it (encodeURIComponent
  // leaves ! ' ( ) * as they are; "/" is escaped) reaches the same file.
  std::string page_style = asset_prefix();
  // Encodes the path one character at a time with '/' forced to %2F. Since percent_encode escapes
  // '/' too, this spelling and the admitted URL must decode to the same path.
  for (char ch : song_.string()) {
    page_style += ch == '/' ? std::string("%2F") : percent_encode(std::string(1, ch));
  }
  auto again = client().Get(page_style);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// Admitting a fifo, a folder or a missing path does not make it servable. A path spelled through
// "x/.." is also refused, although it names the admitted file. A malformed escape ("%zz") or an
// empty path answers 404.
TEST_F(AssetTest, RefusesWhatWasNotAdmitted) {
  const fs::path other = dir_ / "other.mp3";
  std::ofstream(other, std::ios::binary) << "abc";
  bridge_->admit_file(song_);
  const fs::path fifo = dir_ / "pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  bridge_->admit_file(fifo);
  bridge_->admit_file(dir_);
  bridge_->admit_file(dir_ / "gone.mp3");

  const std::vector<std::string> not_found = {
      asset_prefix() + percent_encode(other.string()),            // never admitted
      asset_prefix() + percent_encode(fifo.string()),             // not a regular file
      asset_prefix() + percent_encode(dir_.string()),             // a folder
      asset_prefix() + percent_encode((dir_ / "gone.mp3").string()),  // missing
      asset_prefix() + percent_encode((dir_ / "x" / ".." / song_.filename()).string()),
      asset_prefix() + "%zz",
      asset_prefix(),
  };
  for (const std::string& url : not_found) {
    auto res = client().Get(url);
    ASSERT_TRUE(res) << url;
    EXPECT_EQ(res->status, 404) << url;
  }

  // A token that is not this bridge's, or an empty token, answers 403 rather than 404, even for an
  // admitted file.
  std::string wrong_token = draw_media_token();
  auto res = client().Get("/m/" + wrong_token + "/asset/" + percent_encode(song_.string()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = client().Get("/m//asset/" + percent_encode(song_.string()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

// Until a media handler is set, the relay route answers 503. The handler receives the first
// segment as the scheme, and the rest of the target as one string: host, still-encoded path and
// query. It also receives the Range header. The status, type, body and extra headers it returns
// are sent back as given.
TEST_F(BridgeTest, MediaProxyRoute) {
  const std::string prefix = "/m/" + token_ + "/vrelay/";
  auto res = client().Get(prefix + "https/example.com/live.m3u8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);

  std::vector<MediaRequest> seen;
  std::mutex m;
  // seen is guarded by m, since the handler and the test may run on different threads. The
  // atomic<bool> argument is not used here.
  bridge_->set_media_handler([&](const MediaRequest& r, const std::atomic<bool>&) {
    std::lock_guard lock(m);
    seen.push_back(r);
    return MediaResponse{200, "application/vnd.apple.mpegurl", "#EXTM3U\n", {{"X-Test", "1"}}, nullptr};
  });
  res = client().Get(prefix + "https/example.com/a%20b/live.m3u8?token=1&x=2", {{"Range", "bytes=0-"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "#EXTM3U\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(res->get_header_value("X-Test"), "1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].scheme, "https");
  EXPECT_EQ(seen[0].rest, "example.com/a%20b/live.m3u8?token=1&x=2");
  EXPECT_EQ(seen[0].range, "bytes=0-");

  // Only http and https are relayed. Another scheme, or a scheme with nothing after it, answers
  // 404, and a wrong token answers 403. The handler is not called for any of them, so seen keeps
  // its one entry.
  for (const std::string& target : {prefix + "ftp/example.com/x", prefix + "http"}) {
    res = client().Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << target;
  }
  res = client().Get("/m/" + draw_media_token() + "/vrelay/https/example.com/x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(seen.size(), 1u);
}

// The media token is handed out here, to a request carrying the key. The loop checks that neither
// the token nor the key appears in any packed page file.
TEST_F(BridgeTest, PrefixesNeedTheKey) {
  auto res = client().Post("/bridge/prefixes", {{"X-Vade-Key", encoded_key()}}, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->body, "{\"asset\":\"/m/" + token_ + "/asset/\",\"vrelay\":\"/m/" + token_ + "/vrelay/\"}");
  // The token is in no served file.
  for (const PageFile& f : page_files()) {
    // inflate_page_file yields a file's served bytes, which are searched for both secrets.
    EXPECT_EQ(inflate_page_file(f).find(token_), std::string::npos) << f.path;
    EXPECT_EQ(inflate_page_file(f).find(key_), std::string::npos) << f.path;
  }
}

// --- secrets, addresses, ports ------------------------------------------------

TEST(BridgeSecrets, Z85MatchesTheReferenceVector) {
  // Z85 turns each 4 input bytes into 5 characters: 8 bytes give 10 characters, 4 zero bytes give
  // "00000", and an empty input gives an empty string. A length that is not a multiple of 4, like
  // the 3 bytes of "abc", throws invalid_argument.
  const std::string bytes = "\x86\x4F\xD2\x6F\xB5\x59\xF7\x5B";
  EXPECT_EQ(z85_encode(bytes), "HelloWorld");
  EXPECT_EQ(z85_encode(""), "");
  EXPECT_EQ(z85_encode(std::string(4, '\0')), "00000");
  EXPECT_EQ(z85_encode(std::string(4, '\xff')), "%nSc0");
  EXPECT_THROW(z85_encode("abc"), std::invalid_argument);
}

// A key is 20 Z85 characters, which is 16 bytes; a media token is 32 lowercase hex digits, also 16
// bytes. Two draws must differ. constant_time_equal returns false for different lengths and true
// for two empty strings.
TEST(BridgeSecrets, KeysAreFreshAndWellFormed) {
  const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string a = draw_key(), b = draw_key();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(b.size(), 20u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of(alphabet), std::string::npos);
  std::string t = draw_media_token(), u = draw_media_token();
  EXPECT_EQ(t.size(), 32u);
  EXPECT_NE(t, u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, a.substr(0, 19)));
  EXPECT_FALSE(constant_time_equal("", a));
  EXPECT_TRUE(constant_time_equal("", ""));
}

// Z85 keys hold '%', which the HTTP layer reads as an escape: the key
// travels percent-encoded, as the bridge script sends it.
TEST(BridgeSecrets, KeysWithPercentSignsAreAccepted) {
  // Sent as it is, the first three keys would arrive changed ("%41" as
  // "A", "%u0041" as "A", "%00" cutting the rest off) and are refused.
  struct Case {
    std::string key;
    bool raw_arrives_intact;
  };
  // Each key is 20 characters. Sent percent-encoded, all four are accepted. Sent raw, only the
  // all-'%' key, which holds no valid escape, arrives unchanged. So the fake records two calls for
  // that key and one for each of the others, and "abcdefgh" is refused every time.
  const std::vector<Case> cases = {
      {"%41bcdefghijklmnopqr", false},
      {"abc%u0041fghijklmnop", false},
      {"abcdefgh%00ijklmnopq", false},
      {"%%%%%%%%%%%%%%%%%%%%", true},
  };
  for (const Case& k : cases) {
    FakeDispatch fake;
    // A new bridge is built per case because the key is fixed at construction. fake is declared
    // before bridge, so the bridge is destroyed first at the end of each iteration.
    Bridge bridge(BridgeSecrets{k.key, draw_media_token()}, fake.fn());
    ASSERT_FALSE(bridge.start(0));
    httplib::Client c("127.0.0.1", bridge.port());
    auto res = c.Post("/ipc/get_status", {{"X-Vade-Key", percent_encode(k.key)}}, "{}", "application/json");
    ASSERT_TRUE(res) << k.key;
    EXPECT_EQ(res->status, 200) << k.key;
    res = c.Post("/ipc/get_status", {{"X-Vade-Key", k.key}}, "{}", "application/json");
    ASSERT_TRUE(res) << k.key;
    EXPECT_EQ(res->status, k.raw_arrives_intact ? 200 : 403) << k.key;
    res = c.Post("/ipc/get_status", {{"X-Vade-Key", "abcdefgh"}}, "{}", "application/json");
    ASSERT_TRUE(res) << k.key;
    EXPECT_EQ(res->status, 403) << k.key;
    EXPECT_EQ(fake.calls().size(), k.raw_arrives_intact ? 2u : 1u) << k.key;
  }
}

// A default BridgeSecrets gets a drawn key and token. An empty key header and an empty token in
// "/m//asset/" are therefore refused with 403.
TEST(BridgeSecrets, EmptySecretsAreDrawn) {
  FakeDispatch fake;
  Bridge bridge(BridgeSecrets{}, fake.fn());
  ASSERT_FALSE(bridge.start(0));
  httplib::Client c("127.0.0.1", bridge.port());
  auto res = c.Post("/ipc/get_status", {{"X-Vade-Key", ""}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  auto asset = c.Get("/m//asset/%2Ftmp");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 403);
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(BridgeTest, AddressesCarryPortAndEncodedKey) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_) + "/";
  EXPECT_EQ(bridge_->origin_url(), origin);
  const std::string url = bridge_->browser_url();
  ASSERT_EQ(url.rfind(origin + "#k=", 0), 0u);
  // origin.size() + 3 skips the "#k=" that follows the origin.
  const std::string encoded = url.substr(origin.size() + 3);
  EXPECT_EQ(encoded.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
            std::string::npos);
  EXPECT_EQ(percent_decode(encoded), key_);
  EXPECT_EQ(bridge_->window_key_script(), "window.__vadeKey = \"" + key_ + "\";");

  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  // Only letters, digits and "-._~" pass through. Every other byte, each byte of a UTF-8 character
  // included, becomes %XX in upper-case hex, so "é" gives "%C3%A9".
  EXPECT_EQ(percent_encode("/a b%#?&+é"), "%2Fa%20b%25%23%3F%26%2B%C3%A9");
}

// Binding a plain socket to port 0 on loopback and reading back the port gives a port that is
// surely held. A bridge asked for that port moves to another free port instead of failing.
TEST(BridgePort, MovesToAFreePortWhenTaken) {
  // A plain listener on a port of its own.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t taken = ntohs(addr.sin_port);

  FakeDispatch fake;
  Bridge first(BridgeSecrets{}, fake.fn());
  ASSERT_FALSE(first.start(taken));
  EXPECT_NE(first.port(), taken);
  EXPECT_NE(first.port(), 0);
  ::close(sock);

  // A second bridge asking for the first one's port must not share it.
  Bridge second(BridgeSecrets{}, fake.fn());
  // A port held by a running bridge is also treated as taken, so the second bridge moves
  // elsewhere.
  ASSERT_FALSE(second.start(first.port()));
  EXPECT_NE(second.port(), first.port());

  // A free port is taken as asked.
  const std::uint16_t wanted = second.port();
  // Stopping the second bridge frees its port, so the third can take exactly that port and serve
  // on it.
  second.stop();
  Bridge third(BridgeSecrets{}, fake.fn());
  ASSERT_FALSE(third.start(wanted));
  EXPECT_EQ(third.port(), wanted);
  httplib::Client c("127.0.0.1", wanted);
  auto res = c.Get("/vade-bridge.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
