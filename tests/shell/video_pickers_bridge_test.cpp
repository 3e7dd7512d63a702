// The video studio's pickers end to end: the program in browser mode, its
// dialogs answered from a file, called over the bridge. The logo comes back
// inline and a too-big one is refused before it is read; the video list's
// files come back only when the asset route serves them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/program.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using vade::testing::Program;
using vade::testing::read_bytes;
using vade::testing::read_lines;
using vade::testing::Reply;
using vade::testing::TempDir;
using vade::testing::write_bytes;

const std::string kTooBig =
    "That picture is too big — use one under 1.5 MB (a PNG logo is usually much smaller).";
const std::string kVideoFilter =
    R"("filters":[{"name":"Video","extensions":["mp4","m4v","mov","webm","mkv"]}]})";

std::string quoted(const std::string& text) {
  std::string out;
  vade::json::append_escaped(out, text);
  return out;
}

std::string text_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& t : texts) out += (out.size() > 1 ? "," : "") + quoted(t);
  return out + "]";
}

// The bytes 0..255 over and over, so a served range shows where it began.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i & 0xff);
  return out;
}

// A file's IN_ACCESS events: the kernel queues one inside every read(2)
// of it, before the read returns, so once the program has answered, a read
// it made is already in the queue. Nothing here waits on a clock.
class ReadWatch {
 public:
  ReadWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~ReadWatch() { ::close(fd_); }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  int watch(const fs::path& file) { return inotify_add_watch(fd_, file.c_str(), IN_ACCESS); }

  // The watches that saw a read since the last call.
  std::vector<int> read_since() {
    std::vector<int> seen;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_ACCESS) != 0) seen.push_back(e->wd);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return seen;
  }

  int fd() const { return fd_; }

 private:
  int fd_;
};

class VideoPickers : public ::testing::Test {
 protected:
  void SetUp() override {
    write_bytes(answers_, "");
    fs::create_directories(files_);
    ASSERT_NO_FATAL_FAILURE(program_.start());
  }

  // The dialogs' next answers, one JSON line each.
  void answer(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    write_bytes(answers_, read_bytes(answers_) + text);
  }
  std::vector<std::string> dialogs() const {
    return read_lines(fs::path(answers_.string() + ".log"));
  }

  fs::path file(const std::string& name, std::size_t bytes) {
    const fs::path f = files_ / name;
    fs::create_directories(f.parent_path());
    write_bytes(f, pattern(bytes));
    return f;
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", program_.port());
    c.set_url_encode(false);
    c.set_read_timeout(30, 0);
    return c;
  }
  std::string asset_prefix() const { return program_.media_prefix("asset"); }
  // The route's status for a path as the page's convertFileSrc asks for it.
  int asset_status(const std::string& path) const {
    auto res = client().Get(asset_prefix() + vade::platform::percent_encode(path));
    return res ? res->status : 0;
  }

  Reply allow(const std::vector<std::string>& paths) {
    return program_.call("vlist_allow", R"({"paths":)" + text_list(paths) + "}");
  }

  TempDir root_;
  const fs::path answers_ = root_ / "dialogs";
  const fs::path files_ = fs::canonical(root_.path()) / "files";
  Program program_{root_, {"VORELL_TEST_DIALOGS=" + answers_.string()}};
};

