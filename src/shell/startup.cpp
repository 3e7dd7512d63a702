#include "shell/startup.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "library/playlist_file.h"
#include "platform/dialogs.h"
#include "platform/event_loop.h"
#include "platform/fatal.h"
#include "platform/instance_knock.h"
#include "platform/instance_lock.h"
#include "platform/known_folders.h"
#include "platform/open_with_system.h"
#include "platform/state_file.h"
#include "shell/app_info.h"
#include "shell/bridge.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"
#include "shell/setup.h"
#include "shell/window.h"
#include "video/media_proxy.h"

namespace vade::shell {

namespace {

constexpr std::string_view kFailedToStart = "VORELL Vade failed to start: ";

[[noreturn]] void failed_to_start(std::string_view cause) {
  platform::fatal_stop(std::string(kFailedToStart) + std::string(cause));
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Being told to stop (Ctrl+C in browser mode, a service manager) ends the
// program as closing the window does: at once, code 0, nothing written.
void end_with_zero(int) { ::_exit(0); }

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = end_with_zero;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // A page that goes away mid-answer must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
}

// Beside the lock, in the folder it guards.
std::filesystem::path knock_file() { return platform::data_dir(kIdentifier) / "instance.knock"; }

// Two programs on one data folder would share the sound card and the state
// files, so the second ends before it has written anything. In window mode
// it first knocks, so that the running program shows its window to whoever
// started the program again.
platform::InstanceLock& lock_data_folder(bool browser_mode) {
  auto lock = platform::InstanceLock::take(platform::data_dir(kIdentifier) / "instance.lock");
  if (lock.state() == platform::InstanceLock::State::failed)
    failed_to_start("cannot lock the data folder: " + lock.detail());
  if (lock.state() == platform::InstanceLock::State::taken) {
    std::string message = "VORELL Vade is already running.";
    // The note is the first program's port; its page key stays with it.
    const std::string& port = lock.detail();
    if (browser_mode && !port.empty() && port.size() <= 5 &&
        port.find_first_not_of("0123456789") == std::string::npos)
      message += "\nhttp://127.0.0.1:" + port + "/";
    if (!browser_mode) platform::knock(knock_file());
    platform::fatal_stop(message);
  }
  // Held for the program's life; the process never unwinds.
  return *new platform::InstanceLock(std::move(lock));
}

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::variant<StartOptions, std::string> parse_arguments(int argc, char** argv) {
  StartOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      options.version = true;
    } else if (arg == "--no-window") {
      options.no_window = true;
    } else if (arg == "--port" || arg.starts_with("--port=")) {
      std::string_view value;
      if (arg == "--port") {
        if (i + 1 >= argc) return std::string("--port needs a port number");
        value = argv[++i];
      } else {
        value = arg.substr(7);
      }
      if (!parse_port(value, options.port))
        return "--port needs a port number from 0 to 65535, not \"" + std::string(value) + "\"";
      options.port_given = true;
    } else {
      return "unknown option \"" + std::string(arg) +
             "\" (the options are --version, --port N and --no-window)";
    }
  }
  if (!options.port_given) options.port = static_cast<std::uint16_t>(kDefaultPort);
  return options;
}

bool wants_window(const StartOptions& options) {
  return !options.no_window && (env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"));
}

namespace {

// Two arenas instead of up to eight per core: memory one thread frees is
// reused by the others instead of staying in a thread's own arena. Blocks
// of 1 MiB and more (request bodies, pictures, settings with a logo) are
// mapped on their own and go back to the system when freed; left to
// itself, the allocator raises that bound after the first large free and
// keeps the next large blocks in the heap for good.
void tune_allocator() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

// A desktop session's soft limit of 1,024 descriptors is far below what
// the system allows, and the page bridge keeps its reserve out of the
// limit as it stands when it starts. The program's own code never waits
// with select(), and the bridge keeps its connections above 1,023, so a
// library that does still gets low descriptors.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int run(int argc, char** argv) {
  tune_allocator();
  raise_descriptor_limit();
  auto parsed = parse_arguments(argc, argv);
  if (auto* error = std::get_if<std::string>(&parsed)) failed_to_start(*error);
  const StartOptions options = std::get<StartOptions>(parsed);
  if (options.version) {
    std::printf("%s %s\n", std::string(kProductName).c_str(), std::string(kVersion).c_str());
    return 0;
  }
  install_signal_handlers();
  platform::InstanceLock& instance = lock_data_folder(!wants_window(options));
  // A save cut short by a kill or a power cut leaves its temporary copy,
  // which may hold stream passwords; no writer runs yet to own one.
  const std::filesystem::path data_dir = platform::data_dir(kIdentifier);
  platform::remove_stale_temporaries({data_dir, data_dir / library::kPlaylistsFolderName});

  BridgeSecrets secrets;
  try {
    secrets = BridgeSecrets{draw_key(), draw_media_token()};
  } catch (const std::exception& e) {
    failed_to_start(e.what());
  }
  // Lives until the process ends; the process never unwinds.
  auto* bridge = new Bridge(std::move(secrets), post_command);
  if (auto error = bridge->start(options.port)) failed_to_start(*error);
  instance.write_note(std::to_string(bridge->port()));
  // Shared by every proxied request's thread; lives as long as the bridge.
  auto* proxy = new video::MediaProxy();
  bridge->set_media_handler([proxy](const MediaRequest& request, const std::atomic<bool>& stop) {
    video::ProxyAnswer a = proxy->serve({request.scheme, request.rest, request.range}, &stop);
    return MediaResponse{a.status, std::move(a.content_type), std::move(a.body), std::move(a.headers),
                         std::move(a.rest)};
  });

  if (wants_window(options)) {
    if (auto error = open_main_window(*bridge)) failed_to_start(*error);
    // Without it a second start only says so on standard error.
    if (auto error = platform::listen_for_knocks(knock_file(), show_main_window))
      std::fprintf(stderr, "VORELL Vade: a second start cannot bring the window forward: %s\n",
                   error->c_str());
  } else {
    const std::string address = bridge->browser_url() + "\n";
    std::fwrite(address.data(), 1, address.size(), stdout);
    std::fflush(stdout);
  }

  platform::enable_dialogs();

  // Runs before the event loop, so no command is answered before it has ended.
  AppState& state = setup_app();
  broadcast::ArchiveContext archive;
  archive.admit_asset = [bridge](const std::filesystem::path& file) -> std::optional<std::string> {
    bridge->admit_file(file);
    return std::nullopt;
  };
  archive.pick_folder = platform::pick_folder;
  archive.open_folder = platform::open_folder;
  archive.data_dir = state.data_dir;
  register_commands(program_commands(), &state, std::move(archive));

  platform::run_event_loop();
  // The loop only ends on purpose; threads may still be running, so no
  // static destructors.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace vade::shell
