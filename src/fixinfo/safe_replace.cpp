#include "fixinfo/safe_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/state_file.h"
#include "platform/unique_fd.h"

namespace vade::fixinfo {

namespace fs = std::filesystem;
using platform::os_error_text;
using Fd = platform::UniqueFd;

namespace {

// Removes the copy unless it was renamed into place. The name is taken
// in the folder's own descriptor, so the copy goes whatever the folder is
// called by then.
class CopyFile {
 public:
  explicit CopyFile(int folder) : folder_(folder) {}
  ~CopyFile() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }
  void set(std::string name) { name_ = std::move(name); }
  void keep() { name_.clear(); }
  const std::string& name() const { return name_; }

 private:
  int folder_;
  std::string name_;
};

std::optional<std::string> copy_bytes(int from, int to, off_t size) {
  off_t done = 0;
  bool plain = false;
  while (done < size && !plain) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(size - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Filesystems and kernels without it: fall back to plain reads.
      if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        plain = true;
        break;
      }
      return os_error_text(errno);
    }
    if (n == 0) break;
    done += n;
  }
  if (plain) {
    std::vector<char> buf(1 << 20);
    while (done < size) {
      ssize_t n = ::pread(from, buf.data(), buf.size(), done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error_text(errno);
      }
      if (n == 0) break;
      for (ssize_t w = 0; w < n;) {
        ssize_t m = ::pwrite(to, buf.data() + w, static_cast<std::size_t>(n - w), done + w);
        if (m < 0) {
          if (errno == EINTR) continue;
          return os_error_text(errno);
        }
        w += m;
      }
      done += n;
    }
  }
  if (done != size) return "the file changed while it was copied";
  return std::nullopt;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return same_inode(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

constexpr char kChangedMeanwhile[] = "the file was changed by another program meanwhile";

// The file is still where the caller named it: its path leads to the same
// folder, and the name in that folder to the same unchanged file.
std::optional<std::string> still_in_place(const fs::path& real, int folder, const std::string& name,
                                          const struct stat& before) {
  struct stat by_path {}, folder_now {}, by_path_folder {}, in_folder {};
  if (::lstat(real.c_str(), &by_path) != 0) return os_error_text(errno);
  if (::stat(real.parent_path().c_str(), &by_path_folder) != 0) return os_error_text(errno);
  if (::fstat(folder, &folder_now) != 0) return os_error_text(errno);
  if (::fstatat(folder, name.c_str(), &in_folder, AT_SYMLINK_NOFOLLOW) != 0) return os_error_text(errno);
  if (!same_file(before, by_path) || !same_file(before, in_folder) ||
      !same_inode(folder_now, by_path_folder)) {
    return std::string(kChangedMeanwhile);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> replace_through_copy(const fs::path& path, const CopySteps& steps) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return os_error_text(ec.value());

  const fs::path dir = real.parent_path();
  const std::string name = real.filename().string();
  // Everything below names the file and its copy through the folder's own
  // descriptor, so a rename of the folder meanwhile cannot strand the copy.
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return os_error_text(errno);

  // Non-blocking, so a FIFO under the name cannot hang the open.
  Fd original(::openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (original.get() < 0) return os_error_text(errno);
  struct stat before {};
  if (::fstat(original.get(), &before) != 0) return os_error_text(errno);
  if (!S_ISREG(before.st_mode)) return "not a regular file";
  if (::faccessat(folder.get(), name.c_str(), W_OK, AT_EACCESS) != 0) return os_error_text(errno);

  CopyFile copy_name(folder.get());
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    std::string candidate = "." + name + ".tmp." + platform::random_name_suffix();
    fd = ::openat(folder.get(), candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) copy_name.set(std::move(candidate));
    else if (errno != EEXIST) return os_error_text(errno);
  }
  if (fd < 0) return os_error_text(EEXIST);
  Fd copy(fd);

  if (auto why = copy_bytes(original.get(), copy.get(), before.st_size)) return why;
  if (steps.edit) {
    if (auto why = steps.edit(copy.get(), original.get())) return why;
  }
  if (steps.check) {
    if (auto why = steps.check(copy.get(), original.get())) return why;
  }
  // Owner first: a change of owner clears the set-id bits the mode then
  // puts back. Only root may give a file away; others keep their own.
  if (before.st_uid != ::geteuid() || before.st_gid != ::getegid()) {
    (void)::fchown(copy.get(), before.st_uid, before.st_gid);
  }
  if (::fchmod(copy.get(), before.st_mode & 07777) != 0) return os_error_text(errno);
  if (::fsync(copy.get()) != 0) return os_error_text(errno);

  if (steps.before_rename) steps.before_rename(real);

  if (auto why = still_in_place(real, folder.get(), name, before)) return why;
  if (::renameat(folder.get(), copy_name.name().c_str(), folder.get(), name.c_str()) != 0) {
    return os_error_text(errno);
  }
  copy_name.keep();
  // The new file is in place whatever this says; a failed folder flush
  // only means the rename may not yet be on disk.
  (void)::fsync(folder.get());
  return std::nullopt;
}

}  // namespace vade::fixinfo
