#include "platform/decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <iterator>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "json/utf8.h"
#include "platform/container_sniff.h"
#include "platform/realtime.h"

namespace vade::platform {

void quiet_media_library_log() {
  static std::once_flag once;
  // Damaged files are normal input: the library's console chatter is not
  // ours to print.
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

namespace {

// The containers and codecs the program plays; nothing else is opened.
constexpr const char* kFormatWhitelist = "mp3,mov,mp4,m4a,aac,ogg,flac,wav";
constexpr const char* kCodecWhitelist =
    "mp3float,mp3,aac,aac_fixed,alac,flac,vorbis,"
    "pcm_u8,pcm_s8,pcm_s16le,pcm_s16be,pcm_u16le,pcm_u16be,pcm_s24le,pcm_s24be,"
    "pcm_u24le,pcm_u24be,pcm_s32le,pcm_s32be,pcm_u32le,pcm_u32be,pcm_s64le,pcm_s64be,"
    "pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be,pcm_alaw,pcm_mulaw";

constexpr AVCodecID kAllowedCodecs[] = {
    AV_CODEC_ID_MP3,       AV_CODEC_ID_AAC,       AV_CODEC_ID_ALAC,      AV_CODEC_ID_FLAC,      AV_CODEC_ID_VORBIS,
    AV_CODEC_ID_PCM_U8,    AV_CODEC_ID_PCM_S8,    AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_U16LE,
    AV_CODEC_ID_PCM_U16BE, AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_U24LE, AV_CODEC_ID_PCM_U24BE,
    AV_CODEC_ID_PCM_S32LE, AV_CODEC_ID_PCM_S32BE, AV_CODEC_ID_PCM_U32LE, AV_CODEC_ID_PCM_U32BE, AV_CODEC_ID_PCM_S64LE,
    AV_CODEC_ID_PCM_S64BE, AV_CODEC_ID_PCM_F32LE, AV_CODEC_ID_PCM_F32BE, AV_CODEC_ID_PCM_F64LE, AV_CODEC_ID_PCM_F64BE,
    AV_CODEC_ID_PCM_ALAW,  AV_CODEC_ID_PCM_MULAW};

bool codec_allowed(AVCodecID id) {
  return std::find(std::begin(kAllowedCodecs), std::end(kAllowedCodecs), id) != std::end(kAllowedCodecs);
}

// Whether the codec is allowed and has a decoder, looked up once per codec.
bool codec_decodable(AVCodecID id) {
  static const std::vector<AVCodecID> decodable = [] {
    std::vector<AVCodecID> found;
    for (AVCodecID allowed : kAllowedCodecs) {
      if (avcodec_find_decoder(allowed) != nullptr) found.push_back(allowed);
    }
    return found;
  }();
  return std::find(decodable.begin(), decodable.end(), id) != decodable.end();
}

constexpr int kIoBufferSize = 64 * 1024;

// The largest leading tag block read whole; a bigger one is left to the
// container reader.
constexpr std::uint32_t kMaxLeadingTagSize = 64u << 20;

// ---- Tags found ahead of the audio (ID3v2) ----

std::uint32_t syncsafe(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 21) | (std::uint32_t{p[1]} << 14) | (std::uint32_t{p[2]} << 7) |
         std::uint32_t{p[3]};
}

std::uint32_t big_endian(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Undoes the unsynchronisation scheme: every 0xFF 0x00 becomes 0xFF.
std::string unsynchronise(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    out.push_back(in[i]);
    if (static_cast<unsigned char>(in[i]) == 0xFF && i + 1 < in.size() && in[i + 1] == '\0') ++i;
  }
  return out;
}

// Length of a string in `data` up to its terminator (one zero byte, or two
// at an even offset for UTF-16), and the length including the terminator.
std::pair<std::size_t, std::size_t> terminated(std::string_view data, int encoding) {
  if (encoding == 1 || encoding == 2) {
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
      if (data[i] == '\0' && data[i + 1] == '\0') return {i, i + 2};
    }
    return {data.size(), data.size()};
  }
  std::size_t end = data.find('\0');
  if (end == std::string_view::npos) return {data.size(), data.size()};
  return {end, end + 1};
}

// Decodes one text of a frame as UTF-8 (0: Latin-1, 1: UTF-16 with byte
// order mark, 2: UTF-16BE, 3: UTF-8).
std::string decode_id3_text(std::string_view data, int encoding) {
  std::string out;
  if (encoding == 0) {
    for (char ch : data) json::append_utf8(out, static_cast<unsigned char>(ch));
    return out;
  }
  if (encoding == 3) return std::string(data);
  bool big = encoding == 2;
  std::size_t i = 0;
  if (encoding == 1 && data.size() >= 2) {
    auto b0 = static_cast<unsigned char>(data[0]);
    auto b1 = static_cast<unsigned char>(data[1]);
    if (b0 == 0xFE && b1 == 0xFF) {
      big = true;
      i = 2;
    } else if (b0 == 0xFF && b1 == 0xFE) {
      i = 2;
    }
  }
  auto unit = [&](std::size_t at) -> char32_t {
    auto a = static_cast<unsigned char>(data[at]);
    auto b = static_cast<unsigned char>(data[at + 1]);
    return big ? (char32_t{a} << 8) | b : (char32_t{b} << 8) | a;
  };
  while (i + 1 < data.size()) {
    char32_t c = unit(i);
    i += 2;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < data.size()) {
      char32_t low = unit(i);
      if (low >= 0xDC00 && low < 0xE000) {
        i += 2;
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    json::append_utf8(out, c);
  }
  return out;
}

std::string_view id3_text_key(std::string_view id) {
  if (id == "TIT2" || id == "TT2") return "title";
  if (id == "TPE1" || id == "TP1") return "artist";
  if (id == "TPE2" || id == "TP2") return "album_artist";
  if (id == "TALB" || id == "TAL") return "album";
  return {};
}

std::string picture_type_from_format(std::string_view format) {
  std::string lower;
  for (char ch : format) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  if (lower == "jpg") return "image/jpeg";
  if (lower == "-->") return {};  // a link to a picture elsewhere: none here
  return "image/" + lower;
}

void parse_id3_frame(std::string_view id, std::string_view data, int major, TagRevision& rev) {
  if (data.empty()) return;
  const int encoding = static_cast<unsigned char>(data[0]);
  if (encoding > 3) return;
  std::string_view key = id3_text_key(id);
  if (!key.empty()) {
    std::string_view text = data.substr(1);
    text = text.substr(0, terminated(text, encoding).first);
    rev.tags.push_back(Tag{std::string(key), decode_id3_text(text, encoding)});
    return;
  }
  if ((major >= 3 && id == "APIC") || (major == 2 && id == "PIC")) {
    std::string_view rest = data.substr(1);
    std::string media_type;
    if (major == 2) {
      if (rest.size() < 3) return;
      media_type = picture_type_from_format(rest.substr(0, 3));
      if (media_type.empty()) return;
      rest.remove_prefix(3);
    } else {
      auto [len, used] = terminated(rest, 0);
      media_type = std::string(rest.substr(0, len));
      if (media_type == "-->") return;
      if (media_type.find('/') == std::string::npos && !media_type.empty())
        media_type = picture_type_from_format(media_type);
      rest.remove_prefix(used);
    }
    if (rest.empty()) return;
    rest.remove_prefix(1);  // picture type
    rest.remove_prefix(terminated(rest, encoding).second);
    rev.pictures.push_back(Picture{std::move(media_type), std::string(rest)});
  }
}

// Parses the frames of a tag whose header said `major` and `flags`.
std::optional<TagRevision> parse_id3_body(int major, int flags, std::string body) {
  if (major == 2 && (flags & 0x40)) return std::nullopt;  // compressed tag: unreadable
  if ((flags & 0x80) && major < 4) body = unsynchronise(body);

  std::string_view rest(body);
  if (major >= 3 && (flags & 0x40)) {
    if (rest.size() < 4) return std::nullopt;
    auto p = reinterpret_cast<const std::uint8_t*>(rest.data());
    std::uint32_t ext = major == 3 ? big_endian(p, 4) + 4 : syncsafe(p);
    if (ext > rest.size()) return std::nullopt;
    rest.remove_prefix(ext);
  }

  TagRevision rev;
  const std::size_t id_len = major == 2 ? 3 : 4;
  const std::size_t head_len = major == 2 ? 6 : 10;
  while (rest.size() >= head_len && rest[0] != '\0') {
    auto p = reinterpret_cast<const std::uint8_t*>(rest.data());
    std::string_view id = rest.substr(0, id_len);
    std::uint32_t frame_size = major == 2   ? big_endian(p + 3, 3)
                               : major == 3 ? big_endian(p + 4, 4)
                                            : syncsafe(p + 4);
    const int frame_flags = major == 2 ? 0 : p[9];
    rest.remove_prefix(head_len);
    if (frame_size > rest.size()) break;
    std::string_view data = rest.substr(0, frame_size);
    rest.remove_prefix(frame_size);

    std::string unsynced;
    if (major == 3) {
      if (frame_flags & 0xC0) continue;  // compressed or encrypted
      if (frame_flags & 0x20) {
        if (data.empty()) continue;
        data.remove_prefix(1);  // group id
      }
    } else if (major == 4) {
      if (frame_flags & 0x0C) continue;  // compressed or encrypted
      if (frame_flags & 0x40) {
        if (data.empty()) continue;
        data.remove_prefix(1);
      }
      if (frame_flags & 0x01) {
        if (data.size() < 4) continue;
        data.remove_prefix(4);  // data length indicator
      }
      if ((frame_flags & 0x02) || (flags & 0x80)) {
        unsynced = unsynchronise(data);
        data = unsynced;
      }
    }
    parse_id3_frame(id, data, major, rev);
  }
  if (rev.tags.empty() && rev.pictures.empty()) return std::nullopt;
  return rev;
}

// Reads up to `n` bytes, fewer only at the end or on an error.
std::string read_some(ByteSource& src, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    long r = src.read(reinterpret_cast<std::uint8_t*>(out.data()) + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

struct LeadingTag {
  std::optional<TagRevision> tags;
  std::uint64_t length = 0;  // bytes of the whole tag, 0 when there is none
  std::string unread;        // bytes read that are not part of a tag
};

// Takes an ID3v2 tag off the front of the source. The container reader
// then starts after it: the tag is ours to read, and a tag larger than the
// reader's probe window would otherwise hide the container behind it.
LeadingTag take_leading_tag(ByteSource& src) {
  LeadingTag out;
  std::string head = read_some(src, 10);
  const auto* h = reinterpret_cast<const std::uint8_t*>(head.data());
  const bool tag = head.size() == 10 && std::memcmp(h, "ID3", 3) == 0 && h[3] >= 2 && h[3] <= 4 && h[4] != 0xFF &&
                   ((h[6] | h[7] | h[8] | h[9]) & 0x80) == 0;
  if (!tag) {
    out.unread = std::move(head);
    return out;
  }
  const int major = h[3];
  const int flags = h[5];
  const std::uint32_t size = syncsafe(h + 6);
  const std::uint32_t footer = major == 4 && (flags & 0x10) ? 10 : 0;
  out.length = 10ull + size + footer;
  if (size <= kMaxLeadingTagSize) {
    std::string body = read_some(src, size);
    if (body.size() == size) out.tags = parse_id3_body(major, flags, std::move(body));
  } else {
    // Too large to keep in memory: passed over unread.
    for (std::uint64_t left = size; left > 0;) {
      const std::string chunk = read_some(src, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
      if (chunk.empty()) break;
      left -= chunk.size();
    }
  }
  read_some(src, footer);
  return out;
}

// ---- Container tags ----

void add_dictionary(const AVDictionary* dict, TagRevision& rev) {
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    std::string key = e->key;
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key == "albumartist" || key == "album artist") key = "album_artist";
    rev.tags.push_back(Tag{std::move(key), e->value ? e->value : ""});
  }
}

std::string picture_media_type(const AVStream* st) {
  switch (st->codecpar->codec_id) {
    case AV_CODEC_ID_MJPEG:
      return "image/jpeg";
    case AV_CODEC_ID_PNG:
      return "image/png";
    case AV_CODEC_ID_GIF:
      return "image/gif";
    case AV_CODEC_ID_BMP:
      return "image/bmp";
    case AV_CODEC_ID_WEBP:
      return "image/webp";
    case AV_CODEC_ID_TIFF:
      return "image/tiff";
    default:
      break;
  }
  if (const AVDictionaryEntry* e = av_dict_get(st->metadata, "mimetype", nullptr, 0)) return e->value;
  return "application/octet-stream";
}

}  // namespace

// ---- Reader ----

struct MediaReader::Impl {
  std::unique_ptr<ByteSource> source;
  // Where the container starts in the source (after a leading tag).
  std::uint64_t base = 0;
  // Bytes read ahead from a source that cannot seek, handed out first.
  std::string unread;
  std::size_t unread_at = 0;
  // Position in the container's bytes.
  std::uint64_t position = 0;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVPacket* packet = nullptr;
  bool pending = false;  // the packet slot holds a packet kept by a seek
  std::optional<TagRevision> leading;
  std::optional<TagRevision> container;
  std::vector<TrackInfo> tracks;

  ~Impl() {
    av_packet_free(&packet);
    avformat_close_input(&format);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  static int read(void* opaque, std::uint8_t* buf, int size) {
    // Every stretch of decoding and seeking passes here: a real-time reader
    // rests now and then.
    rest_if_running_long();
    auto* self = static_cast<Impl*>(opaque);
    if (self->unread_at < self->unread.size()) {
      const std::size_t n = std::min(self->unread.size() - self->unread_at, static_cast<std::size_t>(size));
      std::memcpy(buf, self->unread.data() + self->unread_at, n);
      self->unread_at += n;
      self->position += n;
      return static_cast<int>(n);
    }
    long got = self->source->read(buf, static_cast<std::size_t>(size));
    if (got == 0) return AVERROR_EOF;
    if (got < 0) return AVERROR(static_cast<int>(-got));
    self->position += static_cast<std::uint64_t>(got);
    return static_cast<int>(got);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<Impl*>(opaque);
    std::optional<std::uint64_t> size = self->source->size();
    if (size) *size = *size > self->base ? *size - self->base : 0;
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return size ? static_cast<std::int64_t>(*size) : -1;
    std::int64_t target;
    switch (whence) {
      case SEEK_SET:
        target = offset;
        break;
      case SEEK_CUR:
        target = static_cast<std::int64_t>(self->position) + offset;
        break;
      case SEEK_END:
        if (!size) return -1;
        target = static_cast<std::int64_t>(*size) + offset;
        break;
      default:
        return -1;
    }
    if (target < 0 || !self->source->seek_to(self->base + static_cast<std::uint64_t>(target))) return -1;
    self->position = static_cast<std::uint64_t>(target);
    return target;
  }

  // Refuses every nested open: the reader only reads the bytes it was given.
  static int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
  }
};

namespace {

// How much of the container's start the tags-only open looks at to tell
// whether the extension's reader fits: seven of the longest MP3 frames or
// three ADTS frames of a high bit rate; a file whose frames do not fit is
// probed.
constexpr std::size_t kHeadSize = 16 * 1024;
// Headers are read in small pieces: larger reads only copy more bytes that
// are not looked at.
constexpr int kTagsIoBufferSize = 16 * 1024;

// Frees the I/O context, after the container reader refused the source.
void free_io(MediaReader::Impl& impl) {
  if (impl.io == nullptr) return;
  av_freep(&impl.io->buffer);
  avio_context_free(&impl.io);
}

// Takes a leading tag off the source and places the container's start
// after it. False when a seekable source cannot be moved there.
bool skip_leading_tag(MediaReader::Impl& impl) {
  LeadingTag leading = take_leading_tag(*impl.source);
  impl.leading = std::move(leading.tags);
  if (!impl.source->seekable()) {
    impl.unread = std::move(leading.unread);
    return true;
  }
  // A tag that claims more bytes than the file holds is left to the
  // container reader.
  const std::optional<std::uint64_t> size = impl.source->size();
  impl.base = size && leading.length <= *size ? leading.length : 0;
  return impl.source->seek_to(impl.base);
}

// Opens the container over our own I/O context from the container's
// start: with `input` as the reader, or probing (with the hint) when it is
// null. On failure nothing is left open.
bool open_container(MediaReader::Impl& impl, const AVInputFormat* input, const std::optional<std::string>& hint,
                    int buffer_size = kIoBufferSize) {
  const bool seekable = impl.source->seekable();
  auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<std::size_t>(buffer_size)));
  if (buffer == nullptr) return false;
  impl.io = avio_alloc_context(buffer, buffer_size, 0, &impl, &MediaReader::Impl::read, nullptr,
                               seekable ? &MediaReader::Impl::seek : nullptr);
  if (impl.io == nullptr) {
    av_free(buffer);
    return false;
  }
  impl.io->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;

  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) {
    free_io(impl);
    return false;
  }
  format->pb = impl.io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = &MediaReader::Impl::refuse_open;
  format->format_whitelist = av_strdup(kFormatWhitelist);
  format->codec_whitelist = av_strdup(kCodecWhitelist);
  format->protocol_whitelist = av_strdup("");

