/*
 * Maps a song's artist and title to two files in a covers folder, named by the SHA-256 hex of a
 * root-locale lower-cased key. Cached pictures and timed miss markers are read, written and aged
 * here. CoverFiles derives both paths once, and the other functions act on them.
 */
#include "fixinfo/cover_cache.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <system_error>

#include "platform/known_folders.h"
#include "platform/state_file.h"
#include "platform/text.h"

namespace vade::fixinfo {

namespace {

// Full lower-casing, the same in every language.
std::string lower(std::string_view text) {
  // Lower-cases in the root locale, so the key does not depend on the user's language setting.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // If the digest fails, the result is an empty string.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return platform::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

}  // namespace

std::filesystem::path cover_base_folder(std::string_view identifier) {
  std::filesystem::path base = platform::cache_dir(identifier);
  // An empty cache path means it could not be resolved, so the temporary folder is used.
  if (!base.empty()) return base;
  return platform::temp_dir() / "VORELL-Vade";
}

std::filesystem::path covers_folder(const std::filesystem::path& base) { return base / "covers"; }

std::string cover_key(std::string_view artist, std::string_view title) {
  return lower(artist) + "|" + lower(title);
}

std::string cover_hash(std::string_view artist, std::string_view title) {
  return sha256_hex(cover_key(artist, title));
}

CoverFiles::CoverFiles(const std::filesystem::path& covers, std::string_view artist,
                       std::string_view title) {
  const std::string hash = cover_hash(artist, title);
  hit = covers / (hash + ".img");
  miss = covers / (hash + ".none");
}

bool make_covers_folder(const std::filesystem::path& covers) {
  return !platform::make_folder(covers).has_value();
}

std::optional<std::string> read_cover_hit(const CoverFiles& files) {
  platform::FileRead read = platform::read_file(files.hit);
  // Any status other than ok, whether a missing or unreadable file, gives none.
  if (read.status != platform::FileRead::Status::ok) return std::nullopt;
  return std::move(read.bytes);
}

bool miss_marker_counts(const CoverFiles& files, std::chrono::system_clock::time_point now) {
  struct stat st {};
  // A failed stat or a path that is not a regular file means there is no marker.
  if (::stat(files.miss.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The window is strict at its end. A marker six days old counts; one exactly seven days old does
  // not. One dated after `now` fails the first test.
  return now >= written && now - written < kMissMarkerLife;
}

bool store_cover_hit(const CoverFiles& files, std::string_view bytes) {
  return !platform::replace_file(files.hit, bytes, {}).has_value();
}

bool store_miss_marker(const CoverFiles& files) {
  // Rewriting the file gives it a fresh modification time, so the seven days start again.
  return !platform::replace_file(files.miss, "", {}).has_value();
}

void remove_miss_marker(const CoverFiles& files) {
  // The error is ignored, so a marker that is already gone is no failure.
  std::error_code ignored;
  std::filesystem::remove(files.miss, ignored);
}

}  // namespace vade::fixinfo
