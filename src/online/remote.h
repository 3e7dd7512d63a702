// The phone remote's command: remote_api relays the page's request to the
// maker's remote service under this PC's pairing ids.
//
// remote.json in the data folder holds the ids, {"pc": 48 hex digits,
// "room": 24 hex digits}; a file that is missing, unreadable, not JSON or
// without texts of exactly those lengths is replaced by fresh ids from the
// kernel's random source (the digits themselves are not examined). The
// file is written like every state file (folder made if missing, mode
// 0600); a failed write is ignored and the next call makes ids again.
//
// Thread rules: remote_ids holds remote.json's process-wide file lock from
// reading to writing, so calls that arrive together make one pair of ids
// and share one room. The exchange itself runs after the lock is released,
// on the caller's worker.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "json/command.h"
#include "json/value.h"

namespace vade::online {

inline constexpr const char* kRemoteFileName = "remote.json";

struct RemoteIds {
  static constexpr std::string_view json_name = "RemoteIds";
  std::string pc;
  std::string room;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("pc", self.pc);
    f("room", self.room);
  }
};

// The ids kept in data_dir, made and stored first when there are none
// valid; the failure text only when the random source fails.
std::variant<RemoteIds, std::string> remote_ids(const std::filesystem::path& data_dir);

// The request sent for an action: a copy of body when it is an object, else
// an empty object, with "a", "room" and "pc" set over keys of those names.
json::Value remote_request(const std::string& action, const json::Value& body,
                           const RemoteIds& ids);

// remote_api: "pc_open", "pc_sync" or "pc_unpair" ("Unknown remote action"
// before anything else happens for any other), then the remote exchange.
void register_remote_commands(json::CommandRegistry& registry, std::filesystem::path data_dir);

}  // namespace vade::online