  // The extension hint reaches the prober as the name of the stream.
  std::string name = "stream";
  if (hint && !hint->empty()) name += "." + *hint;
  if (avformat_open_input(&format, name.c_str(), input, nullptr) < 0) {
    free_io(impl);
    return false;
  }
  impl.format = format;
  return true;
}

// Lengths the container states, before stream analysis fills in guesses.
std::vector<std::optional<std::int64_t>> stated_lengths(const AVFormatContext* format) {
  std::vector<std::optional<std::int64_t>> stated(format->nb_streams);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* st = format->streams[i];
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) stated[i] = st->duration;
  }
  return stated;
}

// The container's tags and pictures and its track list.
void collect_streams(const AVFormatContext* format, const std::vector<std::optional<std::int64_t>>& stated,
                     std::optional<TagRevision>& container_tags, std::vector<TrackInfo>& tracks) {
  TagRevision container;
  add_dictionary(format->metadata, container);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* st = format->streams[i];
    const AVCodecParameters* par = st->codecpar;
    TrackInfo info;
    info.id = i;
    const bool picture = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    info.audio = par->codec_type == AVMEDIA_TYPE_AUDIO && !picture;
    info.known_codec = par->codec_id != AV_CODEC_ID_NONE;
    info.decodable = codec_decodable(par->codec_id);
    if (par->sample_rate > 0) info.sample_rate = static_cast<std::uint32_t>(par->sample_rate);
    if (par->ch_layout.nb_channels > 0) info.channels = static_cast<std::uint32_t>(par->ch_layout.nb_channels);
    if (st->time_base.num > 0 && st->time_base.den > 0) {
      info.time_base_num = static_cast<std::uint32_t>(st->time_base.num);
      info.time_base_den = static_cast<std::uint32_t>(st->time_base.den);
    }
    info.duration = stated[i];
    tracks.push_back(info);

    if (info.audio) add_dictionary(st->metadata, container);
    if (picture && st->attached_pic.size > 0) {
      container.pictures.push_back(
          Picture{picture_media_type(st), std::string(reinterpret_cast<const char*>(st->attached_pic.data),
                                                      static_cast<std::size_t>(st->attached_pic.size))});
    }
  }
  if (!container.tags.empty() || !container.pictures.empty()) container_tags = std::move(container);
}

