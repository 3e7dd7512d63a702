/*
 * Reads and writes playlist files and cleans playlist names. parse_playlist takes a regular file's
 * bytes (UTF-8, or else read as Latin-1) and splits them into lines. It turns M3U or PLS entries
 * into absolute paths or tagged links, carrying each #EXTINF title to the link that follows it.
 * sanitize_playlist_name makes a user's name into a file name, and playlist_file_path places it in
 * the data folder's playlists folder. m3u_text builds the #EXTM3U text, and write_m3u replaces the
 * target through a temporary sibling whose name is kept within the file-name limit.
 */
#include "library/playlist_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "json/utf8.h"
#include "json/value.h"
#include "library/song_paths.h"
#include "platform/state_file.h"
#include "platform/text.h"

namespace vade::library {

namespace {

namespace fs = std::filesystem;

// The most characters a cleaned name keeps, counted as code points, before the byte limit below
// applies.
constexpr std::size_t kNameMaxChars = 80;
// A file name may hold 255 bytes; ".m3u8" takes five of them.
constexpr std::size_t kNameMaxBytes = 250;
// The temporary sibling adds ".tmp." and 16 random digits to its stem.
constexpr std::size_t kTempStemMaxBytes = 255 - 21;

// Each byte is taken as the code point of the same value, so 0xE9 becomes the two bytes of U+00E9.
// The reserve guesses that about a quarter of the bytes need two.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) json::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// `error` is 0 on success, or else an errno value, and then `bytes` is empty.
struct ReadResult {
  std::string bytes;
  int error = 0;
};

// The whole file, from a regular file only: a FIFO or device of that name
// is refused rather than waited on.
ReadResult read_regular_file(const fs::path& file) {
  ReadResult out;
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; the type check below then refuses
  // it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    out.error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    out.error = EINVAL;
  }
  if (out.error != 0) {
    ::close(fd);
    return out;
  }
  // st_size is only a hint for the reserve. Reading goes on until end of file, and a read
  // interrupted by a signal is retried.
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      // A failed read returns no part of the file.
      out.bytes.clear();
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string open_failure(int err) {
  return "Can't open the playlist (" + platform::os_error_text(err) + ")";
}

// The target's stem, cut at a character boundary where the temporary's
// name would not fit a file name (a saved playlist's stem may take 250).
std::string temp_stem_of(const fs::path& target) {
  // When byte 234 falls inside a character, the cut moves back to that character's first byte.
  // With ".tmp" added here and the "." and 16 digits after it, the name stays within 234 + 21 =
  // 255 bytes.
  std::string stem = target.stem().string();
  if (stem.size() > kTempStemMaxBytes) {
    std::size_t cut = kTempStemMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + ".tmp";
}

std::string save_failure(const std::string& system_text) {
  return "Can't save the playlist (" + system_text + ")";
}

std::string_view strip_leading_bom(std::string_view line) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  return line;
}

// Whole seconds of an #EXTINF line: rounded half away from zero, -1 when
// unknown, saturated at the ends of the 64-bit range, 0 for not-a-number.
std::int64_t extinf_seconds(const std::optional<double>& duration) {
  if (!duration) return -1;
  const double d = *duration;
  if (std::isnan(d)) return 0;
  // std::round rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
  const double r = std::round(d);
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

std::string sanitize_playlist_name(std::string_view name) {
  // Example: "  a/b?.  " is trimmed to "a/b?.", becomes "a-b-.", and then loses its trailing dot
  // to give "a-b-".
  const std::string_view trimmed = platform::trim(name);

  std::u32string chars;
  chars.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    // Each byte of an invalid sequence is a character of its own.
    const json::Utf8Char ch = json::decode_utf8(trimmed, i);
    char32_t cp = ch.code_point;
    i += ch.valid ? ch.size : 1;
    const bool reserved = cp == '<' || cp == '>' || cp == ':' || cp == '"' || cp == '/' ||
                          cp == '\\' || cp == '|' || cp == '?' || cp == '*';
    // C0 controls, DEL and the C1 range 128 to 159 all become "-".
    const bool control = cp <= 31 || (cp >= 127 && cp <= 159);
    if (reserved || control) cp = '-';
    chars.push_back(cp);
  }

  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && (chars[begin] == '.' || chars[begin] == ' ')) ++begin;
  while (end > begin && (chars[end - 1] == '.' || chars[end - 1] == ' ')) --end;
  // A name made only of dots and spaces falls back to "My playlist".
  if (begin == end) return "My playlist";
  // At most 80 characters are kept. Characters are then appended whole while the UTF-8 stays
  // within 250 bytes, so a name is never cut inside a character.
  if (end - begin > kNameMaxChars) end = begin + kNameMaxChars;

  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    std::string one;
    json::append_utf8(one, chars[i]);
    if (out.size() + one.size() > kNameMaxBytes) break;
    out += one;
  }
  return out;
}

fs::path playlist_file_path(const fs::path& data_dir, std::string_view name) {
  // The name is cleaned here, so every caller gets the same file for the same name.
  return data_dir / kPlaylistsFolderName /
         (sanitize_playlist_name(name) + std::string(kPlaylistExtension));
}