TEST_F(VideoPickers, LogoComesBackInlineUpToItsLimit) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::string mime;  // empty: refused as too big
  };
  const Case cases[] = {
      {"limit.png", 1'500'000, "image/png"},
      {"over.png", 1'500'001, ""},
      {"capitals.JPG", 10, "image/jpeg"},
      {"long.jpeg", 10, "image/jpeg"},
      {"modern.WebP", 10, "image/webp"},
      {"animated.gif", 10, "image/png"},
      {"no_extension", 10, "image/png"},
      {"empty.png", 0, "image/png"},
  };
  for (const Case& c : cases) {
    const fs::path f = file(c.name, c.bytes);
    answer({quoted(f.string())});
    const Reply r = program_.call("video_pick_logo");
    if (c.mime.empty()) {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.body, kTooBig) << c.name;
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.name;
    const std::string url = vade::json::parse(r.body).text;
    const std::string head = "data:" + c.mime + ";base64,";
    EXPECT_EQ(url.substr(0, head.size()), head) << c.name;
    // Four characters for every three bytes, padded, no line breaks.
    EXPECT_EQ(url.size() - head.size(), (c.bytes + 2) / 3 * 4) << c.name;
    EXPECT_EQ(url.find_first_of("\r\n"), std::string::npos) << c.name;
  }

  // The encoding itself, on bytes whose padding shows.
  write_bytes(files_ / "tiny.webp", "hello");
  answer({quoted((files_ / "tiny.webp").string())});
  EXPECT_EQ(program_.call("video_pick_logo").body, R"("data:image/webp;base64,aGVsbG8=")");

  // Cancelled, no answer left, or nothing local: null.
  answer({"null", "[]", quoted("tiny.webp")});
  EXPECT_EQ(program_.call("video_pick_logo").body, "null");
  EXPECT_EQ(program_.call("video_pick_logo").body, "null");
  EXPECT_EQ(program_.call("video_pick_logo").body, "null");
  EXPECT_EQ(program_.call("video_pick_logo").body, "null");

  const std::vector<std::string> logged = dialogs();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front(),
            R"({"kind":"open_files","title":"Pick your logo","filters":[{"name":"Picture",)"
            R"("extensions":["png","jpg","jpeg","webp"]}]})");
}

// A logo that is too big is refused by its size alone: the program never
// reads it, which the kernel's read events show (the accepted logo's read
// is seen, so the watch works). A sparse 2 GB file, a FIFO (which would
// hang a reader) and a folder are answered at once.
TEST_F(VideoPickers, LogoSizeIsCheckedBeforeAByteIsRead) {
  const fs::path fits = file("fits.png", 1'500'000);
  const fs::path over = file("over.png", 1'500'001);
  const fs::path huge = files_ / "huge.png";
  write_bytes(huge, "");
  fs::resize_file(huge, 2ull << 30);
  const fs::path fifo = files_ / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(files_ / "folder.png");

  ReadWatch reads;
  ASSERT_GE(reads.fd(), 0);
  const int fits_wd = reads.watch(fits);
  const int over_wd = reads.watch(over);
  const int huge_wd = reads.watch(huge);
  ASSERT_TRUE(fits_wd >= 0 && over_wd >= 0 && huge_wd >= 0);

  answer({quoted(huge.string()), quoted(over.string())});
  EXPECT_EQ(program_.call("video_pick_logo").body, kTooBig);
  EXPECT_EQ(program_.call("video_pick_logo").body, kTooBig);
  EXPECT_EQ(reads.read_since(), std::vector<int>{});

  answer({quoted(fits.string())});
  EXPECT_EQ(program_.call("video_pick_logo").status, 200);
  const std::vector<int> seen = reads.read_since();
  ASSERT_FALSE(seen.empty());
  for (int wd : seen) EXPECT_EQ(wd, fits_wd);

  answer({quoted(fifo.string()), quoted((files_ / "folder.png").string()),
          quoted((files_ / "gone.png").string())});
  EXPECT_EQ(program_.call("video_pick_logo").body, "Invalid argument (os error 22)");
  EXPECT_EQ(program_.call("video_pick_logo").body, "Is a directory (os error 21)");
  EXPECT_EQ(program_.call("video_pick_logo").body, "No such file or directory (os error 2)");
}

