/*
 * Downloads an offered package into a fresh private folder under the user's cache and starts the
 * program's installer helper on it. install_update_task first builds that folder through
 * open_updates_folder and make_private_folder. It then streams the package through download, which
 * writes each piece to disk and feeds the same piece into a SHA-256 digest, and compares the
 * digest's hex with the offer's. Any failure removes the file and its folder. start_installer
 * takes the verified path, launches the helper with a pipe, and waits for the helper's answer
 * before it reports success.
 */
#include "update/update_install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/fd_wait.h"
#include "platform/http_client.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/random_bytes.h"
#include "platform/state_file.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "update/install_helper.h"
#include "update/update_check.h"

namespace vade::update {

namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// Size of each read from the download stream; one buffer of this size is reused for the whole
// download.
constexpr std::size_t kPiece = 64 * 1024;
// 1 GiB: the download cap used when the offer gives no size.
constexpr std::uint64_t kCapWithoutSize = 1ull << 30;
constexpr std::chrono::seconds kDownloadReadTimeout{60};
// How many random folder names make_private_folder tries before it gives up with EEXIST.
constexpr int kFolderTries = 8;
constexpr char kUpdatesFolder[] = "updates";
// How long the installer helper may take to accept its arguments.
constexpr std::chrono::seconds kAcceptWait{20};
// The most of the helper's answer that is read and shown.
constexpr std::size_t kAnswerLimit = 1024;

std::string system_error(int error) { return std::strerror(error); }

std::string folder_refusal(const fs::path& folder, std::string_view what) {
  return "The update folder " + folder.string() + " " + std::string(what) +
         ", so the update wasn't downloaded.";
}

// The cache's "updates" folder: made when missing, opened without
// following a link, and only when it is a folder of this user's own. A
// mode someone widened is put back to 0700, since the folder is ours.
std::variant<UniqueFd, std::string> open_updates_folder() {
  // An empty cache path means there is nowhere to download. Every later step works relative to the
  // descriptor opened here, so the checks below apply to the folder actually used, not to whatever
  // the name points to later.
  const fs::path cache = platform::cache_dir("vorell-vade");
  if (cache.empty()) return std::string("There is no cache folder to download the update into.");
  if (auto error = platform::make_folder(cache)) return *error;
  const UniqueFd parent(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return system_error(errno);
  const fs::path shown = cache / kUpdatesFolder;
  // EEXIST is not a failure here: what the existing entry is gets checked below.
  if (::mkdirat(parent.get(), kUpdatesFolder, 0700) != 0 && errno != EEXIST) return system_error(errno);

  // O_NOFOLLOW makes the open fail on a link instead of entering its target.
  UniqueFd updates(::openat(parent.get(), kUpdatesFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!updates.valid()) {
    // errno is saved before fstatat can overwrite it, so the open's own error is reported when the
    // entry is neither a link nor a non-folder.
    const int error = errno;
    if (::fstatat(parent.get(), kUpdatesFolder, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return folder_refusal(shown, "is a link");
      if (!S_ISDIR(st.st_mode)) return folder_refusal(shown, "isn't a folder");
    }
    return system_error(error);
  }
  if (::fstat(updates.get(), &st) != 0) return system_error(errno);
  // Ownership is read from the opened descriptor, the very folder that will hold the download.
  if (st.st_uid != ::geteuid()) return folder_refusal(shown, "belongs to another user");
  // Masking with 07777 also counts set-id and sticky bits, so any mode other than exactly 0700 is
  // reset.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(updates.get(), 0700) != 0) return system_error(errno);
  return updates;
}

// A folder only this user can enter, made here and now inside the updates
// folder: an existing one is never reused.
struct PrivateFolder {
  UniqueFd updates;
  std::string name;
  UniqueFd fd;
};

// The updates folder's descriptor is kept beside the new folder, because install_update_task
// removes the new folder by name relative to it.
std::variant<PrivateFolder, std::string> make_private_folder() {
  auto opened = open_updates_folder();
  if (auto* failure = std::get_if<std::string>(&opened)) return *failure;
  PrivateFolder folder{std::move(std::get<UniqueFd>(opened)), {}, UniqueFd()};
  for (int i = 0; i < kFolderTries; ++i) {
    // 8 random bytes give a 16-character hex name; a clash with an existing folder just draws
    // another name.
    const auto random = platform::random_bytes(8);
    if (!random) return system_error(errno);
    folder.name = platform::hex_encode(*random);
    if (::mkdirat(folder.updates.get(), folder.name.c_str(), 0700) == 0) {
      folder.fd.reset(::openat(folder.updates.get(), folder.name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (folder.fd.valid()) return folder;
      // A folder that was made but can't be opened is removed again, so no empty folder stays
      // behind.
      const int error = errno;
      ::unlinkat(folder.updates.get(), folder.name.c_str(), AT_REMOVEDIR);
      return system_error(error);
    }
    if (errno != EEXIST) return system_error(errno);
  }
  // Every one of the kFolderTries names was already taken.
  return system_error(EEXIST);
}

// Content-Length as an unsigned decimal ("+" allowed in front).
std::optional<std::uint64_t> content_length(const platform::HttpHead& head) {
  const auto value = head.header("content-length");
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // At most 19 digits: 9,999,999,999,999,999,999 is below 2^64 (about 1.8 × 10^19), so the loop
  // can't overflow. Example: "+2048" → 2048; "20 48" or "-1" → none.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Loops over short writes and retries a write interrupted by a signal; false, with errno set, on
// any other error.
bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// The download into `name` inside the folder `folder`; the digest's hex on
// success, else the failure.
std::variant<std::string, std::string> download(const UpdateInfo& info,
                                                std::string_view running_version, int folder,
                                                const std::string& name,
                                                std::atomic<std::uint64_t>& progress) {
  using Result = std::variant<std::string, std::string>;
  auto fail = [](std::string text) { return Result(std::in_place_index<1>, std::move(text)); };

  platform::HttpRequest request = update_agent(running_version, kDownloadReadTimeout);
  request.url = info.url;
  // The offer was checked to lie in the feed's folder: a redirect would
  // lead out of it.
  request.max_redirects = 0;
  auto opened = platform::http_open_stream(request);
  if (auto* failure = std::get_if<platform::HttpFailure>(&opened))
    return fail("Download failed (" + failure->detail + ")");
  auto& stream = *std::get<std::unique_ptr<platform::HttpStream>>(opened);
  const long status = stream.head().status;
  if (status < 200 || status >= 300)
    return fail("Download failed (HTTP status " + std::to_string(status) + ")");

  const auto length = content_length(stream.head());
  // Progress is measured against the server's Content-Length when it gives one, else against the
  // offer's size; when the total is 0, progress is never updated during the download.
  const std::uint64_t total = length.value_or(info.size);
  // The cap is twice the offer's size: 10 MiB offered allows 20 MiB. A size over half of
  // UINT64_MAX uses UINT64_MAX, so the doubling can't overflow.
  const std::uint64_t cap = info.size == 0 ? kCapWithoutSize
                            : info.size > UINT64_MAX / 2 ? UINT64_MAX
                                                         : info.size * 2;
  // An announced length over the cap is refused before any file is made; an absent or understated
  // one is caught by the running count below.
  if (length && *length > cap) return fail(std::string(kTooBigText));

  // O_EXCL inside a folder made just now means the file is always new; O_NOFOLLOW refuses a link
  // in its place.
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return fail("SHA-256 is not available");
  }

  std::vector<std::uint8_t> piece(kPiece);
  std::uint64_t done = 0;
  while (true) {
    // A negative result is treated as a negated errno value and shown as its system text.
    const long got = stream.read(piece.data(), piece.size());
    if (got < 0) {
      ::close(fd);
      return fail("Download interrupted (" + system_error(static_cast<int>(-got)) + ")");
    }
    if (got == 0) break;
    const auto n = static_cast<std::size_t>(got);
    // The count is updated before hashing or writing, so a piece that crosses the cap is never
    // written.
    done += n;
    if (done > cap) {
      ::close(fd);
      return fail(std::string(kTooBigText));
    }
    EVP_DigestUpdate(digest.get(), piece.data(), n);
    if (!write_all(fd, piece.data(), n)) {
      const int error = errno;
      ::close(fd);
      return fail(system_error(error));
    }
    // Held at 99, so 100 appears only once the fingerprint has matched; 50 MiB of 200 MiB shows
    // 25.
    if (total > 0) progress.store(std::min<std::uint64_t>(done * 100 / total, 99));
  }
  // close can report a write error, so its result is checked too.
  if (::close(fd) != 0) return fail(system_error(errno));

  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(digest.get(), hash, &size) != 1) return fail("SHA-256 is not available");
  return Result(std::in_place_index<0>,
                platform::hex_encode(std::string_view(reinterpret_cast<const char*>(hash), size)));
}

}  // namespace

// Example: "1.2/3:rc" → "VORELL-Vade-Setup-1.2-3-rc.deb", so the version can't name another
// folder.
std::string package_file_name(std::string_view version) {
  std::string name(version);
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; },
                  '-');
  return "VORELL-Vade-Setup-" + name + ".deb";
}

std::variant<fs::path, std::string> install_update_task(const UpdateInfo& info,
                                                        std::string_view running_version,
                                                        std::atomic<std::uint64_t>& progress) {
  // Reset first, so a reader never sees the previous attempt's value.
  progress.store(0);
  auto made = make_private_folder();
  if (auto* failure = std::get_if<std::string>(&made)) return *failure;
  const PrivateFolder& folder = std::get<PrivateFolder>(made);
  const std::string name = package_file_name(info.version);

  // download creates the file relative to the new folder's descriptor, not its path.
  auto outcome = download(info, running_version, folder.fd.get(), name, progress);
  std::string failure;
  if (outcome.index() == 1) {
    failure = std::get<1>(outcome);
  } else if (std::get<0>(outcome) != info.sha256) {
    failure = std::string(kMismatchText);
  }
  if (!failure.empty()) {
    // Nothing of a failed attempt stays behind, wherever the folders went.
    ::unlinkat(folder.fd.get(), name.c_str(), 0);
    ::unlinkat(folder.updates.get(), folder.name.c_str(), AT_REMOVEDIR);
    return failure;
  }
  // Set only after the match, so 100 always means a verified package.
  progress.store(100);
  // The path is rebuilt from the cache folder and the random name; the folder descriptors close
  // when `made` goes.
  return platform::cache_dir("vorell-vade") / kUpdatesFolder / folder.name / name;
}

namespace {

// Reads the helper's answer on `fd` until it ends or the wait is over: true
// once it accepted, else the reason it gave (empty when it gave none).
std::variant<bool, std::string> helper_answer(int fd) {
  // One deadline covers the whole answer, so a helper sending bytes slowly still can't stretch the
  // wait past kAcceptWait.
  const auto deadline = std::chrono::steady_clock::now() + kAcceptWait;
  std::string said;
  char piece[512];
  while (said.size() < kAnswerLimit) {
    // Any nonzero result of the wait counts as the wait having run out.
    if (platform::wait_fd_until(fd, POLLIN, deadline) != 0) {
      return "no answer within " + std::to_string(kAcceptWait.count()) + " seconds";
    }
    const ssize_t got = ::read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    // Reading stops only when the helper closes its end, a read fails, or the limit is reached.
    // The answer is judged as a whole: it must equal kAcceptedLine exactly, with nothing more.
    if (got <= 0) break;
    said.append(piece, static_cast<std::size_t>(got));
  }
  if (said == kAcceptedLine) return true;
  // Anything else becomes the refusal reason: cut to kAnswerLimit, with invalid UTF-8 replaced and
  // blanks trimmed.
  return std::string(platform::trim(platform::lossy_utf8(said.substr(0, kAnswerLimit))));
}

}  // namespace

std::optional<std::string> start_installer(const fs::path& package) {
  // An empty VORELL_TEST_INSTALLER counts as unset.
  const char* test_installer = std::getenv("VORELL_TEST_INSTALLER");
  const std::string program =
      test_installer != nullptr && *test_installer != '\0' ? test_installer : "/proc/self/exe";
  int ends[2];
  // Both ends are close-on-exec; the writing end goes to start_program, together with
  // platform::kHandedFd as the --ready-fd number.
  if (::pipe2(ends, O_CLOEXEC) != 0) return "Couldn't start the installer (" + system_error(errno) + ")";
  const UniqueFd answer(ends[0]);
  UniqueFd helper_end(ends[1]);
  auto started = platform::start_program(
      {program, std::string(kInstallUpdateOption), package.string(), std::string(kWaitPidOption),
       std::to_string(::getpid()), std::string(kReadyFdOption), std::to_string(platform::kHandedFd)},
      true, helper_end.get());
  if (const auto* error = std::get_if<std::string>(&started))
    return "Couldn't start the installer (" + *error + ")";
  // Only the helper holds the writing end now: its end is the answer's end.
  helper_end.reset();
  const pid_t helper = std::get<pid_t>(started);

  auto heard = helper_answer(answer.get());
  // helper_answer returns a bool only for acceptance.
  if (std::holds_alternative<bool>(heard)) return std::nullopt;
  // A helper that did not accept never installs: end it (it may be waiting
  // still) and reap it.
  ::kill(helper, SIGKILL);
  // The killed helper is reaped here, so it doesn't stay behind as a zombie.
  platform::wait_child(helper);
  std::string reason = std::get<std::string>(heard);
  if (reason.empty()) reason = "it ended without accepting the package";
  return "The installer refused the update (" + reason + ").";
}

}  // namespace vade::update
