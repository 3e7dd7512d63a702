/*
 * Gives the base addresses of the ZMI, iTunes and Deezer services, each taken from its environment
 * variable when set, else from the built-in one.
 */
#include "fixinfo/service_addresses.h"

#include <cstdlib>

namespace vade::fixinfo {

namespace {

std::string from_environment(const char* name, std::string_view built_in) {
  const char* set = std::getenv(name);
  // An unset or empty variable falls back to the built-in address; trailing slashes are dropped,
  // so "x//" becomes "x".
  std::string url = set != nullptr && *set != '\0' ? std::string(set) : std::string(built_in);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string zmi_base_url() { return from_environment("VORELL_ZMI_URL", kZmiBaseUrl); }
std::string itunes_url() { return from_environment("VORELL_ITUNES_URL", kItunesUrl); }
std::string deezer_url() { return from_environment("VORELL_DEEZER_URL", kDeezerUrl); }

}  // namespace vade::fixinfo
