/*
 * Reads and writes small state files on disk. read_file takes a whole regular file, json_file_of
 * treats an absent or blank file alike and anything else unparseable as bad, and replace_file
 * writes into a uniquely named temporary beside the target, syncs it and renames it over the
 * target, so the target holds either the old or the new bytes. is_temporary_name recognises the
 * default temporary names, so remove_stale_temporaries can delete those an interrupted save left
 * behind. file_lock gives one process-wide mutex per normalised absolute path, for callers that
 * serialise their own read-modify-write of a file.
 */
#include "platform/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/text.h"

namespace vade::platform {

namespace {

namespace fs = std::filesystem;

// The temporary name is "<stem>.tmp.<suffix>": the suffix is 8 random
// bytes in lower-case hex. is_temporary_name reads names with these.
constexpr std::string_view kTempMark = ".tmp.";
// Eight bytes give the sixteen hex characters is_temporary_name expects.
constexpr std::size_t kSuffixBytes = 8;
constexpr char kHex[] = "0123456789abcdef";

// write may take fewer bytes than asked, so it loops; EINTR is retried, and any other failure
// returns false with errno left for the caller.
bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string random_name_suffix() {
  unsigned char bytes[kSuffixBytes] = {};
  ssize_t got = getrandom(bytes, sizeof bytes, 0);
  // A short or failed getrandom is not retried; the fallback mixes the process id with a stack
  // address.
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness is still guaranteed by O_EXCL; this only spreads names.
    auto t = static_cast<unsigned long long>(::getpid()) ^
             reinterpret_cast<unsigned long long>(&got);
    // Each byte takes the next eight bits of `t`, lowest first.
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(t);
      t >>= 8;
    }
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// E.g. ENOENT gives the system's message followed by " (os error 2)".
std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Creates each missing component with mode 0700, like mkdir -p; nothing is returned on success or
// for an empty path.
std::optional<std::string> make_folder(const fs::path& dir) {
  if (dir.empty()) return std::nullopt;
  fs::path built;
  for (const fs::path& part : dir) {
    built /= part;
    // Root components such as the "/" of "/a/b" are not passed to mkdir.
    if (part == built.root_path() || part == built.root_name() || part == "/") continue;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    // stat follows symlinks, so a link to a directory counts as an existing folder; an existing
    // non-directory is reported as ENOTDIR.
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return os_error_text(err);
  }
  return std::nullopt;
}

FileRead read_file(const fs::path& path) {
  FileRead out;
  // Non-blocking open so a FIFO under the name cannot hang us.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.status = (errno == ENOENT || errno == ENOTDIR) ? FileRead::Status::missing
                                                        : FileRead::Status::unreadable;
    return out;
  }
  struct stat st {};
  // Directories, FIFOs and devices are all reported unreadable.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    out.status = FileRead::Status::unreadable;
    return out;
  }
  // Straight into place: a library of many songs is megabytes.
  std::size_t filled = 0;
  // The spare byte lets a file of unchanged size end with a zero-length read instead of a resize:
  // for 100 bytes the buffer is 101, the first read fills 100, the next returns 0.
  out.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    // Doubles the buffer, e.g. 101 to 202.
    if (filled == out.bytes.size()) out.bytes.resize(out.bytes.size() * 2);  // it grew meanwhile
    ssize_t n = ::read(fd, out.bytes.data() + filled, out.bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      out.bytes.clear();
      out.status = FileRead::Status::unreadable;
      return out;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.bytes.resize(filled);
  out.status = FileRead::Status::ok;
  return out;
}

JsonFileRead read_json_file(const fs::path& path) { return json_file_of(read_file(path)); }

// Unreadable or unparseable content gives bad; an absent file returns the result as
// default-constructed, with no value.
JsonFileRead json_file_of(const FileRead& file) {
  JsonFileRead out;
  if (file.status == FileRead::Status::missing) return out;
  out.status = JsonFileRead::Status::bad;
  if (file.status == FileRead::Status::unreadable) return out;
  // A blank file holds nothing a save could lose.
  if (file.bytes.find_first_not_of(" \t\n\r") == std::string::npos) {
    out.status = JsonFileRead::Status::missing;
    return out;
  }
  try {
    out.value = json::parse(file.bytes);
    out.status = JsonFileRead::Status::ok;
  } catch (const json::ParseError&) {
  }
  return out;
}

std::optional<std::string> replace_file(const fs::path& target, std::string_view bytes,
                                        const WriteOptions& options) {
  const fs::path dir = target.parent_path();
  if (auto err = make_folder(dir)) return err;

  const std::string stem =
      options.temp_stem.empty() ? target.filename().string() + ".tmp" : options.temp_stem;
  fs::path temp;
  int fd = -1;
  // At most 16 names are tried and only EEXIST is retried; O_NOFOLLOW refuses a symlink found at
  // the temporary name.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / (stem + "." + random_name_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(options.mode));
    if (fd < 0 && errno != EEXIST) return os_error_text(errno);
  }
  if (fd < 0) return os_error_text(EEXIST);

  // Closes the descriptor if still open and removes the temporary, so a failed save leaves the
  // target untouched.
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::optional<std::string>(os_error_text(err));
  };
  if (!write_all(fd, bytes)) return fail(errno);
  // Syncing before the rename means the new name never points at unwritten data.
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);

  // Make the rename itself durable; a failure here loses nothing already written.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

bool is_temporary_name(std::string_view name) {
  constexpr std::size_t kSuffixChars = 2 * kSuffixBytes;
  // E.g. "state.json.tmp.0123456789abcdef" passes, while ".tmp." plus sixteen hex characters alone
  // (21 characters) does not.
  if (name.size() <= kTempMark.size() + kSuffixChars) return false;
  const std::string_view suffix = name.substr(name.size() - kSuffixChars);
  if (suffix.find_first_not_of(std::string_view(kHex, sizeof kHex - 1)) != std::string_view::npos)
    return false;
  return name.substr(0, name.size() - kSuffixChars).ends_with(kTempMark);
}

void remove_stale_temporaries(std::initializer_list<fs::path> folders) {
  for (const fs::path& folder : folders) {
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;
    DIR* dir = ::fdopendir(dfd);
    if (dir == nullptr) {
      ::close(dfd);
      continue;
    }
    // Names are collected first: unlinking while readdir walks may skip some.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
      if (!is_temporary_name(entry->d_name)) continue;
      struct stat st {};
      // Only regular files are removed; a symlink with such a name is left alone.
      if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        stale.emplace_back(entry->d_name);
    }
    // Unlink failures are ignored; closedir also closes `dfd`.
    for (const std::string& name : stale) ::unlinkat(dfd, name.c_str(), 0);
    ::closedir(dir);
  }
}

// Moves a corrupt regular file aside to "<path>.bad", replacing any earlier one; symlinks and
// failures are silently left.
void keep_bad_copy(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  fs::path bad = path;
  bad += ".bad";
  ::rename(path.c_str(), bad.c_str());
}

std::mutex& file_lock(const fs::path& path) {
  static std::mutex registry_lock;
  // Entries are never erased, so returned references stay valid for the process's life.
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> registry;
  // Normalising makes "./a/../b" and "b" share a mutex; symlinks are not resolved, so two names
  // for one file get two mutexes.
  std::string key = fs::absolute(path).lexically_normal().string();
  std::lock_guard guard(registry_lock);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace vade::platform
