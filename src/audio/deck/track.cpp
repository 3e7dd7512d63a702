/*
 * Opens audio files as OpenTrack records and decodes and seeks them. open_audio_file admits only
 * regular files and hands out a byte source and an extension hint. probe_track reads the tags,
 * picks a track and makes a decoder, and open_track joins the two and then applies the fixed
 * names. decode_next_packet turns each sample format into stereo float frames, and seek_track
 * reports the source frame the reader landed on. Names come from the tags, are replaced by the
 * installed fixed-names lookup, and fall back to a guess from the file name.
 */
#include "audio/deck/track.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "audio/dsp/finite.h"
#include "platform/state_file.h"
#include "platform/text.h"

namespace vade::audio {
namespace {

using platform::AudioDecoder;
using platform::DecodedAudio;
using platform::MediaReader;

using platform::lossy_utf8;

// Installed once at setup; read by every open.
std::atomic<FixedNamesLookup> g_fixed_names{nullptr};

// Names here are valid UTF-8 already.
constexpr platform::Blank kNameBlank = platform::Blank::unicode_valid;

// Whitespace-only names count as blank, so the file-name guess replaces them.
bool blank(std::string_view s) { return platform::trim(s, kNameBlank).empty(); }

// memcpy reads the index-th T whatever the alignment of the plane's bytes.
template <typename T>
T load(const std::uint8_t* p, std::size_t index) {
  T v;
  std::memcpy(&v, p + index * sizeof(T), sizeof(T));
  return v;
}

// Sample `k` of channel `ch` of a decoded buffer as a float.
float sample_at(const DecodedAudio& d, std::uint32_t ch, std::uint32_t k) {
  // Planar buffers hold one plane per channel, indexed by frame. Packed buffers interleave every
  // channel in plane 0, so in stereo frame 2 of channel 1 is index 5.
  const std::uint8_t* plane = d.planar ? d.planes[ch] : d.planes[0];
  const std::size_t index = d.planar ? k : std::size_t{k} * d.channels + ch;
  switch (d.format) {
    case DecodedAudio::Format::u8:
      // Unsigned 8-bit audio centres on 128: 0 gives -1.0, 128 gives 0.0, and 255 gives about
      // 0.992.
      return static_cast<float>(plane[index]) / 128.0f - 1.0f;
    case DecodedAudio::Format::s16:
      // Signed formats divide by 2 to the power of (bit width minus one), so the most negative
      // value maps to exactly -1.0.
      return static_cast<float>(load<std::int16_t>(plane, index)) / 32768.0f;
    case DecodedAudio::Format::s32:
      return static_cast<float>(load<std::int32_t>(plane, index)) / 2147483648.0f;
    case DecodedAudio::Format::s64:
      return static_cast<float>(load<std::int64_t>(plane, index)) / 9223372036854775808.0f;
    case DecodedAudio::Format::f32:
      // Float samples may be NaN or infinite and are zeroed here; integer samples cannot be.
      return finite_or_zero(load<float>(plane, index));
    case DecodedAudio::Format::f64:
      return finite_or_zero(static_cast<float>(load<double>(plane, index)));
  }
  return 0.0f;
}

// Converts one decoded buffer into interleaved floats in the track's sample
// buffer, then appends its stereo frames: mono is doubled, and of more
// channels the first two are kept.
void append_decoded(OpenTrack& track, const DecodedAudio& d, std::vector<std::array<float, 2>>& frames) {
  // A channel count of 0 is read as mono, so the frame stride is never 0.
  const std::uint32_t c = d.channels == 0 ? 1 : d.channels;
  const std::size_t samples = std::size_t{d.frames} * c;
  // The scratch buffer only grows, so packets no larger than earlier ones reuse it.
  if (track.sample_buffer.size() < samples) track.sample_buffer.resize(samples);
  float* buf = track.sample_buffer.data();
  for (std::uint32_t k = 0; k < d.frames; ++k) {
    for (std::uint32_t ch = 0; ch < c; ++ch) buf[std::size_t{k} * c + ch] = sample_at(d, ch, k);
  }
  frames.reserve(frames.size() + samples / c);
  // Steps one frame of c samples at a time. Mono is copied to both sides; with 6 channels only
  // samples 0 and 1 of each frame are kept.
  for (std::size_t k = 0; k + c <= samples; k += c) {
    frames.push_back(c == 1 ? std::array<float, 2>{buf[k], buf[k]} : std::array<float, 2>{buf[k], buf[k + 1]});
  }
}

std::string open_failure(int err) {
  return "Can't open the song (" + platform::os_error_text(err) + ")";
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

TrackMeta make_track_meta(const OpenTrack& track, const std::filesystem::path& path) {
  TrackMeta meta;
  meta.path = path_text(path);
  meta.title = track.title;
  meta.artist = track.artist;
  meta.album = track.album;
  // The duration stays unset when the frame count is unknown or the rate is zero.
  if (track.frames && track.sample_rate > 0) {
    meta.duration = static_cast<double>(*track.frames) / static_cast<double>(track.sample_rate);
  }
  return meta;
}

void set_fixed_names_lookup(FixedNamesLookup lookup) { g_fixed_names.store(lookup); }

std::optional<TrackNames> lookup_fixed_info(const std::filesystem::path& path) {
  // Loaded once, so the null check and the call use the same function.
  const FixedNamesLookup lookup = g_fixed_names.load();
  if (lookup == nullptr) return std::nullopt;
  return lookup(path_text(path));
}

// Example: '03 - Artist - Song.mp3' loses its leading '03 - ' and splits at ' - ' into artist
// 'Artist' and title 'Song'. '1999.mp3' is all digits and becomes 'Untitled'. Without ' - ' the
// whole rest is the title, and the album is always empty.
TrackNames title_from_file_name(const std::filesystem::path& path) {
  const std::string stem = lossy_utf8(path.stem().native());
  std::size_t start = 0;
  while (start < stem.size()) {
    const char ch = stem[start];
    if ((ch >= '0' && ch <= '9') || ch == ' ' || ch == '-' || ch == '.') {
      ++start;
    } else {
      break;
    }
  }
  if (start == stem.size()) return TrackNames{"Untitled", "", ""};
  const std::string_view rest = std::string_view(stem).substr(start);
  const std::size_t dash = rest.find(" - ");
  if (dash == std::string_view::npos) return TrackNames{std::string(rest), "", ""};
  return TrackNames{std::string(platform::trim(rest.substr(dash + 3), kNameBlank)),
                    std::string(platform::trim(rest.substr(0, dash), kNameBlank)), ""};
}

// Copies a recognised tag only into a field that is still empty, so the first title, artist or
// album_artist met wins, in the order revisions and tags are applied.
void apply_tag_revision(const platform::TagRevision& revision, TrackNames& names, std::optional<Cover>& cover) {
  for (const platform::Tag& tag : revision.tags) {
    std::string* field = nullptr;
    if (tag.key == "title") {
      field = &names.title;
    } else if (tag.key == "artist" || tag.key == "album_artist") {
      field = &names.artist;
    } else if (tag.key == "album") {
      field = &names.album;
    }
    if (field != nullptr && field->empty()) *field = lossy_utf8(tag.value);
  }
  if (!cover && !revision.pictures.empty()) {
    const platform::Picture& first = revision.pictures.front();
    // Only the first picture is considered; if its data reaches kCoverLimit bytes, this revision
    // gives no cover.
    if (first.data.size() < kCoverLimit) cover = Cover{first.media_type, first.data};
  }
}

TrackChoiceOrMessage choose_track(const std::optional<platform::TagRevision>& leading,
                                  const std::optional<platform::TagRevision>& container,
                                  const std::vector<platform::TrackInfo>& tracks, const TrackNames& fallback) {
  TrackChoice choice;
  // Leading tags go before container tags, so they win where both set a name.
  if (leading) apply_tag_revision(*leading, choice.names, choice.cover);
  if (container) apply_tag_revision(*container, choice.names, choice.cover);

  const platform::TrackInfo* chosen = nullptr;
  // Picks the first audio track with a known codec; later tracks are ignored.
  for (const platform::TrackInfo& info : tracks) {
    if (info.audio && info.known_codec) {
      chosen = &info;
      break;
    }
  }
  if (chosen == nullptr) return std::string("No sound found in this file");
  if (!chosen->sample_rate) return std::string("Unknown sample rate");
  choice.track = *chosen;

  // The album has no fallback; only the title and artist take the file-name guess.
  if (blank(choice.names.title)) choice.names.title = fallback.title;
  if (blank(choice.names.artist)) choice.names.artist = fallback.artist;

  const std::uint32_t sample_rate = *chosen->sample_rate;
  if (chosen->time_base_num > 0 && chosen->time_base_den > 0) {
    choice.time_base = TimeBase{chosen->time_base_num, chosen->time_base_den};
  }
  if (chosen->duration && choice.time_base) {
    // Ticks to frames, exactly where the time base is 1 / sample rate.
    const auto ticks = static_cast<unsigned __int128>(*chosen->duration);
    const unsigned __int128 num = static_cast<unsigned __int128>(choice.time_base->num) * sample_rate;
    // Computes ticks × num × rate / den in 128 bits so the product cannot overflow, then clamps to
    // 64 bits. Example: time base 1/1000, rate 48000 and 180000 ticks give 8,640,000 frames.
    const unsigned __int128 frames = ticks * num / choice.time_base->den;
    choice.frames = frames > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                       : static_cast<std::uint64_t>(frames);
  }
  return choice;
}

TrackOrMessage probe_track(std::unique_ptr<platform::ByteSource> source, const std::optional<std::string>& hint,
                           const TrackNames& fallback) {
  // Each step stops at its first failure with its own message: an unreadable container, no usable
  // track, or no decoder.
  std::unique_ptr<MediaReader> reader = MediaReader::open(std::move(source), hint);
  if (!reader) return std::string("This file type can't be played");

  TrackChoiceOrMessage chosen = choose_track(reader->leading_tags(), reader->container_tags(), reader->tracks(), fallback);
  if (auto* message = std::get_if<std::string>(&chosen)) return std::move(*message);
  TrackChoice& choice = std::get<TrackChoice>(chosen);

  std::unique_ptr<AudioDecoder> decoder = AudioDecoder::create(*reader, choice.track.id);
  if (!decoder) return std::string("This audio format isn't supported yet");

  OpenTrack track;
  track.sample_rate = *choice.track.sample_rate;
  track.track_id = choice.track.id;
  track.time_base = choice.time_base;
  track.frames = choice.frames;
  track.title = std::move(choice.names.title);
  track.artist = std::move(choice.names.artist);
  track.album = std::move(choice.names.album);
  track.cover = std::move(choice.cover);
  // The reader and decoder are stored together; decode_next_packet and seek_track do nothing when
  // either is missing.
  track.reader = std::move(reader);
  track.decoder = std::move(decoder);
  return track;
}

AudioFileOrMessage open_audio_file(const std::filesystem::path& path) {
  // Not blocking on open: a FIFO would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return open_failure(errno);
  // fstat on the open descriptor checks the very file that was opened, not the path a second time.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return open_failure(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // Only regular files are played; a folder says so, a FIFO or device
    // is simply not a playable file.
    if (S_ISDIR(st.st_mode)) return open_failure(EISDIR);
    return std::string("This file type can't be played");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  AudioFile file;
  file.source = platform::file_byte_source(fd);
  const std::string ext = path.extension().native();
  // The hint is the extension without its dot, kept only when it is valid UTF-8. 'song.flac' gives
  // 'flac'; 'song.' gives no hint.
  if (ext.size() > 1) {
    std::string text = ext.substr(1);
    if (lossy_utf8(text) == text) file.hint = std::move(text);
  }
  return file;
}

TrackOrMessage open_track(const std::filesystem::path& path) {
  AudioFileOrMessage opened = open_audio_file(path);
  if (auto* message = std::get_if<std::string>(&opened)) return std::move(*message);
  AudioFile& file = std::get<AudioFile>(opened);

  TrackOrMessage result = probe_track(std::move(file.source), file.hint, title_from_file_name(path));
  if (auto* track = std::get_if<OpenTrack>(&result)) {
    // Fixed names override all three tag names, even an album that the tags set.
    if (auto fixed = lookup_fixed_info(path)) {
      track->title = std::move(fixed->title);
      track->artist = std::move(fixed->artist);
      track->album = std::move(fixed->album);
    }
  }
  return result;
}

// Clears frames, then fills it with everything the decoder gives out before it asks for more
// input. Returns false once the stream is drained, fails or ends with nothing new.
bool decode_next_packet(OpenTrack& track, std::vector<std::array<float, 2>>& frames) {
  frames.clear();
  if (!track.reader || !track.decoder) return false;
  MediaReader& reader = *track.reader;
  AudioDecoder& decoder = *track.decoder;
  bool ended = false;
  for (;;) {
    // Take what the decoder already holds before feeding it more.
    for (;;) {
      const AudioDecoder::Status got = decoder.receive();
      if (got == AudioDecoder::Status::ok) {
        append_decoded(track, decoder.decoded(), frames);
        continue;
      }
      if (got == AudioDecoder::Status::again) break;
      if (got == AudioDecoder::Status::skip) continue;
      // Drained, or a failure that ends the stream.
      return !frames.empty();
    }
    if (!frames.empty()) return true;
    // After send_end, an 'again' with no frames means nothing more will come.
    if (ended) return false;

    std::uint32_t id = 0;
    const MediaReader::ReadStatus read = reader.read_packet(id);
    if (read == MediaReader::ReadStatus::error) return false;
    if (read == MediaReader::ReadStatus::end) {
      // Let the decoder give out the frames it still holds.
      decoder.send_end();
      ended = true;
      continue;
    }
    // Packets from the container's other streams are skipped.
    if (id != track.track_id) continue;
    const AudioDecoder::Status sent = decoder.send_packet(reader);
    if (sent == AudioDecoder::Status::error) return false;
  }
}

// Negative and NaN targets seek to 0. A successful seek resets the decoder, so frames buffered
// before the seek do not come out.
std::optional<std::uint64_t> seek_track(OpenTrack& track, double seconds) {
  if (!track.reader || !track.decoder) return std::nullopt;
  if (!(seconds >= 0.0)) seconds = 0.0;
  const std::optional<std::int64_t> landed = track.reader->seek(track.track_id, seconds);
  if (!landed) return std::nullopt;
  track.decoder->reset();
  const std::int64_t ts = std::max<std::int64_t>(*landed, 0);
  // Without a time base, the landed timestamp is taken directly as a frame index.
  if (!track.time_base) return static_cast<std::uint64_t>(ts);
  // Example: timestamp 90000 in time base 1/90000 at 44100 Hz lands at 1 s, which is frame 44100.
  // Results at or above 2^64 clamp to the largest uint64.
  const double landed_seconds =
      static_cast<double>(ts) * track.time_base->num / static_cast<double>(track.time_base->den);
  const double frames = landed_seconds * track.sample_rate;
  if (!(frames < 1.8446744073709552e19)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

}  // namespace vade::audio
