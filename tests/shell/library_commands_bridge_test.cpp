// The library commands and the pickers end to end: the program in browser
// mode, its dialogs answered from a file the test writes, and what each
// dialog was asked with read back from that file's log. One test shows the
// real file chooser on a display of its own and types into it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/fixtures.h"
#include "common/files.h"
#include "common/program.h"
#include "json/record.h"
#include "library/song.h"

#ifdef VADE_ON_SCREEN
#include "shell/x_display.h"  // after the others: Xlib's macros

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vade::audio::testing::make_tone;
using vade::audio::testing::ToneOptions;
using vade::library::Library;
using vade::library::Song;
using vade::testing::Program;
using vade::testing::read_bytes;
using vade::testing::read_lines;
using vade::testing::Reply;
using vade::testing::TempDir;
using vade::testing::write_bytes;

#ifndef VADE_ON_SCREEN

constexpr const char* kEmptyLibrary = R"({"folders":[],"files":[],"songs":[],"fixed":{}})";
constexpr const char* kAudioExtensions =
    R"("extensions":["mp3","m4a","aac","mp4","flac","wav","ogg","oga"]})";

std::string quoted(const std::string& s) { return vade::json::to_text(s, vade::json::Layout::compact); }

// Bytes and modification time, to show a file was not written again.
struct FileState {
  std::string bytes;
  timespec mtime{};
  bool operator==(const FileState& o) const {
    return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileState state_of(const fs::path& file) {
  FileState s;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) s.mtime = st.st_mtim;
  s.bytes = read_bytes(file);
  return s;
}

class LibraryBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(music_);
    write_bytes(answers_, "");
    ASSERT_NO_FATAL_FAILURE(program_.start());
  }

  // The next dialogs' answers, one JSON line each.
  void answer(std::initializer_list<std::string> lines) {
    std::string text = read_bytes(answers_);
    for (const std::string& l : lines) text += l + "\n";
    write_bytes(answers_, text);
  }
  std::vector<std::string> dialogs() const { return read_lines(fs::path(answers_.string() + ".log")); }

  fs::path tone(const std::string& relative, const std::string& title, const std::string& artist) {
    const fs::path file = music_ / relative;
    fs::create_directories(file.parent_path());
    ToneOptions options;
    options.seconds = 1.0;
    options.tags = {{"title", title}, {"artist", artist}};
    EXPECT_TRUE(make_tone(file, options)) << relative;
    return file;
  }

  fs::path library_file() const { return program_.data_dir() / "library.json"; }

  // A success whose body is exactly what library.json now holds.
  Library saved_answer(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, read_bytes(library_file()));
    return vade::json::from_file_text<Library>(r.body);
  }

  TempDir root_;
  fs::path music_ = root_ / "music";
  fs::path answers_ = root_ / "dialogs";
  Program program_{root_, {"VORELL_TEST_DIALOGS=" + answers_.string()}};
};

