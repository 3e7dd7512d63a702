// The input's data and error callbacks and the sample conversions they use.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "audio/dsp/dsp.h"
#include "audio/capture/input_capture_parts.h"

namespace vade::audio {

namespace {

// Bytes are gathered least significant first into the unsigned type, so no shift reaches a sign
// bit, and only then cast to T; bytes 0x34 0x12 read as int16_t give 0x1234.
template <class T>
T read_le(const std::byte* p) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  return static_cast<T>(u);
}

// Most significant byte first: each step shifts what was read up by eight bits, so bytes 0x12 0x34
// also give 0x1234.
template <class T>
T read_be(const std::byte* p) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>((u << 8) | static_cast<U>(p[i]));
  return static_cast<T>(u);
}

// Dividing by these maps the most negative integer to exactly -1.0 and the most positive to just
// under 1.0.
constexpr float kTwo15 = 32768.0f;
constexpr float kTwo31 = 2147483648.0f;

}  // namespace

// A refused format comes back as the name the capture thread puts inside "This device uses an
// unsupported audio format (...)"; invalid and any unlisted value fall through to "unknown".
std::variant<InputFormat, std::string> input_format(platform::PulseWire wire) {
  using W = platform::PulseWire;
  switch (wire) {
    case W::u8: return InputFormat::u8;
    case W::s16le: return InputFormat::i16le;
    case W::s16be: return InputFormat::i16be;
    case W::s32le: return InputFormat::i32le;
    case W::s32be: return InputFormat::i32be;
    case W::f32le: return InputFormat::f32le;
    case W::f32be: return InputFormat::f32be;
    // Packed or padded, these are 24-bit integers.
    case W::s24le:
    case W::s24be:
    case W::s24_32le:
    case W::s24_32be: return std::string("I24");
    case W::alaw: return std::string("ALAW");
    case W::ulaw: return std::string("ULAW");
    case W::invalid: break;
  }
  return std::string("unknown");
}

std::size_t input_sample_bytes(InputFormat format) {
  switch (format) {
    case InputFormat::u8: return 1;
    case InputFormat::i16le:
    case InputFormat::i16be: return 2;
    // The 32-bit integer and both float formats.
    default: return 4;
  }
}

// The float formats only reinterpret the bits, so infinities and NaN reach the caller unchanged;
// on_input_data replaces them. For u8, 0 gives -1.0, 128 gives 0.0 and 255 gives 127/128.
float input_sample(InputFormat format, const std::byte* p) {
  switch (format) {
    case InputFormat::u8:
      return (static_cast<float>(std::to_integer<unsigned>(p[0])) - 128.0f) / 128.0f;
    case InputFormat::i16le: return static_cast<float>(read_le<std::int16_t>(p)) / kTwo15;
    case InputFormat::i16be: return static_cast<float>(read_be<std::int16_t>(p)) / kTwo15;
    case InputFormat::i32le: return static_cast<float>(read_le<std::int32_t>(p)) / kTwo31;
    case InputFormat::i32be: return static_cast<float>(read_be<std::int32_t>(p)) / kTwo31;
    case InputFormat::f32le: return std::bit_cast<float>(read_le<std::uint32_t>(p));
    case InputFormat::f32be: return std::bit_cast<float>(read_be<std::uint32_t>(p));
  }
  // Reached only for a value outside the enumeration.
  return 0.0f;
}

void on_input_data(std::span<const std::byte> buffer, InputDelivery& delivery) {
  InputLevels& levels = *delivery.levels;
  // The floor of one channel keeps frame_bytes above zero for the division below.
  const std::size_t channels = std::max(delivery.channels, 1u);
  const std::size_t sample_bytes = input_sample_bytes(delivery.format);
  const std::size_t frame_bytes = sample_bytes * channels;
  // Trailing bytes of a partial frame are dropped: 1002 bytes of i16 stereo are 4-byte frames, so
  // 250 frames and 2 bytes left over.
  const std::size_t frames = buffer.size() / frame_bytes;
  if (frames == 0) return;

  // Both are read once per buffer, so a change takes effect from the next buffer, never in the
  // middle of one.
  const float gain = levels.gain.load(std::memory_order_relaxed);
  const std::uint8_t mode = levels.mode.load(std::memory_order_relaxed);
  std::vector<float>& block = delivery.block;
  // The block is interleaved stereo, two floats per frame whatever the device's channel count;
  // resize keeps the capacity from earlier buffers.
  block.resize(2 * frames);

  float peak_l = 0.0f;
  float peak_r = 0.0f;
  const std::byte* p = buffer.data();
  for (std::size_t i = 0; i < frames; ++i, p += frame_bytes) {
    float l = input_sample(delivery.format, p) * gain;
    // A mono device gives the same sample to both sides; channels after the second are skipped by
    // the frame stride.
    float r = channels == 1 ? l : input_sample(delivery.format, p + sample_bytes) * gain;
    // Non-finite samples stop here, before the meters and the mix.
    if (!std::isfinite(l)) l = 0.0f;
    if (!std::isfinite(r)) r = 0.0f;
    switch (mode) {
      case 1: r = l; break;
      case 2: l = r; break;
      // Centre mix averages the sides: l = 0.8 and r = 0.2 both become 0.5.
      case 3: l = r = (l + r) * 0.5f; break;
      default: break;
    }
    block[2 * i] = l;
    block[2 * i + 1] = r;
    peak_l = std::max(peak_l, std::fabs(l));
    peak_r = std::max(peak_r, std::fabs(r));
  }
  // The meters get one update per buffer with this buffer's peaks, not one per frame.
  raise_meter(levels.level_l, peak_l);
  raise_meter(levels.level_r, peak_r);
  // The block is offered without waiting; when the feed refuses it, the whole buffer is lost and
  // only the counter records it.
  if (!delivery.sender.try_send(block)) {
    levels.dropped_blocks.fetch_add(1, std::memory_order_relaxed);
  }
}

void on_input_error(InputError error, const std::string& description, InputLevels& levels,
                    InputErrorSlot& slot) {
  // Glitches only count and leave the slot's text as it is, so an earlier device problem stays
  // shown.
  if (error == InputError::underrun || error == InputError::overrun) {
    levels.glitches.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::string text = "Audio device problem: " + description;
  *slot.lock() = std::move(text);
}

}  // namespace vade::audio