// The reader each recognised container goes to, looked up once.
const AVInputFormat* input_format(sniff::Container container) {
  static const std::array<const AVInputFormat*, 6> formats = {
      av_find_input_format("mp3"), av_find_input_format("aac"), av_find_input_format("flac"),
      av_find_input_format("ogg"), av_find_input_format("wav"), av_find_input_format("mov")};
  return formats[static_cast<std::size_t>(container)];
}

// Fills in the sample rates of the audio tracks whose headers leave them
// out, from the first frame or the STREAMINFO block. False when one of
// them can only come from stream analysis.
bool fill_sample_rates(AVFormatContext* format, sniff::Container container, std::string_view head,
                       const std::vector<std::optional<std::int64_t>>& stated) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVCodecParameters* par = format->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id == AV_CODEC_ID_NONE || par->sample_rate > 0) continue;
    std::optional<std::uint32_t> rate;
    if (container == sniff::Container::mp3 && par->codec_id == AV_CODEC_ID_MP3) {
      rate = sniff::first_frame_sample_rate(container, head);
    } else if (container == sniff::Container::adts && par->codec_id == AV_CODEC_ID_AAC && !stated[i]) {
      // The decoder may double this rate (SBR); without a stated length
      // only its presence counts.
      rate = sniff::first_frame_sample_rate(container, head);
    } else if (container == sniff::Container::flac && par->codec_id == AV_CODEC_ID_FLAC && par->extradata != nullptr) {
      rate = sniff::streaminfo_sample_rate(
          std::string_view(reinterpret_cast<const char*>(par->extradata), static_cast<std::size_t>(par->extradata_size)));
    }
    if (!rate) return false;
    par->sample_rate = static_cast<int>(*rate);
  }
  return true;
}

}  // namespace

