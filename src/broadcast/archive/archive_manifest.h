// The archive manifest: the file ".vorell-archives.json" in an archive's
// base folder, listing the MP3 files the recorder made there.
//
// The base folder of a folder template is the part before its first
// component that holds "{". A template that is relative, or whose base is
// empty, is taken inside the default archive root, never the working
// folder.
//
// Lock rules: every read-change-write of one manifest holds
// manifest_lock(base) across the whole sequence (set_keep, the recorder's
// writes, retention). A plain load takes no lock: each write replaces the
// file whole, so a reader sees the old file or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace vade::broadcast {

inline constexpr std::string_view kManifestFileName = ".vorell-archives.json";

// One archive file, matched by exact text equality of `path`.
struct ArchiveEntry {
  std::string path;
  std::int64_t created = 0;  // Unix seconds (UTC)
  std::uint64_t bytes = 0;   // as last recorded; 0 while being written
  bool keep = false;         // never deleted by retention
  std::uint32_t kbps = 0;    // the bitrate setting it was recorded with

  static constexpr std::string_view json_name = "ArchiveEntry";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("path", self.path, json::Field::required);
    f("created", self.created, json::Field::required);
    f("bytes", self.bytes, json::Field::required);
    f("keep", self.keep);
    f("kbps", self.kbps);
  }
  bool operator==(const ArchiveEntry&) const = default;
};

// The default archive root: the Documents folder (else $HOME, else ".")
// joined with "VORELL Archives".
std::filesystem::path default_archive_root();
// The proposed folder template: the default root with "{year}/{month}".
std::string default_archive_folder_template();

// The components of the template before the first one holding "{", as
// written: may be empty ("{year}/{month}") or relative.
std::filesystem::path literal_base_folder(std::string_view folder_template);
// The template made absolute: a relative template (or one whose base is
// empty) is joined onto default_archive_root().
std::string absolute_archive_template(std::string_view folder_template);
// literal_base_folder of the absolute template: never empty, never
// relative.
std::filesystem::path archive_base_folder(std::string_view folder_template);

// The manifest's entries; an unreadable, invalid or missing file gives an
// empty list.
std::vector<ArchiveEntry> load_manifest(const std::filesystem::path& base);
// The pretty text of the manifest file.
std::string manifest_text(const std::vector<ArchiveEntry>& entries);
// Replaces the manifest through the state-file routine, creating the base
// folder first. Failures are swallowed. The caller holds manifest_lock.
void write_manifest(const std::filesystem::path& base, const std::vector<ArchiveEntry>& entries);

// The one process-wide lock of the manifest in `base`.
std::mutex& manifest_lock(const std::filesystem::path& base);

// The recorder's write: takes from the file on disk the keep mark of every
// entry it also lists (set_keep may have changed it meanwhile), then writes
// `entries`. The caller holds manifest_lock.
void take_keep_marks(const std::filesystem::path& base, std::vector<ArchiveEntry>& entries);
void save_recorder_manifest(const std::filesystem::path& base, std::vector<ArchiveEntry>& entries);

}  // namespace vade::broadcast
