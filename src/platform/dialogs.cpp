/*
 * Shows GTK file choosers and message boxes on the event-loop thread for a caller that blocks on
 * another thread, or passes each request to a test seam instead. Each public call first asks
 * seam_for_caller, which throws on the event-loop thread and otherwise returns the seam or null.
 * Without a seam, show_and_wait posts a lambda that builds the dialog and connects a response
 * handler holding a heap copy of a shared promise, then blocks on its future. The handler sets the
 * value and drops the dialog, and release frees the promise copy when the connection goes.
 * enable_dialogs must run first, to install the seam or initialise GTK.
 */
#include "platform/dialogs.h"

#include <fnmatch.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>

#include "platform/dialog_seam.h"
#include "platform/event_loop.h"

namespace vade::platform {

namespace {

// True only after gtk_init_check succeeded in enable_dialogs; show_and_wait refuses to post
// anything while it is false, and it stays false when the seam is installed.
std::atomic<bool> g_enabled{false};
// Set once at start when the test seam is on; never freed, as dialogs may
// still be asked for while the process ends.
std::atomic<DialogSeam*> g_seam{nullptr};
// Read and written on the event-loop thread only.

template <class T>
using Answer = std::shared_ptr<std::promise<T>>;

// Builds and shows a dialog on the event-loop thread and waits here for the
// answer that its response handler sets.
// The seam when it is on. Refuses the event-loop thread even then, so a
// test catches a call that would hang the program with real dialogs.
DialogSeam* seam_for_caller() {
  // Waiting here would stop the very loop that has to show the dialog.
  if (on_event_loop_thread())
    throw std::logic_error("A dialog was asked for on the event-loop thread.");
  // Null when the seam is off, and every caller then falls through to the real GTK dialog.
  return g_seam.load();
}

// T is the answer type; Show builds and shows the dialog given the shared promise, which its
// response handler later fulfils.
template <class T, class Show>
T show_and_wait(Show show) {
  // Checked before posting, so without GTK the caller gets the fixed sentence instead of waiting
  // on a loop that could never show anything.
  if (!g_enabled.load()) throw std::runtime_error(std::string(kDialogsNeedDisplay));
  // Shared so the signal connection can keep its own owner of the promise, independent of this
  // stack frame and of the posted lambda.
  auto answer = std::make_shared<std::promise<T>>();
  std::future<T> result = answer->get_future();
  // answer and show are copied into the lambda, which runs later on the event-loop thread.
  post_to_event_loop([answer, show]() {
    try {
      show(answer);
    } catch (...) {
      // An exception thrown while building the dialog reaches the waiting caller through the
      // future instead of escaping into the loop, where run_or_stop would end the process.
      answer->set_exception(std::current_exception());
    }
  });
  // Blocks until a handler sets the value; a stored exception is rethrown here on the caller's
  // thread.
  return result.get();
}

// Hands a promise to a signal handler; it is freed with the connection, and
// a dialog gone without an answer breaks the promise instead of hanging.
template <class T>
gpointer hold(const Answer<T>& answer) {
  // A heap copy of the shared pointer serves as the signal's user data and adds one owner of the
  // promise.
  return new Answer<T>(answer);
}
template <class T>
void release(gpointer data, GClosure*) {
  // Matches GClosureNotify; GLib calls it when the handler is disconnected or the dialog is
  // finalised, dropping that one owner.
  delete static_cast<Answer<T>*>(data);
}

// One GTK filter per FileFilter, in order; each extension becomes a case-insensitive glob, so
// "mp3" also shows "TRACK.MP3".
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions)
      gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating ref
  }
}

GtkFileChooserNative* new_chooser(const std::string& title, GtkFileChooserAction action) {
  // An empty title is passed as null rather than as an empty string; there is no parent window and
  // the button labels are GTK's defaults.
  GtkFileChooserNative* d = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                        nullptr, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), TRUE);
  return d;
}

std::vector<std::filesystem::path> chosen_files(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> paths;
  // Both the list and its strings are newly allocated; they are copied into paths and then freed
  // together with g_free.
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = names; it != nullptr; it = it->next) {
    paths.emplace_back(static_cast<const char*>(it->data));
  }
  g_slist_free_full(names, g_free);
  return paths;
}

using Paths = std::optional<std::vector<std::filesystem::path>>;
using OnePath = std::optional<std::filesystem::path>;

// Only an accept with at least one file gives a value; cancel, closing the dialog or an empty
// selection all give nullopt.
void on_files_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto& answer = *static_cast<Answer<Paths>*>(data);
  Paths result;
  if (response == GTK_RESPONSE_ACCEPT) {
    auto files = chosen_files(GTK_FILE_CHOOSER(dialog));
    if (!files.empty()) result = std::move(files);
  }
  answer->set_value(std::move(result));
  g_object_unref(dialog);  // the emission holds its own reference
}

