// The link commands and weather in the running program, over its bridge:
// pages handed to the test opener only from their lists, files shown by a
// fake of the file manager on a private session bus (else their folder
// opened), pictures saved through the dialog seam, and the weather
// exchange against a fake of the maker's service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/program.h"
#include "common/service_fake.h"
#include "online/file_manager_fake.h"

namespace vade::online {
namespace {

namespace fs = std::filesystem;

using testing::FileManagerFake;
using testing::PrivateBus;
using testing::Program;
using testing::Reply;
using testing::TempDir;

// Adds no escaping, so any text passed must hold no quote or backslash for the JSON it goes into
// to stay valid.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The exact line the test opener appends for each open: kind first, then target.
std::string opened_line(const char* kind, const std::string& target) {
  return std::string(R"({"kind":")") + kind + R"(","target":")" + target + "\"}";
}

TEST(LinksProgram, SiteAndWatchPagesOpenOnlyFromTheirLists) {
  TempDir root;
  const fs::path opened = root / "opened.jsonl";
  // With VORELL_TEST_OPENER set, the program appends each target it would open to this file as one
  // JSON line instead of opening it.
  Program program(root, {"VORELL_TEST_OPENER=" + opened.string()});
  ASSERT_NO_FATAL_FAILURE(program.start());

  // Site pages must match an allowed entry exactly, case and fragment included; an empty page
  // opens the site root. Watch links pass only as a tv slug of letters, digits and dashes, or a
  // stream playlist.
  const struct {
    const char* command;
    std::string body;
    std::string answer;  // "null" when opened, else the failure
  } cases[] = {
      {"open_site", R"({"page":""})", "null"},
      {"open_site", R"({"page":"pricing.php#streams"})", "null"},
      {"open_site", R"({"page":"account.php#streams"})", "null"},
      {"open_site", R"({"page":"Account.php"})", "Bad page"},
      {"open_site", R"({"page":"account.php#plans"})", "Bad page"},
      {"open_site", R"({"page":"https://evil.example/"})", "Bad page"},
      {"open_watch", R"({"url":"https://tv.vorell.example/kiss-fm-24"})", "null"},
      {"open_watch", R"({"url":"https://tv.vorell.example/"})", "Bad link"},
      {"open_watch", R"({"url":"https://tv.vorell.example/kiss.fm"})", "Bad link"},
      {"open_watch", R"({"url":"https://stream.vorell.example/kiss/live_1.m3u8"})", "null"},
      {"open_watch", R"j({"url":"javascript:alert(1)"})j", "Bad link"},
  };
  for (const auto& c : cases) {
    const Reply r = program.call(c.command, c.body);
    // Opening answers 200 with null. A refused target answers 400 with its text.
    EXPECT_EQ(r.status, c.answer == "null" ? 200 : 400) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // Only accepted targets appear, in call order; refused ones write no line.
  EXPECT_EQ(testing::read_lines(opened),
            (std::vector<std::string>{
                opened_line("uri", "https://vorell.example/"),
                opened_line("uri", "https://vorell.example/pricing.php#streams"),
                opened_line("uri", "https://vorell.example/account.php#streams"),
                opened_line("uri", "https://tv.vorell.example/kiss-fm-24"),
                opened_line("uri", "https://stream.vorell.example/kiss/live_1.m3u8"),
            }));
}

TEST(LinksProgram, ShowInFolderAsksTheFileManagerFirstAndElseOpensTheParentFolder) {
  PrivateBus bus;
  ASSERT_NO_FATAL_FAILURE(bus.start());
  // The bus is up and the fake owns the file manager's name before the program starts.
  auto file_manager = std::make_unique<FileManagerFake>(bus.address());

  TempDir root;
  // The names hold a space, &, #, % and é so the URI encoding can be checked. A space becomes %20,
  // # becomes %23, % becomes %25 and é becomes %C3%A9, while & stays as is.
  const fs::path folder = root / "Songs & more \xC3\xA9";
  const fs::path song = folder / "A #1 song%.mp3";
  fs::create_directory(folder);
  testing::write_bytes(song, "");
  const fs::path opened = root / "opened.jsonl";
  Program program(
      root, {"VORELL_TEST_OPENER=" + opened.string(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_NO_FATAL_FAILURE(program.start());
  const auto show = [&](const fs::path& path) {
    return program.call("show_in_folder", R"({"path":)" + quoted(path.string()) + "}");
  };
  const std::string folder_uri = "file://" + root.path().string() + "/Songs%20&%20more%20%C3%A9";

  // The file manager shows the file itself, and a folder itself.
  EXPECT_EQ(show(song).body, "null");
  // A trailing slash still yields the folder's URI without one.
  EXPECT_EQ(show(folder.string() + "/").body, "null");
  // The . and .. segments are resolved, so this reaches the same URI as the song.
  EXPECT_EQ(show(folder / "." / ".." / folder.filename() / song.filename()).body, "null");
  // A missing file, like an empty path, is refused before any bus call, so neither is recorded.
  const Reply missing = show(folder / "gone.mp3");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "That file is not on this PC any more.");
  EXPECT_EQ(show("").body, "That file is not on this PC any more.");
  EXPECT_EQ(file_manager->calls(), (std::vector<std::vector<std::string>>{
                                       {folder_uri + "/A%20%231%20song%25.mp3"},
                                       {folder_uri},
                                       {folder_uri + "/A%20%231%20song%25.mp3"},
                                   }));
  // The opener is untouched while the file manager accepts every call.
  EXPECT_TRUE(testing::read_lines(opened).empty());

  // A file manager that refuses, and then none at all: the parent folder
  // opens instead, never the item.
  file_manager->set_refuse(true);
  // The refused call is still recorded as the fourth call, and the song's parent folder is opened
  // instead.
  EXPECT_EQ(show(song).body, "null");
  EXPECT_EQ(file_manager->calls().size(), 4u);
  // Destroying the fake releases the name. Showing the folder then opens its parent, root.
  file_manager.reset();
  EXPECT_EQ(show(folder).body, "null");
  EXPECT_EQ(testing::read_lines(opened), (std::vector<std::string>{
                                             opened_line("folder", folder.string()),
                                             opened_line("folder", root.path().string()),
                                         }));
}

TEST(LinksProgram, WithoutASessionBusTheParentFolderOpens) {
  TempDir root;
  const fs::path song = root / "a.mp3";
  testing::write_bytes(song, "");
  const fs::path opened = root / "opened.jsonl";
  // The program's runtime folder holds no bus and no address is named.
  Program program(root, {"VORELL_TEST_OPENER=" + opened.string()});
  ASSERT_NO_FATAL_FAILURE(program.start());
  EXPECT_EQ(program.call("show_in_folder", R"({"path":)" + quoted(song.string()) + "}").body,
            "null");
  EXPECT_EQ(testing::read_lines(opened),
            std::vector<std::string>{opened_line("folder", root.path().string())});
}

TEST(LinksProgram, SavePngWritesThePngBytesThroughTheSaveDialog) {
  TempDir root;
  const fs::path answers = root / "dialogs.jsonl";
  const fs::path fresh = root / "qr.png";
  const fs::path existing = root / "old.png";
  testing::write_bytes(existing, "old bytes that are longer than the picture");
  testing::write_bytes(root / "plain", "");
  // Each line answers one dialog in order: the new file, the existing file, null for cancel, then
  // a target under a plain file.
  testing::write_bytes(answers, quoted(fresh.string()) + "\n" + quoted(existing.string()) +
                                    "\nnull\n" + quoted((root / "plain" / "x.png").string()) +
                                    "\n");
  Program program(root, {"VORELL_TEST_DIALOGS=" + answers.string()});
  ASSERT_NO_FATAL_FAILURE(program.start());

  // "\x89PNG\r\n\x1a\n" and "IHDR", Base64 broken by line feeds and "=".
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";
  const auto save = [&](const std::string& data_url) {
    return program.call("save_png", R"({"dataUrl":")" + data_url + R"(","name":"call-qr.png"})");
  };
  // The backslashes survive into the JSON body as \n and \r escapes, so the program receives line
  // breaks inside the Base64.
  const std::string data_url = "data:image/png;base64,iVBORw0K\\nGgpJ\\r\\nSERS=";

  Reply r = save(data_url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, quoted(fresh.string()));
  EXPECT_EQ(testing::read_bytes(fresh), png);
  // The old file was longer than the picture, so matching bytes show it was truncated and not just
  // overwritten at the start.
  EXPECT_EQ(save(data_url).body, quoted(existing.string()));
  EXPECT_EQ(testing::read_bytes(existing), png);
  // Cancelled: nothing is written.
  EXPECT_EQ(save(data_url).body, "null");

  // Refused before any dialog: other pictures, the URL-safe alphabet.
  for (const std::string bad :
       {"data:image/gif;base64,R0lGODlhAQABAAAAACw=", "data:image/png;base64,R0lGODlhAQABAAAAACw=",
        "data:image/png;base64,iVBORw0KGgpJSE-S", "iVBORw0KGgpJSERS"}) {
    // These are refused before a dialog opens: the log holds four dialogs, one for each good save.
    r = save(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "Bad picture") << bad;
  }

  // A target under a plain file: the system's own words.
  r = save(data_url);
  EXPECT_EQ(r.status, 400);
  // Creating a file under a plain file fails with ENOTDIR, which is error 20 on Linux, and the
  // system's message is passed through.
  EXPECT_NE(r.body.find("(os error 20)"), std::string::npos) << r.body;

  // The dialog seam logs each request it answers to the answers path with ".log" added.
  const auto dialogs = testing::read_lines(fs::path(answers.string() + ".log"));
  ASSERT_EQ(dialogs.size(), 4u);
  EXPECT_EQ(
      dialogs[0],
      R"({"kind":"save_file","title":"Save QR picture","filters":[{"name":"Picture","extensions":["png"]}],)"
      R"("proposed_name":"call-qr.png"})");
  std::vector<std::string> left;
  // The listing shows no stray or partial files: x.png was never created and no temporaries
  // remain.
  for (const auto& e : fs::directory_iterator(root.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"client.conf", "config", "data", "dialogs.jsonl",
                                            "dialogs.jsonl.log", "home", "old.png", "plain",
                                            "qr.png", "runtime"}));
}

TEST(WeatherProgram, TheRequestGoesOutSortedAndOnlyAnOkReplyComesBack) {
  testing::ServiceFake fake;
  TempDir root;
  Program program(
      root, {"VORELL_SERVICE_URL=" + fake.base_url(), "CURL_CA_BUNDLE=" + fake.ca_file().string()});
  ASSERT_NO_FATAL_FAILURE(program.start());

  const std::string weather = R"({"ok":true,"weather":[{"temp":21.5,"code":3,"days":[]}]})";
  // Every request in this part gets the same reply, captured by reference from weather.
  fake.answer([&](const testing::FakeRequest&) { return testing::FakeReply{200, weather}; });
  Reply r = program.call("weather",
                         R"({"req":{"unit":"c","a":"get","places":[{"lon":4.35,"lat":50.85}]}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, weather);
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/lic/weather.php");
  // Keys are sorted at every level, so lat comes before lon inside places.
  EXPECT_EQ(seen[0].body, R"({"a":"get","places":[{"lat":50.85,"lon":4.35}],"unit":"c"})");

  // Weather data without "ok" true is still a refusal.
  fake.answer([](const testing::FakeRequest&) {
    return testing::FakeReply{200, R"({"weather":[{"temp":20}]})"};
  });
  // A reply without ok true answers 400 with the generic text, whatever else it holds.
  r = program.call("weather", R"({"req":{"a":"get"}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Weather isn't available right now.");
  fake.answer([](const testing::FakeRequest&) {
    return testing::FakeReply{500, R"({"ok":false,"error":"No city found with that name."})"};
  });
  // The service's own error text comes back in place of the generic one.
  r = program.call("weather", R"({"req":{"a":"find","q":"Xq"}})");
  EXPECT_EQ(r.body, "No city found with that name.");
  // Any JSON value is a request, sent as it came.
  fake.answer([](const testing::FakeRequest&) {
    return testing::FakeReply{200, R"({"ok":true})"};
  });
  // A non-object request is forwarded unchanged.
  EXPECT_EQ(program.call("weather", R"({"req":[3,"x",null]})").body, R"({"ok":true})");
  EXPECT_EQ(fake.requests().back().body, R"([3,"x",null])");
}

}  // namespace
}  // namespace vade::online
