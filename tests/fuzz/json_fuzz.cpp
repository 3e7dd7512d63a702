// libFuzzer target for the JSON layer.
//
// Every input that parses must survive what the program does with a file
// or a command argument: the tree written in either layout parses again and
// writes the same text, and every record that reads from it (the settings,
// the library and a single song, in both repeated-key modes) writes a text
// that reads back to an equal record. A broken property aborts, so libFuzzer
// keeps the input as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/args.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "library/song.h"
#include "settings/settings.h"

namespace {

using namespace vade;

[[noreturn]] void fault(std::string_view what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "json_fuzz: %.*s\n  first:  %.*s\n  second: %.*s\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

json::Value reparse(const std::string& text, std::string_view what) {
  try {
    return json::parse(text);
  } catch (const json::ParseError& e) {
    fault(what, text, e.what());
  }
}

// write(parse(write(tree))) == write(tree), and both layouts hold the same tree.
void check_tree(const json::Value& tree) {
  const std::string compact = json::to_text(tree, json::Layout::compact);
  const std::string again =
      json::to_text(reparse(compact, "compact text does not parse"), json::Layout::compact);
  if (again != compact) fault("compact text changes when written again", compact, again);

  const std::string pretty = json::to_text(tree, json::Layout::pretty);
  const json::Value from_pretty = reparse(pretty, "pretty text does not parse");
  const std::string pretty_again = json::to_text(from_pretty, json::Layout::pretty);
  if (pretty_again != pretty) fault("pretty text changes when written again", pretty, pretty_again);
  const std::string flat = json::to_text(from_pretty, json::Layout::compact);
  if (flat != compact) fault("pretty text holds another tree", compact, flat);
}

// A record read from the tree writes a text that reads back equal. Read as
// a file (repeated keys refused) first; only when that fails can reading
// as a command argument (the later key wins) give anything else.
template <class T>
void check_record(const json::Value& tree) {
  T rec{};
  try {
    json::read_value(tree, rec, json::ReadContext{json::Dupes::refuse});
  } catch (const json::ReadError&) {
    try {
      json::read_value(tree, rec, json::ReadContext{json::Dupes::last_wins});
    } catch (const json::ReadError&) {
      return;
    }
  }
  // The layouts were compared on the tree; records are checked compact.
  const std::string text = json::to_text(rec, json::Layout::compact);
  T back{};
  try {
    back = json::from_file_text<T>(text);
  } catch (const std::exception& e) {
    fault("a written record does not read back", text, e.what());
  }
  if (!(back == rec)) {
    fault("a written record reads back different", text,
          json::to_text(back, json::Layout::compact));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value tree;
  try {
    tree = json::parse(text);
  } catch (const json::ParseError&) {
    return 0;
  }
  check_tree(tree);

  check_record<settings::Settings>(tree);
  check_record<library::Library>(tree);
  check_record<library::Song>(tree);

  // The save_settings argument path, whose refusals are command failures.
  try {
    const settings::Settings s = settings::settings_from_value(tree, "save_settings");
    const settings::Settings back =
        json::from_file_text<settings::Settings>(settings::write_settings_json(s));
    if (!(back == s)) fault("an argument's settings read back different", text);
  } catch (const json::ArgumentError&) {
  }
  return 0;
}
