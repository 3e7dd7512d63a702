// The web-page source through the real program: a page served by a real
// nginx loads in the off-screen browser, its pictures come back as JPEG
// (decoded with ffmpeg), clicks and scrolls reach it, and what it must not
// do (local files, popups, downloads, the bridge) it cannot.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/nginx_static_peer.h"
#include "common/program.h"

namespace vade::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Colour {
  int r = -1, g = -1, b = -1;
  int width = 0, height = 0;
};

// The picture's mean colour and size, decoded by ffmpeg; r = -1 when it is
// no JPEG.
Colour colour_of(const std::string& jpeg, const fs::path& scratch) {
  Colour c;
  if (jpeg.size() < 4 || jpeg.compare(0, 3, "\xFF\xD8\xFF") != 0) return c;
  write_bytes(scratch / "frame.jpg", jpeg);
  const std::string size = command_output("ffprobe -v error -select_streams v:0 -show_entries "
                                          "stream=width,height -of csv=p=0:s=x '" +
                                          (scratch / "frame.jpg").string() + "'");
  if (std::sscanf(size.c_str(), "%dx%d", &c.width, &c.height) != 2) return c;
  const std::string rgb = command_output("ffmpeg -nostdin -v error -i '" +
                                         (scratch / "frame.jpg").string() +
                                         "' -f rawvideo -pix_fmt rgb24 -");
  const std::size_t pixels = rgb.size() / 3;
  if (pixels == 0) return c;
  long sum[3] = {0, 0, 0};
  for (std::size_t i = 0; i < pixels * 3; ++i) sum[i % 3] += static_cast<unsigned char>(rgb[i]);
  c.r = static_cast<int>(sum[0] / static_cast<long>(pixels));
  c.g = static_cast<int>(sum[1] / static_cast<long>(pixels));
  c.b = static_cast<int>(sum[2] / static_cast<long>(pixels));
  return c;
}

bool near(const Colour& c, int r, int g, int b) {
  return std::abs(c.r - r) < 24 && std::abs(c.g - g) < 24 && std::abs(c.b - b) < 24;
}

std::string describe(const Colour& c) {
  return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) +
         ") " + std::to_string(c.width) + "x" + std::to_string(c.height);
}

// Two halves side by side at the top, a blue part from 2000 px down. A
// click on the left half turns it red.
constexpr const char* kPage = R"(<!doctype html><html><head><style>
html,body{margin:0;height:4000px;background:rgb(0,160,0)}
div{position:absolute;left:0;width:100%;height:2000px}
#top{top:0;background:rgb(0,160,0)} #low{top:2000px;background:rgb(0,0,200)}
</style></head><body><div id=top></div><div id=low></div><script>
document.getElementById('top').addEventListener('click', function (e) {
  if (e.clientX < innerWidth / 2) this.style.background = 'rgb(200,0,0)';
});
</script></body></html>)";

// Three columns: a link to a local file, a popup, a download. The popup
// column turns the page blue when the popup was refused, red when not.
constexpr const char* kTraps = R"(<!doctype html><html><head><style>
html,body{margin:0;height:100%;background:rgb(0,160,0)}
a,div{position:absolute;top:0;height:100%;width:33%;display:block}
</style></head><body>
<a id=file href="file:///etc/hostname" style="left:0"></a>
<div id=popup style="left:33%"></div>
<a id=save href="/save.bin" download style="left:66%"></a>
<script>
document.getElementById('popup').addEventListener('click', function () {
  var w = window.open('/popup.html');
  document.body.style.background = w ? 'rgb(200,0,0)' : 'rgb(0,0,200)';
});
</script></body></html>)";

// Asks the bridge through the site's own proxy of it, so the page can
// read the status: green for 403, red for anything else.
constexpr const char* kBridge = R"(<!doctype html><html><head><style>
html,body{margin:0;height:100%;background:rgb(90,90,90)}</style></head><body><script>
fetch('/bridge/ipc/app_version', {method: 'POST', body: '{}',
      headers: {'Content-Type': 'application/json'}})
  .then(function (r) {
    document.body.style.background = r.status === 403 ? 'rgb(0,160,0)' : 'rgb(200,0,0)';
  }, function () { document.body.style.background = 'rgb(200,0,200)'; });
</script></body></html>)";

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Every process whose command line names `profile`, with that line.
std::vector<std::pair<int, std::string>> processes_on(const fs::path& profile) {
  std::vector<std::pair<int, std::string>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read; the stream then throws.
    std::string line;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    if (line.find("--user-data-dir=" + profile.string()) != std::string::npos)
      found.emplace_back(std::atoi(name.c_str()), line);
  }
  return found;
}

class WebPageProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.put("index.html", kPage);
    site_.put("traps.html", kTraps);
    site_.put("bridge.html", kBridge);
    site_.put("popup.html", "<!doctype html><p>popup");
    site_.put("save.bin", std::string(4096, 'x'));
    ASSERT_NO_FATAL_FAILURE(program_.start());
    ASSERT_NO_FATAL_FAILURE(site_.start("    location /bridge/ { proxy_pass http://127.0.0.1:" +
                                        std::to_string(program_.port()) + "/; }\n"));
  }

  void open(const std::string& path, int width = 640, int height = 360) {
    const Reply r = program_.call("webpage_open", R"({"url":")" + site_.url("/" + path) +
                                                      R"(","width":)" + std::to_string(width) +
                                                      R"(,"height":)" + std::to_string(height) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "null");
  }

  // Frames until one shows `wanted` (the page loads and paints by itself);
  // the last one seen.
  Colour wait_colour(int r, int g, int b, std::chrono::seconds limit = 60s, bool report = true) {
    const auto until = std::chrono::steady_clock::now() + limit;
    Colour c;
    while (std::chrono::steady_clock::now() < until) {
      const auto asked = std::chrono::steady_clock::now();
      const Reply reply = program_.call("webpage_frame");
      const auto took = std::chrono::steady_clock::now() - asked;
      // The command's own bound, with room for the bridge on a busy machine.
      EXPECT_LT(took, 6s);
      if (reply.status == 200) {
        c = colour_of(reply.body, scratch_.path());
        if (near(c, r, g, b)) return c;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (report) {
      ADD_FAILURE() << "the page never showed rgb(" << r << "," << g << "," << b << "); last "
                    << describe(c);
    }
    return c;
  }

  TempDir root_;
  TempDir scratch_;
  Program program_{root_};
  NginxStaticPeer site_;
};

TEST_F(WebPageProgram, FramesShowThePageAndClicksAndScrollsReachIt) {
  ASSERT_NO_FATAL_FAILURE(open("index.html", 640, 360));
  const Colour first = wait_colour(0, 160, 0);
  EXPECT_EQ(first.width, 640);
  EXPECT_EQ(first.height, 360);

  // The right half takes the click but does nothing; the left turns red.
  ASSERT_EQ(program_.call("webpage_click", R"({"x":0.75,"y":0.25})").status, 200);
  ASSERT_EQ(program_.call("webpage_click", R"({"x":0.25,"y":0.5})").status, 200);
  wait_colour(200, 0, 0);

  // 5000 is clamped to 3000: the blue part fills the view.
  ASSERT_EQ(program_.call("webpage_scroll", R"({"dy":5000})").status, 200);
  wait_colour(0, 0, 200);
  // The reload comes back unclicked. The browser puts the reloaded page
  // back at its scroll place, and a scroll sent while the old one is still
  // up is lost, so the test scrolls up until the top shows.
  ASSERT_EQ(program_.call("webpage_reload").status, 200);
  const auto until = std::chrono::steady_clock::now() + 60s;
  Colour top;
  do {
    ASSERT_EQ(program_.call("webpage_scroll", R"({"dy":-3000})").status, 200);
    top = wait_colour(0, 160, 0, 3s, false);
  } while (!near(top, 0, 160, 0) && std::chrono::steady_clock::now() < until);
  EXPECT_TRUE(near(top, 0, 160, 0)) << describe(top);

  // Sizes are clamped, not refused.
  ASSERT_NO_FATAL_FAILURE(open("index.html", 10, 100000));
  const Colour clamped = wait_colour(0, 160, 0);
  EXPECT_EQ(clamped.width, 320);
  EXPECT_EQ(clamped.height, 1080);

  ASSERT_EQ(program_.call("webpage_close").status, 200);
  for (const char* name : {"webpage_frame", "webpage_play"}) {
    const Reply r = program_.call(name);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, "No web page open") << name;
  }
  EXPECT_EQ(program_.call("webpage_click", R"({"x":0.5,"y":0.5})").body, "No web page open");
  EXPECT_EQ(program_.call("webpage_reload").body, "null");
  EXPECT_EQ(program_.call("webpage_close").body, "null");
}

