// The per-user folders the program keeps its files in.
#pragma once

#include <filesystem>
#include <string_view>

namespace vade::platform {

// The application's data folder: $XDG_DATA_HOME (else ~/.local/share)
// joined with the identifier; "." when neither names a folder.
std::filesystem::path data_dir(std::string_view identifier);

// The application's cache folder: $XDG_CACHE_HOME (else ~/.cache) joined
// with the identifier; empty when neither names a folder.
std::filesystem::path cache_dir(std::string_view identifier);

// The system's temporary folder: $TMPDIR when it names one, else /tmp.
std::filesystem::path temp_dir();

// The user's Documents folder as the XDG user dirs name it; empty when
// none is set.
std::filesystem::path documents_dir();

// The user's Music folder as the XDG user dirs name it; empty when none is
// set.
std::filesystem::path music_dir();

}  // namespace vade::platform
