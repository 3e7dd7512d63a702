// One video destination of the settings turned into the RtmpTarget its
// sender publishes to: the link (or the kind's default link when it is
// empty) split into scheme, host, port and app, and the stream key, given
// on its own or as the link's last path segment; and a server's words with
// the key taken out.
//
// Pure functions; no state and no lock. Failure texts never hold the key.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "settings/settings.h"
#include "video/video_records.h"

namespace vade::video {

// Default links of the kinds that have one.
inline constexpr std::string_view kYoutubeLink = "rtmp://a.rtmp.youtube.com/live2";
inline constexpr std::string_view kFacebookLink = "rtmps://live-api-s.facebook.com:443/rtmp/";

// The destination's name without surrounding white space, or its kind
// when that leaves nothing.
std::string target_name(const settings::VideoDest& dest);

// The target, or the failure text "{name}: {message}".
std::variant<RtmpTarget, std::string> parse_rtmp_target(const settings::VideoDest& dest);

// A server may quote the stream name back in its own words, in other
// letter case or percent-encoded. Every stretch of `text` that spells
// `key` becomes one "…": each character of the key as any character of
// the same simple case folding (platform::fold_case), as it is or as the
// "%XX" of its UTF-8 bytes (hex digits in either case); a byte of either
// that is not UTF-8 only as itself or its "%XX". From each place the
// longest stretch counts, overlapping stretches are one, touching ones
// two, and this goes on until nothing changes. A key of any length is
// hidden: a short one garbles the sentence, but never shows. The page
// hides keys by the same rule.
std::string without_key(std::string text, std::string_view key);

}  // namespace vade::video
