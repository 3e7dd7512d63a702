/*
 * Finds per-user folders from the XDG environment variables, then the home folder, then GLib's
 * user special directories. An environment value counts only when it is an absolute path.
 */
#include "platform/known_folders.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vade::platform {

namespace {

std::filesystem::path home_dir() {
  // HOME is used only when it is absolute. Otherwise the password entry's home is used, and an
  // empty path when neither gives one.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

}  // namespace

std::filesystem::path data_dir(std::string_view identifier) {
  // Relative values of XDG_DATA_HOME are to be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  std::filesystem::path home = home_dir();
  // Unlike cache_dir, which answers an empty path here, data falls back to the current folder.
  if (home.empty()) return ".";
  return home / ".local" / "share" / identifier;
}

std::filesystem::path cache_dir(std::string_view identifier) {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  std::filesystem::path home = home_dir();
  if (home.empty()) return {};
  return home / ".cache" / identifier;
}

std::filesystem::path temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

std::filesystem::path documents_dir() {
  // GLib returns a string it owns; the path copies it. NULL or empty means no Documents folder is
  // set.
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (documents == nullptr || *documents == '\0') return {};
  return documents;
}

std::filesystem::path music_dir() {
  const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC);
  if (music == nullptr || *music == '\0') return {};
  return music;
}

}  // namespace vade::platform