TEST_F(LibraryBridge, AddingThroughTheDialogsAndCancellingThem) {
  const fs::path a = tone("folder/a.mp3", "Alpha", "Abba");
  const fs::path b = tone("single/b.flac", "beta", "abba");
  const std::string folder = (music_ / "folder").string();

  Reply got = program_.call("library_get");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, kEmptyLibrary);

  // Cancelled with no library.json: none is made.
  answer({"null"});
  EXPECT_EQ(program_.call("library_add_files").body, "null");
  EXPECT_FALSE(fs::exists(library_file()));

  answer({quoted(folder)});
  Library lib = saved_answer(program_.call("library_add_folder"));
  EXPECT_EQ(lib.folders, std::vector<std::string>{folder});
  ASSERT_EQ(lib.songs.size(), 1u);
  EXPECT_EQ(lib.songs[0].title, "Alpha");
  EXPECT_EQ(lib.songs[0].artist, "Abba");
  ASSERT_TRUE(lib.songs[0].duration);
  EXPECT_NEAR(*lib.songs[0].duration, 1.0, 0.1);

  // The same file picked twice: one entry; songs sorted by artist, then title.
  answer({"[" + quoted(b) + "," + quoted(b) + "]"});
  lib = saved_answer(program_.call("library_add_files"));
  EXPECT_EQ(lib.files, std::vector<std::string>{b.string()});
  ASSERT_EQ(lib.songs.size(), 2u);
  EXPECT_EQ(lib.songs[0].path, a.string());
  EXPECT_EQ(lib.songs[1].path, b.string());

  // Every way of picking nothing leaves library.json alone, not rewritten.
  const FileState before = state_of(library_file());
  answer({"null", "[]", "null"});
  EXPECT_EQ(program_.call("library_add_files").body, "null");
  EXPECT_EQ(program_.call("library_add_files").body, "null");
  EXPECT_EQ(program_.call("library_add_folder").body, "null");
  // No answer left is a cancel too.
  EXPECT_EQ(program_.call("library_add_folder").body, "null");
  EXPECT_EQ(state_of(library_file()), before);

  // What is already held changes nothing in the file's bytes.
  answer({quoted(folder), "[" + quoted(b) + "]"});
  EXPECT_EQ(saved_answer(program_.call("library_add_folder")), lib);
  EXPECT_EQ(saved_answer(program_.call("library_add_files")), lib);
  EXPECT_EQ(read_bytes(library_file()), before.bytes);
  EXPECT_EQ(program_.call("library_get").body, before.bytes);

  const std::string songs = R"({"kind":"open_files","title":"Pick your songs","filters":[{"name":"Music",)" +
                            std::string(kAudioExtensions) + "]}";
  const std::string music_folder = R"({"kind":"pick_folder","title":"Pick your music folder"})";
  EXPECT_EQ(dialogs(), (std::vector<std::string>{songs, music_folder, songs, songs, songs,
                                                 music_folder, music_folder, music_folder, songs}));
}

TEST_F(LibraryBridge, RemovingScanningAndReportingGoneSongs) {
  const fs::path a = tone("folder/a.mp3", "A", "One");
  const std::string folder = (music_ / "folder").string();
  answer({quoted(folder)});
  saved_answer(program_.call("library_add_folder"));

  // A text not in the list: rebuilt and saved as it was.
  const std::string before = read_bytes(library_file());
  EXPECT_EQ(saved_answer(program_.call("library_remove_folder", R"({"folder":"/nowhere"})")).folders,
            std::vector<std::string>{folder});
  EXPECT_EQ(read_bytes(library_file()), before);

  const Reply no_folder = program_.call("library_remove_folder", "{}");
  EXPECT_NE(no_folder.status, 200);
  EXPECT_EQ(no_folder.body,
            "invalid args `folder` for command `library_remove_folder`: command "
            "library_remove_folder missing required key folder");

  // A new file shows after a scan.
  const fs::path c = tone("folder/sub/c.wav", "C", "Two");
  Library lib = saved_answer(program_.call("library_scan"));
  ASSERT_EQ(lib.songs.size(), 2u);
  EXPECT_EQ(lib.songs[1].path, c.string());

  fs::remove(a);
  const std::string relay = "https://radio.example/live#vorell=30;Talk";
  const Reply report = program_.call(
      "missing_songs", "{\"paths\":[" + quoted(a) + "," + quoted(relay) + "," + quoted(c) + "," +
                           quoted(folder) + "," + quoted(a) + "]}");
  EXPECT_EQ(report.status, 200);
  EXPECT_EQ(report.body, "{\"missing\":[" + quoted(a) + "," + quoted(folder) + "," + quoted(a) +
                             "],\"drives\":[]}");
  EXPECT_EQ(program_.call("missing_songs", R"({"paths":[]})").body, R"({"missing":[],"drives":[]})");

  lib = saved_answer(program_.call("library_remove_missing"));
  ASSERT_EQ(lib.songs.size(), 1u);
  EXPECT_EQ(lib.songs[0].path, c.string());
  const std::string kept = read_bytes(library_file());
  saved_answer(program_.call("library_remove_missing"));
  EXPECT_EQ(read_bytes(library_file()), kept);

  // The folder goes, and its songs with it.
  lib = saved_answer(program_.call("library_remove_folder", "{\"folder\":" + quoted(folder) + "}"));
  EXPECT_TRUE(lib.folders.empty());
  EXPECT_TRUE(lib.songs.empty());
  EXPECT_EQ(dialogs().size(), 1u);
}

