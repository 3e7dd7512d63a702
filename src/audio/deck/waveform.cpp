/*
 * Decodes a whole file once to draw the deck's loudness overview and to measure its real length.
 * compute_waveform folds each decoded frame's louder channel into fixed-size group maxima, then
 * reduce_peaks spreads those groups over exactly `count` bytes.
 */
#include "audio/deck/waveform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "audio/deck/track.h"

namespace vade::audio {

namespace {

// Without a stated length, groups are sized for a four-minute file.
constexpr std::uint64_t kGuessSeconds = 240;

}  // namespace

std::vector<std::uint8_t> reduce_peaks(const std::vector<float>& groups, std::size_t count) {
  std::vector<std::uint8_t> out(count, 0);
  const std::uint64_t p = groups.size();
  for (std::size_t k = 0; k < count; ++k) {
    // Bucket k takes groups from p·k/count up to p·(k+1)/count, widened to at least one group;
    // with 3 groups and 6 bytes the buckets read groups 0,0,1,1,2,2.
    const std::uint64_t lo = p * k / count;
    const std::uint64_t hi = std::min<std::uint64_t>(std::max(lo + 1, p * (k + 1) / count), p);
    if (lo >= hi) continue;  // only when there are no groups at all
    float m = 0.0f;
    for (std::uint64_t i = lo; i < hi; ++i) m = std::max(m, groups[i]);
    out[k] = static_cast<std::uint8_t>(std::clamp(m, 0.0f, 1.0f) * 255.0f);
  }
  return out;
}

WaveformOrMessage compute_waveform(const std::filesystem::path& path, std::size_t count) {
  TrackOrMessage opened = open_track(path);
  if (auto* message = std::get_if<std::string>(&opened)) return std::move(*message);
  OpenTrack& track = std::get<OpenTrack>(opened);

  const std::uint64_t estimate =
      track.frames ? *track.frames : std::uint64_t{track.sample_rate} * kGuessSeconds;
  // Group size comes from the stated length, or four minutes when none is stated: 44100 Hz × 240 s
  // / 800 peaks gives 13,230 frames per group. Both maxima keep a zero count or estimate from
  // dividing by zero or giving empty groups.
  const std::uint64_t per_peak =
      std::max<std::uint64_t>(std::max<std::uint64_t>(estimate, 1) / std::max<std::size_t>(count, 1), 1);

  std::vector<float> groups;
  std::vector<std::array<float, 2>> frames;
  std::uint64_t total = 0;
  std::uint64_t in_group = 0;
  float running = 0.0f;
  while (decode_next_packet(track, frames)) {
    for (const auto& f : frames) {
      running = std::max(running, std::max(std::fabs(f[0]), std::fabs(f[1])));
      if (++in_group == per_peak) {
        groups.push_back(running);
        running = 0.0f;
        in_group = 0;
      }
    }
    total += frames.size();
  }
  // The last, partial group is kept, so the end of the file still shows in the final peaks.
  if (in_group > 0) groups.push_back(running);

  Waveform result;
  result.peaks = reduce_peaks(groups, count);
  // The length counts frames actually decoded, not the container's stated figure.
  result.duration = static_cast<double>(total) / static_cast<double>(track.sample_rate);
  return result;
}

}  // namespace vade::audio