std::variant<PlaylistEntries, std::string> parse_playlist(const fs::path& file) {
  ReadResult read = read_regular_file(file);
  // A missing file, a folder or a FIFO gives the "Can't open" sentence with the system's reason.
  if (read.error != 0) return open_failure(read.error);
  const std::string text =
      json::is_valid_utf8(read.bytes) ? std::move(read.bytes) : latin1_to_utf8(read.bytes);

  const std::string ext = file.extension().string();
  // Only an extension of exactly ".pls", in any ASCII case, switches to PLS reading; every other
  // file is read as M3U.
  const bool pls = ext.size() == 4 && platform::starts_with_ascii_nocase(ext, ".pls");
  fs::path base = file.parent_path();
  // A bare file name has no parent, so its relative entries resolve against "." instead.
  if (base.empty()) base = ".";

  PlaylistEntries entries;
  std::string pending_title;
  std::size_t line_start = 0;
  // As in summarize_playlist, the pass where line_start equals the size reads a last line that has
  // no newline.
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    const std::string_view line = strip_leading_bom(
        platform::trim(std::string_view(text).substr(line_start, line_end - line_start)));
    line_start = line_end + 1;

    if (line.starts_with("#EXTINF:")) {
      const std::size_t comma = line.find(',');
      // An #EXTINF line replaces the pending title with the trimmed text after its first comma, or
      // with nothing when the line has no comma.
      pending_title.clear();
      if (comma != std::string_view::npos) {
        pending_title = std::string(platform::trim(line.substr(comma + 1)));
      }
      continue;
    }

    std::string entry;
    if (pls) {
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      // PLS entries are the keys that begin with "file" in any case, as in "File1=/music/a.mp3";
      // other keys are ignored.
      if (!platform::starts_with_ascii_nocase(line.substr(0, eq), "file")) continue;
      entry = std::string(platform::trim(line.substr(eq + 1)));
    } else {
      if (line.empty() || line.starts_with('#')) continue;
      entry = std::string(line);
    }

    // Keep the root "/" of a file URL: "file:///music/a.mp3" names
    // "/music/a.mp3".
    if (entry.starts_with("file:///")) entry = replace_all(entry.substr(7), "%20", " ");

    if (is_link(entry)) {
      if (entry.find("#vorell=") != std::string::npos) {
        entries.push_back(std::move(entry));
        continue;
      }
      std::string_view url = platform::trim(entry);
      url = url.substr(0, url.find('#'));
      entries.push_back(std::string(url) + "#vorell=60;" +
                        platform::percent_encode(platform::trim(pending_title)));
      pending_title.clear();
      continue;
    }

    // A drive-letter entry ("C:..." from a list made on another system)
    // is kept as written, like an absolute path.
    const bool keep = entry.starts_with('/') || (entry.size() >= 2 && entry[1] == ':');
    // A relative entry joins the list's folder, so "b.mp3" in "/lists/x.m3u" becomes
    // "/lists/b.mp3". The pending title is cleared here because only links take it.
    entries.push_back(keep ? std::move(entry) : (base / entry).string());
    pending_title.clear();
  }
  return entries;
}

std::vector<Song> songs_for_paths(const fs::path& data_dir, const std::vector<std::string>& paths,
                                  SongTagReader read_tags) {
  // The library is loaded once for all paths, and each path keeps its place, duplicates included.
  const Library library = load_library(data_dir);
  std::vector<Song> songs;
  songs.reserve(paths.size());
  for (const std::string& path : paths) songs.push_back(song_for_path(library.songs, path, read_tags));
  return songs;
}

std::string m3u_text(const std::vector<Song>& songs) {
  std::string out = "#EXTM3U\n";
  for (const Song& song : songs) {
    // A path holding a newline would break the line pairs, so that song is left out of the file.
    if (song.path.find('\n') != std::string::npos) continue;
    // Example: artist "A", title "B" and duration 215.4 give "#EXTINF:215,A - B" followed by the
    // path; an unknown duration writes -1.
    std::string display = song.artist.empty() ? song.title : song.artist + " - " + song.title;
    for (char& c : display) {
      if (c == '\n') c = ' ';
    }
    out += "#EXTINF:";
    out += std::to_string(extinf_seconds(song.duration));
    out += ',';
    out += display;
    out += '\n';
    out += song.path;
    out += '\n';
  }
  return out;
}

std::optional<std::string> write_m3u(const fs::path& target, const std::vector<Song>& songs) {
  const std::string text = m3u_text(songs);
  // The folder is made first, and its error text is returned as made, not wrapped in the save
  // sentence.
  if (target.has_parent_path()) {
    if (auto err = platform::make_folder(target.parent_path())) return err;
  }
  platform::WriteOptions options;
  // replace_file writes through a temporary sibling named from this stem, and its error is wrapped
  // in the save sentence.
  options.temp_stem = temp_stem_of(target);
  if (auto err = platform::replace_file(target, text, options)) return save_failure(*err);
  return std::nullopt;
}

}  // namespace vade::library
