/*
 * Exercises the state-file helpers. Error texts pair the system message with "(os error N)".
 * Folders are created with mode 0700. Whole files are replaced through a uniquely named temporary
 * that never outlasts the call. Reads report missing, ok or unreadable. JSON files load into
 * records. Broken files are set aside as .bad copies, and each path gets one shared mutex. Each
 * fixture case works in a fresh folder under the system temporary directory, and the folder is
 * deleted afterwards.
 */
#include "platform/state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vade::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class StateFileTest : public ::testing::Test {
 protected:
  // umask 022 gives a known starting point, so the 0700 and 0600 modes checked below come from the
  // helpers and not from the environment's umask.
  void SetUp() override {
    ::umask(022);
    std::string tmpl = (fs::temp_directory_path() / "vade-state-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why the template is a writable std::string.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload never throws, so teardown finishes even if a case left something
    // behind that cannot be removed.
    fs::remove_all(dir_, ec);
  }

  // Reads the file as binary, so NUL and high bytes compare exactly. A file that cannot be opened
  // yields an empty string.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Passes the size explicitly, so embedded NULs are written and an empty view produces an empty
  // file.
  static void put(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // lstat reports a link's own mode. The 07777 mask keeps the permission and special bits and
  // drops the file-type bits.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Lists only direct entries, as a set, so order is ignored. Comparing against a one-name set
  // proves that no temporary was left behind.
  static std::set<std::string> names_in(const fs::path& d) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
  // Temporary stem "settings.json.tmp" and final mode 0600, the options used for the settings
  // file.
  const WriteOptions settings_options_{"settings.json.tmp", 0600};
};

// ---- os_error_text ---------------------------------------------------------

TEST(OsErrorText, SystemMessageAndNumber) {
  // Each expected text is the system message followed by the errno value in parentheses.
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(20), "Not a directory (os error 20)");
  EXPECT_EQ(os_error_text(21), "Is a directory (os error 21)");
}

// ---- make_folder -----------------------------------------------------------

TEST_F(StateFileTest, MakeFolderCreatesParentsPrivatelyAndLeavesExistingOnes) {
  fs::create_directory(dir_ / "shared");
  fs::permissions(dir_ / "shared", static_cast<fs::perms>(0755));
  // Two missing levels under an existing 0755 folder. The new ones get 0700 despite umask 022, and
  // the existing parent keeps its mode.
  EXPECT_EQ(make_folder(dir_ / "shared" / "a" / "b"), std::nullopt);
  EXPECT_EQ(mode_of(dir_ / "shared"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "shared" / "a" / "b"), 0700u);
  // Already there: no error.
  EXPECT_EQ(make_folder(dir_ / "shared" / "a" / "b"), std::nullopt);
}

TEST_F(StateFileTest, MakeFolderThroughAFileFails) {
  put(dir_ / "file", "x");
  // The path runs through a regular file, so creating the folder fails with ENOTDIR's text.
  auto err = make_folder(dir_ / "file" / "sub");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, os_error_text(ENOTDIR));
  // A file standing at the path itself is an error too, unlike a folder that already exists.
  EXPECT_TRUE(make_folder(dir_ / "file").has_value());
}

// ---- replace_file ----------------------------------------------------------

TEST_F(StateFileTest, ReplaceCreatesTheFolderAndWritesExactBytes) {
  const fs::path target = dir_ / "data" / "app" / "settings.json";
  // The s suffix keeps the embedded NUL and the following bytes; a plain literal would stop at the
  // NUL.
  const std::string bytes = "{\n  \"a\": \"\0\xff\"\n}"s;
  ASSERT_EQ(replace_file(target, bytes, settings_options_), std::nullopt);
  EXPECT_EQ(slurp(target), bytes);
  EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "data" / "app"), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);
  // Only the target remains in the new folder, so the temporary did not outlive the call.
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"settings.json"});
}

TEST_F(StateFileTest, ReplaceOverwritesWholeContentAndAppliesTheMode) {
  const fs::path target = dir_ / "settings.json";
  // A 100000-byte old file replaced by two bytes: none of its old tail may survive.
  put(target, std::string(100000, 'x'));
  fs::permissions(target, static_cast<fs::perms>(0644));
  ASSERT_EQ(replace_file(target, "{}", settings_options_), std::nullopt);
  EXPECT_EQ(slurp(target), "{}");
  // A file holding secrets must not keep the looser mode of the old one.
  EXPECT_EQ(mode_of(target), 0600u);

  // An empty body and a looser requested mode are both honoured. The mode comes from the options
  // on every call, not from the file being replaced.
  ASSERT_EQ(replace_file(target, "", WriteOptions{"settings.json.tmp", 0644}), std::nullopt);
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(mode_of(target), 0644u);

  // 3 MiB plus 7 bytes. Byte i is (i*31+7) truncated to char, so byte 1 is 38. A dropped or
  // misplaced run of bytes changes the content.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  ASSERT_EQ(replace_file(target, big, settings_options_), std::nullopt);
  EXPECT_EQ(slurp(target), big);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
}