// Serves both the folder and the save dialogs; an accept without a filename also gives nullopt.
void on_one_path_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto& answer = *static_cast<Answer<OnePath>*>(data);
  OnePath result;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      result = std::filesystem::path(name);
      g_free(name);
    }
  }
  answer->set_value(std::move(result));
  g_object_unref(dialog);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& answer = *static_cast<Answer<bool>*>(data);
  // Only OK counts; Cancel, closing the window or any other response answers false.
  answer->set_value(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The handler is connected before the dialog is shown, so no response can be missed; free_data
// runs when the connection is destroyed.
void show_chooser(GtkFileChooserNative* d, GCallback on_response, gpointer data,
                  GClosureNotify free_data) {
  g_signal_connect_data(d, "response", on_response, data, free_data, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

}  // namespace

// The seam takes precedence over a display: when its variable is non-empty GTK is never
// initialised and g_enabled stays false, yet dialogs_enabled reports true.
bool enable_dialogs() {
  if (const char* answers = std::getenv("VORELL_TEST_DIALOGS");
      answers != nullptr && answers[0] != '\0') {
    g_seam.store(new DialogSeam(answers));
    return true;
  }
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
  };
  // Without a display GTK has nothing to open; dialogs then fail with the
  // sentence.
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return g_enabled.load();
  if (!gtk_init_check(nullptr, nullptr)) return g_enabled.load();
  g_enabled.store(true);
  return true;
}

bool dialogs_enabled() { return g_enabled.load() || g_seam.load() != nullptr; }

// Letters become bracket pairs of both cases, and glob characters are escaped with a backslash:
// "a*" gives "*.[aA]\*".
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    if (c >= 'a' && c <= 'z') {
      pattern += '[';
      pattern += c;
      pattern += static_cast<char>(c - 'a' + 'A');
      pattern += ']';
    } else if (c >= 'A' && c <= 'Z') {
      pattern += '[';
      pattern += static_cast<char>(c - 'A' + 'a');
      pattern += c;
      pattern += ']';
    } else {
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
      pattern += c;
    }
  }
  return pattern;
}

bool filter_matches(const FileFilter& filter, std::string_view file_name) {
  const std::string name(file_name);
  for (const std::string& ext : filter.extensions) {
    // Flags 0 keep backslash escapes active, matching the escaping in extension_pattern; an empty
    // extension list matches nothing.
    if (::fnmatch(extension_pattern(ext).c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

std::optional<std::vector<std::filesystem::path>> open_files(const OpenFilesOptions& options) {
  if (DialogSeam* seam = seam_for_caller()) return seam->open_files(options);
  // options is copied into the lambda that runs on the event-loop thread.
  return show_and_wait<Paths>([options](const Answer<Paths>& answer) {
    GtkFileChooserNative* d = new_chooser(options.title, GTK_FILE_CHOOSER_ACTION_OPEN);
    // With multiple false the chooser takes one file, so the vector holds a single path.
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), options.multiple);
    add_filters(GTK_FILE_CHOOSER(d), options.filters);
    show_chooser(d, G_CALLBACK(on_files_response), hold(answer), release<Paths>);
  });
}

std::optional<std::filesystem::path> pick_folder(const std::string& title) {
  if (DialogSeam* seam = seam_for_caller()) return seam->pick_folder(title);
  return show_and_wait<OnePath>([title](const Answer<OnePath>& answer) {
    GtkFileChooserNative* d = new_chooser(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    show_chooser(d, G_CALLBACK(on_one_path_response), hold(answer), release<OnePath>);
  });
}

std::optional<std::filesystem::path> save_file(const SaveFileOptions& options) {
  if (DialogSeam* seam = seam_for_caller()) return seam->save_file(options);
  return show_and_wait<OnePath>([options](const Answer<OnePath>& answer) {
    GtkFileChooserNative* d = new_chooser(options.title, GTK_FILE_CHOOSER_ACTION_SAVE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
    if (!options.suggested_name.empty())
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), options.suggested_name.c_str());
    add_filters(GTK_FILE_CHOOSER(d), options.filters);
    show_chooser(d, G_CALLBACK(on_one_path_response), hold(answer), release<OnePath>);
  });
}

bool message_box(const std::string& title, const std::string& text, MessageLevel level,
                 MessageButtons buttons) {
  // The seam gets only the title and text; level and buttons do not reach it.
  if (DialogSeam* seam = seam_for_caller()) return seam->message_box(title, text);
  return show_and_wait<bool>([=](const Answer<bool>& answer) {
    GtkMessageType type = level == MessageLevel::error     ? GTK_MESSAGE_ERROR
                          : level == MessageLevel::warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
    GtkButtonsType shown = buttons == MessageButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL
                                                                : GTK_BUTTONS_OK;
    GtkWidget* d = gtk_message_dialog_new(
        nullptr, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        shown, "%s", text.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    g_signal_connect_data(d, "response", G_CALLBACK(on_message_response), hold(answer),
                          release<bool>, GConnectFlags(0));
    gtk_widget_show(d);
  });
}

}  // namespace vade::platform