// The read runs on a worker and may answer the file's bytes as they are:
// right after each change it still gives what that change saved, and a
// hand edit made while the program runs is read from its new content.
TEST_F(LibraryBridge, TheReadRightAfterAChangeGivesWhatTheChangeSaved) {
  const fs::path a = tone("folder/a.mp3", "Alpha", "One");
  const fs::path b = tone("folder/b.mp3", "Bravo", "Two");
  const std::string folder = (music_ / "folder").string();
  const auto read_gives = [&](const Reply& change) {
    EXPECT_EQ(change.status, 200) << change.body;
    const Reply got = program_.call("library_get");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, change.body);
    EXPECT_EQ(got.body, read_bytes(library_file()));
  };

  EXPECT_EQ(program_.call("library_get").body, kEmptyLibrary);
  answer({quoted(folder)});
  read_gives(program_.call("library_add_folder"));
  fs::remove(b);
  read_gives(program_.call("library_remove_missing"));
  read_gives(program_.call("library_remove_folder", "{\"folder\":" + quoted(folder) + "}"));
  answer({"[" + quoted(a) + "]"});
  read_gives(program_.call("library_add_files"));

  // Edited by hand to the same size, then replaced by a file of other
  // spacing: each read gives the edited library in the program's form.
  std::string edited = read_bytes(library_file());
  const std::size_t at = edited.find("Alpha");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 5, "Omega");
  write_bytes(library_file(), edited);
  EXPECT_EQ(program_.call("library_get").body, edited);
  const Library lib = vade::json::from_file_text<Library>(edited);
  write_bytes(library_file(), vade::json::to_text(lib, vade::json::Layout::pretty));
  EXPECT_EQ(program_.call("library_get").body, edited);
}

TEST_F(LibraryBridge, PickersAnswerSongsAndSoundsWithoutTouchingTheLibrary) {
  const fs::path held = tone("songs/held.mp3", "Tagged", "Artist");
  const fs::path other = tone("songs/sub/other.ogg", "Other", "Someone");
  fs::create_directories(music_ / "empty");
  write_bytes(music_ / "empty" / "notes.txt", "not a song");

  // One song in the library, with an accepted fix on top.
  Library start;
  start.files = {held.string()};
  start.fixed[held.string()] = vade::library::Fix{"Fixed", "Fixer", "Album", "1999", "", false, "zmi"};
  fs::create_directories(program_.data_dir());
  std::string text;
  vade::library::write_library_json(start, text);
  write_bytes(library_file(), text);
  answer({"[" + quoted(held) + "]"});
  saved_answer(program_.call("library_add_files"));
  const FileState before = state_of(library_file());

  answer({"[" + quoted(other) + "," + quoted(held) + "," + quoted(other) + "]"});
  Reply picked = program_.call("pick_songs", R"({"folder":false})");
  ASSERT_EQ(picked.status, 200) << picked.body;
  auto songs = vade::json::from_file_text<std::vector<Song>>(picked.body);
  ASSERT_EQ(songs.size(), 3u);
  EXPECT_EQ(songs[0].title, "Other");
  EXPECT_EQ(songs[1].title, "Fixed");
  EXPECT_TRUE(songs[1].fixed);
  EXPECT_EQ(songs[2], songs[0]);

  // A folder: its audio files in the walk's order, sub-folders included.
  answer({quoted(music_ / "songs")});
  picked = program_.call("pick_songs", R"({"folder":true})");
  songs = vade::json::from_file_text<std::vector<Song>>(picked.body);
  ASSERT_EQ(songs.size(), 2u);
  EXPECT_EQ(songs[0].path, held.string());
  EXPECT_EQ(songs[1].path, other.string());

  // Cancelled, or nothing found: an empty list.
  answer({"null", quoted(music_ / "empty")});
  EXPECT_EQ(program_.call("pick_songs", R"({"folder":false})").body, "[]");
  EXPECT_EQ(program_.call("pick_songs", R"({"folder":true})").body, "[]");

  // The sound picker answers the choice as it is; a folder is not walked.
  answer({quoted(music_ / "songs"), quoted(other), "null", "null"});
  EXPECT_EQ(program_.call("pick_sound", R"({"folder":true})").body, quoted(music_ / "songs"));
  EXPECT_EQ(program_.call("pick_sound", R"({"folder":false})").body, quoted(other));
  EXPECT_EQ(program_.call("pick_sound", R"({"folder":false})").body, "null");
  EXPECT_EQ(program_.call("pick_sound", R"({"folder":true})").body, "null");

  // One sound at most.
  answer({"[" + quoted(held) + "," + quoted(other) + "]"});
  EXPECT_NE(program_.call("pick_sound", R"({"folder":false})").status, 200);

  EXPECT_EQ(state_of(library_file()), before);
  const std::string music = R"({"name":"Music",)" + std::string(kAudioExtensions);
  const std::string sound = R"({"name":"Sound",)" + std::string(kAudioExtensions);
  const std::string pick_songs = R"({"kind":"open_files","title":"Pick songs","filters":[)" + music + "]}";
  const std::string song_folder = R"({"kind":"pick_folder","title":"Pick a folder of songs"})";
  const std::string sound_folder =
      R"x({"kind":"pick_folder","title":"Pick a folder of sounds (a different one plays each time)"})x";
  const std::string pick_sound = R"({"kind":"open_files","title":"Pick a sound","filters":[)" + sound + "]}";
  const std::vector<std::string> logged = dialogs();
  ASSERT_EQ(logged.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(logged.begin() + 1, logged.end()),
            (std::vector<std::string>{pick_songs, song_folder, pick_songs, song_folder, sound_folder,
                                      pick_sound, pick_sound, sound_folder, pick_sound}));
}

