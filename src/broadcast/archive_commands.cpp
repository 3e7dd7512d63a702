/*
 * Serves the page's archive commands: listing recordings, summing the archive and its volume's
 * space, picking and probing a folder, opening it, playing a recording and setting its keep mark.
 * Each reads the manifest of the base folder derived from the given folder template. Play and keep
 * first require that base to be one the program records into, via recorded_base, and keep rewrites
 * the manifest under manifest_lock so it cannot interleave with the archive thread's retention.
 * register_archive_commands binds each command to its argument struct, with one shared
 * ArchiveContext.
 */
#include "broadcast/archive_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "broadcast/archive/archive_manifest.h"
#include "broadcast/archive/archive_retention.h"
#include "broadcast/engine_commands.h"
#include "json/args.h"
#include "json/record.h"
#include "json/writer.h"
#include "platform/state_file.h"
#include "platform/volume.h"
#include "settings/settings.h"

namespace vade::broadcast {

namespace {

namespace fs = std::filesystem;

// list_archives answers with at most this many entries, the newest.
constexpr std::size_t kMostListed = 100;

// Whether anything is at `path`, looked at without following a link.
bool can_query(const std::string& path) {
  // A dangling link still counts as present.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The nearest folder at or above `path` that exists; empty when none does.
fs::path nearest_existing(fs::path path) {
  // Walks up until something exists: for "/media/disk/shows/a" where only "/media/disk" exists,
  // that is returned; an error from exists counts as missing, and a relative path with nothing
  // existing ends empty.
  std::error_code ec;
  while (!path.empty() && !fs::exists(path, ec)) {
    fs::path parent = path.parent_path();
    if (parent == path) break;
    path = std::move(parent);
  }
  return path;
}

constexpr std::string_view kNotInArchives = "That file is not in your archives.";
constexpr std::string_view kArchiveNotFound = "Archive not found";

// The base of `folder` when the program records there: the saved
// template's or a fallback's. A manifest anywhere else may list any file.
std::optional<fs::path> recorded_base(const fs::path& data_dir, std::string_view folder) {
  // Without a data folder there are no known templates, so every base is refused.
  if (data_dir.empty()) return std::nullopt;
  const fs::path base = archive_base_folder(folder);
  // The fallbacks plus the saved setting's folder; the match is on base folders, not on template
  // text.
  std::vector<std::string> templates = engine_archive_fallbacks(data_dir);
  templates.push_back(settings::load_settings(data_dir).archive.folder);
  for (const std::string& t : templates) {
    if (archive_base_folder(t) == base) return base;
  }
  return std::nullopt;
}

std::string probe_refusal(const fs::path& folder, int err) {
  return "The system won't let VORELL save in " + folder.string() + " (" +
         platform::os_error_text(err) +
         "). Pick another folder, like Music or a folder on another drive.";
}

struct FolderArgs {
  std::string folder;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("folder", self.folder);
  }
};

struct PlayArgs {
  std::string folder;
  std::string path;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("folder", self.folder);
    f("path", self.path);
  }
};

struct KeepArgs {
  std::string folder;
  std::string path;
  bool keep = false;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("folder", self.folder);
    f("path", self.path);
    f("keep", self.keep);
  }
};

}  // namespace

json::Answer list_archives(std::string_view folder) {
  std::vector<ArchiveEntry> entries = load_manifest(archive_base_folder(folder));
  std::erase_if(entries, [](const ArchiveEntry& e) { return !can_query(e.path); });
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.created > b.created; });
  // Cut after the newest-first sort, so the oldest are the ones left out.
  if (entries.size() > kMostListed) entries.resize(kMostListed);
  return json::Answer::json_text(json::to_text(entries, json::Layout::compact));
}

