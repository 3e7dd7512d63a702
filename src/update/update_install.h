// Downloading an offered package and starting the installer helper.
//
// Each attempt downloads into a fresh private folder (mode 0700, made
// exclusively) under the user's cache, "vorell-vade/updates/<random>",
// reading 64 KiB at a time into the file and the SHA-256 digest at once;
// the package is never held whole in memory. The "updates" folder is made
// and opened without following a link; one that is a link, not a folder,
// or another user's is refused with a sentence, and a wider mode on our
// own is put back to 0700. The download follows no redirect (the offer was
// checked to lie in the feed's folder) and takes only a 2xx answer. A
// download that runs past twice the offer's size (1 GiB when the offer
// names none) is stopped. A failed attempt removes its folder.
//
// The installer is the program's own helper mode (/proc/self/exe, or the
// program VORELL_TEST_INSTALLER names), started detached in its own
// session with an argument list, never through a shell, with nothing of
// this process open but its standard streams and a pipe's writing end:
//   <program> --install-update <package> --wait-pid <this process's id>
//             --ready-fd 3
// start_installer succeeds only once the helper has answered "accepted"
// on that pipe (install_helper.h); a helper that refuses, ends or stays
// silent for 20 seconds is ended and its reason is the failure.
//
// Thread rules: no state of its own; the progress counter is written with
// plain atomic stores and may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "update/update_feed.h"

namespace vade::update {

inline constexpr std::string_view kMismatchText =
    "The download didn't match its fingerprint, so it was deleted. Try again later.";
inline constexpr std::string_view kTooBigText =
    "The download is larger than announced, so it was stopped.";

// "VORELL-Vade-Setup-" + version + ".deb", with "/", "\" and ":" of the
// version as "-".
std::string package_file_name(std::string_view version);

// Downloads `info`'s package and checks its fingerprint; the verified
// package's path, or the failure sentence. `progress` runs 0..99 while the
// bytes arrive and is 100 once the package is verified; after a failure it
// keeps its last value.
std::variant<std::filesystem::path, std::string> install_update_task(
    const UpdateInfo& info, std::string_view running_version,
    std::atomic<std::uint64_t>& progress);

// Starts the installer helper for `package` and waits for it to accept
// the package; the sentence when it cannot be started or does not accept.
std::optional<std::string> start_installer(const std::filesystem::path& package);

}  // namespace vade::update
