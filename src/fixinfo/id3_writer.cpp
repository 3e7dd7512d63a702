/*
 * Writes a fix into an MP3's ID3v2 tag by way of replace_through_copy. The edit step opens the
 * copy through an FdTagStream with TagLib, replaces the chosen text frames and the cover, and
 * saves the tag as ID3v2.3. The check step then requires the copy's bytes after its leading tag to
 * equal the original's bytes after its own tag. Any failure from either step or from the
 * replacement becomes the user's note through write_failed_note. The stream's OS error is reported
 * ahead of TagLib's own result.
 */
#include "fixinfo/id3_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include "fixinfo/fd_tag_stream.h"
#include "fixinfo/id3_writer_internal.h"
#include "fixinfo/safe_replace.h"
#include "platform/state_file.h"

namespace vade::fixinfo {

namespace fs = std::filesystem;

namespace {

// Needs something before the last dot and an extension of exactly three letters matching mp3 in
// any case: "song.MP3" passes, ".mp3" and "a.mp33" do not.
bool has_mp3_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext.size() != 3) return false;
  const char want[] = "mp3";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// The year as written into TYER, or nothing when the text is not a whole
// signed 32-bit number.
std::optional<std::string> year_text(std::string_view year) {
  std::string_view digits = year;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  // Only an optional sign followed by digits passes, so a lone "-" or "+" fails here and
  // from_chars never meets a sign or a space.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Digit strings too long for 64 bits make from_chars fail rather than wrap.
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) n = -n;
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  char buf[16];
  // %04d pads to four characters counting the sign, so 95 gives "0095" and -1 gives "-001"; 16
  // bytes hold even INT32_MIN's 11 characters.
  std::snprintf(buf, sizeof buf, "%04d", static_cast<int>(n));
  return std::string(buf);
}

TagLib::String utf8(const std::string& text) { return TagLib::String(text, TagLib::String::UTF8); }

void set_text_frame(TagLib::ID3v2::Tag& tag, const char* id, const std::string& value) {
  // Every frame with this id goes first, so exactly one remains; the tag owns the new frame.
  tag.removeFrames(id);
  auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF16);
  frame->setText(utf8(value));
  tag.addFrame(frame);
}

void set_cover(TagLib::ID3v2::Tag& tag, std::string_view bytes) {
  using TagLib::ID3v2::AttachedPictureFrame;
  // Copy the list: removing frames changes the tag's own.
  const TagLib::ID3v2::FrameList pictures = tag.frameList("APIC");
  for (TagLib::ID3v2::Frame* frame : pictures) {
    auto* picture = dynamic_cast<AttachedPictureFrame*>(frame);
    // Pictures that are not attached-picture frames, or have no data, or are front covers, are
    // dropped; every other picture type stays.
    if (picture == nullptr || picture->picture().isEmpty() || picture->type() == AttachedPictureFrame::FrontCover) {
      tag.removeFrame(frame, true);
    }
  }
  // Only the four PNG signature bytes make it PNG; anything else is labelled JPEG.
  const bool png = bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x89 && bytes[1] == 'P' &&
                   bytes[2] == 'N' && bytes[3] == 'G';
  auto* frame = new AttachedPictureFrame;
  frame->setTextEncoding(TagLib::String::UTF16);
  frame->setMimeType(png ? "image/png" : "image/jpeg");
  frame->setType(AttachedPictureFrame::FrontCover);
  frame->setDescription(TagLib::String("Cover", TagLib::String::Latin1));
  // The cast cannot lose bytes, since write_id3_tags drops covers larger than kTagCoverCap.
  frame->setPicture(TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size())));
  tag.addFrame(frame);
}

std::optional<std::string> write_tag(int copy_fd, const fs::path& name, const library::Fix& fix,
                                     std::optional<std::string_view> cover) {
  FdTagStream stream(copy_fd, name.string());
  {
    // false: the audio properties are not read, only the tags.
    TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid()) {
      return stream.error() != 0 ? platform::os_error_text(stream.error()) : "not an MPEG audio file";
    }
    // true creates an empty ID3v2 tag when the file has none.
    TagLib::ID3v2::Tag& tag = *file.ID3v2Tag(true);
    if (!fix.title.empty()) set_text_frame(tag, "TIT2", fix.title);
    if (!fix.artist.empty()) set_text_frame(tag, "TPE1", fix.artist);
    if (!fix.album.empty()) set_text_frame(tag, "TALB", fix.album);
    if (std::optional<std::string> year = year_text(fix.year)) {
      // A 2.4 date would come back as a second TYER on the way down to 2.3.
      tag.removeFrames("TDRC");
      set_text_frame(tag, "TYER", *year);
    }
    if (cover) set_cover(tag, *cover);
    // Only the ID3v2 tag is written; StripNone keeps the ID3v1 and APE tags, and DoNotDuplicate
    // copies nothing between tag kinds.
    const bool saved = file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3,
                                 TagLib::File::DoNotDuplicate);
    // Checked before saved, so a failed read or write reports the system's message instead of the
    // generic one.
    if (stream.error() != 0) return platform::os_error_text(stream.error());
    if (!saved) return "the tag could not be saved";
  }
  return std::nullopt;
}

