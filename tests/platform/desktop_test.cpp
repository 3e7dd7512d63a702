// Dialogs and the system's handlers, as far as they can be checked without
// a user: filter matching, the refusal without a display, and what
// open_url and the folder openers refuse before starting anything, and the
// test opener that records requests instead of starting handlers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "platform/dialogs.h"
#include "platform/event_loop.h"
#include "platform/open_with_system.h"

namespace vade::platform {
namespace {

// Each case names a file and whether the audio filter accepts it. Letter case is ignored on both
// sides ("M4A" in the filter accepts "a.M4a"). A name is refused when the extension is not the
// final dot-suffix ("song.mp3.txt"), is cut short or lengthened ("song.mp", "song.mp33"), or has
// no dot before it ("songmp3", "mp3").
TEST(FileFilterTest, ExtensionsMatchInAnyLetterCaseAndOnlyAsTheLastSuffix) {
  const FileFilter audio{"Audio", {"mp3", "M4A", "flac"}};
  struct Case {
    const char* name;
    bool matches;
  } cases[] = {
      {"song.mp3", true},     {"SONG.MP3", true},      {"Mix.Mp3", true},
      {"live.set.m4a", true}, {"a.M4a", true},         {"b.FlAc", true},
      {"song.mp3.txt", false}, {"song.mp", false},     {"songmp3", false},
      {"mp3", false},          {"song.mp4", false},    {"song.mp33", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter_matches(audio, c.name), c.matches) << c.name;
  }
  // A filter with no extensions accepts nothing rather than everything.
  EXPECT_FALSE(filter_matches(FileFilter{"None", {}}, "song.mp3"));
}

// Extensions containing '*' or '?' must match only themselves: "a*b" accepts "x.a*b" and its
// upper-case form but not "x.aXb", and "c?" rejects "x.cd", so the matcher may not treat these
// characters as wildcards.
TEST(FileFilterTest, GlobCharactersInAnExtensionAreLiteral) {
  const FileFilter odd{"Odd", {"a*b", "c?"}};
  EXPECT_TRUE(filter_matches(odd, "x.a*b"));
  EXPECT_TRUE(filter_matches(odd, "x.A*B"));
  EXPECT_FALSE(filter_matches(odd, "x.aXb"));
  EXPECT_TRUE(filter_matches(odd, "x.c?"));
  EXPECT_FALSE(filter_matches(odd, "x.cd"));
  // The form handed to GTK, whose own patterns are case-sensitive.
  EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
}

// The test depends on the process having no display, hence the assertion first. Each of the four
// dialog kinds must then throw std::runtime_error carrying exactly the same sentence.
TEST(DialogsTest, WithoutADisplayEveryDialogFailsWithTheSentence) {
  ASSERT_FALSE(dialogs_enabled());
  const std::string sentence = "Dialogs need a display; start VORELL Vade on the desktop.";
  // expect_sentence records a failure when the call returns normally or when the error text
  // differs. An exception of another type escapes the lambda and fails the test.
  auto expect_sentence = [&](auto call) {
    try {
      call();
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), sentence);
    }
  };
  expect_sentence([] { open_files({"Add songs", true, {{"Audio", {"mp3"}}}}); });
  expect_sentence([] { pick_folder("Choose a folder"); });
  expect_sentence([] { save_file({"Export", "list.m3u8", {{"Playlist", {"m3u8"}}}}); });
  expect_sentence(
      [] { message_box("Title", "Text", MessageLevel::warning, MessageButtons::ok_cancel); });
}

TEST(OpenWithSystemTest, OnlyWebMailAndPhoneAddressesAreOpenable) {
  struct Case {
    const char* url;
    bool openable;
  } cases[] = {
      {"https://example.com/a?b#c", true}, {"HTTP://example.com", true},
      {"mailto:dj@example.com", true},     {"tel:+3212345678", true},
      {"file:///etc/passwd", false},       {"javascript:alert(1)", false},
      {"ftp://example.com/", false},       {"/home/dj/music", false},
      {"example.com", false},              {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
  }
  // Refused before anything is started, so no event loop is needed.
  auto refused = open_url("file:///etc/passwd");
  // open_url returns an optional message: empty when the request is accepted, and for a refusal a
  // sentence that quotes the refused address.
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("file:///etc/passwd"), std::string::npos) << *refused;
}

// The loop runs on a thread of its own before the openers are called. A path under a folder that
// does not exist must come back as an error that names it.
TEST(OpenWithSystemTest, MissingFoldersAndFilesAreReportedFromTheLoopThread) {
  std::thread loop([] { run_event_loop(); });
  const std::filesystem::path missing =
      std::filesystem::temp_directory_path() / "vade-no-such-folder-7f3a" / "x";

  auto folder = open_folder(missing);
  ASSERT_TRUE(folder);
  EXPECT_NE(folder->find(missing.string()), std::string::npos) << *folder;

  auto file = show_file(missing / "song.mp3");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("song.mp3"), std::string::npos) << *file;

  // Quit must come before join; otherwise run_event_loop never returns and join blocks forever.
  quit_event_loop();
  loop.join();
}

// With VORELL_TEST_OPENER set to a file, each accepted request is appended to it as one JSON line.
// The folder name holds quotes so the test can check that the target is written with its quotes
// escaped.
TEST(OpenWithSystemTest, TheTestOpenerRecordsEachRequestInsteadOfOpeningIt) {
  const testing::TempDir dir;
  const std::filesystem::path log = dir / "opened.jsonl";
  const std::filesystem::path folder = dir / "music \"x\"";
  std::filesystem::create_directory(folder);
  // An empty file is enough for show_file to find something to reveal, while "missing.mp3" beside
  // it is refused.
  testing::write_bytes(folder / "a.mp3", "");
  ::setenv("VORELL_TEST_OPENER", log.c_str(), 1);

  // No event loop runs: nothing is handed to the loop thread.
  EXPECT_EQ(open_url("https://example.com/a?b=1"), std::nullopt);
  EXPECT_EQ(open_folder(folder), std::nullopt);
  EXPECT_EQ(show_file(folder / "a.mp3"), std::nullopt);
  // Refusals stay refusals and record nothing.
  EXPECT_TRUE(open_url("file:///etc/passwd"));
  EXPECT_TRUE(open_folder(dir / "missing"));
  EXPECT_TRUE(show_file(folder / "missing.mp3"));
  ::unsetenv("VORELL_TEST_OPENER");

  // The expected target is the folder path with each quote written as backslash-quote, as inside a
  // JSON string.
  const std::string quoted_folder = dir.path().string() + "/music \\\"x\\\"";
  EXPECT_EQ(testing::read_lines(log),
            (std::vector<std::string>{
                R"({"kind":"uri","target":"https://example.com/a?b=1"})",
                R"({"kind":"folder","target":")" + quoted_folder + "\"}",
                R"({"kind":"reveal","target":")" + quoted_folder + "/a.mp3\"}",
            }));
}

}  // namespace
}  // namespace vade::platform
