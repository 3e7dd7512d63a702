/*
 * Binds the three update commands to one shared Updater, which remembers the last checked offer
 * and whether an install is under way. check_update stores each successful result as the offer.
 * install_update accepts only that offer, downloads it, starts the installer and schedules the
 * program's end on a detached thread. update_progress reads the download counter that the install
 * task advances.
 */
#include "update/update_commands.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "json/args.h"
#include "json/record.h"
#include "json/writer.h"
#include "platform/locked.h"
#include "update/update_check.h"
#include "update/update_feed.h"
#include "update/update_install.h"

namespace vade::update {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kExitDelay{800};

struct InstallArgs {
  UpdateInfo info;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("info", self.info);
  }
};

struct Updater {
  explicit Updater(UpdateContext c) : context(std::move(c)) {
    // Ensures a counter always exists, so update_progress can dereference it without a check.
    if (!context.progress) context.progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  }
  UpdateContext context;
  platform::Locked<std::optional<UpdateInfo>> offer;
  std::atomic<bool> installing{false};

  // An empty callback counts as no engine running.
  bool engine_running() const { return context.engine_running && context.engine_running(); }
};

json::Answer check_update(Updater& updater) {
  OfferResult result = update_check_task(updater.context.version);
  // A failed check returns before the store, so the previous offer stays; a check with nothing
  // newer stores an empty offer and clears it.
  if (auto* failure = std::get_if<std::string>(&result)) return json::Answer::error(*failure);
  auto& offer = std::get<std::optional<UpdateInfo>>(result);
  *updater.offer.lock() = offer;
  if (!offer) return json::Answer::json_text("null");
  return json::Answer::json_text(json::to_text(*offer, json::Layout::compact));
}

bool same_offer(const UpdateInfo& a, const UpdateInfo& b) {
  // Notes and size are not compared, so a page copy that differs only there still matches;
  // install_update then uses the stored offer.
  return a.version == b.version && a.url == b.url && a.sha256 == b.sha256;
}

// Clears the busy mark unless the installer has started.
struct InstallTurn {
  explicit InstallTurn(std::atomic<bool>& f) : flag(f) {}
  // Runs on every early return of install_update and frees the mark for the next try. Once the
  // installer has started the mark stays set, so a second install is refused as busy until the
  // program ends.
  ~InstallTurn() {
    if (!started) flag.store(false);
  }
  std::atomic<bool>& flag;
  bool started = false;
};

json::Answer install_update(Updater& updater, const UpdateInfo& info) {
  if (updater.engine_running()) return json::Answer::error(std::string(kStopFirstText));
  const std::optional<UpdateInfo> offer = *updater.offer.lock();
  if (!offer || !same_offer(*offer, info)) return json::Answer::error(std::string(kNotOfferedText));
  // exchange sets the mark and reports whether it was already set, so of two concurrent calls only
  // one gets past.
  if (updater.installing.exchange(true)) return json::Answer::error(std::string(kBusyText));
  InstallTurn turn(updater.installing);

  // The offer as the check read it, not the page's copy, decides the size cap.
  auto outcome = install_update_task(*offer, updater.context.version, *updater.context.progress);
  if (auto* failure = std::get_if<std::string>(&outcome)) return json::Answer::error(*failure);
  // A broadcast may have started during the download.
  if (updater.engine_running()) return json::Answer::error(std::string(kStopFirstText));
  if (auto failure = start_installer(std::get<fs::path>(outcome)))
    return json::Answer::error(*failure);
  turn.started = true;

  // The page shows the answer meanwhile; the installer waits for this
  // process to end.
  std::thread([end = updater.context.end_program] {
    std::this_thread::sleep_for(kExitDelay);
    if (end) end();
  }).detach();
  std::string out;
  // Written through the Writer so the text arrives as a quoted JSON string.
  json::Writer(out).string(kInstallingText);
  return json::Answer::json_text(std::move(out));
}

}  // namespace

void register_update_commands(json::CommandRegistry& registry, UpdateContext context) {
  // Lives as long as the command table, that is until the process ends.
  auto updater = std::make_shared<Updater>(std::move(context));
  json::bind_command<json::NoArgs>(registry, "check_update",
                                   [updater](const json::NoArgs&) { return check_update(*updater); });
  json::bind_command<InstallArgs>(registry, "install_update", [updater](const InstallArgs& a) {
    return install_update(*updater, a.info);
  });
  json::bind_command<json::NoArgs>(registry, "update_progress", [updater](const json::NoArgs&) {
    std::string out;
    json::Writer(out).uint(updater->context.progress->load());
    return json::Answer::json_text(std::move(out));
  });
}

}  // namespace vade::update
