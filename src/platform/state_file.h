// Reading and replacing the program's state files.
//
// A state file is replaced whole: written to a unique temporary sibling
// (created exclusively, never through a link), flushed to disk and renamed
// over the target, so a reader sees the old file or the new one, never a
// torn one, and two writers never share a temporary file.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vade::platform {

// The system's message for an errno value followed by " (os error N)".
std::string os_error_text(int err);

// Creates the folder and missing parents (new ones with mode 0700).
// Returns the error text on failure.
std::optional<std::string> make_folder(const std::filesystem::path& dir);

struct FileRead {
  enum class Status { ok, missing, unreadable };
  Status status = Status::missing;
  std::string bytes;
};

// Reads a whole regular file. A folder, FIFO or device of that name is
// unreadable (so nothing can hang on it); so is any read error.
FileRead read_file(const std::filesystem::path& path);

struct WriteOptions {
  // Stem of the temporary name; a random suffix is appended
  // ("settings.json.tmp" gives "settings.json.tmp.<random>").
  std::string temp_stem;
  // Mode of a newly written file: 0600 for files that hold secrets.
  unsigned mode = 0644;
};

// Replaces `target` with `bytes`, creating its folder first. Returns the
// error text ("<message> (os error N)") on failure; the target is then
// untouched and no temporary file is left behind.
std::optional<std::string> replace_file(const std::filesystem::path& target,
                                        std::string_view bytes, const WriteOptions& options);

// Keeps a state file that exists but could not be read as "<name>.bad"
// (one copy, replaced each time) before it is replaced.
void keep_bad_copy(const std::filesystem::path& path);

// One process-wide lock per state file, for read-change-write sequences.
std::mutex& file_lock(const std::filesystem::path& path);

}  // namespace vade::platform
