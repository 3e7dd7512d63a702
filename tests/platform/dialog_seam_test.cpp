// The test seam of the dialogs: answers from a file, one line per dialog,
// and one log line per dialog beside it. The calls come from worker
// threads, as the asynchronous commands make them.
#include "platform/dialog_seam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "platform/dialogs.h"
#include "platform/event_loop.h"

namespace vade::platform {
namespace {

using Paths = std::optional<std::vector<std::filesystem::path>>;
using OnePath = std::optional<std::filesystem::path>;

std::string describe(const Paths& paths) {
  if (!paths) return "cancel";
  std::string out;
  for (const auto& p : *paths) out += (out.empty() ? "" : ",") + p.string();
  return "[" + out + "]";
}
std::string describe(const OnePath& path) { return path ? path->string() : "cancel"; }
std::string describe(bool ok) { return ok ? "true" : "false"; }

void append(const std::filesystem::path& file, const std::string& text) {
  std::string bytes;
  if (std::filesystem::exists(file)) bytes = testing::read_bytes(file);
  testing::write_bytes(file, bytes + text);
}

// Runs `ask` on a thread of its own and hands back what it answered, or
// "error: <sentence>" when it failed.
std::string on_worker(const std::function<std::string()>& ask) {
  return std::async(std::launch::async, [&] {
           try {
             return ask();
           } catch (const std::runtime_error& e) {
             return std::string("error: ") + e.what();
           }
         }).get();
}

const FileFilter kAudio{"Audio", {"mp3", "flac"}};
const FileFilter kPlaylist{"Playlist", {"m3u8"}};

// Through the facility, as the program turns it on: the variable at start,
// enable_dialogs on the loop thread, the questions from workers.
TEST(DialogSeamTest, TheFacilityAnswersFromTheFileAndLogsEveryDialog) {
  testing::TempDir dir;
  const auto answers = dir / "answers";
  ::setenv("VORELL_TEST_DIALOGS", answers.c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  std::promise<bool> enabled;
  std::thread loop([&enabled] {
    enabled.set_value(enable_dialogs());
    run_event_loop();
  });
  ASSERT_TRUE(enabled.get_future().get());
  EXPECT_TRUE(dialogs_enabled());

  struct Case {
    const char* appended;  // written to the answer file just before the dialog
    std::function<std::string()> ask;
    const char* answer;
  } cases[] = {
      {"[\"/m/a.mp3\", \"/m/b b.flac\"]\n",
       [] { return describe(open_files({"Add songs", true, {kAudio}})); },
       "[/m/a.mp3,/m/b b.flac]"},
      {"\"/m/one.mp3\"\n", [] { return describe(open_files({"Load a deck", false, {kAudio}})); },
       "[/m/one.mp3]"},
      {"null\n", [] { return describe(pick_folder("Choose the folder")); }, "cancel"},
      {"\"/lists/Morning.m3u8\"\n",
       [] { return describe(save_file({"Export the list", "Morning.m3u8", {kPlaylist}})); },
       "/lists/Morning.m3u8"},
      {"true\n",
       [] {
         return describe(message_box("Replace?", "It exists.", MessageLevel::warning,
                                     MessageButtons::ok_cancel));
       },
       "true"},
      {"null\n",
       [] {
         return describe(
             message_box("Delete?", "Gone for good.", MessageLevel::error, MessageButtons::ok));
       },
       "false"},
      // Every line used: the next dialogs are cancelled...
      {"", [] { return describe(pick_folder("Nothing left")); }, "cancel"},
      {"",
       [] {
         return describe(message_box("Sure?", "", MessageLevel::info, MessageButtons::ok));
       },
       "false"},
      // ...until the test writes another answer while the program runs.
      {"\"/late\"\n", [] { return describe(pick_folder("Appended later")); }, "/late"},
  };
  for (const Case& c : cases) {
    if (c.appended[0] != '\0') append(answers, c.appended);
    EXPECT_EQ(on_worker(c.ask), c.answer) << c.appended;
  }

  const std::string log = testing::read_bytes(dir / "answers.log");
  EXPECT_EQ(log,
            "{\"kind\":\"open_files\",\"title\":\"Add songs\",\"filters\":[{\"name\":\"Audio\","
            "\"extensions\":[\"mp3\",\"flac\"]}]}\n"
            "{\"kind\":\"open_files\",\"title\":\"Load a deck\",\"filters\":[{\"name\":\"Audio\","
            "\"extensions\":[\"mp3\",\"flac\"]}]}\n"
            "{\"kind\":\"pick_folder\",\"title\":\"Choose the folder\"}\n"
            "{\"kind\":\"save_file\",\"title\":\"Export the list\",\"filters\":[{\"name\":"
            "\"Playlist\",\"extensions\":[\"m3u8\"]}],\"proposed_name\":\"Morning.m3u8\"}\n"
            "{\"kind\":\"message\",\"title\":\"Replace?\",\"text\":\"It exists.\"}\n"
            "{\"kind\":\"message\",\"title\":\"Delete?\",\"text\":\"Gone for good.\"}\n"
            "{\"kind\":\"pick_folder\",\"title\":\"Nothing left\"}\n"
            "{\"kind\":\"message\",\"title\":\"Sure?\",\"text\":\"\"}\n"
            "{\"kind\":\"pick_folder\",\"title\":\"Appended later\"}\n");

  // The seam does not lift the rule that would hang real dialogs.
  std::promise<bool> refused;
  post_to_event_loop([&refused] {
    try {
      pick_folder("On the loop");
      refused.set_value(false);
    } catch (const std::logic_error&) {
      refused.set_value(true);
    }
  });
  EXPECT_TRUE(refused.get_future().get());

  quit_event_loop();
  loop.join();
  ::unsetenv("VORELL_TEST_DIALOGS");
}

// Lines a test may get wrong: each is used up, fails only its own dialog,
// and the next dialog takes the next line.
TEST(DialogSeamTest, AWrongLineFailsItsDialogOnly) {
  testing::TempDir dir;
  const auto answers = dir / "answers";
  DialogSeam seam(answers);
  testing::write_bytes(answers,
                       "not json\n"
                       "[\"/a\", \"/b\"]\n"
                       "[\"/a\"]\n"
                       "\"\"\n"
                       "[1]\n"
                       "\n  \r\n"
                       "\"/kept\"\n"
                       "\"/no line feed\"");
  struct Case {
    std::function<std::string()> ask;
    const char* answer;
  } cases[] = {
      {[&] { return describe(seam.pick_folder("Folder")); },
       "error: The test dialog answer on line 1 is not JSON."},
      {[&] { return describe(seam.open_files({"One song", false, {}})); },
       "error: The test dialog answer on line 2 is not a path, a list of one path or null."},
      {[&] { return describe(seam.save_file({"Save", "x.m3u8", {}})); },
       "error: The test dialog answer on line 3 is not a path or null."},
      {[&] { return describe(seam.pick_folder("Folder")); },
       "error: The test dialog answer on line 4 is not a path or null."},
      {[&] { return describe(seam.open_files({"Songs", true, {}})); },
       "error: The test dialog answer on line 5 is not a path, a list of paths or null."},
      // Blank lines are skipped.
      {[&] { return describe(seam.pick_folder("Folder")); }, "/kept"},
      {[&] { return describe(seam.pick_folder("Folder")); }, "/no line feed"},
      {[&] { return describe(seam.pick_folder("Folder")); }, "cancel"},
  };
  for (const Case& c : cases) EXPECT_EQ(on_worker(c.ask), c.answer);
}

// Two workers asking at once each take a line of their own.
TEST(DialogSeamTest, DialogsAskedAtOnceTakeDistinctLines) {
  testing::TempDir dir;
  const auto answers = dir / "answers";
  DialogSeam seam(answers);
  std::string lines;
  for (int i = 0; i < 8; ++i) lines += "\"/" + std::to_string(i) + "\"\n";
  testing::write_bytes(answers, lines);
  std::vector<std::future<OnePath>> asked;
  for (int i = 0; i < 8; ++i)
    asked.push_back(std::async(std::launch::async, [&] { return seam.pick_folder("Folder"); }));
  std::vector<std::string> got;
  for (auto& a : asked) got.push_back(describe(a.get()));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"/0", "/1", "/2", "/3", "/4", "/5", "/6", "/7"}));
}

}  // namespace
}  // namespace vade::platform
