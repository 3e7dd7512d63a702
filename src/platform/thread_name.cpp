#include "platform/thread_name.h"

#include <pthread.h>

namespace vade::platform {

namespace {
constexpr std::size_t kThreadNameBytes = 15;
}  // namespace

std::string cut_thread_name(std::string_view name) {
  if (name.size() <= kThreadNameBytes) return std::string(name);
  std::size_t end = kThreadNameBytes;
  // Back off continuation bytes so the cut lands before a character.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

void set_thread_name(std::string_view name) {
  (void)pthread_setname_np(pthread_self(), cut_thread_name(name).c_str());
}

}  // namespace vade::platform
