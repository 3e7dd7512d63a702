/*
 * Registers the online commands. Each handler receives its filled argument struct and forwards it
 * either to one function of links.cpp or, for weather, to weather_task, whose ServiceReply
 * service_answer turns into an answer. The argument structs hold no logic; they only pair JSON
 * keys with members.
 */
#include "online/online_commands.h"

#include <string>
#include <utility>
#include <variant>

#include "json/args.h"
#include "json/value.h"
#include "json/writer.h"
#include "online/links.h"
#include "online/service_client.h"

namespace vade::online {

namespace {

// fields calls f once per argument key with the member it fills; Self is a template parameter so
// one list serves const and non-const use. The structs below follow the same pattern.
struct WeatherArgs {
  json::Value req;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("req", self.req);
  }
};

struct PageArgs {
  std::string page;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("page", self.page);
  }
};

struct UrlArgs {
  std::string url;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("url", self.url);
  }
};

struct PathArgs {
  std::string path;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("path", self.path);
  }
};

struct PictureArgs {
  std::string data_url;
  std::string name;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("dataUrl", self.data_url);
    f("name", self.name);
  }
};

}  // namespace

json::Answer service_answer(const ServiceReply& reply) {
  // The string alternative is the user-facing failure sentence; otherwise the variant holds the
  // reply value, written back out as JSON text.
  if (const auto* failure = std::get_if<std::string>(&reply)) return json::Answer::error(*failure);
  std::string out;
  json::Writer w(out);
  w.value(std::get<json::Value>(reply));
  return json::Answer::json_text(std::move(out));
}

void register_online_commands(json::CommandRegistry& registry) {
  // Runs on a worker already: the network wait happens here.
  json::bind_command<WeatherArgs>(
      registry, "weather", [](const WeatherArgs& a) { return service_answer(weather_task(a.req)); });
  json::bind_command<PageArgs>(registry, "open_site",
                               [](const PageArgs& a) { return open_site(a.page); });
  json::bind_command<UrlArgs>(registry, "open_watch",
                              [](const UrlArgs& a) { return open_watch(a.url); });
  json::bind_command<PathArgs>(registry, "show_in_folder",
                               [](const PathArgs& a) { return show_in_folder(a.path); });
  json::bind_command<PictureArgs>(
      registry, "save_png", [](const PictureArgs& a) { return save_png(a.data_url, a.name); });
}

}  // namespace vade::online