TEST_F(StateFileTest, TemporaryNameKeepsTheStemAndIsUnique) {
  // A non-blocking watch for creations records the temporary names, which are gone before the
  // folder can be listed.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, dir_.c_str(), IN_CREATE), 0);
  const fs::path target = dir_ / "settings.json";
  ASSERT_EQ(replace_file(target, "1", settings_options_), std::nullopt);
  ASSERT_EQ(replace_file(target, "2", settings_options_), std::nullopt);

  std::vector<std::string> created;
  // Each event is a fixed header followed by ev->len bytes of name, so the cursor moves by both.
  // The buffer is aligned so the header cast is valid.
  alignas(inotify_event) char buf[4096];
  // Drains the queue until the non-blocking read returns nothing more.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len > 0) created.emplace_back(ev->name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(fd);

  // Exactly two creations for two writes: only the temporaries are created, and the target is
  // never created directly.
  ASSERT_EQ(created.size(), 2u);
  for (const auto& name : created) {
    EXPECT_TRUE(name.starts_with("settings.json.tmp.")) << name;
    EXPECT_GT(name.size(), std::string("settings.json.tmp.").size()) << name;
    EXPECT_TRUE(is_temporary_name(name)) << name;
  }
  // Each call picks a fresh name, even for the same stem.
  EXPECT_NE(created[0], created[1]);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
}

TEST(TemporaryName, OnlyTheShapeReplaceFileMakes) {
  struct Case {
    std::string_view name;
    bool temporary;
  };
  // The accepted shape is a non-empty stem, then ".tmp.", then exactly 16 lowercase hex digits,
  // with nothing after them.
  const Case cases[] = {
      {"settings.json.tmp.0123456789abcdef", true},
      {"queue.tmp.fedcba9876543210", true},
      {"My playlist.tmp.00000000ffffffff", true},
      {"a.tmp.0123456789abcdef", true},
      {"settings.json", false},
      {"settings.json.tmp", false},
      {"settings.json.tmp.", false},
      {".tmp.0123456789abcdef", false},                     // no stem
      {"settings.json.tmp.0123456789abcde", false},         // 15 digits
      {"settings.json.tmp.0123456789abcdef0", false},       // 17 digits
      {"settings.json.tmp.0123456789ABCDEF", false},        // upper case
      {"settings.json.tmp.0123456789abcdeg", false},        // not hex
      {"settings.json.bak.0123456789abcdef", false},        // another stem
      {"settings.json.tmp-0123456789abcdef", false},
      {"settings.json.tmp.0123456789abcdef.bad", false},
      {"settings.json.bad", false},
      {"0123456789abcdef", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temporary_name(c.name), c.temporary) << c.name;
}

// Only regular files of the temporary shape, lying directly in a listed folder, are removed. Other
// shapes, links, folders, FIFOs and unlisted folders stay.
TEST_F(StateFileTest, StaleTemporariesGoAndNothingElse) {
  const std::string temp = "settings.json.tmp.0123456789abcdef";
  const fs::path lists = dir_ / "playlists";
  fs::create_directories(lists);
  fs::create_directories(dir_ / "other");
  put(dir_ / temp, "{\"secret\":1}");
  put(dir_ / "queue.tmp.fedcba9876543210", "");
  put(lists / "Morning.tmp.00000000ffffffff", "[]");
  put(dir_ / "other" / temp, "kept: not a folder that is cleared");
  // Other shapes, and temporaries that are not regular files.
  put(dir_ / "settings.json", "{}");
  put(dir_ / "settings.json.tmp", "");
  put(dir_ / "settings.json.tmp.0123", "");
  put(lists / "Morning.json", "[]");
  put(dir_ / "outside", "a link's target");
  // One link points to a live file and another dangles. Both keep the temporary shape, yet neither
  // is removed, and the live target's content is checked afterwards.
  fs::create_symlink(dir_ / "outside", dir_ / "library.json.tmp.1111111111111111");
  fs::create_symlink(dir_ / "gone", lists / "x.tmp.2222222222222222");
  fs::create_directory(dir_ / "eq.json.tmp.3333333333333333");
  ASSERT_EQ(::mkfifo((dir_ / "jingles.json.tmp.4444444444444444").c_str(), 0600), 0);

  // A folder that does not exist is listed as well, and it must not stop the other folders from
  // being cleared.
  remove_stale_temporaries({dir_, lists, dir_ / "missing"});

  EXPECT_EQ(names_in(dir_),
            (std::set<std::string>{"settings.json", "settings.json.tmp", "settings.json.tmp.0123",
                                   "outside", "library.json.tmp.1111111111111111",
                                   "eq.json.tmp.3333333333333333",
                                   "jingles.json.tmp.4444444444444444", "playlists", "other"}));
  EXPECT_EQ(names_in(lists), (std::set<std::string>{"Morning.json", "x.tmp.2222222222222222"}));
  // The temporary in "other" stays, because that folder is not listed and the clearing does not
  // descend into subfolders.
  EXPECT_EQ(names_in(dir_ / "other"), std::set<std::string>{temp});
  EXPECT_EQ(slurp(dir_ / "outside"), "a link's target");
}

TEST_F(StateFileTest, TargetThatIsAFolderIsRefusedAndKept) {
  const fs::path target = dir_ / "settings.json";
  fs::create_directory(target);
  put(target / "inside", "keep");
  // A folder at the target yields EISDIR's text. The folder and its contents are kept, and no
  // temporary is left.
  auto err = replace_file(target, "{}", settings_options_);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(slurp(target / "inside"), "keep");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
}

TEST_F(StateFileTest, FolderThatCannotBeMadeIsReported) {
  put(dir_ / "data", "a file");
  // The parent "data" is a regular file, so the folder cannot be made. The report ends with
  // ENOTDIR's number, and the file is left as it was.
  auto err = replace_file(dir_ / "data" / "settings.json", "{}", settings_options_);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->ends_with("(os error 20)")) << *err;
  EXPECT_EQ(slurp(dir_ / "data"), "a file");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"data"});
}

