// The show archive end to end: the real program in browser mode, without an
// audio server (the mixer runs on its own clock), recording through
// start_engine into private folders, watched through get_status and
// measured with ffprobe; one case also streams to a real icecast2.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/archive_fixture.h"
#include "common/files.h"
#include "common/icecast_peer.h"
#include "common/program.h"
#include "json/value.h"
#include "json/writer.h"

namespace {

namespace fs = std::filesystem;
using vade::testing::command_output;
using vade::testing::IcecastPeer;
using vade::testing::mp3_files;
using vade::testing::Program;
using vade::testing::read_bytes;
using vade::testing::Reply;
using vade::testing::TempDir;
using vade::testing::write_bytes;
using namespace std::chrono_literals;
namespace json = vade::json;

// Spaces in the station name become hyphens in file names, which gives the "Vade-Test-FM_..."
// names expected below.
constexpr const char* kArchiveStation = "Vade Test FM";

// The JSON form of a string, with its quotes and escapes. It puts paths into request bodies and
// matches the way the manifest writes them.
std::string quoted(const std::string& text) {
  std::string out;
  json::Writer w(out);
  w.string(text);
  return out;
}

// Mode "vade" names the show "Vade". std::to_string writes the minimum with six decimals, for
// example 1e12 as "1000000000000.000000".
std::string archive_settings(const std::string& folder, const std::string& filename,
                             double min_free_gb) {
  return R"({"enabled":true,"mode":"vade","folder":)" + quoted(folder) + R"(,"filename":)" +
         quoted(filename) + R"(,"min_free_gb":)" + std::to_string(min_free_gb) + "}";
}

// broadcast false records without streaming. The bitrate of 128 reappears as kbps 128 in the
// manifest entry.
std::string record_only(const std::string& archive) {
  return R"({"broadcast":false,"settings":{"server":{"station_name":")" + std::string(kArchiveStation) +
         R"("},"audio":{"input_enabled":false,"bitrate":128},"archive":)" + archive + "}}";
}

// Streams to the local icecast peer on its own port with its source password, and records at the
// same time.
std::string on_air(std::uint16_t port, const std::string& archive) {
  return R"({"broadcast":true,"settings":{"server":{"server_type":"icecast","host":"127.0.0.1",)"
         R"("port":)" +
         std::to_string(port) + R"(,"password":")" + IcecastPeer::kSourcePassword +
         R"(","username":"source","mount":"/vade",)"
         R"("station_name":")" +
         kArchiveStation + R"("},"audio":{"input_enabled":false,"bitrate":128},"archive":)" + archive +
         "}}";
}

// A missing key answers a static empty Value, so lookups can be chained without null checks. The
// reference stays valid because the static lives for the whole program.
const json::Value& member_at(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* m = v.find(key);
  return m != nullptr ? *m : none;
}

std::string member_text(const json::Value& v, std::string_view key) { return member_at(v, key).text; }

// ffprobe prints only the duration in seconds. The path sits in single quotes for the shell. If
// parsing fails the test is marked failed and 0 is returned, so the duration bounds fail as well.
double duration_of(const fs::path& file) {
  const std::string out =
      command_output("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" +
                     file.string() + "' 2>&1");
  try {
    return std::stod(out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "ffprobe: " << out;
    return 0;
  }
}

// The local year, which is what the recorder puts in the {year} folder.
std::string year_now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  return std::to_string(local.tm_year + 1900);
}

// program_ is declared after root_, so it is built in the private root that already exists.
class ArchiveOnAir : public ::testing::Test {
 protected:
  json::Value status() { return program_.status(); }
  json::Value wait_status(const std::function<bool(const json::Value&)>& ok,
                          std::chrono::seconds limit) {
    return program_.wait_status(ok, limit);
  }

  static bool archive_state_is(const json::Value& s, const std::string& state) {
    return member_text(member_at(s, "archive"), "state") == state;
  }

