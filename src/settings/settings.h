// The station's persisted settings: one record tree kept in settings.json.
//
// Every record declares its fields once, in order; that order is the key
// order when a record is written and the element order when it is read in
// array form. A default-constructed record is the record's default, which
// is what a missing key or a missing array tail yields.
//
// Nothing keeps settings in memory between uses: each user loads the file
// when it needs a setting. Callers that read, change and save the file hold
// platform::file_lock(data_dir / "settings.json") across the sequence.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace vade::settings {

enum class ServerType : std::uint8_t { shoutcast1, shoutcast2, icecast };
enum class ArchiveMode : std::uint8_t { vade, schedule, always };

}  // namespace vade::settings

// The words, in declared order; reasons list them in this order.
namespace vade::json {

template <>
struct EnumWords<settings::ServerType> {
  static constexpr std::string_view json_name = "ServerType";
  static constexpr std::array<std::string_view, 3> words{"shoutcast1", "shoutcast2", "icecast"};
};

template <>
struct EnumWords<settings::ArchiveMode> {
  static constexpr std::string_view json_name = "ArchiveMode";
  static constexpr std::array<std::string_view, 3> words{"vade", "schedule", "always"};
};

}  // namespace vade::json

namespace vade::settings {

// One streaming-server connection: the main one, and one per extra output.
struct ServerSettings {
  ServerType server_type = ServerType::shoutcast2;
  std::string host;
  std::uint16_t port = 8000;
  std::string password;
  std::uint32_t sid = 1;
  std::string mount = "/stream";
  std::string username = "source";
  std::string station_name = "My Station";
  std::string genre = "Zembo";
  std::string url;
  bool is_public = false;  // key "public"

  bool operator==(const ServerSettings&) const = default;

  static constexpr std::string_view json_name = "ServerSettings";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("server_type", self.server_type);
    f("host", self.host);
    f("port", self.port);
    f("password", self.password);
    f("sid", self.sid);
    f("mount", self.mount);
    f("username", self.username);
    f("station_name", self.station_name);
    f("genre", self.genre);
    f("url", self.url);
    f("public", self.is_public);
  }
};

// The outside input, the main encoder and the output device.
struct AudioSettings {
  std::string device;
  float gain_db = 0.0f;
  std::uint16_t bitrate = 128;
  bool mono = false;
  bool input_enabled = true;
  std::uint8_t input_channels = 0;
  bool auto_talk = false;
  std::string speakers;

  bool operator==(const AudioSettings&) const = default;

  static constexpr std::string_view json_name = "AudioSettings";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("device", self.device);
    f("gain_db", self.gain_db);
    f("bitrate", self.bitrate);
    f("mono", self.mono);
    f("input_enabled", self.input_enabled);
    f("input_channels", self.input_channels);
    f("auto_talk", self.auto_talk);
    f("speakers", self.speakers);
  }
};

// A further stream output with a connection of its own.
struct ExtraOutput {
  bool enabled = true;
  std::string name = "Output 2";
  ServerSettings server;
  std::uint16_t bitrate = 128;
  bool mono = false;

  bool operator==(const ExtraOutput&) const = default;

  static constexpr std::string_view json_name = "ExtraOutput";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("enabled", self.enabled);
    f("name", self.name);
    f("server", self.server);
    f("bitrate", self.bitrate);
    f("mono", self.mono);
  }
};

// One recording window of the "schedule" archive mode.
struct TimeWindow {
  std::string name = "Show";
  std::vector<std::uint8_t> days{0, 1, 2, 3, 4};  // 0 = Monday
  std::string start = "06:00";
  std::string end = "09:00";

  bool operator==(const TimeWindow&) const = default;

  static constexpr std::string_view json_name = "TimeWindow";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("name", self.name);
    f("days", self.days);
    f("start", self.start);
    f("end", self.end);
  }
};

struct ArchiveSettings {
  bool enabled = false;
  ArchiveMode mode = ArchiveMode::vade;
  std::vector<TimeWindow> windows;
  std::uint32_t split_minutes = 60;
  bool align_to_clock = true;
  std::string folder;
  std::string filename = "{station}_{show}_{year}-{month}-{day}_{hour}{min}";
  std::uint32_t keep_days = 30;
  double max_total_gb = 50.0;
  double min_free_gb = 10.0;
  std::vector<std::string> fallbacks;

  bool operator==(const ArchiveSettings&) const = default;

  static constexpr std::string_view json_name = "ArchiveSettings";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("enabled", self.enabled);
    f("mode", self.mode);
    f("windows", self.windows);
    f("split_minutes", self.split_minutes);
    f("align_to_clock", self.align_to_clock);
    f("folder", self.folder);
    f("filename", self.filename);
    f("keep_days", self.keep_days);
    f("max_total_gb", self.max_total_gb);
    f("min_free_gb", self.min_free_gb);
    // Normally empty: the engine adds its own fallbacks to its working copy.
    f("fallbacks", self.fallbacks, json::Field::omit_empty);
  }
};

// The station's call-in line and the DJ's call-in preferences.
struct CallSettings {
  std::string slug;
  std::string key;
  std::string dj_name;
  std::uint8_t max = 5;
  bool dip = true;
  bool ring = true;

  bool operator==(const CallSettings&) const = default;

  static constexpr std::string_view json_name = "CallSettings";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("slug", self.slug);
    f("key", self.key);
    f("dj_name", self.dj_name);
    f("max", self.max);
    f("dip", self.dip);
    f("ring", self.ring);
  }
};

