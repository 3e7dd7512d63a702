// Native file dialogs and message boxes.
//
// Every call blocks its caller until the user answers, so it is made from a
// worker-pool thread (an asynchronous command); the dialog itself is built
// and shown on the event-loop thread, which owns every GTK object. Asking
// on the event-loop thread itself throws std::logic_error. The dialogs are
// windows of their own, in window mode and in browser mode alike; without
// a display every call throws std::runtime_error with kDialogsNeedDisplay.
// With the test seam on (dialog_seam.h) nothing is shown and the answers
// come from the test's file, with or without a display.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vade::platform {

inline constexpr std::string_view kDialogsNeedDisplay =
    "Dialogs need a display; start VORELL Vade on the desktop.";

// A named group of file-name extensions ("mp3", "m4a"; no dot), offered in
// the dialog's file-type list. Extensions match in any letter case.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenFilesOptions {
  std::string title;
  bool multiple = false;
  std::vector<FileFilter> filters;
};

struct SaveFileOptions {
  std::string title;
  std::string suggested_name;
  std::vector<FileFilter> filters;
};

enum class MessageLevel { info, warning, error };
enum class MessageButtons { ok, ok_cancel };

// The chosen files (one when !multiple), or none when cancelled.
std::optional<std::vector<std::filesystem::path>> open_files(const OpenFilesOptions& options);
// The chosen folder, or none when cancelled.
std::optional<std::filesystem::path> pick_folder(const std::string& title);
// The chosen path, or none when cancelled; replacing an existing file is
// confirmed in the dialog first.
std::optional<std::filesystem::path> save_file(const SaveFileOptions& options);
// True when the user chose OK.
bool message_box(const std::string& title, const std::string& text, MessageLevel level,
                 MessageButtons buttons);

// Called once at start on the thread that runs (or will run) the event
// loop, before any dialog is asked for. With VORELL_TEST_DIALOGS set the seam
// answers every dialog; otherwise GTK is initialised when a display can be
// opened. False when neither is the case (every dialog then fails).
bool enable_dialogs();
bool dialogs_enabled();

// The glob that matches one extension in any letter case: "mp3" gives
// "*.[mM][pP]3". GTK's own patterns are case-sensitive.
std::string extension_pattern(std::string_view extension);
// Whether a file name passes the filter, by the same patterns the dialog
// uses.
bool filter_matches(const FileFilter& filter, std::string_view file_name);

}  // namespace vade::platform
