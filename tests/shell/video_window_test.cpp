// Going live with video from the studio window under a display of the
// test's own (Xvfb), worked with the keyboard alone, against a real nginx
// with its RTMP module: the Video tab, "Check my PC", "● GO VADE WITH
// VIDEO" and "■ STOP VIDEO", with a destination already saved and a tone
// playing on deck A. nginx's recording is the proof: H.264 and AAC, the
// tone at its pitch, a picture that is not flat, closed by the stop.
//
// The window's browser is the system's, started by name from PATH; the
// test puts a small launcher of that name first in PATH that adds the
// browser's fake camera (a moving test card) and grants it, so the studio
// has a webcam picture on a machine without one. The program is unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/nginx_rtmp_peer.h"
#include "common/window_key.h"
#include "common/window_program.h"
// Xlib last: its macros (None, Status, Bool) clash with GoogleTest's names.
#include "common/window_input.h"
#include "shell/x_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vade::testing::find_in_page;
using vade::testing::free_port;
using vade::testing::header_form;
using vade::testing::key;
using vade::testing::NginxRtmpPeer;
using vade::testing::TempDir;
using vade::testing::WindowOptions;
using vade::testing::WindowProgram;
using vade::testing::Xvfb;

constexpr auto kStartTime = 60s;
constexpr auto kStepTime = 30s;
constexpr const char* kStreamKey = "window-show";
constexpr double kTone = 1000;

// Finds `text` in the page and presses Enter on the button holding the match.
void press_button(Display* dpy, const std::string& text) {
  find_in_page(dpy, text);
  key(dpy, XK_Return);
}

bool call(int port, const std::string& key, const std::string& name, const std::string& body) {
  return vade::testing::window_call(port, key, name, body).has_value();
}

std::vector<float> decoded_sound(const fs::path& file, const fs::path& out) {
  int status = -1;
  vade::testing::command_output("ffmpeg -v error -nostdin -y -i '" + file.string() +
                                    "' -map 0:a:0 -ac 1 -ar 48000 -f f32le '" + out.string() +
                                    "' 2>&1",
                                &status);
  if (status != 0) return {};
  const std::string bytes = vade::testing::read_bytes(out);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// A steady tone's pitch from its rising zero crossings, and its RMS.
struct Tone {
  double hz = 0;
  double rms = 0;
};

Tone tone_of(const std::vector<float>& s, std::size_t from, std::size_t to, double rate) {
  Tone t;
  long first = -1;
  long last = -1;
  long crossings = 0;
  double sum = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    sum += double(s[i]) * s[i];
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (first < 0) {
        first = long(i);
      } else {
        ++crossings;
      }
      last = long(i);
    }
  }
  if (crossings > 0) t.hz = crossings * rate / double(last - first);
  t.rms = std::sqrt(sum / double(to - from));
  return t;
}

// The luma of each of the first frames (ffmpeg's signalstats), 0 to 255.
struct Luma {
  int min = 0;
  int max = 0;
  double avg = 0;
};

std::vector<Luma> luma_of(const fs::path& file) {
  const std::string out = vade::testing::command_output(
      "ffmpeg -v error -nostdin -i '" + file.string() +
      "' -map 0:v:0 -frames:v 5 -vf signalstats,metadata=print:file=- -f null - 2>/dev/null");
  std::vector<Luma> frames;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("frame:", 0) == 0) frames.emplace_back();
    if (frames.empty()) continue;
    if (const auto p = line.find("signalstats.YMIN="); p != std::string::npos) {
      frames.back().min = std::atoi(line.c_str() + p + 17);
    } else if (const auto q = line.find("signalstats.YMAX="); q != std::string::npos) {
      frames.back().max = std::atoi(line.c_str() + q + 17);
    } else if (const auto r = line.find("signalstats.YAVG="); r != std::string::npos) {
      frames.back().avg = std::atof(line.c_str() + r + 17);
    }
  }
  return frames;
}

class VideoWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    int made = -1;
    vade::testing::command_output(
        "ffmpeg -v error -y -f lavfi -i 'sine=frequency=1000:duration=120:sample_rate=44100' "
        "-ac 2 -metadata title='Window Tone' -c:a libmp3lame -b:a 128k '" + song_.string() +
            "' 2>&1",
        &made);
    ASSERT_EQ(made, 0) << "ffmpeg could not make the song";
    ASSERT_NO_FATAL_FAILURE(nginx_.start());

    // The launcher that gives the window's browser its fake camera.
    fs::create_directory(bin_);
    vade::testing::write_bytes(bin_ / "chromium",
                               "#!/bin/sh\nexec /usr/bin/chromium --use-fake-device-for-media-stream "
                               "--use-fake-ui-for-media-stream \"$@\"\n");
    ::chmod((bin_ / "chromium").c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);

    // A destination saved before, as the editor stores one.
    const fs::path data = root_ / "data" / "dar.uduri.vozadazi";
    fs::create_directories(data);
    std::string server = nginx_.url("");
    server.pop_back();  // the server address ends before the key
    vade::testing::write_bytes(
        data / "settings.json",
        "{\"video\":{\"show_clock\":true,\"destinations\":[{\"kind\":\"custom\",\"name\":\"My "
        "server\",\"url\":\"" + server + "\",\"key\":\"" + kStreamKey + "\",\"enabled\":true}]}}");
  }

  void TearDown() override {
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
  }

  // Starts the program and waits for its page in the window, focused.
  void open_window() {
    port_ = free_port();
    ASSERT_NE(port_, 0);
    program_ = std::make_unique<WindowProgram>(root_.path(), xvfb_.display(),
                                               WindowOptions{.args = {"--port", std::to_string(port_)}, .env = {}});
    dpy_.reset(XOpenDisplay(xvfb_.display().c_str()));
    ASSERT_TRUE(dpy_);
    const auto window = vade::testing::wait_for_window(dpy_.get(), "VORELL Vade", kStartTime);
    ASSERT_TRUE(window) << program_->err().text();
    ASSERT_TRUE(program_->traced("ipc jingles_get 200", 0, kStartTime)) << program_->err().text();
    XSetInputFocus(dpy_.get(), *window, RevertToParent, CurrentTime);
    XFlush(dpy_.get());
    std::this_thread::sleep_for(300ms);
  }

  Xvfb xvfb_;
  TempDir root_;
  const fs::path song_ = root_ / "tone.mp3";
  const fs::path bin_ = root_ / "bin";
  std::string old_path_;
  NginxRtmpPeer nginx_;
  int port_ = 0;
  std::unique_ptr<WindowProgram> program_;
  std::unique_ptr<Display, int (*)(Display*)> dpy_{nullptr, XCloseDisplay};
};

