/*
 * ShowActions carries out the scheduler's actions on a shared Mixer's AutoDJ state, on the
 * broadcast engine and on playlist files under data_dir. Queue and relay changes are made while
 * holding the AutoDJ lock. Whether AutoDJ was on is read in that same hold, and it is switched on
 * only after the lock is released. Playlist and tag reading happen before any lock is taken. A new
 * relay replaces the old one through take_relay_item, so an old relay that is still waiting is
 * stopped first.
 */
#include "schedule/show_actions.h"

#include <system_error>
#include <utility>
#include <variant>

#include "json/value.h"
#include "library/playlist_file.h"
#include "library/queue.h"
#include "library/queue_settings.h"

namespace vade::schedule {

namespace {

// Takes the relay item out; a relay still waiting to go on air is told to
// stop. One already on a deck plays on there until it is replaced.
void take_relay_item(audio::AutoDj& autodj) {
  // std::exchange empties relay_item and hands back the old item in one step, under the caller's
  // lock.
  std::optional<audio::RelayItem> old = std::exchange(autodj.relay_item, std::nullopt);
  if (old && old->state == audio::RelayItem::State::waiting && old->relay) {
    old->relay->request_stop();
  }
}

}  // namespace

ShowActions::ShowActions(ShowActionsContext context) : context_(std::move(context)) {}

// Returns no songs if the playlist does not parse or no entry is a link or an existing regular
// file; for example, three paths with one deleted give two songs.
std::vector<library::Song> ShowActions::load_show_playlist(const std::string& name) {
  auto parsed = library::parse_playlist(library::playlist_file_path(context_.data_dir, name));
  auto* entries = std::get_if<library::PlaylistEntries>(&parsed);
  if (entries == nullptr) return {};
  std::vector<std::string> kept;
  for (std::string& path : *entries) {
    // The error_code overload does not throw; an error counts as not a regular file.
    std::error_code ec;
    if (library::is_link(path) || std::filesystem::is_regular_file(path, ec)) {
      kept.push_back(std::move(path));
    }
  }
  if (kept.empty()) return {};
  // With no tag reader in the context, songs get only name-based tags.
  const library::SongTagReader read =
      context_.read_tags != nullptr ? context_.read_tags : library::names_only_tags;
  return library::songs_for_paths(context_.data_dir, kept, read);
}

SavedQueue ShowActions::save_show_base() {
  auto autodj = context_.mixer->autodj.lock();
  // The name, songs and shuffle flag are copied in one lock hold, so they match each other.
  return SavedQueue{autodj->queue.name, autodj->queue.songs, autodj->queue.shuffle};
}

void ShowActions::set_show_queue(std::string name, std::vector<library::Song> songs, bool shuffle,
                                 bool now) {
  bool was_on = false;
  {
    auto autodj = context_.mixer->autodj.lock();
    library::replace_queue(autodj->queue, std::move(name), std::move(songs));
    (void)library::apply_autodj_setting(autodj->queue, "shuffle", json::Value::make_bool(shuffle));
    // was_on is read in the same hold as the queue change, and AutoDJ is switched on below, after
    // this lock is gone.
    was_on = autodj->queue.enabled;
  }
  if (!was_on) audio::set_autodj_enabled(*context_.mixer, true);
  if (now) {
    // A second hold: a page command may have changed the queue meanwhile,
    // so its next position is read again.
    auto autodj = context_.mixer->autodj.lock();
    // Setting next_override to the queue's next position makes the show's queue take effect at
    // once instead of waiting.
    autodj->next_override = autodj->queue.next;
  }
}

void ShowActions::switch_autodj(bool on) { audio::set_autodj_enabled(*context_.mixer, on); }

void ShowActions::start_relay_show(const std::string& link, const std::string& name, bool now) {
  bool was_on = false;
  {
    auto autodj = context_.mixer->autodj.lock();
    take_relay_item(*autodj);
    audio::RelayItem item;
    item.name = name;
    // started records when the item was made, on the AutoDJ clock.
    item.started = audio::AutoDjClock::now();
    item.now = now;
    // Without a starter the item never goes on air (tests, early start-up).
    if (autodj->start_relay) item.relay = autodj->start_relay(link);
    autodj->relay_item = std::move(item);
    was_on = autodj->queue.enabled;
  }
  if (!was_on) audio::set_autodj_enabled(*context_.mixer, true);
}

void ShowActions::stop_relay_show() {
  auto autodj = context_.mixer->autodj.lock();
  take_relay_item(*autodj);
}

bool ShowActions::queue_station_insert(std::string path, bool now) {
  auto autodj = context_.mixer->autodj.lock();
  // When AutoDJ is off, nothing is queued and false tells the caller.
  if (!autodj->queue.enabled) return false;
  // Assignment replaces any insert that is still pending, so only the latest one waits.
  autodj->pending_insert = audio::PendingInsert{std::move(path), now};
  return true;
}

std::optional<std::string> ShowActions::start_station_break(const std::string& path) {
  // Returns the Mixer's error text, or nothing when the break started.
  return audio::start_station_break(*context_.mixer, std::filesystem::path(path));
}

std::optional<std::string> ShowActions::go_vade_from_settings() {
  return broadcast::go_vade_from_settings(context_.broadcast);
}

void ShowActions::stop_broadcast() { broadcast::stop_broadcast(context_.broadcast); }

}  // namespace vade::schedule
