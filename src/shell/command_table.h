// The page's 103 commands, in the page's order, and the registry their
// subsystems bind handlers into.
//
// The shell owns the one table: each name with its kind. A built command
// gets its handler from its subsystem's register_*_commands; a command whose
// subsystem is not built yet is one entry of the table, carrying a compact
// description of its arguments: it reads them as the page sends them, so
// argument errors are already the real ones, then answers "Not available
// yet.". Binding happens once, on the main thread before the event loop
// runs; afterwards the table is only read and needs no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broadcast/archive_commands.h"
#include "json/command.h"
#include "shell/app_state.h"
#include "shell/dispatcher.h"

namespace vade::shell {

class CommandTable final : public json::CommandRegistry {
 public:
  // Every command of the page; the not-built ones with their readers, the
  // others without a handler.
  CommandTable();
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // A name outside the table, or one that already has a handler (bound
  // before, or not built yet), is a fatal stop.
  void bind(std::string_view name, Handler handler) override;
  // The same rules, giving the reason instead of stopping.
  std::optional<std::string> try_bind(std::string_view name, Handler handler);

  // The names still without a handler, in table order.
  std::vector<std::string_view> unbound() const;

  std::span<const CommandEntry> entries() const { return entries_; }
  // Exact byte-wise lookup; nullptr for a name outside the table.
  const CommandEntry* find(std::string_view name) const;

 private:
  std::vector<CommandEntry> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The table the dispatcher serves. Never destroyed: the bridge's threads
// may look names up while the process ends.
CommandTable& program_commands();

// Binds the shell's own commands and the audio engine's to `table`, then
// stops the program if a name of the table is left without a handler.
// Without a state (before setup) the commands that work on it read their
// arguments and answer "Not available yet."; so do the archive commands
// that need the bridge or the desktop when `archive` lacks them.
void register_commands(CommandTable& table, AppState* state,
                       broadcast::ArchiveContext archive = {});

}  // namespace vade::shell
