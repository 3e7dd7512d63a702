// The commands that begin with a dialog, before the setup: they read their
// arguments, then answer "Not available yet." without asking anything.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

#include "common/handlers.h"
#include "json/args.h"
#include "json/value.h"
#include "shell/pickers.h"

namespace vade::shell {
namespace {

// Every dialog command must read its arguments and answer the same error in both contexts, whether
// or not AutoDJ callbacks are set.
TEST(DialogCommandsBeforeSetup, ReadTheirArgumentsThenAnswerNotAvailableYet) {
  struct Case {
    const char* name;
    const char* args;
  };
  const Case cases[] = {
      {"library_add_files", "{}"},
      {"library_add_folder", "{}"},
      {"pick_songs", R"({"folder":false})"},
      {"playlist_export", R"({"name":"a","paths":[]})"},
      {"playlist_import", "{}"},
  };
  // No-op callbacks give the first context a working AutoDJ access with an empty first field; the
  // second gets a path but a default AutoDjAccess.
  library::AutoDjAccess autodj;
  autodj.with_queue = [](const std::function<void(library::Queue&)>&) {};
  autodj.play = [](std::size_t) {};
  autodj.set_enabled = [](bool) {};
  vade::testing::Handlers no_data, no_queue;
  register_dialog_commands(no_data, library::LibraryContext{},
                           library::QueueContext{{}, autodj, library::names_only_tags});
  register_dialog_commands(no_queue, library::LibraryContext{},
                           library::QueueContext{"/tmp", library::AutoDjAccess{}, library::names_only_tags});
  for (vade::testing::Handlers* handlers : {&no_data, &no_queue}) {
    for (const Case& c : cases) {
      const json::Answer a = handlers->call(c.name, json::parse(c.args));
      EXPECT_EQ(a.kind, json::Answer::Kind::error) << c.name;
      EXPECT_EQ(a.body, "Not available yet.") << c.name;
    }
    // Without the required paths argument, playlist_export throws ArgumentError instead of
    // answering, which shows that arguments are read before the not-available answer.
    EXPECT_THROW(handlers->call("playlist_export", json::parse(R"({"name":"a"})")),
                 json::ArgumentError);
  }
}

}  // namespace
}  // namespace vade::shell
