// Replacing a user's file through an edited copy, never in place.
//
// The real path is resolved first (a symbolic link stays a link; its target
// is replaced). The target must be a regular file the user may write. Its
// bytes are copied to a hidden unique sibling in the same folder (created
// exclusively, never through a link), the caller edits and checks the
// copy, the copy takes the original's mode (and owner where allowed), is
// flushed, and, when the original still has the inode, size and
// modification time it had when it was copied, and its path still leads to
// the same folder, is renamed over it; then the folder is flushed. The file,
// the copy and the rename are all named through the folder's descriptor, so
// whatever happens to the folder's name meanwhile, the copy never lands in,
// or stays behind in, another place. On any failure the original is
// untouched, the copy is removed, and the answer is the reason: the
// system's message as "<message> (os error N)", or a short sentence of our
// own where no system call failed. A folder the user cannot write is such a
// failure: there is no fallback that writes in place.
//
// Blocking; takes no lock. The callbacks run on the calling thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vade::fixinfo {

struct CopySteps {
  // Changes the copy (open read-write); the original is open read-only.
  // Returns the reason when it fails.
  std::function<std::optional<std::string>(int copy_fd, int original_fd)> edit;
  // Checks the changed copy against the original; the reason when it must
  // not replace it.
  std::function<std::optional<std::string>(int copy_fd, int original_fd)> check;
  // Runs after the copy was checked and flushed, before the original is
  // looked at again and replaced (a hook for tests of a file changed at
  // that moment).
  std::function<void(const std::filesystem::path& real_path)> before_rename;
};

// Nothing on success, else the reason.
std::optional<std::string> replace_through_copy(const std::filesystem::path& path, const CopySteps& steps);

}  // namespace vade::fixinfo
