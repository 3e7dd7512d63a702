/*
 * Wires the two fix commands into the registry. Each handler reads its argument struct and answers
 * "not available yet" while the data folder is empty. It then runs the blocking task from
 * fix_apply.h, turning a failure text into an error answer or the result into JSON. Both handlers
 * share one read-only context through a shared pointer, so each lambda copy holds the same
 * settings. Apply asks the decks whether the file is playing before the task, and passes the new
 * names to them after it.
 */
#include "fixinfo/fix_apply_commands.h"

#include <memory>
#include <utility>
#include <variant>

#include "fixinfo/cover_cache.h"
#include "fixinfo/fix_apply.h"
#include "json/args.h"
#include "json/record.h"
#include "json/writer.h"
#include "library/song.h"

namespace vade::fixinfo {

namespace {

struct ApplyArgs {
  std::string path;
  library::Fix fix;
  bool writeFile = false;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("path", self.path);
    f("fix", self.fix);
    f("writeFile", self.writeFile);
  }
};

struct UndoArgs {
  std::string path;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("path", self.path);
  }
};

json::Answer song_answer(const library::Song& song) {
  std::string out;
  library::write_song_json(song, out);
  return json::Answer::json_text(std::move(out));
}

json::Answer apply_answer(const ApplyResult& result) {
  // Builds {"song":…,"note":…} by hand: write_song_json appends the song's object to out, and the
  // note is appended as an escaped JSON string, so an empty note gives "note":"".
  std::string out = "{\"song\":";
  library::write_song_json(result.song, out);
  out += ",\"note\":";
  json::append_escaped(out, result.note);
  out += '}';
  return json::Answer::json_text(std::move(out));
}

}  // namespace

void register_fix_apply_commands(json::CommandRegistry& registry, FixApplyContext context) {
  // The context is moved in once; both lambdas capture the same pointer, not their own copies.
  const auto c = std::make_shared<const FixApplyContext>(std::move(context));

  json::bind_command<ApplyArgs>(registry, "fixinfo_apply", [c](const ApplyArgs& a) {
    if (c->data_dir.empty()) return json::not_available_yet();
    const std::filesystem::path covers_base = cover_base_folder(c->identifier);
    // An unset playing hook counts as not playing, so the tag may still be written.
    const bool playing = c->decks.playing && c->decks.playing(a.path);
    // Cleaning runs before the empty check, so a title made only of white space is refused too.
    const library::Fix fix = clean_fix(a.fix);
    if (fix.title.empty()) return json::Answer::error(kEmptyTitleText);

    auto done = fixinfo_apply_task(c->data_dir, covers_base, a.path, fix, a.writeFile, playing,
                                   c->read_tags);
    if (auto* failure = std::get_if<std::string>(&done)) return json::Answer::error(*failure);
    const ApplyResult& result = std::get<ApplyResult>(done);
    // The deck is renamed with the names the library now shows after the task, not with the raw
    // arguments; this is skipped when the hook is unset.
    if (c->decks.rename) {
      c->decks.rename(a.path, result.song.title, result.song.artist, result.song.album);
    }
    return apply_answer(result);
  });

  json::bind_command<UndoArgs>(registry, "fixinfo_undo", [c](const UndoArgs& a) {
    if (c->data_dir.empty()) return json::not_available_yet();
    auto done = fixinfo_undo_task(c->data_dir, a.path, c->read_tags);
    if (auto* failure = std::get_if<std::string>(&done)) return json::Answer::error(*failure);
    return song_answer(std::get<library::Song>(done));
  });
}

}  // namespace vade::fixinfo