MediaReader::MediaReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaReader::~MediaReader() = default;

std::unique_ptr<MediaReader> MediaReader::open(std::unique_ptr<ByteSource> source,
                                               const std::optional<std::string>& hint) {
  quiet_media_library_log();
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  if (!skip_leading_tag(*impl) || !open_container(*impl, nullptr, hint)) return nullptr;

  const std::vector<std::optional<std::int64_t>> stated = stated_lengths(impl->format);
  // Fills in codec parameters the headers leave out (ADTS, MP3); a failure
  // here still leaves whatever the headers gave.
  avformat_find_stream_info(impl->format, nullptr);
  collect_streams(impl->format, stated, impl->container, impl->tracks);

  impl->packet = av_packet_alloc();
  if (impl->packet == nullptr) return nullptr;
  return std::unique_ptr<MediaReader>(new MediaReader(std::move(impl)));
}

std::optional<MediaTags> read_media_tags(std::unique_ptr<ByteSource> source, const std::optional<std::string>& hint) {
  quiet_media_library_log();
  if (!source->seekable()) return std::nullopt;
  MediaReader::Impl impl;
  impl.source = std::move(source);
  if (!skip_leading_tag(impl)) return std::nullopt;

  const std::optional<sniff::Container> named = hint ? sniff::container_for_extension(*hint) : std::nullopt;
  std::string head;
  bool direct = false;
  if (named) {
    head = read_some(*impl.source, kHeadSize);
    if (!impl.source->seek_to(impl.base)) return std::nullopt;
    direct = sniff::starts_as(*named, head) && open_container(impl, input_format(*named), hint, kTagsIoBufferSize);
  }
  if (!direct) {
    // Not plainly what its name says: probed and analysed the player's way.
    if (!impl.source->seek_to(impl.base)) return std::nullopt;
    impl.position = 0;
    if (!open_container(impl, nullptr, hint)) return std::nullopt;
  }

  const std::vector<std::optional<std::int64_t>> stated = stated_lengths(impl.format);
  if (!direct || !fill_sample_rates(impl.format, *named, head, stated)) {
    avformat_find_stream_info(impl.format, nullptr);
  }
  MediaTags out;
  collect_streams(impl.format, stated, out.container, out.tracks);
  out.leading = std::move(impl.leading);
  return out;
}