json::Answer archive_info(std::string_view folder) {
  const fs::path base = archive_base_folder(folder);
  const std::vector<ArchiveEntry> entries = load_manifest(base);

  std::uint64_t archive_bytes = 0;
  std::uint64_t count = 0;
  // The oldest entry that is present and not kept, which retention's oldest-first order would
  // reach first.
  const ArchiveEntry* next = nullptr;
  for (const ArchiveEntry& e : entries) {
    std::error_code ec;
    // A missing file, or one that cannot be checked, counts in neither the bytes nor the count.
    if (!fs::exists(e.path, ec)) continue;
    archive_bytes += e.bytes;
    ++count;
    // Strictly older only: on equal times the first in the manifest goes first.
    if (!e.keep && (next == nullptr || e.created < next->created)) next = &e;
  }

  // Measuring the nearest existing folder still reports a volume for a base not yet created.
  const fs::path measured = nearest_existing(base);
  const std::optional<platform::VolumeSpace> space =
      measured.empty() ? std::nullopt : platform::volume_space(measured);
  const std::string drive =
      measured.empty() ? std::string() : platform::mount_point_of(measured).string();

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("base");
  w.string(base.string());
  w.key("drive");
  w.string(drive);
  w.key("free");
  // Free and total are null when the volume cannot be measured.
  space ? w.uint(space->available) : w.null();
  w.key("total");
  space ? w.uint(space->total) : w.null();
  w.key("archive_bytes");
  w.uint(archive_bytes);
  w.key("count");
  w.uint(count);
  w.key("next");
  if (next != nullptr) {
    w.begin_object();
    w.key("path");
    w.string(next->path);
    w.key("created");
    w.integer(next->created);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return json::Answer::json_text(std::move(out));
}

std::optional<std::string> probe_archive_folder(const fs::path& folder) {
  // Up to 8 random names; only a name clash tries again, any other open error refuses at once.
  constexpr int kTries = 8;
  fs::path probe;
  int fd = -1;
  for (int i = 0; i < kTries && fd < 0; ++i) {
    probe = folder / (".vorell-write-test." + platform::random_name_suffix());
    // O_EXCL with O_NOFOLLOW never opens an existing file or link, so the probe never writes into
    // something already there.
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return probe_refusal(folder, errno);
  }
  if (fd < 0) return probe_refusal(folder, EEXIST);

  static constexpr char kBytes[] = {'o', 'k'};
  std::size_t written = 0;
  int err = 0;
  // Loops over short writes and retries on EINTR.
  while (written < sizeof kBytes) {
    const ssize_t n = ::write(fd, kBytes + written, sizeof kBytes - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // A failed close counts too, but only when no write error came first.
  if (::close(fd) != 0 && err == 0) err = errno;
  ::unlink(probe.c_str());
  if (err != 0) return probe_refusal(folder, err);
  return std::nullopt;
}

json::Answer pick_archive_folder(const ArchiveContext& context) {
  if (!context.pick_folder) return json::not_available_yet();
  const std::optional<fs::path> folder = context.pick_folder(std::string(kPickArchiveFolderTitle));
  // A cancelled picker answers null, not an error.
  if (!folder) return json::Answer::null();
  if (auto refusal = probe_archive_folder(*folder)) return json::Answer::error(std::move(*refusal));
  std::string out;
  // Answers the JSON string of the picked folder with "{year}" and "{month}" appended.
  json::append_escaped(out, (*folder / "{year}" / "{month}").string());
  return json::Answer::json_text(std::move(out));
}

json::Answer open_archive_folder(const ArchiveContext& context, std::string_view folder) {
  if (!context.open_folder) return json::not_available_yet();
  // An empty literal base means no folder was chosen.
  if (literal_base_folder(folder).empty()) return json::Answer::error("Pick a folder first.");
  const fs::path base = archive_base_folder(folder);
  std::error_code ec;
  // Creating the base first gives the opener a folder to show.
  fs::create_directories(base, ec);
  if (ec) {
    return json::Answer::error("Can't open " + base.string() + ": " +
                               platform::os_error_text(ec.value()));
  }
  if (auto error = context.open_folder(base)) return json::Answer::error(std::move(*error));
  return json::Answer::null();
}

json::Answer archive_play(const ArchiveContext& context, std::string_view folder,
                          const std::string& path) {
  if (!context.admit_asset) return json::not_available_yet();
  // Checks run in order: a recorded base, listed in its manifest, a regular file, inside the
  // archive guards, then admitted to the asset route.
  const std::optional<fs::path> base = recorded_base(context.data_dir, folder);
  if (!base) return json::Answer::error(std::string(kNotInArchives));
  const std::vector<ArchiveEntry> entries = load_manifest(*base);
  const bool listed = std::any_of(entries.begin(), entries.end(),
                                  [&](const ArchiveEntry& e) { return e.path == path; });
  if (!listed) return json::Answer::error(std::string(kNotInArchives));
  std::error_code ec;
  // is_regular_file follows links, which is why is_archive_file is still needed below.
  if (!fs::is_regular_file(path, ec))
    return json::Answer::error("That file is not on this PC any more.");
  // The page plays it from the asset route: only what the recorder could
  // have made there, never a link or a file elsewhere.
  if (!is_archive_file(*base, path)) return json::Answer::error(std::string(kNotInArchives));
  if (auto refusal = context.admit_asset(path)) return json::Answer::error(std::move(*refusal));
  return json::Answer::null();
}

json::Answer set_keep(const ArchiveContext& context, std::string_view folder,
                      const std::string& path, bool keep) {
  const std::optional<fs::path> base = recorded_base(context.data_dir, folder);
  if (!base) return json::Answer::error(std::string(kArchiveNotFound));
  // Held over load, change and write, so retention's own write cannot overwrite this mark.
  std::lock_guard lock(manifest_lock(*base));
  std::vector<ArchiveEntry> entries = load_manifest(*base);
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const ArchiveEntry& e) { return e.path == path; });
  // Only the first entry with this path changes.
  if (it == entries.end()) return json::Answer::error(std::string(kArchiveNotFound));
  it->keep = keep;
  write_manifest(*base, entries);
  return json::Answer::null();
}

void register_archive_commands(json::CommandRegistry& registry, ArchiveContext context) {
  // Every handler that uses the context shares this one copy.
  const auto c = std::make_shared<const ArchiveContext>(std::move(context));
  json::bind_command<FolderArgs>(registry, "archive_info",
                                 [](const FolderArgs& a) { return archive_info(a.folder); });
  json::bind_command<json::NoArgs>(registry, "pick_archive_folder",
                                   [c](const json::NoArgs&) { return pick_archive_folder(*c); });
  json::bind_command<FolderArgs>(registry, "list_archives",
                                 [](const FolderArgs& a) { return list_archives(a.folder); });
  json::bind_command<FolderArgs>(registry, "open_archive_folder", [c](const FolderArgs& a) {
    return open_archive_folder(*c, a.folder);
  });
  json::bind_command<PlayArgs>(registry, "archive_play", [c](const PlayArgs& a) {
    return archive_play(*c, a.folder, a.path);
  });
  json::bind_command<KeepArgs>(registry, "set_keep", [c](const KeepArgs& a) {
    return set_keep(*c, a.folder, a.path, a.keep);
  });
}

}  // namespace vade::broadcast
