/*
 * Carries out the saved-playlist commands. Each one reads the page's arguments, then reads or
 * writes the playlists folder or a chosen file through playlist_file's parsing and M3U writing,
 * and only after that changes the queue through the context's AutoDJ hook. Summaries count song
 * lines and add up #EXTINF seconds straight from each file's text, and the list is sorted on
 * lower-cased names. Save writes the file before it touches the queue, so a failed write leaves
 * the queue as it was. Each bound command first checks that the context is ready and answers "not
 * available yet" when it is not.
 */
#include "library/playlist_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>
#include <variant>

#include "json/args.h"
#include "json/record.h"
#include "json/value.h"
#include "library/library_scan.h"
#include "library/playlist_file.h"
#include "platform/state_file.h"
#include "platform/text.h"

namespace vade::library {

namespace {

namespace fs = std::filesystem;

// The path as the page shows it, with invalid UTF-8 replaced, sent as one compact JSON string.
json::Answer path_answer(const fs::path& path) {
  return json::Answer::json_text(json::to_text(text_of(path), json::Layout::compact));
}

// A decimal number as the whole text ("215", "+1.5e2", "inf"); none
// otherwise.
std::optional<double> read_decimal(std::string_view text) {
  // Only one leading "+" is dropped, since from_chars takes a "-" but not a "+". A sign after it
  // ("+-5", "++5") fails, while "-1" alone still reads as -1.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  double value = 0;
  const char* end = text.data() + text.size();
  // from_chars in its general format also takes exponents, "inf" and "nan". The whole text must be
  // used, so "215s" gives none.
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || at != end) return std::nullopt;
  return value;
}

// A regular file, links followed; a folder does not count.
bool names_regular_file(const std::string& path) {
  // c_str() would end the path at an inner NUL and stat a shorter name, so such a path never
  // counts as a file.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The argument of playlist_open and playlist_delete.
struct NameArgs {
  std::string name;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("name", self.name);
  }
};

}  // namespace

PlaylistSummary summarize_playlist(std::string name, std::string_view text) {
  PlaylistSummary summary;
  summary.name = std::move(name);
  std::size_t start = 0;
  // The loop runs once more when start equals the size, so a last line without a newline is still
  // read. After a final newline, that pass sees an empty line, which counts for nothing.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("#EXTINF:")) {
      // The seconds are the text between "#EXTINF:" and the first comma. "#EXTINF:215,A - B" adds
      // 215, while "#EXTINF:-1,..." and a NaN add nothing.
      std::string_view seconds = line.substr(8);
      seconds = seconds.substr(0, seconds.find(','));
      const std::optional<double> value = read_decimal(platform::trim(seconds));
      if (value && *value > 0) summary.duration += *value;
      continue;
    }
    // Only the raw line's first byte marks a comment, so an indented "#" line counts as a song.
    if (!platform::trim(line).empty() && !line.starts_with('#')) ++summary.count;
  }
  return summary;
}

