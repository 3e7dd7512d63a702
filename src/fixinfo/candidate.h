// One possible identity of a song, as a music service reported it.
//
// Written as one JSON object with its ten keys in declared order ("duration"
// null when unknown or not finite, 215 written 215.0); read back from the
// fix-info cache with every key optional, unknown keys skipped, and a
// repeated key or a value of the wrong type making the whole value
// unreadable (json::read_value with Dupes::refuse throws json::ReadError).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace vade::fixinfo {

struct Candidate {
  std::string title;
  std::string artist;
  std::string album;
  std::string year;  // at most four characters; empty when none was given
  std::optional<double> duration;  // seconds
  std::string cover;    // empty, or an https:// address
  std::string preview;  // empty, or an https:// address
  std::string source;   // "iTunes", "ZMI" or "Deezer" (merged: "iTunes + Deezer")
  std::uint8_t score = 0;  // 0..100
  bool time_ok = false;    // its length agrees with the file's

  bool operator==(const Candidate&) const = default;

  static constexpr std::string_view json_name = "Candidate";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("title", self.title);
    f("artist", self.artist);
    f("album", self.album);
    f("year", self.year);
    f("duration", self.duration);
    f("cover", self.cover);
    f("preview", self.preview);
    f("source", self.source);
    f("score", self.score);
    f("time_ok", self.time_ok);
  }
};

}  // namespace vade::fixinfo
