#include "update/update_install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/http_client.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/random_bytes.h"
#include "platform/text.h"
#include "update/install_helper.h"
#include "update/update_check.h"

namespace vade::update {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::uint64_t kCapWithoutSize = 1ull << 30;
constexpr std::chrono::seconds kDownloadReadTimeout{60};
constexpr int kFolderTries = 8;

std::string system_error(int error) { return std::strerror(error); }

// A folder only this user can enter, made here and now: an existing one
// is never reused.
std::variant<fs::path, std::string> make_private_folder() {
  const fs::path cache = platform::cache_dir("vorell-vade");
  if (cache.empty()) return std::string("There is no cache folder to download the update into.");
  const fs::path parent = cache / "updates";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return ec.message();
  for (int i = 0; i < kFolderTries; ++i) {
    const auto random = platform::random_bytes(8);
    if (!random) return system_error(errno);
    const fs::path folder = parent / platform::hex_encode(*random);
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return system_error(errno);
  }
  return system_error(EEXIST);
}

// Content-Length as an unsigned decimal ("+" allowed in front).
std::optional<std::uint64_t> content_length(const platform::HttpHead& head) {
  const auto value = head.header("content-length");
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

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

// The download into `file`; the digest's hex on success, else the failure.
std::variant<std::string, std::string> download(const UpdateInfo& info,
                                                std::string_view running_version,
                                                const fs::path& file,
                                                std::atomic<std::uint64_t>& progress) {
  using Result = std::variant<std::string, std::string>;
  auto fail = [](std::string text) { return Result(std::in_place_index<1>, std::move(text)); };

  platform::HttpRequest request = update_agent(running_version, kDownloadReadTimeout);
  request.url = info.url;
  auto opened = platform::http_open_stream(request);
  if (auto* failure = std::get_if<platform::HttpFailure>(&opened))
    return fail("Download failed (" + failure->detail + ")");
  auto& stream = *std::get<std::unique_ptr<platform::HttpStream>>(opened);
  if (stream.head().status >= 400)
    return fail("Download failed (HTTP status " + std::to_string(stream.head().status) + ")");

  const auto length = content_length(stream.head());
  const std::uint64_t total = length.value_or(info.size);
  const std::uint64_t cap = info.size == 0 ? kCapWithoutSize
                            : info.size > UINT64_MAX / 2 ? UINT64_MAX
                                                         : info.size * 2;
  if (length && *length > cap) return fail(std::string(kTooBigText));

  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return fail("SHA-256 is not available");
  }

  std::vector<std::uint8_t> piece(kPiece);
  std::uint64_t done = 0;
  while (true) {
    const long got = stream.read(piece.data(), piece.size());
    if (got < 0) {
      ::close(fd);
      return fail("Download interrupted (" + system_error(static_cast<int>(-got)) + ")");
    }
    if (got == 0) break;
    const auto n = static_cast<std::size_t>(got);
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
    if (total > 0) progress.store(std::min<std::uint64_t>(done * 100 / total, 99));
  }
  if (::close(fd) != 0) return fail(system_error(errno));

  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(digest.get(), hash, &size) != 1) return fail("SHA-256 is not available");
  return Result(std::in_place_index<0>,
                platform::hex_encode(std::string_view(reinterpret_cast<const char*>(hash), size)));
}

}  // namespace

std::string package_file_name(std::string_view version) {
  std::string name(version);
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; },
                  '-');
  return "VORELL-Vade-Setup-" + name + ".deb";
}

std::variant<fs::path, std::string> install_update_task(const UpdateInfo& info,
                                                        std::string_view running_version,
                                                        std::atomic<std::uint64_t>& progress) {
  progress.store(0);
  auto made = make_private_folder();
  if (auto* failure = std::get_if<std::string>(&made)) return *failure;
  const fs::path folder = std::get<fs::path>(made);
  const fs::path file = folder / package_file_name(info.version);

  auto outcome = download(info, running_version, file, progress);
  std::string failure;
  if (outcome.index() == 1) {
    failure = std::get<1>(outcome);
  } else if (std::get<0>(outcome) != info.sha256) {
    failure = std::string(kMismatchText);
  }
  if (!failure.empty()) {
    // Nothing of a failed attempt stays behind.
    std::error_code ec;
    fs::remove_all(folder, ec);
    return failure;
  }
  progress.store(100);
  return file;
}

std::optional<std::string> start_installer(const fs::path& package) {
  const char* test_installer = std::getenv("VORELL_TEST_INSTALLER");
  const std::string program =
      test_installer != nullptr && *test_installer != '\0' ? test_installer : "/proc/self/exe";
  auto started = platform::start_program(
      {program, std::string(kInstallUpdateOption), package.string(), std::string(kWaitPidOption),
       std::to_string(::getpid())},
      true);
  if (const auto* error = std::get_if<std::string>(&started))
    return "Couldn't start the installer (" + *error + ")";
  return std::nullopt;
}

}  // namespace vade::update
