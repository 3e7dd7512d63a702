/*
 * Builds the two hooks the fix commands use over the mixer's decks. One says whether any deck is
 * playing a given file; the other writes a new title, artist and album into the track info of
 * every deck holding that file. Both capture the shared mixer, and a null mixer gives the default,
 * empty hooks.
 */
#include "shell/fix_decks.h"

#include <string>
#include <utility>

namespace vade::shell {

fixinfo::FixDecks fix_decks(std::shared_ptr<audio::Mixer> mixer) {
  fixinfo::FixDecks decks;
  if (!mixer) return decks;
  decks.playing = [mixer](const std::string& path) {
    for (const auto& slot : mixer->decks) {
      auto deck = slot->lock();
      if (deck->playing && deck->meta && deck->meta->path == path) return true;
    }
    return false;
  };
  decks.rename = [mixer](const std::string& path, const std::string& title,
                         const std::string& artist, const std::string& album) {
    for (const auto& slot : mixer->decks) {
      auto deck = slot->lock();
      if (!deck->meta || deck->meta->path != path) continue;
      deck->meta->title = title;
      deck->meta->artist = artist;
      deck->meta->album = album;
    }
  };
  return decks;
}

}  // namespace vade::shell
