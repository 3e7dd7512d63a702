/*
 * Applies and undoes a user's fix for one song. Apply checks that the library is readable,
 * downloads and caches the fix's cover, and writes the tags into the file unless the song is
 * playing. Then, under the library lock, it reloads the library, records the fix, saves it and
 * installs FIXED_INFO. Undo, under the lock, drops the fix and installs FIXED_INFO before
 * rereading the file's tags; it restores the previous FIXED_INFO when the save fails. Failures
 * come back as the string alternative, and once tags were written that text says so.
 */
#include "fixinfo/fix_apply.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "fixinfo/cover_cache.h"
#include "fixinfo/cover_lookup.h"
#include "fixinfo/id3_writer.h"
#include "library/library_scan.h"
#include "platform/text.h"

namespace vade::fixinfo {

namespace {

constexpr std::size_t kShortestCover = 8;

std::string cleaned(std::string_view text, std::size_t chars) {
  // The text is trimmed, then cut with platform::cut_chars to `chars`.
  return std::string(platform::cut_chars(platform::trim(text), chars));
}

library::Song* song_with_path(library::Library& library, const std::string& path) {
  // Finds the first song with exactly this path; returns null when there is none.
  auto it = std::find_if(library.songs.begin(), library.songs.end(),
                         [&](const library::Song& song) { return song.path == path; });
  return it == library.songs.end() ? nullptr : &*it;
}

}  // namespace

std::string tags_already_written(const std::string& failure) {
  return failure + " \u2014 the file's tags were already written.";
}

library::Fix clean_fix(library::Fix fix) {
  fix.title = cleaned(fix.title, kFixTextChars);
  fix.artist = cleaned(fix.artist, kFixTextChars);
  fix.album = cleaned(fix.album, kFixTextChars);
  fix.year = cleaned(fix.year, kFixYearChars);
  // A cover address that is too short or not https is cleared, so it never reaches fetch_bytes.
  if (fix.cover.size() < kShortestCover || !fix.cover.starts_with(kHttps)) fix.cover.clear();
  return fix;
}

void put_fix(library::Library& library, const std::string& path, const library::Fix& fix,
             std::optional<std::uint64_t> mtime) {
  // Replaces any earlier fix for the path, then re-applies every fix to the song list.
  library.fixed[path] = fix;
  library::apply_fixes(library);
  // The modification time is stored only when one was given and the song is in the list.
  if (library::Song* song = song_with_path(library, path); song != nullptr && mtime) {
    song->mtime = *mtime;
  }
}

void take_fix(library::Library& library, const std::string& path, const library::SongTags& tags) {
  // The fix entry is erased even when the song is not in the list.
  library.fixed.erase(path);
  library::Song* song = song_with_path(library, path);
  if (song == nullptr) return;
  song->title = tags.title;
  song->artist = tags.artist;
  song->album = tags.album;
  // The tag duration replaces the stored one only when the tags carry one.
  if (tags.duration) song->duration = tags.duration;
  song->year.clear();
  song->fixed = false;
  song->live = false;
}

std::optional<std::string> cache_fix_cover(const std::filesystem::path& covers_base,
                                           const library::Fix& fix) {
  if (fix.cover.empty()) return std::nullopt;
  std::optional<std::string> bytes = fetch_bytes(fix.cover, kCoverPictureCap);
  // Anything of kSmallestCover bytes or fewer is treated as no picture and is not cached.
  if (!bytes || bytes->size() <= kSmallestCover) return std::nullopt;
  const std::filesystem::path covers = covers_folder(covers_base);
  // The picture still goes into the tag when the cache cannot be written.
  make_covers_folder(covers);
  const CoverFiles files(covers, fix.artist, fix.title);
  store_cover_hit(files, *bytes);
  // The miss marker is removed after the hit is stored, so the cache stops reporting this song as
  // not found.
  remove_miss_marker(files);
  return bytes;
}

std::variant<ApplyResult, std::string> fixinfo_apply_task(
    const std::filesystem::path& data_dir, const std::filesystem::path& covers_base,
    const std::string& path, const library::Fix& fix, bool write_file, bool playing,
    library::SongTagReader read_tags) {
  // Refused before the file or the cache is touched, so the refusal's
  // "nothing was changed" holds.
  if (library::load_library_checked(data_dir).unreadable) {
    return std::string(library::kUnreadableLibraryText);
  }

  // The download happens before the lock is taken, so a slow exchange does not hold up other
  // library work.
  const std::optional<std::string> cover = cache_fix_cover(covers_base, fix);

  std::string note;
  bool tags_written = false;
  if (write_file && playing) {
    // A playing file is left untouched; the note explains why, and the fix is still saved.
    note = kPlayingNote;
  } else if (write_file) {
    std::optional<std::string_view> picture;
    if (cover) picture = *cover;
    // A write failure only becomes the note; the fix is still recorded in the library below.
    if (std::optional<std::string> said = write_id3_tags(path, fix, picture)) {
      note = std::move(*said);
    } else {
      tags_written = true;
    }
  }
  const auto failed = [&](std::string text) {
    return tags_written ? tags_already_written(text) : text;
  };

  library::Library library;
  {
    std::lock_guard guard(library::library_lock(data_dir));
    // This load also puts FIXED_INFO back to the file's library, which is
    // what it must show when the save below fails.
    library::LoadedLibrary loaded = library::load_library_checked(data_dir);
    if (loaded.unreadable) return failed(std::string(library::kUnreadableLibraryText));
    library = std::move(loaded.library);
    // An mtime of 0 is read as unknown, and no modification time is stored for the song.
    const std::uint64_t mtime = library::file_mtime(path);
    put_fix(library, path, fix, mtime != 0 ? std::optional(mtime) : std::nullopt);
    if (std::optional<std::string> error = library::save_library(data_dir, library)) {
      return failed(std::move(*error));
    }
    // FIXED_INFO is installed only after the save succeeded.
    library::install_fixed_info(library);
  }
  // The returned song is read through read_tags after the lock is released.
  return ApplyResult{library::song_for_path(library.songs, path, read_tags), std::move(note)};
}

std::variant<library::Song, std::string> fixinfo_undo_task(const std::filesystem::path& data_dir,
                                                           const std::string& path,
                                                           library::SongTagReader read_tags) {
  library::Library library;
  {
    std::lock_guard guard(library::library_lock(data_dir));
    library::LoadedLibrary loaded = library::load_library_checked(data_dir);
    if (loaded.unreadable) return std::string(library::kUnreadableLibraryText);
    // The library is copied, not moved, because loaded.library is needed to restore FIXED_INFO if
    // the save fails.
    library = loaded.library;
    // FIXED_INFO must forget the path before the file is read, or the
    // reader would answer the fix again.
    library.fixed.erase(path);
    library::install_fixed_info(library);
    take_fix(library, path, read_tags(path));
    if (std::optional<std::string> error = library::save_library(data_dir, library)) {
      // Puts back the FIXED_INFO that was in force before the path was erased.
      library::install_fixed_info(loaded.library);
      return std::move(*error);
    }
  }
  return library::song_for_path(library.songs, path, read_tags);
}

}  // namespace vade::fixinfo
