/*
 * Opens web, mail and phone addresses, folders and a file's folder through GIO's default handlers,
 * on the event loop thread. When VORELL_TEST_OPENER names a file, nothing is launched. Instead
 * each request is appended there as one JSON line with its kind and target, after the same
 * existence checks. Every call answers nothing on success or a sentence for the user.
 */
#include "platform/open_with_system.h"

#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>

#include "json/writer.h"
#include "platform/event_loop.h"

namespace vade::platform {

namespace {

using Result = std::optional<std::string>;

// The test seam's file, when the environment names one.
std::optional<std::string> seam_file() {
  const char* file = std::getenv("VORELL_TEST_OPENER");
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::string(file);
}

Result record(const std::string& file, std::string_view kind, std::string_view target) {
  // The static mutex keeps lines from callers on different threads whole. The file is reopened for
  // appending on every call.
  static std::mutex mutex;
  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.key("kind");
  w.string(kind);
  w.key("target");
  w.string(target);
  w.end_object();
  line += '\n';
  std::lock_guard lock(mutex);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << line;
  out.flush();
  if (!out) return "The test opener file " + file + " cannot be written.";
  return std::nullopt;
}

Result on_loop(std::function<Result()> work) {
  // On the loop thread the work runs in place: posting it and waiting would block the very thread
  // that has to run it.
  if (on_event_loop_thread()) return work();
  // The posted task keeps the promise alive through its own copy. An exception from the work is
  // carried over and rethrown here by get().
  auto answer = std::make_shared<std::promise<Result>>();
  std::future<Result> result = answer->get_future();
  post_to_event_loop([answer, work = std::move(work)]() {
    try {
      answer->set_value(work());
    } catch (...) {
      answer->set_exception(std::current_exception());
    }
  });
  return result.get();
}

// Never a shell command: GIO looks the handler up and starts it itself.
Result launch(const std::string& uri, const std::string& what) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  std::string sentence = "Can't open " + what;
  if (error != nullptr) {
    sentence += ": ";
    sentence += error->message;
    g_error_free(error);
  }
  return sentence;
}

Result missing_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return "Can't open " + folder.string() + ": the folder does not exist";
  }
  return std::nullopt;
}

Result missing_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    return "Can't show " + file.string() + ": the file does not exist";
  }
  return std::nullopt;
}

Result launch_folder(const std::filesystem::path& folder) {
  if (auto missing = missing_folder(folder)) return missing;
  GFile* file = g_file_new_for_path(folder.c_str());
  // The local path becomes a file URI through GFile, the form the default-handler lookup takes.
  // Both are freed after the launch.
  char* uri = g_file_get_uri(file);
  Result result = launch(uri, folder.string());
  g_free(uri);
  g_object_unref(file);
  return result;
}

}  // namespace

bool is_openable_url(std::string_view url) {
  const std::string text(url);
  char* scheme = g_uri_parse_scheme(text.c_str());
  if (scheme == nullptr) return false;
  const std::string s(scheme);
  g_free(scheme);
  return g_ascii_strcasecmp(s.c_str(), "http") == 0 ||
         g_ascii_strcasecmp(s.c_str(), "https") == 0 ||
         g_ascii_strcasecmp(s.c_str(), "mailto") == 0 ||
         g_ascii_strcasecmp(s.c_str(), "tel") == 0;
}

std::optional<std::string> open_url(std::string_view url) {
  std::string text(url);
  if (!is_openable_url(text)) return "Can't open " + text + ": not a web, mail or phone address";
  if (auto seam = seam_file()) return record(*seam, "uri", text);
  return on_loop([text] { return launch(text, text); });
}

std::optional<std::string> open_folder(const std::filesystem::path& folder) {
  if (auto seam = seam_file()) {
    if (auto missing = missing_folder(folder)) return missing;
    return record(*seam, "folder", folder.string());
  }
  return on_loop([folder] { return launch_folder(folder); });
}

std::optional<std::string> show_file(const std::filesystem::path& file) {
  if (auto seam = seam_file()) {
    if (auto missing = missing_file(file)) return missing;
    return record(*seam, "reveal", file.string());
  }
  return on_loop([file] {
    if (auto missing = missing_file(file)) return missing;
    // A file is shown by opening the folder that holds it. A bare name such as "a.txt" has an
    // empty parent and opens the current folder.
    return launch_folder(file.parent_path().empty() ? std::filesystem::path(".")
                                                    : file.parent_path());
  });
}

}  // namespace vade::platform