// A source starts with a picture, not a hole: the first frame asked at
// once after an open or a reload answers, however often that happens.
TEST_F(WebPageProgram, TheFirstFrameOfANewOrReloadedPageComesAtOnce) {
  // The browser's own start is not what is measured.
  ASSERT_NO_FATAL_FAILURE(open("index.html"));
  wait_colour(0, 160, 0);
  const auto first_frame = [&](const std::string& after) {
    const auto asked = std::chrono::steady_clock::now();
    const Reply r = program_.call("webpage_frame");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(r.status, 200) << after << ": " << r.body;
    EXPECT_EQ(r.body.compare(0, 3, "\xFF\xD8\xFF"), 0) << after << ": no JPEG";
    // Far above the few tens of ms a paint takes, and clear of the
    // command's own 3 s bound that a missed first paint runs into, also
    // when a parallel run keeps every processor busy.
    EXPECT_LT(took.count(), 2000) << after;
  };
  for (const char* path : {"index.html", "traps.html", "index.html"}) {
    ASSERT_NO_FATAL_FAILURE(open(path));
    first_frame(std::string("open of ") + path);
  }
  ASSERT_EQ(program_.call("webpage_reload").status, 200);
  first_frame("reload");
}

TEST_F(WebPageProgram, ABrowserThatEndedIsReportedAndTheNextOpenStartsAnother) {
  ASSERT_NO_FATAL_FAILURE(open("index.html"));
  wait_colour(0, 160, 0);
  const fs::path profile = program_.data_dir() / "vweb";
  for (const auto& [pid, line] : processes_on(profile)) {
    if (line.find("--type=") == std::string::npos) ::kill(pid, SIGKILL);
  }
  // Each command that needs the page says the viewer is gone, so the
  // studio page stops the source.
  const auto until = std::chrono::steady_clock::now() + 60s;
  Reply r;
  do {
    r = program_.call("webpage_frame");
  } while (r.status == 200 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(r.body.rfind("The web page viewer", 0), 0u) << r.body;
  EXPECT_EQ(program_.call("webpage_play").body.rfind("The web page viewer", 0), 0u);

  ASSERT_NO_FATAL_FAILURE(open("index.html"));
  wait_colour(0, 160, 0);
}

TEST_F(WebPageProgram, LocalFilesPopupsAndDownloadsAreRefused) {
  for (const char* url : {"file:///etc/hostname", "FILE:///etc/hostname", "javascript:alert(1)",
                          "data:text/html,x", "chrome://version", " \\t "}) {
    const Reply r = program_.call("webpage_open", R"({"url":")" + std::string(url) +
                                                      R"(","width":640,"height":360})");
    EXPECT_EQ(r.body, "That web address doesn't look right") << url;
  }

  ASSERT_NO_FATAL_FAILURE(open("traps.html"));
  wait_colour(0, 160, 0);
  ASSERT_EQ(program_.call("webpage_click", R"({"x":0.1,"y":0.5})").status, 200);
  ASSERT_EQ(program_.call("webpage_click", R"({"x":0.9,"y":0.5})").status, 200);
  // The popup is refused, and the page is still the site's after the
  // local link: the popup column's script ran in it.
  ASSERT_EQ(program_.call("webpage_click", R"({"x":0.5,"y":0.5})").status, 200);
  wait_colour(0, 0, 200);
  // Once more, now that any late navigation or download has had its time.
  ASSERT_EQ(program_.call("webpage_reload").status, 200);
  wait_colour(0, 160, 0);
  ASSERT_EQ(program_.call("webpage_click", R"({"x":0.5,"y":0.5})").status, 200);
  wait_colour(0, 0, 200);

  EXPECT_EQ(site_.access_log().find("/popup.html"), std::string::npos);
  for (const fs::path& folder : {program_.home(), program_.data_dir()}) {
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      EXPECT_EQ(it->path().filename().string().find("save"), std::string::npos) << it->path();
    }
  }
}

TEST_F(WebPageProgram, ThePageCannotReachTheBridgeAndNeverHoldsTheKey) {
  ASSERT_NO_FATAL_FAILURE(open("bridge.html"));
  wait_colour(0, 160, 0);
  EXPECT_NE(site_.access_log().find("POST /bridge/ipc/app_version"), std::string::npos);

  const fs::path profile = program_.data_dir() / "vweb";
  const std::string key = percent_decoded(program_.key());
  ASSERT_EQ(key.size(), 20u);
  const auto browsers = processes_on(profile);
  ASSERT_FALSE(browsers.empty());
  for (const auto& [pid, line] : browsers) {
    EXPECT_EQ(line.find(key), std::string::npos) << pid;
    EXPECT_EQ(line.find(program_.key()), std::string::npos) << pid;
  }
  for (auto it = fs::recursive_directory_iterator(profile, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(key), std::string::npos) << it->path();
  }
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);

  // The browser ends with the program, however the program ends.
  ::kill(program_.pid(), SIGKILL);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!processes_on(profile).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(processes_on(profile).empty());
}

}  // namespace
}  // namespace vade::testing
