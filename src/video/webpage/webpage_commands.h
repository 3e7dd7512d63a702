// The page's commands of the web-page picture source: webpage_open,
// webpage_close, webpage_reload, webpage_frame, webpage_click,
// webpage_scroll and webpage_play, over one WebView (web_view.h) whose
// profile is <data folder>/vweb.
//
// The scripts run in the page are built from clamped numbers only, never
// from text of the page or the user. Failures that mean the viewer's
// browser is gone begin with kViewerGone.
//
// Lock rules: none of their own; WebView's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/command.h"

namespace vade::video {

// The address webpage_open loads: trimmed, "https://" put in front of a
// text without a scheme, http and https only (any case), normalised; or
// nothing when it is no such address.
std::optional<std::string> web_page_address(std::string_view text);

// The scripts, numbers clamped as the commands do.
std::string click_script(double x, double y);
std::string scroll_script(double dy);
extern const char* const kPlayScript;

// An empty data folder stands for the program before its setup.
void register_webpage_commands(json::CommandRegistry& registry,
                               const std::filesystem::path& data_dir);

}  // namespace vade::video