#else  // VADE_ON_SCREEN

// Types text into whatever has the keyboard, as a person would.
void type_text(Display* dpy, const std::string& text) {
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  for (char ch : text) {
    const KeySym sym = static_cast<unsigned char>(ch);  // Latin-1 keysyms are their codes
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, code, 1, &per_code);
    const bool shifted = per_code > 0 && syms[0] != sym;
    XFree(syms);
    if (shifted) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
    XFlush(dpy);
    std::this_thread::sleep_for(20ms);
  }
}

void press(Display* dpy, KeySym sym, bool control = false) {
  const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  if (control) XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  if (control) XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
  XFlush(dpy);
}

TEST(LibraryOnScreen, TheSongChooserAnswersTheFileTypedIntoIt) {
  vade::testing::Xvfb xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "no Xvfb";
  TempDir root;
  const fs::path song = root / "music" / "Typed Song.mp3";
  fs::create_directories(song.parent_path());
  ToneOptions options;
  options.tags = {{"title", "Typed"}, {"artist", "Keys"}};
  ASSERT_TRUE(make_tone(song, options));

  Program program(root, {"DISPLAY=" + xvfb.display(), "GDK_BACKEND=x11", "GTK_USE_PORTAL=0",
                         "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"});
  ASSERT_NO_FATAL_FAILURE(program.start());
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);

  auto answer = std::async(std::launch::async, [&] {
    return program.call("pick_songs", R"({"folder":false})");
  });
  const auto window = vade::testing::wait_for_window(dpy, "Pick songs", 60s);
  ASSERT_TRUE(window) << "no dialog titled Pick songs";
  // No window manager here: give the dialog the keyboard ourselves.
  std::this_thread::sleep_for(1s);
  XSetInputFocus(dpy, *window, RevertToParent, CurrentTime);
  XFlush(dpy);
  std::this_thread::sleep_for(300ms);
  // The location entry, then the file's path. A busy machine may still be
  // filling the entry's completions when Return first arrives, so it is
  // pressed again until the dialog answers.
  press(dpy, XK_l, true);
  std::this_thread::sleep_for(500ms);
  type_text(dpy, song.string());
  bool answered = false;
  for (int i = 0; i < 6 && !answered; ++i) {
    std::this_thread::sleep_for(1s);
    press(dpy, XK_Return);
    answered = answer.wait_for(5s) == std::future_status::ready;
  }
  if (!answered) {
    vade::testing::send_delete_window(dpy, *window);
    XCloseDisplay(dpy);
    FAIL() << "the dialog did not answer";
  }
  const Reply r = answer.get();
  XCloseDisplay(dpy);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto songs = vade::json::from_file_text<std::vector<Song>>(r.body);
  ASSERT_EQ(songs.size(), 1u);
  EXPECT_EQ(songs[0].path, song.string());
  EXPECT_EQ(songs[0].title, "Typed");
  EXPECT_FALSE(fs::exists(program.data_dir() / "library.json"));
}

#endif  // VADE_ON_SCREEN

}  // namespace
