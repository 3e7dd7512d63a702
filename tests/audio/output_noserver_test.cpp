// Without a reachable audio server there are no devices, and nothing waits
// for long: not a missing server, not one that never answers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "audio/mixer/output.h"
#include "platform/pulse.h"

namespace vade::audio {
namespace {

using namespace std::chrono_literals;

// A temporary folder for a socket path, removed at the end.
struct TempFolder {
  std::string path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vade-nopulse-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

TEST(NoAudioServer, NoDevicesAndNoConfiguration) {
  TempFolder folder;
  ASSERT_FALSE(folder.path.empty());
  setenv("PULSE_SERVER", ("unix:" + folder.path + "/missing").c_str(), 1);

  std::shared_ptr<const OutputDeviceList> list = refresh_output_devices();
  EXPECT_FALSE(list->readable);
  EXPECT_TRUE(list->devices.empty());
  EXPECT_FALSE(find_output_device(""));
  EXPECT_FALSE(find_output_device("out:anything"));
  EXPECT_FALSE(choose_output_config("", false, 48000));

  // A configuration kept from before cannot be opened either.
  OutputConfig stale{OutputDeviceInfo{"speakers", "Speakers", OutputFormat{48000, 2, SampleFormat::f32}, {}},
                     48000, 2, SampleFormat::f32, "out:speakers"};
  bool named = false;
  EXPECT_FALSE(open_output_stream(stale, std::make_shared<VolumeCell>(1.0f),
                                  [&](const std::string&) { named = true; }));
  EXPECT_FALSE(named);
}

TEST(NoAudioServer, ServerThatNeverAnswersIsGivenUp) {
  TempFolder folder;
  ASSERT_FALSE(folder.path.empty());
  // A socket that takes connections into its backlog and never answers.
  const std::string socket_path = folder.path + "/silent";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  setenv("PULSE_SERVER", ("unix:" + socket_path).c_str(), 1);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::PulseConnection::connect("test", "test-pulse", 300ms));
  platform::PulseFormat format{platform::PulseSample::f32, 48000, 2};
  EXPECT_FALSE(platform::PulsePlayback::open(
      "speakers", format, platform::PulseLatency{}, [](void*, std::size_t) {},
      [](platform::PulseStreamEvent) {}, "test-pulse", 300ms));
  // Bounded by the time-outs, far from a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  close(fd);
}

}  // namespace
}  // namespace vade::audio
