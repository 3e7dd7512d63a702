// Hands addresses, folders and files to the system's default handlers.
//
// Each call does its work on the event-loop thread (directly when called
// there, else posted there while the caller waits) and answers with the
// failure as one sentence, or none when the handler was started.
//
// Test seam: when VORELL_TEST_OPENER names a file (read at each call),
// nothing is started; each request that passes its checks appends one
// compact JSON line to that file instead, on the calling thread:
//   {"kind":"uri","target":"https://…"}       open_url
//   {"kind":"folder","target":"/music"}       open_folder
//   {"kind":"reveal","target":"/music/a.mp3"} show_file
// Nothing else turns it on. Appends are serialised by one mutex.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vade::platform {

// A web, mail or telephone address (http, https, mailto, tel); any other
// scheme is refused without starting anything.
std::optional<std::string> open_url(std::string_view url);
// Opens a folder in the file manager.
std::optional<std::string> open_folder(const std::filesystem::path& folder);
// Shows a file by opening the folder that holds it.
std::optional<std::string> show_file(const std::filesystem::path& file);

// Whether open_url takes this address (its scheme, in any letter case).
bool is_openable_url(std::string_view url);

}  // namespace vade::platform
