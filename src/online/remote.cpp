/*
 * Keeps one pair of pairing ids per data folder and relays remote_api requests with them.
 * remote_ids reads remote.json under its file lock and, when the stored ids are missing or of the
 * wrong length, makes and writes new ones before the lock is released. remote_request merges the
 * ids into the page's body, and the registered handler passes the result to remote_service_task.
 */
#include "online/remote.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "json/args.h"
#include "json/record.h"
#include "online/online_commands.h"
#include "online/service_client.h"
#include "platform/random_bytes.h"
#include "platform/state_file.h"
#include "platform/text.h"

namespace vade::online {

namespace {

namespace fs = std::filesystem;

// Byte counts of the random ids; hex doubles them, so valid expects 48 and 24 characters.
constexpr std::size_t kPcBytes = 24;
constexpr std::size_t kRoomBytes = 12;

bool valid(const RemoteIds& ids) {
  return ids.pc.size() == 2 * kPcBytes && ids.room.size() == 2 * kRoomBytes;
}

std::optional<RemoteIds> fresh_ids() {
  auto pc = platform::random_bytes(kPcBytes);
  auto room = platform::random_bytes(kRoomBytes);
  if (!pc || !room) return std::nullopt;
  return RemoteIds{platform::hex_encode(*pc), platform::hex_encode(*room)};
}

}  // namespace

std::variant<RemoteIds, std::string> remote_ids(const fs::path& data_dir) {
  const fs::path path = data_dir / kRemoteFileName;
  std::lock_guard guard(platform::file_lock(path));
  const auto stored = platform::read_state_record<RemoteIds>(path);
  if (stored.record && valid(*stored.record)) return *stored.record;

  auto made = fresh_ids();
  // Only the random source can fail here; its errno becomes the failure text, and nothing is
  // written.
  if (!made) return platform::os_error_text(errno);
  // A failed write is not the command's failure: these ids still pair
  // this call, and the next one makes others.
  (void)platform::replace_file(path, json::to_text(*made, json::Layout::compact),
                               platform::WriteOptions{"", 0600});
  return *made;
}

json::Value remote_request(const std::string& action, const json::Value& body,
                           const RemoteIds& ids) {
  return service_request(body, {{"a", action}, {"room", ids.room}, {"pc", ids.pc}});
}

void register_remote_commands(json::CommandRegistry& registry, fs::path data_dir) {
  // Runs on a worker already: the network wait happens here.
  json::bind_command<ServiceActionArgs>(
      registry, "remote_api", [data_dir = std::move(data_dir)](const ServiceActionArgs& a) {
        // The action is checked before remote_ids runs, so an unknown action neither reads nor
        // creates remote.json.
        if (a.action != "pc_open" && a.action != "pc_sync" && a.action != "pc_unpair") {
          return json::Answer::error("Unknown remote action");
        }
        auto ids = remote_ids(data_dir);
        if (const auto* failure = std::get_if<std::string>(&ids)) {
          return json::Answer::error(*failure);
        }
        return service_answer(
            remote_service_task(remote_request(a.action, a.body, std::get<RemoteIds>(ids))));
      });
}

}  // namespace vade::online