TEST_F(VideoWindowTest, TheStudioWindowGoesLiveWithItsCameraAndDeckAFromTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  WindowProgram& program = *program_;
  Display* dpy = dpy_.get();
  const auto window_key = vade::testing::window_key_in_memory(program.pid());
  ASSERT_TRUE(window_key) << "the window's key is not in the program's memory";
  const std::string key_header = header_form(*window_key);

  // The tone on deck A, with the commands the deck page uses.
  ASSERT_TRUE(call(port_, key_header, "deck_load", "{\"deck\":0,\"path\":\"" + song_.string() + "\"}"));
  ASSERT_TRUE(call(port_, key_header, "deck_cmd", "{\"deck\":0,\"cmd\":\"play\"}"));

  // The Video tab, then its setup card's check. The main screen shows a
  // moment after the check passes; until then the go-live button is not
  // on the page to be found, and Enter falls on the check button again.
  press_button(dpy, "video");
  press_button(dpy, "check my pc");
  bool started = false;
  for (int tries = 0; tries < 8 && !started; ++tries) {
    std::this_thread::sleep_for(2s);
    press_button(dpy, "go vade with video");
    started = program.traced("ipc video_start 200", 0, 10s);
  }
  ASSERT_TRUE(started) << program.err().text();
  ASSERT_TRUE(nginx_.wait_started(kStreamKey, 1, kStepTime)) << nginx_.error_log();
  ASSERT_TRUE(program.traced("ipc video_packets 200", 0, kStepTime)) << program.err().text();

  // Some seconds on air, then the same button, now "■ STOP VIDEO".
  std::this_thread::sleep_for(8s);
  press_button(dpy, "stop video");
  ASSERT_TRUE(program.traced("ipc video_stop 200", 0, kStepTime)) << program.err().text();
  ASSERT_TRUE(nginx_.wait_ended(kStreamKey, 1, kStepTime)) << nginx_.error_log();
  EXPECT_EQ(nginx_.publishes_started(kStreamKey), 1);

  const fs::path file = nginx_.recording(kStreamKey);
  const auto probe = vade::testing::probe(file);
  ASSERT_EQ(probe.error, "");
  const auto* video = probe.stream("video");
  const auto* audio = probe.stream("audio");
  ASSERT_TRUE(video && audio) << "the recording lacks a stream";
  EXPECT_EQ(video->codec, "h264");
  EXPECT_EQ(audio->codec, "aac");
  ASSERT_FALSE(video->packets.empty());
  ASSERT_FALSE(audio->packets.empty());
  EXPECT_LE(std::abs(video->packets.front().ms - audio->packets.front().ms), 400);
  EXPECT_GE(probe.duration, 6.0);
  // The sound goes on with the picture, without holes; its tail may be
  // short, as the stop cuts what a busy machine had not yet encoded.
  const auto span = [](const vade::testing::ProbeStream& s) {
    return s.packets.back().ms - s.packets.front().ms;
  };
  EXPECT_GE(span(*audio), span(*video) * 3 / 4) << "the picture spans " << span(*video) << " ms";
  std::int64_t hole = 0;
  for (std::size_t i = 1; i < audio->packets.size(); ++i)
    hole = std::max(hole, audio->packets[i].ms - audio->packets[i - 1].ms);
  EXPECT_LE(hole, 1000) << "a hole in the sound";

  const std::vector<float> sound = decoded_sound(file, root_ / "sound.f32");
  ASSERT_GE(sound.size(), 48000u * 6) << "less than 6 s of sound";
  const Tone tone = tone_of(sound, 48000 * 2, 48000 * 6, 48000);
  EXPECT_NEAR(tone.hz, kTone, 5);
  const double dbfs = 20 * std::log10(std::max(tone.rms, 1e-9) * std::sqrt(2.0));
  EXPECT_GT(dbfs, -40);
  EXPECT_LT(dbfs, 0);

  // The camera's test card fills the frame: a wide luma range, and not the
  // dark frame that the overlays alone would leave.
  const std::vector<Luma> frames = luma_of(file);
  ASSERT_GE(frames.size(), 5u);
  for (const Luma& f : frames) {
    EXPECT_GE(f.max - f.min, 80) << "a flat picture";
    EXPECT_GE(f.avg, 50) << "a dark picture: no camera";
  }
}

}  // namespace
