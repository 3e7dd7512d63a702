// The three track searches of a fix-info lookup (iTunes, the ZMI service,
// Deezer) and the JSON exchange they share.
//
// Each search takes the trimmed artist and title and gives the service's
// matches in its order, with score 0 and time_ok false (the ZMI search
// keeps the service's own match value as score); every failure gives fewer
// candidates or none, never an error. Whether a service answered at all is
// told only by the caller's `answered` flag, which a search sets when the
// final exchange of a request produced a status line (an error status
// included) and never clears, so the three searches of one lookup may share
// one flag while another lookup keeps its own.
//
// Blocking, at most about 8 s per request; no lock; callable from any
// thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixinfo/candidate.h"
#include "json/value.h"

namespace vade::fixinfo {

// The most bytes of a reply body that are read.
inline constexpr std::size_t kSearchReplyLimit = 2'000'000;

// GET through the song-information agent; the reply parsed as JSON, or
// nothing (no reply, status 400 or above, a body that is not JSON).
std::optional<json::Value> fetch_json(const std::string& url, std::atomic<bool>& answered);

std::vector<Candidate> search_itunes_tracks(std::string_view artist, std::string_view title,
                                            std::atomic<bool>& answered);
std::vector<Candidate> search_zmi_track(std::string_view artist, std::string_view title,
                                        std::atomic<bool>& answered);
std::vector<Candidate> search_deezer(std::string_view artist, std::string_view title,
                                     std::atomic<bool>& answered);

}  // namespace vade::fixinfo
