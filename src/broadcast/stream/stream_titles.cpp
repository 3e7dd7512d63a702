/*
 * Sends a stream title to the admin interface of each configured server and keeps it as the
 * running engine's title. The send_title handler first stores the text in the engine's shared
 * title, then loads the settings and turns them into targets with title_targets. send_title_task
 * then calls update_title_on_server for each target, one after the other. Each update opens its
 * own connection, sends title_request's text, reads one reply line and judges it by its status
 * text.
 */
#include "broadcast/stream/stream_titles.h"

#include <utility>

#include "broadcast/engine/engine.h"
#include "broadcast/stream/server_connection.h"
#include "broadcast/stream/stream_sender.h"
#include "json/args.h"
#include "platform/text.h"

namespace vade::broadcast {

namespace {

using settings::ServerSettings;
using settings::ServerType;

// User-Agent for the Shoutcast admin requests; Icecast requests send kSourceUserAgent instead.
constexpr std::string_view kAdminUserAgent = "Mozilla/5.0 (VORELL Vade)";
// The separator placed between the failure texts of different targets in send_title_task.
constexpr std::string_view kJoin = " \xC2\xB7 ";

// A failed connection, send or reply read is returned as that step's own failure text. Otherwise
// only the reply's first line is examined.
std::optional<std::string> update_title(std::string_view title, const ServerSettings& server) {
  auto connected = tcp_connect(server.host, server.port);
  if (!connected) return connected.failure;
  Connection& c = *connected.value;
  if (auto error = c.send_all(title_request(title, server))) return error;
  auto reply = read_reply_line(c);
  if (!reply) return reply.failure;
  const std::string_view line = first_line(*reply.value);
  // " 200" is tested first, so a line that holds both " 200" and " 401" counts as accepted.
  if (line.find(" 200") != std::string_view::npos) return std::nullopt;
  if (line.find(" 401") != std::string_view::npos || line.find(" 403") != std::string_view::npos) {
    return "Title not accepted: check the password";
  }
  return "Title not accepted: " + reply_excerpt(line);
}

// The running engine's title, taken out under the slot's lock alone.
SharedTitle engine_title(EngineSlot* slot) {
  // A null slot, the default in register_title_commands, means there is no title to store.
  if (slot == nullptr) return nullptr;
  auto engine = slot->lock();
  // Null when no engine is running. The slot's lock is held only for this copy of the handle.
  return *engine ? (*engine)->title : nullptr;
}

struct TitleArgs {
  std::string title;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("title", self.title);
  }
};

}  // namespace

// The main server always comes first. Example: main plus two enabled extras, one with host "  ",
// gives two targets.
std::vector<TitleTarget> title_targets(const settings::Settings& s) {
  std::vector<TitleTarget> targets{{"Main", s.server}};
  for (const settings::ExtraOutput& out : s.extra_outputs) {
    if (!out.enabled || platform::trim(out.server.host).empty()) continue;
    targets.push_back({out.name, output_server_settings(s, out)});
  }
  return targets;
}

// Title and password are percent-encoded. Shoutcast 1 sends pass and song. Shoutcast 2 puts sid
// before them. Icecast names the mount in the query and authenticates with a Basic header of
// base64("username:password") instead.
std::string title_request(std::string_view title, const ServerSettings& server) {
  const std::string song = platform::percent_encode(title);
  const std::string pass = platform::percent_encode(server.password);
  const std::string host = request_field(server.host) + ":" + std::to_string(server.port);
  std::string out;
  switch (server.server_type) {
    case ServerType::shoutcast1:
      out += "GET /admin.cgi?pass=" + pass + "&mode=updinfo&song=" + song + " HTTP/1.0\r\n";
      break;
    case ServerType::shoutcast2:
      out += "GET /admin.cgi?sid=" + std::to_string(server.sid) + "&pass=" + pass +
             "&mode=updinfo&song=" + song + " HTTP/1.0\r\n";
      break;
    case ServerType::icecast:
      out += "GET /admin/metadata?mount=" + platform::percent_encode(mount_path(server.mount)) +
             "&mode=updinfo&song=" + song + " HTTP/1.0\r\n";
      break;
  }
  out += "Host: " + host + "\r\n";
  if (server.server_type == ServerType::icecast) {
    out += "Authorization: Basic " +
           platform::base64_encode(request_field(server.username) + ":" + server.password) + "\r\n";
    out += "User-Agent: " + std::string(kSourceUserAgent) + "\r\n";
  } else {
    out += "User-Agent: " + std::string(kAdminUserAgent) + "\r\n";
  }
  // The empty line ends the headers; an HTTP/1.0 request with no body is complete here.
  out += "\r\n";
  return out;
}

std::optional<std::string> update_title_on_server(std::string_view title, bool label_prefix,
                                                  const TitleTarget& target) {
  auto failure = update_title(title, target.server);
  if (failure && label_prefix) return target.label + ": " + *failure;
  return failure;
}

std::optional<std::string> send_title_task(std::string_view title,
                                           const std::vector<TitleTarget>& targets,
                                           bool label_prefix) {
  std::string joined;
  // A failure does not stop the loop, so each later server is still tried. The failure texts keep
  // the targets' order.
  for (const TitleTarget& target : targets) {
    if (auto failure = update_title_on_server(title, label_prefix, target)) {
      if (!joined.empty()) joined += kJoin;
      joined += *failure;
    }
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

void register_title_commands(json::CommandRegistry& registry, std::filesystem::path data_dir,
                             EngineSlot* engine) {
  json::bind_command<TitleArgs>(
      registry, "send_title", [data_dir = std::move(data_dir), engine](const TitleArgs& args) {
        if (data_dir.empty()) return json::not_available_yet();
        // The title is stored before sending, so outputs put it on their servers again after a
        // reconnect even if this send fails.
        if (SharedTitle title = engine_title(engine)) *title->lock() = args.title;
        // The command runs on a worker already: the network waits happen here.
        const std::vector<TitleTarget> targets = title_targets(settings::load_settings(data_dir));
        // Labels are used only with two or more targets, so a main-only setup shows the bare
        // failure text.
        if (auto failure = send_title_task(args.title, targets, targets.size() >= 2)) {
          return json::Answer::error(*failure);
        }
        return json::Answer::null();
      });
}

}  // namespace vade::broadcast