// A folder's video files, sorted by their Unicode lower-cased names; each
// one handed back is served to the page.
TEST_F(VideoPickers, FolderPickSortsNamesAndAdmitsTheVideos) {
  const fs::path folder = files_ / "Shows";
  for (const char* name :
       {"b.MP4", "Éclair.mov", "A.mkv", "c.txt", "zebra.webm", "ärger.m4v", "aa.mp4", "noext"}) {
    file(std::string("Shows/") + name, 300);
  }
  fs::create_directories(folder / "d.mp4");
  fs::create_directories(folder / "inner");
  file("Shows/inner/deeper.mp4", 300);

  answer({quoted(folder.string())});
  const Reply r = program_.call("vlist_pick", R"({"folder":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // "a.mkv" < "aa.mp4" < "b.mp4" < "zebra.webm" < "ärger" (C3 A4) <
  // "éclair" (C3 A9); by raw bytes "É" (C3 89) would come before "ä", and
  // "A" before "aa" only by luck.
  std::vector<std::string> want;
  for (const char* name : {"A.mkv", "aa.mp4", "b.MP4", "zebra.webm", "ärger.m4v", "Éclair.mov"})
    want.push_back((folder / name).string());
  EXPECT_EQ(r.body, text_list(want));
  for (const std::string& p : want) EXPECT_EQ(asset_status(p), 200) << p;
  EXPECT_EQ(asset_status((folder / "c.txt").string()), 404);
  EXPECT_EQ(asset_status((folder / "inner" / "deeper.mp4").string()), 404);

  // Cancelled, or a folder that is gone: an empty list.
  answer({"null", quoted((files_ / "gone").string())});
  EXPECT_EQ(program_.call("vlist_pick", R"({"folder":true})").body, "[]");
  EXPECT_EQ(program_.call("vlist_pick", R"({"folder":true})").body, "[]");

  EXPECT_EQ(dialogs(), std::vector<std::string>(
                           3, R"({"kind":"pick_folder","title":"Pick a folder of videos"})"));
}

// Picked files are tested again like any path: only video files that exist
// come back, in the dialog's order.
TEST_F(VideoPickers, FilePickKeepsOnlyVideoFiles) {
  const fs::path b = file("b.webm", 10);
  const fs::path a = file("a.MOV", 10);
  const fs::path avi = file("old.avi", 10);
  answer({text_list({b.string(), (files_ / "gone.mp4").string(), avi.string(), a.string()}),
          "null"});
  EXPECT_EQ(program_.call("vlist_pick", R"({"folder":false})").body,
            text_list({b.string(), a.string()}));
  EXPECT_EQ(program_.call("vlist_pick", R"({"folder":false})").body, "[]");
  EXPECT_EQ(dialogs(), std::vector<std::string>(
                           2, R"({"kind":"open_files","title":"Add videos",)" + kVideoFilter));
  EXPECT_EQ(program_.call("vlist_pick", "{}").body,
            "invalid args `folder` for command `vlist_pick`: command vlist_pick missing required "
            "key folder");
}

TEST_F(VideoPickers, AllowedFilesAreServedInRangesAndNothingElse) {
  const fs::path clip = file("clip.mp4", 5000);
  const fs::path second = file("Second Take.MKV", 10);
  const fs::path deleted = file("deleted.webm", 10);
  fs::remove(deleted);
  const fs::path avi = file("old.avi", 10);
  fs::create_directories(files_ / "folder.mp4");
  // A name that looks like a video but leads to another file.
  const fs::path secret = file("secret.txt", 10);
  fs::create_symlink(secret, files_ / "link.mp4");
  // Through a link, or with a ".." part: the page's address would not be
  // the admitted file's.
  fs::create_symlink(files_, root_ / "via");
  const fs::path via = root_ / "via" / "clip.mp4";
  const std::string dotted = (files_ / ".." / "files" / "clip.mp4").string();

  EXPECT_EQ(allow({}).body, "[]");
  const Reply r = allow({second.string(), deleted.string(), avi.string(),
                         (files_ / "folder.mp4").string(), (files_ / "link.mp4").string(),
                         via.string(), dotted, "clip.mp4", "", clip.string()});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, text_list({second.string(), clip.string()}));

  const std::string body = pattern(5000);
  auto res = client().Get(asset_prefix() + vade::platform::percent_encode(clip.string()),
                          {{"Range", "bytes=100-299"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 100-299/5000");
  EXPECT_EQ(res->body, body.substr(100, 200));
  EXPECT_EQ(asset_status(second.string()), 200);

  for (const std::string& refused :
       {avi.string(), (files_ / "link.mp4").string(), secret.string(), via.string(), dotted,
        (files_ / "never asked.mp4").string()}) {
    EXPECT_EQ(asset_status(refused), 404) << refused;
  }
  file("never asked.mp4", 10);
  EXPECT_EQ(asset_status((files_ / "never asked.mp4").string()), 404);
}

}  // namespace