// A write that fails half-way (here: the file size limit, which holds even
// for root) leaves the old file and no temporary behind.
TEST_F(StateFileTest, FailedWriteLeavesTheTargetUntouched) {
  const fs::path target = dir_ / "queue.json";
  put(target, "old");
  // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of the signal ending
  // the process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // A soft limit of 4096 bytes against a 100000-byte body makes the write fail part way. The limit
  // and handler are restored before any assertion, so a failure cannot leave them in place.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto err = replace_file(target, std::string(100000, 'n'), WriteOptions{"queue.tmp", 0644});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, os_error_text(EFBIG));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"queue.json"});
}

TEST_F(StateFileTest, ReadOnlyFolderIsReported) {
  // Root bypasses folder permissions, so the refusal could not be observed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::create_directory(dir_ / "ro");
  // Mode 0500 allows reading and entering but not creating entries. Mode 0700 is restored before
  // the assertions so teardown can remove the folder.
  fs::permissions(dir_ / "ro", static_cast<fs::perms>(0500));
  auto err = replace_file(dir_ / "ro" / "settings.json", "{}", settings_options_);
  fs::permissions(dir_ / "ro", static_cast<fs::perms>(0700));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, os_error_text(EACCES));
  // The failed attempt left no temporary inside the folder.
  EXPECT_TRUE(fs::is_empty(dir_ / "ro"));
}

// A link at the target is replaced, not written through.
TEST_F(StateFileTest, LinkAtTheTargetIsReplacedNotFollowed) {
  const fs::path victim = dir_ / "victim";
  put(victim, "precious");
  const fs::path target = dir_ / "settings.json";
  // The target is a link to another file. The write must replace the link itself and leave the
  // linked file unchanged.
  fs::create_symlink(victim, target);
  ASSERT_EQ(replace_file(target, "{}", settings_options_), std::nullopt);
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target), "{}");
}

// A link planted where a fixed temporary name would be is never written
// through: the temporary name is unique and created exclusively.
TEST_F(StateFileTest, LinkAtAFixedTemporaryNameIsNotFollowed) {
  const fs::path victim = dir_ / "victim";
  put(victim, "precious");
  fs::create_symlink(victim, dir_ / "settings.json.tmp");
  fs::create_symlink(victim, dir_ / "settings.json.tmp.0");
  // A dangling link: writing through it would create "nowhere", which the check below catches.
  fs::create_symlink(dir_ / "nowhere", dir_ / "settings.json.tmp.1");
  ASSERT_EQ(replace_file(dir_ / "settings.json", "{}", settings_options_), std::nullopt);
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(slurp(dir_ / "settings.json"), "{}");
}

