#include "broadcast/archive/archive_manifest.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "json/value.h"
#include "json/writer.h"
#include "platform/known_folders.h"
#include "platform/state_file.h"
#include "platform/text.h"

namespace vade::broadcast {

namespace {

namespace fs = std::filesystem;

// The file's one object. Read through the record rules so that a repeated
// "files" is refused like any other repeated key of a file.
struct ManifestFile {
  std::vector<ArchiveEntry> files;

  static constexpr std::string_view json_name = "Manifest";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("files", self.files, json::Field::required);
  }
};

// The record reader also takes a record written as an array; the manifest
// is objects only, at the top and in every entry.
bool objects_only(const json::Value& top) {
  if (!top.is_object()) return false;
  for (const json::Member& m : top.members) {
    if (m.key != "files" || !m.value.is_array()) continue;
    for (const json::Value& entry : m.value.items) {
      if (!entry.is_object()) return false;
    }
  }
  return true;
}

}  // namespace

fs::path default_archive_root() {
  fs::path base = platform::documents_dir();
  if (base.empty()) {
    const char* home = std::getenv("HOME");
    base = (home != nullptr && *home != '\0') ? fs::path(home) : fs::path(".");
  }
  return base / "VORELL Archives";
}

std::string default_archive_folder_template() {
  return platform::lossy_utf8((default_archive_root() / "{year}" / "{month}").string());
}

fs::path literal_base_folder(std::string_view folder_template) {
  fs::path base;
  std::size_t start = 0;
  if (folder_template.starts_with('/')) {
    base = "/";
    start = 1;
  }
  while (start <= folder_template.size()) {
    std::size_t end = folder_template.find('/', start);
    if (end == std::string_view::npos) end = folder_template.size();
    const std::string_view part = folder_template.substr(start, end - start);
    if (part.find('{') != std::string_view::npos) break;
    // Repeated or trailing separators name no component.
    if (!part.empty()) base /= fs::path(std::string(part));
    start = end + 1;
  }
  return base;
}

std::string absolute_archive_template(std::string_view folder_template) {
  const fs::path base = literal_base_folder(folder_template);
  if (!base.empty() && base.is_absolute()) return std::string(folder_template);
  const std::string root = default_archive_root().string();
  if (folder_template.empty()) return root;
  return root + "/" + std::string(folder_template);
}

fs::path archive_base_folder(std::string_view folder_template) {
  return literal_base_folder(absolute_archive_template(folder_template));
}

std::vector<ArchiveEntry> load_manifest(const fs::path& base) {
  platform::JsonFileRead file = platform::read_json_file(base / kManifestFileName);
  if (file.status != platform::JsonFileRead::Status::ok) return {};
  if (!objects_only(file.value)) return {};
  try {
    ManifestFile manifest;
    json::read_value(file.value, manifest, json::ReadContext{json::Dupes::refuse});
    return std::move(manifest.files);
  } catch (const json::ReadError&) {
  }
  return {};
}

std::string manifest_text(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  // About 150 bytes per entry; one allocation for a large archive.
  out.reserve(32 + entries.size() * 160);
  json::Writer w(out, json::Layout::pretty);
  w.begin_object();
  w.key("files");
  json::write_value(w, entries);
  w.end_object();
  return out;
}

void write_manifest(const fs::path& base, const std::vector<ArchiveEntry>& entries) {
  std::error_code ec;
  // An archive folder is the user's, made with the ordinary mode.
  fs::create_directories(base, ec);
  platform::WriteOptions options;
  options.temp_stem = std::string(kManifestFileName) + ".tmp";
  options.mode = 0644;
  (void)platform::replace_file(base / kManifestFileName, manifest_text(entries), options);
}

std::mutex& manifest_lock(const fs::path& base) {
  return platform::file_lock(base / kManifestFileName);
}

void take_keep_marks(const fs::path& base, std::vector<ArchiveEntry>& entries) {
  const std::vector<ArchiveEntry> on_disk = load_manifest(base);
  if (on_disk.empty()) return;
  // The first entry of a path holds its mark, as everywhere paths are matched.
  std::unordered_map<std::string_view, bool> marks;
  marks.reserve(on_disk.size());
  for (const ArchiveEntry& e : on_disk) marks.try_emplace(e.path, e.keep);
  for (ArchiveEntry& e : entries) {
    if (auto it = marks.find(e.path); it != marks.end()) e.keep = it->second;
  }
}

void save_recorder_manifest(const fs::path& base, std::vector<ArchiveEntry>& entries) {
  take_keep_marks(base, entries);
  write_manifest(base, entries);
}

}  // namespace vade::broadcast
