// The update feed: the signed document that names the newest version and,
// per system, the package to download with its SHA-256 fingerprint.
//
// The feed's exact bytes carry a detached Ed25519 signature; nothing in
// them is read as an offer before the signature has been checked against
// the program's public key. The Linux entry is "linux" and names a ".deb"
// inside the feed's own folder.
//
// Pure functions; no state and no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/record.h"

namespace vade::update {

// major, minor, patch; compared in that order.
struct VersionTriple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// "v1.2" → 1.2.0, "1.0.0-beta" → 1.0.0; none without a readable major
// number ("beta", "V1.0", "").
std::optional<VersionTriple> parse_version(std::string_view text);

// The offer handed to the page and back to install_update.
struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;

  static constexpr std::string_view json_name = "UpdateInfo";
  // Every key is required when the page hands an offer back.
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("version", self.version, json::Field::required);
    f("notes", self.notes, json::Field::required);
    f("url", self.url, json::Field::required);
    f("sha256", self.sha256, json::Field::required);
    f("size", self.size, json::Field::required);
  }

  bool operator==(const UpdateInfo&) const = default;
};

// The public key the feed is signed with: the raw 32 bytes of an Ed25519
// key. VORELL_TEST_UPDATE_KEY (Base64 of such a key), when set, stands in
// for the built-in one; none when that text is no key.
std::optional<std::string> feed_public_key();

// Whether `signature_text` (Base64 of a 64-byte Ed25519 signature, white
// space around it allowed) signs `feed` exactly under `public_key`.
bool feed_signed_by(std::string_view feed, std::string_view signature_text,
                    std::string_view public_key);

inline constexpr std::string_view kNotSignedText =
    "The update information isn't signed correctly, so it was ignored.";
inline constexpr std::string_view kUnreadableText = "The update information is unreadable.";
inline constexpr std::string_view kLooksWrongText =
    "The update information doesn't look right, so it was ignored.";

// An offer, nothing to install (none), or the failure sentence.
using OfferResult = std::variant<std::optional<UpdateInfo>, std::string>;

// Reads a signed feed's bytes (not UTF-8 sequences become U+FFFD) against
// the running version text and the feed's folder (the feed address up to
// and including its last "/"): an offer only when the feed's version is
// newer, it has a linux entry, and that entry passes the checks (the
// version, trimmed, holds only letters, digits, ".", "-" and "+").
OfferResult read_offer(std::string_view feed, std::string_view running_version,
                       std::string_view feed_folder);

}  // namespace vade::update