// Readers see the old or the new file, never a mix; writers never collide.
TEST_F(StateFileTest, ConcurrentWritersAndAReaderSeeWholeFiles) {
  // The two bodies differ in length and byte, so any mix or truncation matches neither.
  const fs::path target = dir_ / "library.json";
  const std::string a(200000, 'a');
  const std::string b(150000, 'b');
  // Seeding the file first means that any status other than ok during the run counts as a failure.
  ASSERT_EQ(replace_file(target, a, WriteOptions{"library.json.tmp", 0644}), std::nullopt);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> failed{0};
  std::thread reader([&] {
    while (!done) {
      FileRead r = read_file(target);
      // The file must exist and be whole at every read, so a missing or mixed result is counted as
      // torn.
      if (r.status != FileRead::Status::ok || (r.bytes != a && r.bytes != b)) ++torn;
    }
  });
  auto writer = [&](const std::string& bytes) {
    for (int i = 0; i < 15; ++i) {
      // replace_file returns an error text on failure and nullopt on success.
      if (replace_file(target, bytes, WriteOptions{"library.json.tmp", 0644})) ++failed;
    }
  };
  // Two writers share one temporary stem. Unique temporary names keep their 30 writes from
  // colliding.
  std::thread w1(writer, std::cref(a));
  std::thread w2(writer, std::cref(b));
  w1.join();
  w2.join();
  done = true;
  reader.join();

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"library.json"});
}

// ---- read_file -------------------------------------------------------------

TEST_F(StateFileTest, ReadMissing) {
  // A missing file gives status missing and no bytes.
  FileRead r = read_file(dir_ / "settings.json");
  EXPECT_EQ(r.status, FileRead::Status::missing);
  EXPECT_TRUE(r.bytes.empty());
}

TEST_F(StateFileTest, ReadRegularFile) {
  // 2 MiB plus 3 bytes patterned by i*7, larger than a single small read buffer.
  std::string big(2 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  put(dir_ / "big", big);
  FileRead r = read_file(dir_ / "big");
  EXPECT_EQ(r.status, FileRead::Status::ok);
  EXPECT_EQ(r.bytes, big);

  // An empty regular file is ok with empty bytes. read_json_file, by contrast, treats an empty
  // file as missing.
  put(dir_ / "empty", "");
  r = read_file(dir_ / "empty");
  EXPECT_EQ(r.status, FileRead::Status::ok);
  EXPECT_EQ(r.bytes, "");
}

TEST_F(StateFileTest, ReadFolderOrDeviceIsUnreadable) {
  fs::create_directory(dir_ / "settings.json");
  EXPECT_EQ(read_file(dir_ / "settings.json").status, FileRead::Status::unreadable);
  // A character device is refused even though it can be opened and read.
  EXPECT_EQ(read_file("/dev/null").status, FileRead::Status::unreadable);
}

TEST_F(StateFileTest, ReadFifoIsUnreadableWithoutHanging) {
  const fs::path fifo = dir_ / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Reads on another thread so that a blocking open or read can be detected after five seconds
  // instead of hanging the run.
  auto pending = std::async(std::launch::async, [&] { return read_file(fifo); });
  if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let a blocked open or read finish so the test can end.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    pending.wait();
    FAIL() << "read_file blocked on a FIFO";
  }
  EXPECT_EQ(pending.get().status, FileRead::Status::unreadable);
}

TEST_F(StateFileTest, ReadWithoutPermissionIsUnreadable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  put(dir_ / "secret", "x");
  fs::permissions(dir_ / "secret", fs::perms::none);
  EXPECT_EQ(read_file(dir_ / "secret").status, FileRead::Status::unreadable);
}

// ---- read_json_file and read_state_record ----------------------------------

// A small record in the shape the state files use.
struct Counter {
  // Defaults that survive when the file lacks the matching key.
  std::string name = "start";
  std::uint32_t count = 0;
  static constexpr std::string_view json_name = "Counter";
  // Hands each member to f under its JSON key. The Self parameter lets one definition serve both
  // const and mutable records.
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("name", self.name);
    f("count", self.count);
  }
};

