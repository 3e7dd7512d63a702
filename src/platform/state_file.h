// Reading and replacing the program's state files.
//
// A state file is replaced whole: written to a unique temporary sibling
// (created exclusively, never through a link), flushed to disk and renamed
// over the target, so a reader sees the old file or the new one, never a
// torn one, and two writers never share a temporary file.
//
// A JSON state file is read whole or not at all: a file that is missing or
// blank is no record yet; one that cannot be read or parsed, or whose
// record does not read, is bad, and the caller falls back to the whole
// default (a caller that replaces a bad file keeps it as "<name>.bad").
//
// Nothing here holds a lock across calls; file_lock gives callers one.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/record.h"
#include "json/value.h"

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

struct JsonFileRead {
  // missing: no file, or one of only JSON white space (or nothing).
  // bad: a folder, FIFO or device under the name, a read error, or text
  // the strict JSON rules refuse.
  enum class Status { missing, bad, ok };
  Status status = Status::missing;
  json::Value value;  // the parsed document when ok
};

// Reads a JSON state file through read_file and parses it with json::parse.
JsonFileRead read_json_file(const std::filesystem::path& path);
// The same over a file already read.
JsonFileRead json_file_of(const FileRead& file);

// A state file's record, read with the record's own fields by the file
// rules (repeated keys refused). `record` is set only for a good file;
// `bad` says the file exists but was unreadable, invalid, or not this
// record.
template <class T>
struct StateRecord {
  std::optional<T> record;
  bool bad = false;
};

template <class T>
StateRecord<T> state_record_of(const FileRead& read) {
  JsonFileRead file = json_file_of(read);
  if (file.status != JsonFileRead::Status::ok) {
    return {std::nullopt, file.status == JsonFileRead::Status::bad};
  }
  try {
    T out{};
    // Unqualified: the record's own read_value is found next to its type.
    read_value(file.value, out, json::ReadContext{json::Dupes::refuse});
    return {std::move(out), false};
  } catch (const json::ReadError&) {
  }
  return {std::nullopt, true};
}

template <class T>
StateRecord<T> read_state_record(const std::filesystem::path& path) {
  return state_record_of<T>(read_file(path));
}

struct WriteOptions {
  // Stem of the temporary name, ending in ".tmp"; a random suffix is
  // appended ("settings.json.tmp" gives "settings.json.tmp.<random>").
  // Empty: the target's file name followed by ".tmp".
  std::string temp_stem;
  // Mode of a newly written file: 0600 for files that hold secrets.
  unsigned mode = 0644;
};

// Replaces `target` with `bytes`, creating its folder first. Returns the
// error text ("<message> (os error N)") on failure; the target is then
// untouched and no temporary file is left behind.
std::optional<std::string> replace_file(const std::filesystem::path& target,
                                        std::string_view bytes, const WriteOptions& options);

// 16 lower-case hex digits drawn from the kernel's random source, as
// replace_file appends to its temporary names; spreads names that an
// exclusive create keeps unique.
std::string random_name_suffix();

// True for a name of the form replace_file gives its temporary files:
// "<stem>.tmp.<random>", the stem not empty and the random suffix exactly
// as replace_file draws it.
bool is_temporary_name(std::string_view name);

// Removes from each folder the temporary files a killed writer left
// behind: entries whose name is_temporary_name accepts and that are
// regular files themselves (looked at without following links), removed
// with unlink. Everything else, a missing folder and any failure are left
// alone. Only for the start, under the instance lock, before any state file
// is read or written: a temporary of a running writer would be lost.
void remove_stale_temporaries(std::initializer_list<std::filesystem::path> folders);

// Keeps a state file that exists but could not be read as "<name>.bad"
// (one copy, replaced each time) before it is replaced.
void keep_bad_copy(const std::filesystem::path& path);

// One process-wide lock per state file, for read-change-write sequences.
std::mutex& file_lock(const std::filesystem::path& path);

}  // namespace vade::platform
