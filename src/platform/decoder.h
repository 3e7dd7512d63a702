// The audio decoder facility: container probing, the track list, one codec
// decoder per track, packet reading, seeking by time, tags and pictures;
// and a tags-only open that reads what a file states without decoding.
//
// FFmpeg sits behind this header and nowhere else. It only ever reads bytes
// we hand it through our own byte source (a file we opened ourselves, or the
// relay's network reader); it may not open anything on its own (no
// protocols, no nested opens), and only the containers and codecs the
// program plays are allowed, so a crafted file cannot make it read other
// files or URLs or reach a decoder nobody asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/byte_source.h"

namespace vade::platform {

// One tag: a standard key ("title", "artist", "album_artist", "album", ...)
// and its value as text.
struct Tag {
  std::string key;
  std::string value;
};

struct Picture {
  std::string media_type;  // "image/jpeg", "image/png", ...
  std::string data;
};

// One set of tags as one source of the file stated them.
struct TagRevision {
  std::vector<Tag> tags;
  std::vector<Picture> pictures;
};

// The stream's packets and codec parameters, as the demuxer sees them.
struct TrackInfo {
  std::uint32_t id = 0;
  bool audio = false;          // an audio track (not a picture or video)
  bool known_codec = false;    // the facility names its codec
  // Its codec is allowed and has a decoder (whose setup may still refuse
  // the track's parameters).
  bool decodable = false;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channels;
  std::uint32_t time_base_num = 0;
  std::uint32_t time_base_den = 0;
  // Length in time-base ticks when the container's headers state it (not
  // guessed from the bit rate).
  std::optional<std::int64_t> duration;
};

class AudioDecoder;

// What a file states about itself: the same tags and track list a
// MediaReader over it gives.
struct MediaTags {
  std::optional<TagRevision> leading;
  std::optional<TagRevision> container;
  std::vector<TrackInfo> tracks;
};

// Silences the media library's own console messages, once for the
// process; every open through this layer (and the AAC encoder) calls it.
void quiet_media_library_log();

// The tags-only open: reads the tags, pictures and tracks of a seekable
// source without opening a codec or decoding. The container reader the
// extension hint names is taken when the first bytes are that container's;
// otherwise, or when that reader refuses the file, the container is probed
// and its streams analysed as MediaReader::open does. A track whose sample
// rate its headers leave out gets it from its first frame (MP3, ADTS) or
// STREAMINFO (FLAC), else from stream analysis. Nothing where
// MediaReader::open gives nothing, or when the source cannot seek.
std::optional<MediaTags> read_media_tags(std::unique_ptr<ByteSource> source, const std::optional<std::string>& hint);

// The container reader over one byte source.
class MediaReader {
 public:
  struct Impl;

  enum class ReadStatus { packet, end, error };

  // Probes the container, using the extension hint ("mp3") when the content
  // alone is ambiguous. Nothing on failure (not recognised, not allowed, or
  // a read error while probing).
  static std::unique_ptr<MediaReader> open(std::unique_ptr<ByteSource> source,
                                           const std::optional<std::string>& hint);
  ~MediaReader();
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;

  // Tags found ahead of the audio (an ID3v2 block), when the file has any;
  // the container is read from after that block.
  const std::optional<TagRevision>& leading_tags() const;
  // The container's own tags (with its attached pictures), when it has any.
  const std::optional<TagRevision>& container_tags() const;

  const std::vector<TrackInfo>& tracks() const;

  // Reads the next packet into the reader's packet slot (the one kept by a
  // seek first); `track_id` tells which track it belongs to.
  ReadStatus read_packet(std::uint32_t& track_id);

  // Coarse seek on a track to a time in seconds of its decoded sound,
  // landing at or before it where the container allows. Returns the
  // timestamp (in the track's time base, counted from the track's start
  // time) of the first packet of that track after the seek, or nothing when
  // the reader cannot seek. That packet is the next one read_packet gives;
  // when the stream ended first the answer is the target itself.
  std::optional<std::int64_t> seek(std::uint32_t track_id, double seconds);

 private:
  friend class AudioDecoder;
  explicit MediaReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A decoded buffer, valid until the next call on its decoder.
struct DecodedAudio {
  enum class Format { u8, s16, s32, s64, f32, f64 };
  Format format = Format::f32;
  bool planar = false;
  std::uint32_t channels = 1;
  std::uint32_t frames = 0;
  // One plane per channel when planar, else one interleaved plane.
  std::vector<const std::uint8_t*> planes;
};

// The codec decoder of one track.
class AudioDecoder {
 public:
  struct Impl;

  enum class Status { ok, again, skip, end, error };

  // Nothing when the codec is not allowed or has no decoder, or the
  // decoder cannot be set up.
  static std::unique_ptr<AudioDecoder> create(const MediaReader& reader, std::uint32_t track_id);
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Sends the reader's current packet. ok: sent; skip: damaged data or an
  // input/output error (the packet is dropped); error: any other failure.
  Status send_packet(MediaReader& reader);
  // Tells the decoder no more packets come, so it gives out what it holds.
  void send_end();
  // Takes one decoded buffer. ok: decoded() describes it; again: the
  // decoder needs another packet; end: drained after send_end; skip or
  // error as above.
  Status receive();
  const DecodedAudio& decoded() const;
  // Forgets buffered data, after a seek.
  void reset();

 private:
  explicit AudioDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vade::platform