const std::optional<TagRevision>& MediaReader::leading_tags() const { return impl_->leading; }
const std::optional<TagRevision>& MediaReader::container_tags() const { return impl_->container; }
const std::vector<TrackInfo>& MediaReader::tracks() const { return impl_->tracks; }

MediaReader::ReadStatus MediaReader::read_packet(std::uint32_t& track_id) {
  if (impl_->pending) {
    impl_->pending = false;
    track_id = static_cast<std::uint32_t>(impl_->packet->stream_index);
    return ReadStatus::packet;
  }
  av_packet_unref(impl_->packet);
  int ret = av_read_frame(impl_->format, impl_->packet);
  if (ret == AVERROR_EOF) return ReadStatus::end;
  if (ret < 0) return ReadStatus::error;
  track_id = static_cast<std::uint32_t>(impl_->packet->stream_index);
  return ReadStatus::packet;
}

std::optional<std::int64_t> MediaReader::seek(std::uint32_t track_id, double seconds) {
  if (track_id >= impl_->format->nb_streams) return std::nullopt;
  const AVStream* st = impl_->format->streams[track_id];
  if (st->time_base.num <= 0 || st->time_base.den <= 0) return std::nullopt;
  // Timestamps count from the stream's start time (an MP3's encoder delay,
  // for one); the decoded sound counts from zero.
  const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  const double ticks = seconds * st->time_base.den / st->time_base.num;
  const auto target = static_cast<std::int64_t>(std::clamp(ticks, 0.0, 9.0e18)) + start;
  if (av_seek_frame(impl_->format, static_cast<int>(track_id), target, AVSEEK_FLAG_BACKWARD) < 0 &&
      av_seek_frame(impl_->format, static_cast<int>(track_id), target, AVSEEK_FLAG_ANY) < 0) {
    return std::nullopt;
  }
  impl_->pending = false;
  for (;;) {
    av_packet_unref(impl_->packet);
    if (av_read_frame(impl_->format, impl_->packet) < 0) return target - start;
    if (static_cast<std::uint32_t>(impl_->packet->stream_index) != track_id) continue;
    impl_->pending = true;
    const std::int64_t ts = impl_->packet->pts != AV_NOPTS_VALUE ? impl_->packet->pts : impl_->packet->dts;
    return (ts != AV_NOPTS_VALUE ? ts : target) - start;
  }
}

