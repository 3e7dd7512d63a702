// The page's commands of the live video output and of the video file's
// sound.
//
// video_start turns the enabled destinations of the saved settings into one
// sender thread each and switches the mixer's video tap on; video_stop ends
// them; video_status reports them; video_audio_pull hands the page the mix
// the tap collected; video_packet and video_packets fan the page's encoded
// packets out; video_sound_in and video_sound_set feed and switch the video
// file's sound in the mixer; video_aac_encode (aac_command.h) makes the AAC
// of the page's video sound.
// The web-page picture source's webpage_* commands are bound here too
// (webpage/webpage_commands.h).
//
// Lock rules: starts and stops run one at a time (a process-wide turn held
// for the whole command, on its worker); they take the video slot only to
// take an output out or put one in, and stop threads without it; the
// packet commands hold the slot for the whole fan-out of their packets,
// on the event-loop thread; the sound commands take the mixer's video-sound
// lock once and nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/mixer/mixer.h"
#include "json/command.h"
#include "platform/locked.h"
#include "video/video_output.h"
#include "video/video_records.h"

namespace vade::video {

using VideoSlot = platform::Locked<std::optional<VadeVideo>>;

// What the video commands need from the program around them. A context
// without a slot or mixer stands for the program before its setup: the
// commands read their arguments, then answer "Not available yet.".
struct VideoContext {
  VideoSlot* video = nullptr;
  std::shared_ptr<audio::Mixer> mixer;
  std::filesystem::path data_dir;
  // Bring the stand-alone input capture in line with the video being live
  // or not; both run on the calling worker, which waits for them.
  std::function<void()> sync_input_capture;
  std::function<void()> sync_input_task;
};

inline constexpr const char* kNoDestination =
    "Turn on at least one place to go live (YouTube, Facebook or your own server).";

// Answers the engine sample rate, or the text to show.
json::Answer video_start(const VideoContext& context, const VideoMeta& meta);
json::Answer video_stop(const VideoContext& context);
VideoStatusAnswer video_status(VideoSlot& slot);
// The engine rate as u32 little-endian, then the tap's samples as f32
// little-endian.
std::string video_audio_pull(audio::Mixer& mixer);
// Parsed packets go to the running output, if any, in order.
void video_packets_in(VideoSlot& slot, std::vector<VideoPacket> packets);
void video_sound_in(audio::Mixer& mixer, std::string_view body);
void video_sound_set(audio::Mixer& mixer, bool on, float gain);

void register_video_commands(json::CommandRegistry& registry, VideoContext context);

}  // namespace vade::video
