/*
 * Checks each request the page makes to leave the window before handing it to the platform: a site
 * page must be one of kSitePages, a watch link must pass page_under for one of two origins, a path
 * must exist, and a data URL must decode to bytes starting with kPngSignature. The opening
 * functions turn the platform's optional error text into an answer through opened, so success is a
 * null answer and a failure carries that text.
 */
#include "online/links.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "json/writer.h"
#include "platform/dialogs.h"
#include "platform/file_manager.h"
#include "platform/open_with_system.h"
#include "platform/state_file.h"
#include "platform/text.h"

namespace vade::online {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `url` is `origin` + "/" followed by at least one character, each
// one a letter, a digit or one of `extra`.
bool page_under(std::string_view url, std::string_view origin, std::string_view extra) {
  // starts_with guarantees origin.size() <= url.size(), so this substr never throws; when url
  // equals origin it yields an empty view and the check fails. Requiring "/" right after the
  // origin refuses a longer host that only begins with the same text.
  if (!url.starts_with(origin) || url.substr(origin.size(), 1) != "/") return false;
  const std::string_view rest = url.substr(origin.size() + 1);
  // E.g. with extra "-", origin + "/ab-1" passes, while origin + "/" (nothing after) and origin +
  // "/a?b" do not.
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [&](char c) {
    return ascii_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

json::Answer opened(std::optional<std::string> error) {
  if (error) return json::Answer::error(std::move(*error));
  return json::Answer::null();
}

}  // namespace

std::optional<std::string> site_page_url(std::string_view page) {
  if (std::find(kSitePages.begin(), kSitePages.end(), page) == kSitePages.end())
    return std::nullopt;
  return std::string(kSiteBaseUrl) + "/" + std::string(page);
}

bool is_watch_link(std::string_view url) {
  return page_under(url, kTvWatchOrigin, "-") || page_under(url, kStreamSiteOrigin, "-_./");
}

std::optional<std::string> png_of_data_url(std::string_view data_url) {
  if (!platform::starts_with_ascii_nocase(data_url, kPngDataPrefix)) return std::nullopt;
  auto bytes = platform::base64_decode_loose(data_url.substr(kPngDataPrefix.size()));
  // Only the part after the prefix is decoded; a failed decode and bytes that do not begin with
  // kPngSignature both give none.
  if (!bytes || !bytes->starts_with(kPngSignature)) return std::nullopt;
  return bytes;
}

json::Answer open_site(std::string_view page) {
  const auto url = site_page_url(page);
  if (!url) return json::Answer::error("Bad page");
  return opened(platform::open_url(*url));
}

json::Answer open_watch(std::string_view url) {
  if (!is_watch_link(url)) return json::Answer::error("Bad link");
  return opened(platform::open_url(url));
}

json::Answer show_in_folder(std::string_view path) {
  std::error_code ec;
  fs::path item(path);
  if (path.empty() || !fs::exists(item, ec)) {
    return json::Answer::error("That file is not on this PC any more.");
  }
  item = fs::absolute(item, ec).lexically_normal();
  // "/music/" names the folder "/music", whose parent is "/".
  if (!item.has_filename() && item.has_relative_path()) item = item.parent_path();
  if (!platform::show_in_file_manager(item)) return json::Answer::null();
  // A root such as "/" has no relative path and no parent to open, so it is opened itself.
  return opened(platform::open_folder(item.has_relative_path() ? item.parent_path() : item));
}

json::Answer save_png(std::string_view data_url, const std::string& name) {
  const auto png = png_of_data_url(data_url);
  if (!png) return json::Answer::error("Bad picture");
  const auto target = platform::save_file({"Save QR picture", name, {{"Picture", {"png"}}}});
  // A cancelled dialog leaves target empty; that ends as null rather than an error, and nothing is
  // written.
  if (!target) return json::Answer::null();
  if (auto error = platform::replace_file(*target, *png, {})) return json::Answer::error(*error);
  std::string out;
  json::Writer w(out);
  w.string(target->string());
  return json::Answer::json_text(std::move(out));
}

}  // namespace vade::online
