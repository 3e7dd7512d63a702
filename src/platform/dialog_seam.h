// Dialogs answered from a file instead of the screen, for end-to-end tests.
//
// The program turns this on only when it starts with
// VORELL_TEST_DIALOGS=<file> in its environment (see enable_dialogs). Each
// dialog then shows nothing and takes the next unread line of <file>:
//   ["/a.mp3", "/b.mp3"]  the chosen files of an open (one path as a
//                         string works too; more than one only for a
//                         multiple open)
//   "/music"              the chosen folder, file or save target
//   null                  cancelled
// No line left is a cancel. A message box answers true for any line but
// null, false for null or no line. The file is read again at each dialog,
// so a test may append answers while the program runs; blank lines are
// skipped. A line that is not JSON, or of the wrong form for the dialog,
// is used up and fails that dialog with std::runtime_error.
//
// Every dialog appends one compact JSON line to <file>.log:
//   {"kind":"open_files","title":"…","filters":[{"name":"Audio","extensions":["mp3"]}]}
//   {"kind":"pick_folder","title":"…"}
//   {"kind":"save_file","title":"…","filters":[…],"proposed_name":"Morning.m3u8"}
//   {"kind":"message","title":"…","text":"…"}
//
// Thread safety: every call may come from any thread; one mutex keeps the
// lines read and the lines logged in the order the dialogs were asked.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "platform/dialogs.h"
#include "platform/mutex.h"

namespace vade::platform {

class DialogSeam {
 public:
  explicit DialogSeam(std::filesystem::path answers);

  std::optional<std::vector<std::filesystem::path>> open_files(const OpenFilesOptions& options);
  std::optional<std::filesystem::path> pick_folder(const std::string& title);
  std::optional<std::filesystem::path> save_file(const SaveFileOptions& options);
  bool message_box(const std::string& title, const std::string& text);

 private:
  // Logs the dialog and takes the next unread answer (none when no line is
  // left); `line` is set to its 1-based number in the file.
  std::optional<json::Value> next_answer(const std::string& log_line, std::size_t& line);

  const std::filesystem::path answers_;
  const std::filesystem::path log_;
  platform::Mutex mutex_;
  std::size_t consumed_ GUARDED_BY(mutex_) = 0;  // lines of the file already used, blank ones included
};

}  // namespace vade::platform
