// The song-info card's commands: zmi_search, itunes_search and
// album_details (on a worker; each makes at most one exchange through
// fetch_json and builds its answer with song_info_answers.h), open_zmi and
// open_album_page (on the event-loop thread; they check the link with
// song_info_links.h and hand it to platform::open_url, answering "Bad link"
// for a refused one and the opener's own sentence when it fails).
//
// Requests go to the addresses in force (zmi_base_url(), itunes_url());
// links to open are checked against the built-in ones.
//
// Lock rules: none; the commands share no state, and any number of
// searches may run at once.
#pragma once

#include "json/command.h"

namespace vade::fixinfo {

void register_song_info_commands(json::CommandRegistry& registry);

}  // namespace vade::fixinfo