// ---- Decoder ----

struct AudioDecoder::Impl {
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  DecodedAudio decoded;
  bool draining = false;

  ~Impl() {
    av_frame_free(&frame);
    avcodec_free_context(&codec);
  }
};

AudioDecoder::AudioDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioDecoder::~AudioDecoder() = default;

std::unique_ptr<AudioDecoder> AudioDecoder::create(const MediaReader& reader, std::uint32_t track_id) {
  const AVFormatContext* format = reader.impl_->format;
  if (track_id >= format->nb_streams) return nullptr;
  const AVStream* st = format->streams[track_id];
  if (!codec_allowed(st->codecpar->codec_id)) return nullptr;
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (codec == nullptr) return nullptr;

  auto impl = std::make_unique<Impl>();
  impl->codec = avcodec_alloc_context3(codec);
  impl->frame = av_frame_alloc();
  if (impl->codec == nullptr || impl->frame == nullptr) return nullptr;
  if (avcodec_parameters_to_context(impl->codec, st->codecpar) < 0) return nullptr;
  impl->codec->pkt_timebase = st->time_base;
  // One thread: decoding runs inside the caller's real-time loop.
  impl->codec->thread_count = 1;
  impl->codec->codec_whitelist = av_strdup(kCodecWhitelist);
  if (avcodec_open2(impl->codec, codec, nullptr) < 0) return nullptr;
  return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(impl)));
}