bool read_exact(int fd, char* buf, std::size_t n, off_t at) {
  std::size_t done = 0;
  while (done < n) {
    // A short read continues from where it stopped; an interrupted call is retried; end of file or
    // an error ends with false.
    ssize_t got = ::pread(fd, buf + done, n - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> read_tag_size(int fd, off_t length, std::size_t* size) {
  char head[10] = {};
  *size = 0;
  // A file shorter than a tag header has no leading tag, so its size stays 0.
  if (length < 10) return std::nullopt;
  if (!read_exact(fd, head, sizeof head, 0)) return platform::os_error_text(errno != 0 ? errno : EIO);
  *size = leading_id3v2_size(std::string_view(head, sizeof head));
  return std::nullopt;
}

// The copy may differ from the original only in its leading ID3v2 tag.
std::optional<std::string> same_audio(int copy_fd, int original_fd) {
  // Example: a copy with a 4096-byte tag and an original with a 1000-byte tag match when both hold
  // the same audio bytes after those tags.
  struct stat cs {}, os {};
  if (::fstat(copy_fd, &cs) != 0 || ::fstat(original_fd, &os) != 0) return platform::os_error_text(errno);
  std::size_t ctag = 0, otag = 0;
  if (auto why = read_tag_size(copy_fd, cs.st_size, &ctag)) return why;
  if (auto why = read_tag_size(original_fd, os.st_size, &otag)) return why;
  const char* changed = "the audio would not have stayed the same";
  // A header that claims more bytes than the file holds counts as changed audio.
  if (static_cast<off_t>(ctag) > cs.st_size || static_cast<off_t>(otag) > os.st_size) return changed;
  const off_t rest = os.st_size - static_cast<off_t>(otag);
  if (cs.st_size - static_cast<off_t>(ctag) != rest) return changed;
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<char> a(kChunk), b(kChunk);
  for (off_t at = 0; at < rest;) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(kChunk, rest - at));
    // Cleared so that a read stopping at end of file, which sets no errno, is reported as EIO.
    errno = 0;
    if (!read_exact(copy_fd, a.data(), n, static_cast<off_t>(ctag) + at) ||
        !read_exact(original_fd, b.data(), n, static_cast<off_t>(otag) + at)) {
      return platform::os_error_text(errno != 0 ? errno : EIO);
    }
    if (std::memcmp(a.data(), b.data(), n) != 0) return changed;
    at += static_cast<off_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::size_t leading_id3v2_size(std::string_view head) {
  // Version bytes of 0xFF or any size byte of 0x80 and above make the header invalid, giving 0.
  if (head.size() < 10 || head.substr(0, 3) != "ID3") return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  if (byte(3) == 0xFF || byte(4) == 0xFF) return 0;
  std::size_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) {
    if (byte(i) >= 0x80) return 0;
    // The size is synchsafe, 7 bits per byte: 00 00 02 01 gives 2*128+1 = 257, so 267 with the
    // header.
    size = (size << 7) | byte(i);
  }
  // The footer flag counts only from version 4 on and adds another 10 bytes.
  const bool footer = byte(3) >= 4 && (byte(5) & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}

std::string write_failed_note(const std::string& reason) {
  return "Couldn't write into the file (" + reason + ") \u2014 saved in VORELL Vade only.";
}

std::optional<std::string> write_id3_tags(const fs::path& path, const library::Fix& fix,
                                          std::optional<std::string_view> cover,
                                          const std::function<void(const fs::path&)>& before_rename) {
  // Other files are refused before anything is opened.
  if (!has_mp3_extension(path)) return std::string(kNotMp3Note);
  // An oversized cover is dropped rather than cut, and every existing picture then stays.
  if (cover && cover->size() > kTagCoverCap) cover.reset();
  CopySteps steps;
  // The edit step captures path, fix and cover by reference; replace_through_copy calls it before
  // returning.
  steps.edit = [&](int copy_fd, int) { return write_tag(copy_fd, path.filename(), fix, cover); };
  steps.check = same_audio;
  steps.before_rename = before_rename;
  if (std::optional<std::string> why = replace_through_copy(path, steps)) return write_failed_note(*why);
  return std::nullopt;
}

std::optional<std::string> write_id3_tags(const fs::path& path, const library::Fix& fix,
                                          std::optional<std::string_view> cover) {
  // No hook runs between the check and the rename.
  return write_id3_tags(path, fix, cover, {});
}

}  // namespace vade::fixinfo