  // Starts recording, lets it run for `run`, stops; answers the time from
  // the start command to the stop's answer, in seconds.
  double record_for(const std::string& body, std::chrono::milliseconds run) {
    // t0 is taken before the start command, so the engine's start-up time falls inside the
    // measured run.
    const auto t0 = std::chrono::steady_clock::now();
    const Reply r = program_.call("start_engine", body);
    EXPECT_EQ(r.body, "null");
    const json::Value s =
        wait_status([](const json::Value& v) { return archive_state_is(v, "recording"); }, 10s);
    EXPECT_TRUE(archive_state_is(s, "recording")) << program_.call("get_status").body;
    // Sleeping until t0 + run, and not for run, keeps the wait for "recording" inside the
    // requested length.
    std::this_thread::sleep_until(t0 + run);
    EXPECT_EQ(program_.call("stop_engine").body, "null");
    // The answer also includes the round trip of stop_engine.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  TempDir root_;
  Program program_{root_};
};

TEST_F(ArchiveOnAir, RecordOnlyWritesTheShowAndItsManifestARestartCounts) {
  ASSERT_NO_FATAL_FAILURE(program_.start());
  const fs::path base = root_ / "shows";
  // A minimum free space of 0 means the run is never paused for low disk.
  const std::string body =
      record_only(archive_settings((base / "{year}").string(), "{station}_{show}", 0));
  const double first_run = record_for(body, 3000ms);

  const fs::path first = base / year_now() / "Vade-Test-FM_Vade.mp3";
  ASSERT_EQ(mp3_files(base), std::vector<fs::path>{first});
  // The mixer's clock runs in real time from the start command on; what is
  // missing is the time to launch the engine and reach the first block
  // (well under a second here), what may be added is the encoder's own
  // delay and last frame's padding (tens of milliseconds).
  const double seconds = duration_of(first);
  // With a 3.1 s run, the file must last more than 2.1 s and less than 3.3 s.
  EXPECT_GT(seconds, first_run - 1.0) << "ran " << first_run << " s";
  EXPECT_LT(seconds, first_run + 0.2) << "ran " << first_run << " s";

  const std::uint64_t size = fs::file_size(first);
  const std::string manifest = read_bytes(base / ".vorell-archives.json");
  // The pretty form, its creation time aside.
  const std::string created = "\"created\": ";
  ASSERT_NE(manifest.find(created), std::string::npos) << manifest;
  // Everything between "created": and the next comma is the creation time, which the test cannot
  // predict.
  const std::size_t from = manifest.find(created) + created.size();
  const std::size_t to = manifest.find(',', from);
  ASSERT_NE(to, std::string::npos) << manifest;
  // The creation time is replaced by "T", so the rest of the text can be matched exactly,
  // including the file's real size and kbps 128.
  EXPECT_EQ(manifest.substr(0, from) + "T" + manifest.substr(to),
            "{\n  \"files\": [\n    {\n      \"path\": " + quoted(first.string()) +
                ",\n      \"created\": T,\n      \"bytes\": " + std::to_string(size) +
                ",\n      \"keep\": false,\n      \"kbps\": 128\n    }\n  ]\n}");

  // A second run names its file with a counter; the manifest lists both.
  record_for(body, 1500ms);
  // The same minute and template give the same name again, so the second file gets the " (2)"
  // counter.
  const fs::path second = base / year_now() / "Vade-Test-FM_Vade (2).mp3";
  ASSERT_EQ(mp3_files(base), (std::vector<fs::path>{second, first}));
  const json::Value listed = json::parse(read_bytes(base / ".vorell-archives.json"));
  const json::Value& files = member_at(listed, "files");
  ASSERT_EQ(files.items.size(), 2u);
  // The newer recording is the second item. Sizes are numbers stored as text in json::Value, so
  // they are read with stoull.
  EXPECT_EQ(member_text(files.items[1], "path"), second.string());
  EXPECT_EQ(std::stoull(member_at(files.items[1], "bytes").text), fs::file_size(second));
  EXPECT_GT(fs::file_size(second), 0u);

  // The archive card lists both recordings with their sizes.
  const Reply r =
      program_.call("list_archives", R"({"folder":)" + quoted((base / "{year}").string()) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value cards = json::parse(r.body);
  ASSERT_EQ(cards.items.size(), 2u) << r.body;
  std::vector<std::string> paths;
  for (const json::Value& e : cards.items) {
    paths.push_back(member_text(e, "path"));
    EXPECT_EQ(std::stoull(member_at(e, "bytes").text), fs::file_size(member_text(e, "path"))) << r.body;
  }
  std::vector<std::string> recorded{first.string(), second.string()};
  std::sort(paths.begin(), paths.end());
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(paths, recorded);
}

TEST_F(ArchiveOnAir, AFolderThatCannotBeMadeFallsBackToTheMusicFolder) {
  // A Music folder the program knows of, inside the test's private home.
  write_bytes(root_ / "config" / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  ASSERT_NO_FATAL_FAILURE(program_.start());
  // A regular file in the chosen path makes the {year} folder below it impossible to create.
  write_bytes(root_ / "file", "not a folder");
  ASSERT_EQ(program_
                .call("start_engine", record_only(archive_settings(
                                          (root_ / "file" / "{year}").string(), "{show}", 0)))
                .body,
            "null");
  const json::Value s =
      wait_status([](const json::Value& v) { return archive_state_is(v, "recording"); }, 10s);
  const json::Value& a = member_at(s, "archive");
  // The fallback is "VORELL Archives" in Music, with the default {year}/{month} template.
  const fs::path music = program_.home() / "Music" / "VORELL Archives";
  EXPECT_EQ(member_text(a, "state"), "recording") << program_.call("get_status").body;
  EXPECT_EQ(member_text(a, "moved_to"), (music / "{year}" / "{month}").string());
  // The message names the blocked folder with the year filled in, not its template.
  EXPECT_EQ(member_text(a, "message"), "The system blocked " + (root_ / "file" / year_now()).string() +
                                    ", so archives are saved in " + music.string() + " instead.");
  // rfind with position 0 only matches at the start, so this checks that the file lies in the
  // fallback's year folder.
  EXPECT_EQ(member_text(a, "current_file").rfind((music / year_now()).string() + "/", 0), 0u)
      << member_text(a, "current_file");
  EXPECT_EQ(program_.call("stop_engine").body, "null");
  EXPECT_EQ(mp3_files(music).size(), 1u);
  EXPECT_TRUE(fs::exists(music / ".vorell-archives.json"));
}

TEST_F(ArchiveOnAir, LowDiskPausesTheArchiveWhileTheStreamStaysOnAir) {
  IcecastPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  ASSERT_NO_FATAL_FAILURE(program_.start());
  const fs::path base = root_ / "shows";
  // A minimum of 1e12 GB is more than any volume has, so the archive pauses right away.
  ASSERT_EQ(
      program_
          .call("start_engine",
                on_air(peer.port(), archive_settings((base / "{year}").string(), "{show}", 1e12)))
          .body,
      "null");
  // Both conditions must hold together: the archive is paused while the stream is still on air.
  const auto settled = [](const json::Value& v) {
    return archive_state_is(v, "low_disk") && member_text(member_at(v, "stream"), "state") == "vade";
  };
  const json::Value s = wait_status(settled, 15s);
  ASSERT_TRUE(settled(s)) << program_.call("get_status").body;
  const std::string message = member_text(member_at(s, "archive"), "message");
  // The free space is shown with exactly one decimal.
  EXPECT_TRUE(std::regex_match(
      message,
      std::regex(R"(Recording paused: only \d+\.\d GB free\. The broadcast keeps going\.)")))
      << message;
  EXPECT_TRUE(member_at(member_at(s, "archive"), "free_bytes").is_number());
  std::this_thread::sleep_for(1s);
  const json::Value later = status();
  EXPECT_TRUE(settled(later)) << program_.call("get_status").body;
  // While paused, no file is open, and nothing is written even a second later.
  EXPECT_TRUE(member_at(member_at(later, "archive"), "current_file").is_null());
  EXPECT_EQ(program_.call("stop_engine").body, "null");
  EXPECT_TRUE(mp3_files(base).empty());
}

TEST_F(ArchiveOnAir, AFullDiskMakesNoFloodOfEmptyFiles) {
  const fs::path small = root_ / "small";
  fs::create_directories(small);
  // Mounting needs privileges, so the test is skipped where it cannot mount.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  }
  // The guard unmounts on every way out, including a failed ASSERT. MNT_DETACH lets that succeed
  // even while files on the volume are still open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  ASSERT_NO_FATAL_FAILURE(program_.start());
  ASSERT_EQ(program_
                .call("start_engine",
                      record_only(archive_settings((small / "{year}").string(), "{show}", 0)))
                .body,
            "null");
  // 128 kbit/s fills 64 KiB in about four seconds.
  const auto failed = [](const json::Value& v) { return archive_state_is(v, "error"); };
  json::Value s = wait_status(failed, 15s);
  ASSERT_TRUE(failed(s)) << program_.call("get_status").body;
  EXPECT_EQ(member_text(member_at(s, "archive"), "message"),
            "Write failed: No space left on device (os error 28)");
  // Over two more retry periods the disk stays full and the folder as it was.
  std::this_thread::sleep_for(11s);
  s = status();
  EXPECT_TRUE(failed(s)) << program_.call("get_status").body;
  EXPECT_EQ(program_.call("stop_engine").body, "null");
  const std::vector<fs::path> files = mp3_files(small);
  // Only one file exists, and it is not empty: the retries left no empty files behind.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], small / year_now() / "Vade.mp3");
  EXPECT_GT(fs::file_size(files[0]), 0u);
}

}  // namespace
