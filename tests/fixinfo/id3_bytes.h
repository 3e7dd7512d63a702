// A small reader of the ID3v2 tag at the start of a file's bytes, written
// here so the writer's output is checked byte by byte and not through the
// library that made it; and a writer of plain MPEG audio frames.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vade::fixinfo::testing {

struct Id3Frame {
  std::string id;
  std::string body;
};

struct Id3Tag {
  int major = 0;  // 0: no tag
  int revision = 0;
  int flags = 0;
  std::size_t size = 0;  // the whole tag, header included
  std::vector<Id3Frame> frames;

  std::vector<const Id3Frame*> all(std::string_view id) const {
    std::vector<const Id3Frame*> out;
    for (const Id3Frame& f : frames)
      if (f.id == id) out.push_back(&f);
    return out;
  }
};

inline Id3Tag read_id3(std::string_view bytes) {
  Id3Tag tag;
  if (bytes.size() < 10 || bytes.substr(0, 3) != "ID3") return tag;
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  tag.major = static_cast<int>(u(3));
  tag.revision = static_cast<int>(u(4));
  tag.flags = static_cast<int>(u(5));
  const std::size_t body = (u(6) << 21) | (u(7) << 14) | (u(8) << 7) | u(9);
  tag.size = 10 + body;
  std::size_t at = 10;
  const std::size_t end = std::min(tag.size, bytes.size());
  while (at + 10 <= end && bytes[at] != '\0') {
    Id3Frame f;
    f.id = std::string(bytes.substr(at, 4));
    const std::size_t size = tag.major >= 4 ? (u(at + 4) << 21) | (u(at + 5) << 14) | (u(at + 6) << 7) | u(at + 7)
                                            : (u(at + 4) << 24) | (u(at + 5) << 16) | (u(at + 6) << 8) | u(at + 7);
    if (at + 10 + size > end) break;
    f.body = std::string(bytes.substr(at + 10, size));
    tag.frames.push_back(std::move(f));
    at += 10 + size;
  }
  return tag;
}

// An encoded string: its encoding byte, whether UTF-16 started with the
// little-endian byte-order mark, and the text as UTF-8 (BMP only).
struct Id3Text {
  int encoding = -1;
  bool bom_le = false;
  std::string text;
};

inline void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes `raw` (no terminator) in `encoding`.
inline Id3Text decode_text(int encoding, std::string_view raw) {
  Id3Text t;
  t.encoding = encoding;
  if (encoding == 1 || encoding == 2) {
    bool le = encoding == 1;
    if (encoding == 1 && raw.size() >= 2) {
      const auto a = static_cast<unsigned char>(raw[0]), b = static_cast<unsigned char>(raw[1]);
      t.bom_le = a == 0xFF && b == 0xFE;
      if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) raw.remove_prefix(2);
      le = t.bom_le;
    }
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
      const auto lo = static_cast<unsigned char>(raw[le ? i : i + 1]);
      const auto hi = static_cast<unsigned char>(raw[le ? i + 1 : i]);
      append_utf8(t.text, (static_cast<std::uint32_t>(hi) << 8) | lo);
    }
  } else if (encoding == 0) {
    for (char c : raw) append_utf8(t.text, static_cast<unsigned char>(c));
  } else {
    t.text = std::string(raw);
  }
  return t;
}

// A text frame's first string.
inline Id3Text frame_text(const Id3Frame& f) {
  if (f.body.empty()) return {};
  std::string_view raw = std::string_view(f.body).substr(1);
  const int enc = static_cast<unsigned char>(f.body[0]);
  const bool wide = enc == 1 || enc == 2;
  // Up to the first terminator.
  for (std::size_t i = 0; i < raw.size(); i += wide ? 2 : 1) {
    if (raw[i] == '\0' && (!wide || (i + 1 < raw.size() && raw[i + 1] == '\0'))) {
      raw = raw.substr(0, i);
      break;
    }
  }
  return decode_text(enc, raw);
}

struct Id3Picture {
  int encoding = -1;
  std::string mime;
  int type = -1;
  Id3Text description;
  std::string data;
};

inline Id3Picture frame_picture(const Id3Frame& f) {
  Id3Picture p;
  std::string_view b = f.body;
  if (b.empty()) return p;
  p.encoding = static_cast<unsigned char>(b[0]);
  b.remove_prefix(1);
  const std::size_t mime_end = b.find('\0');
  if (mime_end == std::string_view::npos || mime_end + 1 >= b.size()) return p;
  p.mime = std::string(b.substr(0, mime_end));
  b.remove_prefix(mime_end + 1);
  p.type = static_cast<unsigned char>(b[0]);
  b.remove_prefix(1);
  const bool wide = p.encoding == 1 || p.encoding == 2;
  std::size_t i = 0;
  while (i < b.size() && !(b[i] == '\0' && (!wide || (i + 1 < b.size() && b[i + 1] == '\0')))) i += wide ? 2 : 1;
  p.description = decode_text(p.encoding, b.substr(0, i));
  p.data = std::string(b.substr(std::min(b.size(), i + (wide ? 2 : 1))));
  return p;
}

// ---- Writers ----

// `count` MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz, 417 bytes each)
// whose payload bytes count up, so any moved or lost byte shows.
inline std::string mpeg_frames(int count) {
  std::string out;
  for (int n = 0; n < count; ++n) {
    std::string frame = {'\xFF', '\xFB', '\x90', '\x00'};
    for (int i = 4; i < 417; ++i) frame += static_cast<char>((n * 7 + i) & 0xFF);
    out += frame;
  }
  return out;
}

// An ID3v2.3 frame with a Latin-1 text, and the tag around frames.
inline std::string v23_frame(const std::string& id, const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out = id;
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += std::string(2, '\0');
  return out + body;
}
inline std::string v23_text(const std::string& id, const std::string& latin1) {
  return v23_frame(id, std::string(1, '\0') + latin1);
}
inline std::string v23_picture(int type, const std::string& data) {
  return v23_frame("APIC", std::string(1, '\0') + "image/jpeg" + '\0' + static_cast<char>(type) + "old" + '\0' + data);
}
inline std::string v23_tag(const std::string& frames, std::size_t padding = 0) {
  const std::size_t n = frames.size() + padding;
  std::string out = "ID3";
  out += '\x03';
  out += '\0';
  out += '\0';
  for (int shift = 21; shift >= 0; shift -= 7) out += static_cast<char>((n >> shift) & 0x7F);
  return out + frames + std::string(padding, '\0');
}

// A frame the writer made: UTF-16 with a little-endian byte-order mark.
inline void expect_utf16(const Id3Frame& f, const std::string& text) {
  const Id3Text t = frame_text(f);
  EXPECT_EQ(t.encoding, 1) << f.id;
  EXPECT_TRUE(t.bom_le) << f.id;
  EXPECT_EQ(t.text, text) << f.id;
}

}  // namespace vade::fixinfo::testing