// Each case builds one kind of file and gives the expected read_json_file status, plus whether
// read_state_record yields a record or flags the file as bad.
TEST_F(StateFileTest, JsonStateFileStates) {
  using S = JsonFileRead::Status;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    S file;         // read_json_file
    bool record;    // read_state_record gives a record
    bool bad;       // read_state_record says bad
  };
  // Returns a maker that writes the captured bytes to the given path.
  auto text = [](std::string bytes) { return [bytes](const fs::path& p) { put(p, bytes); }; };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, S::missing, false, false},
      {"empty", text(""), S::missing, false, false},
      {"only white space", text(" \t\r\n \n"), S::missing, false, false},
      {"invalid", text("{\"name\":"), S::bad, false, true},
      {"byte-order mark", text("\xEF\xBB\xBF{}"), S::bad, false, true},
      {"not UTF-8", text("{\"name\":\"\xFF\"}"), S::bad, false, true},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, S::bad, false, true},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, S::bad, false,
       true},
      {"JSON, not the record", text("[\"a\",1,2]"), S::ok, false, true},
      {"repeated key", text("{\"count\":1,\"count\":2}"), S::ok, false, true},
      {"valid", text("\n{\"count\":7,\"other\":null}\n"), S::ok, true, false},
  };
  // Each case gets its own file name, so leftovers from earlier cases cannot affect it.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir_ / ("state" + std::to_string(n++) + ".json");
    c.make(file);
    EXPECT_EQ(read_json_file(file).status, c.file);
    const StateRecord<Counter> got = read_state_record<Counter>(file);
    EXPECT_EQ(got.record.has_value(), c.record);
    EXPECT_EQ(got.bad, c.bad);
  }
}

TEST_F(StateFileTest, JsonStateFileValues) {
  // Members keep their written order, b before a, and numbers keep their source text: 2.50 is not
  // rewritten as 2.5.
  put(dir_ / "any.json", R"({"b":[1,2.50],"a":"x"})");
  const JsonFileRead any = read_json_file(dir_ / "any.json");
  ASSERT_EQ(any.status, JsonFileRead::Status::ok);
  ASSERT_EQ(any.value.members.size(), 2u);
  EXPECT_EQ(any.value.members[0].key, "b");
  EXPECT_EQ(any.value.members[0].value.items[1].text, "2.50");

  // Missing keys keep the record's defaults.
  put(dir_ / "counter.json", R"({"count":7})");
  // Only count is present, so name keeps its default "start". Extra or missing keys do not make
  // the record bad.
  const StateRecord<Counter> got = read_state_record<Counter>(dir_ / "counter.json");
  ASSERT_TRUE(got.record.has_value());
  EXPECT_EQ(got.record->name, "start");
  EXPECT_EQ(got.record->count, 7u);
  // Reading never touches the file.
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"any.json", "counter.json"}));
}

// ---- keep_bad_copy ---------------------------------------------------------

TEST_F(StateFileTest, KeepBadCopyRenamesAndReplacesTheOlderCopy) {
  const fs::path file = dir_ / "settings.json";
  put(file, "broken one");
  // Moves the file to the same name plus ".bad". The second call overwrites the earlier copy, so
  // one .bad file remains.
  keep_bad_copy(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(slurp(dir_ / "settings.json.bad"), "broken one");

  put(file, "broken two");
  keep_bad_copy(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(slurp(dir_ / "settings.json.bad"), "broken two");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json.bad"});
}

TEST_F(StateFileTest, KeepBadCopyOfAMissingFileDoesNothing) {
  put(dir_ / "library.json.bad", "older");
  // With no file to move, the existing older .bad copy stays as it was.
  keep_bad_copy(dir_ / "library.json");
  EXPECT_EQ(slurp(dir_ / "library.json.bad"), "older");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"library.json.bad"});
}

// ---- file_lock -------------------------------------------------------------

TEST_F(StateFileTest, OneLockPerFile) {
  const fs::path settings = dir_ / "settings.json";
  std::mutex& first = file_lock(settings);
  EXPECT_EQ(&first, &file_lock(settings));
  // A path spelled with "." resolves to the same mutex as the plain path, while a different file
  // gets a different one.
  EXPECT_EQ(&first, &file_lock(dir_ / "." / "settings.json"));
  EXPECT_NE(&first, &file_lock(dir_ / "library.json"));

  // The same lock from another thread: held here, so it cannot be taken there.
  std::lock_guard hold(first);
  bool taken = true;
  // Another thread gets the same mutex from file_lock, and try_lock fails there while this thread
  // holds it.
  std::thread([&] {
    std::mutex& m = file_lock(settings);
    taken = m.try_lock();
    if (taken) m.unlock();
  }).join();
  EXPECT_FALSE(taken);
}

}  // namespace
}  // namespace vade::platform
