/*
 * Runs a command entry either inline or as an untracked worker-pool task, turning an empty handler
 * or a thrown std::exception into an answer that is then passed to reply.
 */
#include "shell/dispatcher.h"

#include <exception>
#include <utility>

#include "platform/event_loop.h"
#include "platform/worker_pool.h"

namespace vade::shell {

namespace {

void run(const Handler& handler, Request& request, const Reply& reply) {
  Answer answer;
  try {
    // Only std::exception is caught; anything else thrown leaves run before reply is called.
    answer = handler ? handler(request) : json::not_available_yet();
  } catch (const std::exception& e) {
    answer = Answer::error(e.what());
  }
  reply(std::move(answer));
}

}  // namespace

void dispatch_entry(const CommandEntry& entry, Request request, Reply reply) {
  if (entry.kind == CommandKind::sync) {
    run(entry.handler, request, reply);
    return;
  }
  // Not tracked: nothing waits for the task or cancels it.
  auto task = [handler = entry.handler, request = std::move(request),
               reply = std::move(reply)]() mutable { run(handler, request, reply); };
  // The task holds its own copy of the handler, and the request and reply are moved into it, so
  // nothing in it refers back to the caller.
  if (entry.long_wait) {
    platform::spawn_long_task(std::move(task));
  } else {
    platform::spawn_task(std::move(task));
  }
}

bool dispatch_command(Request request, Reply reply) {
  const CommandEntry* entry = find_command(request.name);
  if (entry == nullptr) return false;
  dispatch_entry(*entry, std::move(request), std::move(reply));
  return true;
}

bool post_command(Request request, Reply reply) {
  const CommandEntry* entry = find_command(request.name);
  if (entry == nullptr) return false;
  // Captures the entry pointer rather than the name, so the event loop does not look the name up
  // again; this relies on the table never being destroyed.
  platform::post_to_event_loop(
      [entry, request = std::move(request), reply = std::move(reply)]() mutable {
        dispatch_entry(*entry, std::move(request), std::move(reply));
      });
  return true;
}

}  // namespace vade::shell