// A place the video goes live to.
struct VideoDest {
  bool enabled = false;
  std::string name;
  std::string kind;
  std::string url;
  std::string key;

  bool operator==(const VideoDest&) const = default;

  static constexpr std::string_view json_name = "VideoDest";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("enabled", self.enabled);
    f("name", self.name);
    f("kind", self.kind);
    f("url", self.url);
    f("key", self.key);
  }
};

// How the source picture sits in the frame.
struct VideoAdjust {
  std::string fit = "fill";
  float zoom = 1.0f;
  float x = 0.0f;
  float y = 0.0f;
  float crop_l = 0.0f;
  float crop_r = 0.0f;
  float crop_t = 0.0f;
  float crop_b = 0.0f;

  bool operator==(const VideoAdjust&) const = default;

  static constexpr std::string_view json_name = "VideoAdjust";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("fit", self.fit);
    f("zoom", self.zoom);
    f("x", self.x);
    f("y", self.y);
    f("crop_l", self.crop_l);
    f("crop_r", self.crop_r);
    f("crop_t", self.crop_t);
    f("crop_b", self.crop_b);
  }
};

// A box that hides part of the picture.
struct VideoCover {
  float x = 0.0f;
  float y = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  std::string mode;

  bool operator==(const VideoCover&) const = default;

  static constexpr std::string_view json_name = "VideoCover";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("x", self.x);
    f("y", self.y);
    f("w", self.w);
    f("h", self.h);
    f("mode", self.mode);
  }
};

// A named video playlist.
struct VideoList {
  std::string name;
  std::vector<std::string> items;

  bool operator==(const VideoList&) const = default;

  static constexpr std::string_view json_name = "VideoList";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("name", self.name);
    f("items", self.items);
  }
};

struct VideoSettings {
  std::string camera;
  std::string quality = "720p";
  std::uint32_t fps = 30;
  std::string logo_text;
  std::string logo_image;  // a data URL, up to about 2 MB
  bool show_logo = true;
  bool show_now_playing = true;
  bool show_clock = true;
  bool show_vade = true;
  std::vector<VideoDest> destinations;
  std::string web_url;
  std::uint32_t web_refresh = 0;
  VideoAdjust adjust;
  bool file_sound = true;
  float file_sound_gain = 1.0f;
  std::uint32_t audio_kbps = 128;
  std::vector<VideoCover> covers;
  std::string tv_url;
  std::vector<VideoList> lists;
  std::string list_name;
  bool list_loop = true;
  bool list_shuffle = false;

  bool operator==(const VideoSettings&) const = default;

  static constexpr std::string_view json_name = "VideoSettings";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("camera", self.camera);
    f("quality", self.quality);
    f("fps", self.fps);
    f("logo_text", self.logo_text);
    f("logo_image", self.logo_image);
    f("show_logo", self.show_logo);
    f("show_now_playing", self.show_now_playing);
    f("show_clock", self.show_clock);
    f("show_vade", self.show_vade);
    f("destinations", self.destinations);
    f("web_url", self.web_url);
    f("web_refresh", self.web_refresh);
    f("adjust", self.adjust);
    f("file_sound", self.file_sound);
    f("file_sound_gain", self.file_sound_gain);
    f("audio_kbps", self.audio_kbps);
    f("covers", self.covers);
    f("tv_url", self.tv_url);
    f("lists", self.lists);
    f("list_name", self.list_name);
    f("list_loop", self.list_loop);
    f("list_shuffle", self.list_shuffle);
  }
};

struct Settings {
  ServerSettings server;
  AudioSettings audio;
  ArchiveSettings archive;
  std::vector<ExtraOutput> extra_outputs;
  CallSettings calls;
  VideoSettings video;

  bool operator==(const Settings&) const = default;

  static constexpr std::string_view json_name = "Settings";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("server", self.server);
    f("audio", self.audio);
    f("archive", self.archive);
    f("extra_outputs", self.extra_outputs);
    f("calls", self.calls);
    f("video", self.video);
  }
};

// ---- operations ------------------------------------------------------------

// The file's name inside the data folder.
inline constexpr std::string_view kSettingsFileName = "settings.json";

struct LoadedSettings {
  Settings settings;
  // settings.json exists but could not be read or parsed; a caller that
  // replaces it keeps a copy first (platform::keep_bad_copy).
  bool unreadable = false;
};

// Reads data_dir/settings.json. Whatever goes wrong, the whole default
// Settings comes back, never a partly read record.
LoadedSettings load_settings_checked(const std::filesystem::path& data_dir);
Settings load_settings(const std::filesystem::path& data_dir);

// Reads the `settings` argument of a command call. Throws
// json::ArgumentError with the text the page shows.
Settings settings_from_value(const json::Value& args, std::string_view command);

// Replaces data_dir/settings.json (pretty layout, mode 0600: it holds the
// call-in key and stream passwords), creating the folder first. Returns the
// system's error text on failure; the old file is then untouched.
std::optional<std::string> save_settings_file(const std::filesystem::path& data_dir,
                                              const Settings& s);

// Saves settings as the page sent them, keeping the stored speakers choice,
// under the file's lock; an unreadable old file is kept as a .bad copy
// first. Returns the system's error text on failure.
std::optional<std::string> save_page_settings(const std::filesystem::path& data_dir, Settings s);

// The get_settings answer: the file's text in the compact layout.
std::string write_settings_json(const Settings& s);

}  // namespace vade::settings