std::vector<PlaylistSummary> list_playlists(const fs::path& data_dir) {
  std::vector<PlaylistSummary> list;
  std::error_code ec;
  // A missing or unreadable folder sets ec and lists nothing. An error while stepping ends the
  // list with what was found so far.
  fs::directory_iterator it(data_dir / kPlaylistsFolderName, ec);
  if (ec) return list;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& file = it->path();
    // The comparison is exact, letter case included.
    if (file.extension() != kPlaylistExtension) continue;
    std::string name = text_of(file.stem());
    const platform::FileRead read = platform::read_file(file);
    // A file that cannot be read or is not UTF-8 still lists, with count 0 and duration 0.
    if (read.status != platform::FileRead::Status::ok || !json::is_valid_utf8(read.bytes)) {
      list.push_back(PlaylistSummary{std::move(name), 0, 0.0});
    } else {
      list.push_back(summarize_playlist(std::move(name), read.bytes));
    }
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(list.size());
  // Each name is lower-cased once into a key paired with its index. The stable sort keeps the
  // folder's order among equal keys, and the summaries are then moved out in that order.
  for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(lower_text(list[i].name), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PlaylistSummary> sorted;
  sorted.reserve(list.size());
  for (const auto& key : keys) sorted.push_back(std::move(list[key.second]));
  return sorted;
}

std::optional<std::string> delete_playlist(const fs::path& data_dir, std::string_view name) {
  // The name is cleaned the same way as on save, so a delete reaches the file that save made.
  const fs::path file = playlist_file_path(data_dir, name);
  struct stat st {};
  // Any stat failure, not only a missing file, answers that the playlist was never saved.
  if (::stat(file.c_str(), &st) != 0) return std::string(kNeverSavedText);
  // unlink, not remove: a folder of that name is refused, never emptied out.
  if (::unlink(file.c_str()) != 0) return platform::os_error_text(errno);
  return std::nullopt;
}

json::Answer save_playlist(const QueueContext& context, std::string_view name,
                           const std::vector<std::string>& paths) {
  std::string cleaned = sanitize_playlist_name(name);
  std::vector<Song> songs = songs_for_paths(context.data_dir, paths, context.read_tags);
  // The file is written first. On failure the error text answers and the queue is left untouched.
  if (auto error = write_m3u(playlist_file_path(context.data_dir, cleaned), songs)) {
    return json::Answer::error(*error);
  }
  // Only the queue change runs under the AutoDJ lock, and the queue takes the cleaned name.
  context.autodj.with_queue([&](Queue& queue) {
    update_queue_songs(queue, std::move(cleaned), std::move(songs));
  });
  return json::Answer::null();
}

json::Answer open_playlist(const QueueContext& context, const std::string& name) {
  // playlist_file_path cleans the name to find the file, while the queue takes the name as given.
  auto parsed = parse_playlist(playlist_file_path(context.data_dir, name));
  if (auto* error = std::get_if<std::string>(&parsed)) return json::Answer::error(*error);
  std::vector<Song> songs =
      songs_for_paths(context.data_dir, std::get<PlaylistEntries>(parsed), context.read_tags);
  return change_and_snapshot(
      context, [&](Queue& queue) { replace_queue(queue, name, std::move(songs)); });
}

json::Answer export_playlist(const QueueContext& context, const std::vector<std::string>& paths,
                             const fs::path& target) {
  const std::vector<Song> songs = songs_for_paths(context.data_dir, paths, context.read_tags);
  if (auto error = write_m3u(target, songs)) return json::Answer::error(*error);
  return path_answer(target);
}

json::Answer import_playlist(const QueueContext& context, const fs::path& file) {
  // A path with no file-name part, such as one ending in "/", gets the name Imported.
  std::string name = file.has_filename() ? text_of(file.stem()) : std::string(kImportedName);
  auto parsed = parse_playlist(file);
  if (auto* error = std::get_if<std::string>(&parsed)) return json::Answer::error(*error);
  PlaylistEntries kept;
  for (std::string& entry : std::get<PlaylistEntries>(parsed)) {
    // Links are kept unchecked. Other entries must name a regular file right now, links followed,
    // so gone songs are dropped before the queue is replaced.
    if (is_link(entry) || names_regular_file(entry)) kept.push_back(std::move(entry));
  }
  // When nothing remains, the queue is not replaced.
  if (kept.empty()) return json::Answer::error(std::string(kNoneFoundText));
  std::vector<Song> songs = songs_for_paths(context.data_dir, kept, context.read_tags);
  return change_and_snapshot(context, [&](Queue& queue) {
    replace_queue(queue, std::move(name), std::move(songs));
  });
}

void register_playlist_commands(json::CommandRegistry& registry,
                                std::shared_ptr<const QueueContext> context) {
  // Each lambda copies the shared pointer, so the context lives as long as any bound command.
  const auto& c = context;
  json::bind_command<json::NoArgs>(registry, "playlists_list", [c](const json::NoArgs&) {
    if (!queue_context_ready(*c)) return json::not_available_yet();
    return json::Answer::json_text(
        json::to_text(list_playlists(c->data_dir), json::Layout::compact));
  });
  json::bind_command<NamePathsArgs>(registry, "playlist_save", [c](const NamePathsArgs& a) {
    if (!queue_context_ready(*c)) return json::not_available_yet();
    return save_playlist(*c, a.name, a.paths);
  });
  json::bind_command<NameArgs>(registry, "playlist_open", [c](const NameArgs& a) {
    if (!queue_context_ready(*c)) return json::not_available_yet();
    return open_playlist(*c, a.name);
  });
  json::bind_command<NameArgs>(registry, "playlist_delete", [c](const NameArgs& a) {
    if (!queue_context_ready(*c)) return json::not_available_yet();
    if (auto error = delete_playlist(c->data_dir, a.name)) return json::Answer::error(*error);
    return json::Answer::null();
  });
}

}  // namespace vade::library
