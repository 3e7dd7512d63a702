/*
 * Turns signed feed bytes into an update offer. It verifies an Ed25519 signature over the raw
 * bytes with OpenSSL, reads the JSON into Feed, compares the offered version with the running one,
 * and checks the Linux entry before building an UpdateInfo. The public key is built in unless
 * VORELL_TEST_UPDATE_KEY supplies a Base64 one. Versions are compared as major.minor.patch
 * triples. The package url must lie under the feed's folder, end in .deb and contain no climb to a
 * parent folder.
 */
#include "update/update_feed.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#include "json/value.h"
#include "platform/text.h"

namespace vade::update {

namespace {

// The release key's public half; its private half never leaves the
// release machine.
constexpr std::array<unsigned char, 32> kReleaseKey = {
    0x1c, 0xf0, 0xbf, 0x38, 0x9c, 0x86, 0xb7, 0xf3, 0xbf, 0x5d, 0xfc, 0xfa, 0x27, 0xdf, 0x7d, 0xe3,
    0x16, 0x98, 0x79, 0x43, 0x9d, 0x03, 0xcf, 0x8e, 0x4a, 0x7b, 0xe3, 0xbf, 0xad, 0x5e, 0x0b, 0x98};

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// One system's package entry: url and sha256 are required, and size stays 0 when absent.
struct FeedFile {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;

  static constexpr std::string_view json_name = "FeedFile";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("url", self.url, json::Field::required);
    f("sha256", self.sha256, json::Field::required);
    f("size", self.size);
  }
};

// The other systems' entries are read (their form must hold) and not used.
struct Feed {
  std::string version;
  std::string notes;
  std::optional<FeedFile> windows;
  std::optional<FeedFile> mac;
  std::optional<FeedFile> linux_file;

  static constexpr std::string_view json_name = "Feed";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("version", self.version, json::Field::required);
    f("notes", self.notes);
    f("windows", self.windows);
    f("mac", self.mac);
    f("linux", self.linux_file);
  }
};

std::optional<Feed> read_feed(std::string_view bytes) {
  try {
    const json::Value tree = json::parse(platform::lossy_utf8(bytes));
    if (!tree.is_object()) return std::nullopt;
    Feed feed;
    // Any exception thrown while parsing or reading the tree ends in nullopt through the catch
    // below, so a malformed feed only ever reads as unreadable.
    json::read_value(tree, feed, json::ReadContext{json::Dupes::refuse});
    return feed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Digits with at most one leading "+", within 32 bits.
std::optional<std::uint32_t> read_number(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // The check runs after each digit, so n never exceeds ten times the 32-bit maximum plus 9 and
    // cannot overflow 64 bits. Examples: "4294967296" is refused, "+7" gives 7, and "+" alone
    // leaves an empty part and is refused.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ".." written plainly or with either dot percent-encoded, in any case.
bool climbs_up(std::string_view url) {
  std::string dots = ascii_lower(url);
  // Every "%2e" becomes ".", so after lowercasing both "%2E%2e" and ".%2E" turn into "..".
  for (std::size_t at = dots.find("%2e"); at != std::string::npos; at = dots.find("%2e", at + 1)) {
    dots.replace(at, 3, ".");
  }
  return dots.find("..") != std::string::npos;
}

// Letters, digits, ".", "-" and "+": what a version (with its pre-release
// and build parts) is written with. The version names the package file,
// so nothing else may reach a path.
bool is_version_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '+') return false;
  }
  return true;
}

// Exactly 64 lowercase hex digits; read_offer lowercases the feed's value first, so upper-case hex
// is accepted there.
bool is_fingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
  text = platform::trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    // The split always yields at least one part, so parts[0] exists even for empty text, which
    // then fails as a major number.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const auto major = read_number(parts[0]);
  if (!major) return std::nullopt;
  VersionTriple v{*major, 0, 0};
  // A minor or patch that is not plain digits counts as 0, and parts past the third are ignored:
  // "1.2.3-beta" gives 1.2.0, and "2" gives 2.0.0.
  if (parts.size() > 1) v.minor = read_number(parts[1]).value_or(0);
  if (parts.size() > 2) v.patch = read_number(parts[2]).value_or(0);
  return v;
}

std::optional<std::string> feed_public_key() {
  const char* test_key = std::getenv("VORELL_TEST_UPDATE_KEY");
  if (test_key == nullptr || *test_key == '\0')
    return std::string(reinterpret_cast<const char*>(kReleaseKey.data()), kReleaseKey.size());
  auto key = platform::base64_decode(platform::trim(test_key, platform::Blank::ascii));
  // A test key that is not Base64 of exactly 32 bytes gives no key, and the check then treats the
  // feed as unsigned.
  if (!key || key->size() != kKeyBytes) return std::nullopt;
  return key;
}

// Verifies the feed bytes exactly as fetched, before any parsing, so any changed byte, even
// whitespace, fails.
bool feed_signed_by(std::string_view feed, std::string_view signature_text,
                    std::string_view public_key) {
  // Blanks around the Base64 text, such as a trailing newline, are trimmed first. It must then
  // decode to a 64-byte signature, and the key must be 32 bytes.
  const auto signature = platform::base64_decode(platform::trim(signature_text, platform::Blank::ascii));
  if (!signature || signature->size() != kSignatureBytes || public_key.size() != kKeyBytes)
    return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !ctx) return false;
  // Ed25519 signs the message itself: no separate digest.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // EVP_DigestVerify returns 1 only for a valid signature; any other result, errors included,
  // counts as unsigned.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                          signature->size(), reinterpret_cast<const unsigned char*>(feed.data()),
                          feed.size()) == 1;
}

OfferResult read_offer(std::string_view bytes, std::string_view running_version,
                       std::string_view feed_folder) {
  const auto feed = read_feed(bytes);
  if (!feed) return std::string(kUnreadableText);
  const auto offered = parse_version(feed->version);
  if (!offered) return std::string(kUnreadableText);
  // An unreadable running version counts as 0.0.0, so any offered version above that is offered.
  const VersionTriple running = parse_version(running_version).value_or(VersionTriple{});
  // A newer version without a linux entry is no offer rather than a failure, just like one that is
  // not newer.
  if (*offered <= running || !feed->linux_file) return std::optional<UpdateInfo>{};

  const FeedFile& file = *feed->linux_file;
  const std::string sha256 = ascii_lower(platform::trim(file.sha256));
  // The trimmed version is both checked and stored. The url is not trimmed, so leading blanks fail
  // the folder prefix check.
  const std::string_view version = platform::trim(feed->version);
  // A package is only ever fetched from the feed's own folder.
  if (!file.url.starts_with(feed_folder) || !ascii_lower(file.url).ends_with(".deb") ||
      climbs_up(file.url) || !is_fingerprint(sha256) || !is_version_text(version)) {
    return std::string(kLooksWrongText);
  }
  return std::optional<UpdateInfo>(
      UpdateInfo{std::string(version), feed->notes, file.url, sha256, file.size});
}

}  // namespace vade::update
