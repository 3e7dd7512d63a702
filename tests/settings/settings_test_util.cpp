/*
 * Builds a settings record whose fields sit at the edges of what they can hold, and strips the
 * whitespace outside strings from JSON text so tests can compare two layouts of the same JSON.
 * rich_settings fills each section in turn, by aggregate initialisation or by member assignment,
 * and returns the record by value. strip_layout makes one pass over the text and tracks whether it
 * is inside a string.
 */
#include "settings_test_util.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vade::settings::testing {

namespace fs = std::filesystem;

Settings rich_settings() {
  using namespace std::string_literals;
  Settings s;
  s.server = {ServerType::icecast, "radio.example.org", 65535, "pa\"ss\\word", 4294967295u,
              "/live", "dj", "Caf\xC3\xA9 \xF0\x9F\x8E\xB5 \"Night\"\n\tLine", "Jazz/Soul",
              "https://example.org/?a=1&b=2", true};
  // -0.0f compares equal to 0.0f, so only its sign bit tells the two apart.
  s.audio = {"in:alsa_input.usb-mic", -0.0f, 65535, true, false, 255, true, "out:sink\x01"};
  s.archive.enabled = true;
  s.archive.mode = ArchiveMode::schedule;
  s.archive.windows = {TimeWindow{"Morning", {0, 1, 2, 3, 4}, "06:00", "09:00"},
                       TimeWindow{"Late \u00e9", {5, 6, 255}, " 22:00", "02:00"}};
  s.archive.split_minutes = 4294967295u;
  s.archive.align_to_clock = false;
  s.archive.folder = "/home/dj/Music/{station}/{year}/{month}";
  s.archive.filename = "{show}_\\{day}";
  s.archive.keep_days = 0;
  s.archive.max_total_gb = 1e16;
  s.archive.min_free_gb = -2.5;
  s.archive.fallbacks = {"/mnt/backup/{year}", "\x1f"};
  s.extra_outputs = {
      ExtraOutput{false, "Mobile", {ServerType::shoutcast1, "10.0.0.1", 0, "", 0, "", "",
                                    "Own name", "", "", false},
                  48, true},
      ExtraOutput{},
  };
  s.calls = {"my-station", std::string(48, 'a'), "DJ \"Q\"", 255, false, false};
  // The s suffix keeps the embedded NUL, so the camera holds six characters; a plain literal would
  // stop at the NUL and give "cam".
  s.video.camera = "cam\0id"s;
  s.video.quality = "1080p";
  s.video.fps = 0;
  s.video.logo_text = "\xE2\x80\xA2 VORELL \xE2\x80\xA2";
  s.video.logo_image = "data:image/png;base64,iVBORw0KGgo=";
  s.video.show_logo = false;
  s.video.show_now_playing = false;
  s.video.show_clock = false;
  s.video.show_vade = false;
  s.video.destinations = {VideoDest{true, "YT", "youtube", "", "abcd-efgh"},
                          VideoDest{false, "", "custom", "rtmps://x.example/app", "k"}};
  s.video.web_url = "https://example.org/board";
  s.video.web_refresh = 15;
  // 3.4e38f lies just under the largest float, and 1.17549435e-38f is the smallest normal float.
  s.video.adjust = {"stretch", 0.1f, -1.0f, 1.0f, 0.45f, 1e-7f, 3.4e38f, 1.17549435e-38f};
  s.video.file_sound = false;
  s.video.file_sound_gain = 1.5f;
  s.video.audio_kbps = 192;
  s.video.covers = {VideoCover{0.1f, 0.2f, 0.02f, 0.5f, "black"},
                    VideoCover{0.0f, 0.0f, 1.0f, 1.0f, "blur"}};
  s.video.tv_url = "https://tv.example/live.m3u8";
  s.video.lists = {VideoList{"My videos", {"/home/dj/v.mp4", "https://x.example/a#vorell=5;A%20B"}},
                   VideoList{"Empty", {}}};
  s.video.list_name = "My videos";
  s.video.list_loop = false;
  s.video.list_shuffle = true;
  return s;
}

// For example, { "a" : "b c" } becomes {"a":"b c"}: the spaces inside the string survive.
std::string strip_layout(std::string_view text) {
  std::string out;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      out.push_back(c);
      // A character after a backslash is copied and never ends the string, so in "x\"y" the
      // escaped quote keeps in_string set.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vade::settings::testing
