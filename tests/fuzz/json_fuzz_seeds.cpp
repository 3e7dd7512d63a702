// Writes the JSON fuzzer's seed corpus into the folder it is given: the
// records as the program itself writes them (so the seeds follow the
// records as they change), a command argument, and a few hand-made texts
// at the edges of the grammar.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "library/song.h"
#include "settings/settings.h"

namespace {

using namespace vade;

// Fills fields with awkward values (a quote and backslash in the password, a fractional gain, a
// float near zero and one near the float limit in a cover) so the seeds reach string escaping and
// number writing.
settings::Settings busy_settings() {
  settings::Settings s;
  s.server.host = "radio.example";
  s.server.password = "p\"w\\d";
  s.audio.gain_db = -3.25f;
  s.archive.enabled = true;
  s.archive.mode = settings::ArchiveMode::schedule;
  s.archive.windows.push_back(settings::TimeWindow{});
  s.archive.fallbacks = {"/tmp/a", "/tmp/b"};
  s.archive.max_total_gb = 0.1;
  settings::ExtraOutput extra;
  extra.server.server_type = settings::ServerType::icecast;
  s.extra_outputs.push_back(extra);
  s.video.destinations.push_back(settings::VideoDest{});
  s.video.covers.push_back(settings::VideoCover{0.5f, 0.25f, 1e-7f, 3.4e38f, "blur"});
  s.video.lists.push_back(settings::VideoList{"Loop", {"a.mp4", "b.mp4"}});
  return s;
}

// One song full of non-ASCII text, a line separator and a tab, and one with empty strings and no
// duration, so both shapes of a song are seeded.
library::Library busy_library() {
  library::Library lib;
  lib.folders = {"/music"};
  lib.files = {"/music/a.mp3"};
  lib.songs.push_back(library::Song{"/music/a.mp3", "Á \u2028 tab\t", "Artist", "", 183.04,
                                    1700000000, "1999", true, true});
  lib.songs.push_back(library::Song{"http://radio.example/live", "", "", "", std::nullopt, 0,
                                    "", false, false});
  lib.fixed["/music/a.mp3"] = library::Fix{"T", "A", "B", "1999", "", true, "zmi"};
  return lib;
}

// Grammar edges: a repeated key, numbers past double range, deep nesting, every escape including a
// surrogate pair, the largest 64-bit mtime, and bare literals.
const std::vector<std::string_view> kHandMade = {
    R"({"a":1,"a":2})",
    R"([-0,0.0,-0.0,1e400,-1e-400,123456789012345678901234567890,5E+3])",
    R"("\u0000\u001f\"\\\/\b\f\n\r\t\ud83c\udfb5 é")",
    R"([[[[[[[[[[[[[[[[{"":{"":[]}}]]]]]]]]]]]]]]]])",
    R"( {"mtime":18446744073709551615,"path":"","title":"","artist":"","album":""} )",
    R"(["/p","t","a","b",null,0,"",false,true])",
    R"({"server_type":{"icecast":null}})",
    "null",
    "true",
};

// Replaces any existing file and writes the text as it stands, with no line end added.
void write(const std::filesystem::path& dir, const std::string& name, std::string_view text) {
  std::ofstream(dir / name, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);

  const settings::Settings busy = busy_settings();
  write(dir, "settings-default", json::to_text(settings::Settings{}, json::Layout::pretty));
  write(dir, "settings-busy", json::to_text(busy, json::Layout::pretty));
  // The busy settings nested under a "settings" key, as a command argument carries them.
  write(dir, "settings-argument",
        R"({"settings":)" + json::to_text(busy, json::Layout::compact) + "}");

  std::string lib;
  // Written through the library's own writer rather than to_text, so this seed changes whenever
  // that writer does.
  library::write_library_json(busy_library(), lib);
  write(dir, "library", lib);
  std::string song;
  library::write_song_json(busy_library().songs.front(), song);
  write(dir, "song", song);

  // Named edge-0, edge-1, … in table order.
  for (std::size_t i = 0; i < kHandMade.size(); ++i) {
    write(dir, "edge-" + std::to_string(i), kHandMade[i]);
  }
  return 0;
}
