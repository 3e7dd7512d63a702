// The archive card's page commands: the list of recorded files, a summary
// of the disk they use, the folder picker with its write probe, opening the
// archive folder, admitting a recorded file for playback and the keep mark.
//
// Every command takes the page's folder template, works on its absolute
// base folder (archive_base_folder) and reads the manifest there afresh; none
// touches a running recorder, which takes the keep marks from the file
// before each of its writes.
//
// archive_play and set_keep trust a manifest only in a folder the program
// records into: the base of the saved settings' template or of one of the
// engine's fallbacks. Elsewhere archive_play answers "That file is not in
// your archives." and set_keep "Archive not found"; nothing is admitted or
// written. archive_play admits a listed file only when it is a regular
// ".mp3" file under that base (the retention guard); a file there that
// fails this gets the same answer.
//
// Lock rules: set_keep holds manifest_lock(base) across its load, change
// and write. The other commands only read the manifest and take no lock: a
// write replaces the file whole. pick_archive_folder blocks on its dialog,
// so it runs on a worker.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/command.h"

namespace vade::broadcast {

// Lets the page load one local file through the bridge's asset route;
// answers a refusal text, or none when the file was admitted.
using AdmitAsset = std::function<std::optional<std::string>(const std::filesystem::path&)>;
// Shows a folder picker with this title; blocks until the answer, none
// when cancelled.
using PickFolder = std::function<std::optional<std::filesystem::path>(const std::string& title)>;
// Opens a folder in the file manager; answers the failure text, or none.
using OpenFolder = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// What the archive commands need from the program around them: the
// bridge and the desktop, which live above this library. A command whose
// function is missing answers "Not available yet.".
struct ArchiveContext {
  AdmitAsset admit_asset;
  PickFolder pick_folder;
  OpenFolder open_folder;
  // The folder of the saved settings; when empty, play and keep find no
  // archive anywhere.
  std::filesystem::path data_dir;
};

inline constexpr std::string_view kPickArchiveFolderTitle =
    "Where should VORELL save your archives?";

// The manifest's entries whose file can still be looked at on disk, newest
// first (equal times keep the manifest order), at most 100.
json::Answer list_archives(std::string_view folder);
// {"base", "drive", "free", "total", "archive_bytes", "count", "next"}.
json::Answer archive_info(std::string_view folder);
// Asks for a folder, then checks that a file can be made in it.
json::Answer pick_archive_folder(const ArchiveContext& context);
// The write check of a picked folder: the refusal text, or none.
std::optional<std::string> probe_archive_folder(const std::filesystem::path& folder);
json::Answer open_archive_folder(const ArchiveContext& context, std::string_view folder);
json::Answer archive_play(const ArchiveContext& context, std::string_view folder,
                          const std::string& path);
json::Answer set_keep(const ArchiveContext& context, std::string_view folder,
                      const std::string& path, bool keep);

void register_archive_commands(json::CommandRegistry& registry, ArchiveContext context);

}  // namespace vade::broadcast
