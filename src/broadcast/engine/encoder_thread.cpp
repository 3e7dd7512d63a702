#include "broadcast/engine/encoder_thread.h"

#include <lame/lame.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <span>
#include <utility>

namespace vade::broadcast {

namespace {

constexpr auto kBlockWait = std::chrono::milliseconds(250);
// LAME's own worst case for one call is 1.25 × samples + 7200 bytes.
constexpr std::size_t kMp3Slack = 7200;

// Encodes one block with `slot` into `out`; the bytes made (0 on error).
std::size_t encode(EncoderSlot& slot, const std::vector<std::int16_t>& stereo,
                   const std::vector<std::int16_t>& mono, std::vector<std::uint8_t>& out) {
  const std::vector<std::int16_t>& pcm = slot.mono ? mono : stereo;
  const std::size_t k = pcm.size();
  out.resize(k + (k + 3) / 4 + kMp3Slack);
  const int size = static_cast<int>(out.size());
  // LAME takes non-const buffers but only reads them.
  auto* samples = const_cast<short*>(pcm.data());
  const int made =
      slot.mono ? lame_encode_buffer(slot.encoder.get(), samples, nullptr, static_cast<int>(k),
                                     out.data(), size)
                : lame_encode_buffer_interleaved(slot.encoder.get(), samples,
                                                 static_cast<int>(k / 2), out.data(), size);
  return made > 0 ? static_cast<std::size_t>(made) : 0;
}

}  // namespace

void encoder_thread(EncoderThreadParts parts) {
  std::vector<EncoderSlot>& slots = parts.slots;
  std::vector<std::int16_t> stereo;
  std::vector<std::int16_t> mono;
  std::vector<std::uint8_t> out;
  bool need_stereo = false;
  bool need_mono = false;
  for (const EncoderSlot& slot : slots) (slot.mono ? need_mono : need_stereo) = true;

  for (;;) {
    std::optional<audio::ProgramBlock> block = parts.receiver.receive_for(kBlockWait);
    if (!block) {
      if (parts.receiver.senders_gone() || parts.stop->load()) break;
      continue;
    }
    const std::span<const float> samples(*block);
    if (need_stereo) convert_stereo(samples, stereo);
    if (need_mono) convert_mono(samples, mono);
    // The mixer queues blocks in batches: the senders and the archive are
    // woken for the last one of a batch only.
    const bool more_coming = parts.receiver.size() > 0;
    for (EncoderSlot& slot : slots) {
      const std::size_t n = encode(slot, stereo, mono, out);
      if (n == 0) continue;
      out.resize(n);
      // A full or closed queue loses this block for that output only.
      for (OutputSender& sender : slot.senders) (void)sender.try_send(out, more_coming);
      if (slot.feeds_archive && parts.archive) {
        parts.archive->offer(out, archive_clock_now(), more_coming);
      }
    }
    if (parts.stop->load()) break;
  }

  if (parts.archive) {
    out.clear();
    for (EncoderSlot& slot : slots) {
      if (!slot.feeds_archive) continue;
      out.resize(kMp3Slack);
      const int made =
          lame_encode_flush_nogap(slot.encoder.get(), out.data(), static_cast<int>(out.size()));
      // The tail goes to the archive only: the streams simply end.
      out.resize(made > 0 ? static_cast<std::size_t>(made) : 0);
      break;
    }
    parts.archive->finish(out, archive_clock_now());
    parts.archive.reset();
  }
  drop_encoders(slots);
}

}  // namespace vade::broadcast