namespace {

AudioDecoder::Status classify(int ret) {
  if (ret == AVERROR(EAGAIN)) return AudioDecoder::Status::again;
  if (ret == AVERROR_EOF) return AudioDecoder::Status::end;
  if (ret == AVERROR_INVALIDDATA || ret == AVERROR(EIO)) return AudioDecoder::Status::skip;
  return AudioDecoder::Status::error;
}

}  // namespace

AudioDecoder::Status AudioDecoder::send_packet(MediaReader& reader) {
  int ret = avcodec_send_packet(impl_->codec, reader.impl_->packet);
  av_packet_unref(reader.impl_->packet);
  if (ret >= 0) return Status::ok;
  return classify(ret);
}

void AudioDecoder::send_end() {
  if (impl_->draining) return;
  impl_->draining = true;
  avcodec_send_packet(impl_->codec, nullptr);
}

AudioDecoder::Status AudioDecoder::receive() {
  int ret = avcodec_receive_frame(impl_->codec, impl_->frame);
  if (ret < 0) return classify(ret);
  const AVFrame* f = impl_->frame;
  DecodedAudio& out = impl_->decoded;
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  out.planar = av_sample_fmt_is_planar(fmt) != 0;
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      out.format = DecodedAudio::Format::u8;
      break;
    case AV_SAMPLE_FMT_S16:
      out.format = DecodedAudio::Format::s16;
      break;
    case AV_SAMPLE_FMT_S32:
      out.format = DecodedAudio::Format::s32;
      break;
    case AV_SAMPLE_FMT_S64:
      out.format = DecodedAudio::Format::s64;
      break;
    case AV_SAMPLE_FMT_FLT:
      out.format = DecodedAudio::Format::f32;
      break;
    case AV_SAMPLE_FMT_DBL:
      out.format = DecodedAudio::Format::f64;
      break;
    default:
      return Status::error;
  }
  out.channels = f->ch_layout.nb_channels > 0 ? static_cast<std::uint32_t>(f->ch_layout.nb_channels) : 1;
  out.frames = f->nb_samples > 0 ? static_cast<std::uint32_t>(f->nb_samples) : 0;
  const std::size_t planes = out.planar ? out.channels : 1;
  out.planes.resize(planes);
  for (std::size_t i = 0; i < planes; ++i) out.planes[i] = f->extended_data[i];
  return Status::ok;
}

const DecodedAudio& AudioDecoder::decoded() const { return impl_->decoded; }

void AudioDecoder::reset() {
  avcodec_flush_buffers(impl_->codec);
  impl_->draining = false;
}

}  // namespace vade::platform
