// HlsReader: pieces fetched one after the other, their audio handed on as
// one byte stream, the playlist reloaded while the stream is live.
#include "broadcast/relay/hls_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "broadcast/relay/ts_demux.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace vade::broadcast {
namespace hls {

std::optional<std::string> fetch_limited(const std::string& url, std::size_t limit, std::string& failure,
                                         const FetchBounds& bounds) {
  platform::HttpRequest request;
  request.url = url;
  request.user_agent = "VORELL-Vade";
  request.connect_timeout = std::chrono::seconds(10);
  request.read_timeout = std::chrono::seconds(20);
  request.total_timeout = bounds.total;
  request.max_redirects = 5;
  request.stop = bounds.stop;
  auto result = platform::http_fetch(request, limit);
  if (auto* f = std::get_if<platform::HttpFailure>(&result)) {
    // Only a broken body (which also covers a stop or running over the total time) maps to "The
    // stream stopped". Every other transport failure maps to "Can't reach that stream".
    failure = f->kind == platform::HttpFailure::Kind::body ? kStopped : kUnreachable;
    return std::nullopt;
  }
  auto& response = std::get<platform::HttpResponse>(result);
  // Any status outside 200..299 fails, e.g. 404 gives "The server answered 404"; redirects were
  // already followed.
  if (response.head.status < 200 || response.head.status > 299) {
    failure = "The server answered " + std::to_string(response.head.status);
    return std::nullopt;
  }
  return std::move(response.body);
}

namespace {

// The size of the ID3v2 tags at the start of a raw piece, never beyond it.
std::size_t id3_prefix(std::string_view data) {
  std::size_t at = 0;
  // `at` never exceeds the size, so the subtraction cannot wrap. Tags placed back to back are all
  // skipped.
  while (data.size() - at >= 10 && data.substr(at, 3) == "ID3") {
    const auto* b = reinterpret_cast<const std::uint8_t*>(data.data() + at);
    // ID3v2 sizes are syncsafe, using seven bits per byte. For example, bytes 0,0,2,1 give
    // (2<<7)|1 = 257, plus the 10-byte header = 267.
    std::size_t size = 10 + ((std::size_t{b[6]} & 0x7F) << 21 | (std::size_t{b[7]} & 0x7F) << 14 |
                             (std::size_t{b[8]} & 0x7F) << 7 | (std::size_t{b[9]} & 0x7F));
    if (b[5] & 0x10) size += 10;  // a footer follows the tag
    at = std::min(data.size(), at + size);
  }
  return at;
}

bool is_mp4(std::string_view data) {
  // At least 8 bytes are needed for the box type at offsets 4..7.
  if (data.size() <= 7) return false;
  const std::string_view box = data.substr(4, 4);
  return box == "moof" || box == "ftyp" || box == "styp";
}

bool is_adts(std::string_view data) {
  // This checks the 12-bit ADTS sync word and that the layer bits are zero.
  return data.size() >= 2 && static_cast<std::uint8_t>(data[0]) == 0xFF &&
         (static_cast<std::uint8_t>(data[1]) & 0xF6) == 0xF0;
}

class Reader final : public HlsReader {
 public:
  enum class Next { more, end, failed };

  Reader(std::string playlist_url, const std::atomic<bool>* stop, Timing timing)
      : stop_(stop), timing_(timing) {
    list_.playlist_url = std::move(playlist_url);
  }

  MediaPlaylist& list() { return list_; }

  long read(std::uint8_t* buf, std::size_t n) override {
    if (!failure_.empty()) return -EIO;
    // This loops because a piece can leave the output empty, which leads to fetching the next one.
    // Any failure is sticky: later reads return -EIO at once.
    while (pos_ >= output_.size()) {
      switch (next_segment()) {
        case Next::end:
          return 0;
        case Next::failed:
          return -EIO;
        case Next::more:
          break;
      }
    }
    const std::size_t count = std::min(n, output_.size() - pos_);
    std::memcpy(buf, output_.data() + pos_, count);
    pos_ += count;
    return static_cast<long>(count);
  }

  std::string kind() const override { return kind_; }
  std::string failure() const override { return failure_; }

  // Fills the output with the next piece's audio, reloading a live
  // playlist when the queue has run dry.
  Next next_segment() {
    // This counts only this refill's pauses; fetch time is not included.
    std::chrono::milliseconds waited{0};
    for (;;) {
      if (!list_.queue.empty()) {
        const Piece piece = std::move(list_.queue.front());
        list_.queue.pop_front();
        auto data = fetch_limited(piece.url, kPieceLimit, failure_, bounds());
        // The piece has already left the queue, so a failed fetch does not retry it.
        if (!data) return fetch_failed();
        output_.clear();
        pos_ = 0;
        if (looks_like_ts(*data)) {
          demux_ts(*data, ts_, output_);
          // Transport stream pieces are demuxed; the kind follows the audio stream the demuxer
          // found.
          kind_ = ts_.mpeg_audio ? "mp3" : "aac";
          return Next::more;
        }
        // Raw pieces may start with ID3 tags, which are skipped before sniffing the format.
        const std::string_view rest = std::string_view(*data).substr(id3_prefix(*data));
        if (is_mp4(rest)) {
          failure_ = kMp4Pieces;
          return Next::failed;
        }
        // Non-ADTS raw data is taken to be MP3.
        kind_ = is_adts(rest) ? "aac" : "mp3";
        output_.assign(rest);
        return Next::more;
      }
      if (list_.ended) return Next::end;
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - list_.refreshed);
      const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(list_.target) / 2;
      // Reloads are aimed at half the target duration after the last reading. For example, with a
      // target of 6 s refreshed 1 s ago the pause is 2000 ms; 5 s ago it drops to the 300 ms
      // floor.
      const auto pause = std::max(half - since, timing_.min_reload);
      if (!sleep(pause)) return Next::end;
      waited += pause;
      auto text = fetch_limited(list_.playlist_url, kPlaylistLimit, failure_, bounds());
      if (!text) return fetch_failed();
      parse_media_playlist(list_, platform::lossy_utf8(*text), false);
      // Once the accumulated pauses exceed the stall limit (40 s by default), the refill fails
      // with "The stream stopped".
      if (waited > timing_.stall_limit) {
        failure_ = kStopped;
        return Next::failed;
      }
    }
  }

 private:
  bool stopped() const { return stop_ != nullptr && stop_->load(); }
  FetchBounds bounds() const { return {stop_, timing_.fetch_total}; }

  // A fetch the stop flag cut short ends the stream; any other fails it.
  Next fetch_failed() {
    // The failure text is cleared so read returns 0, an ordinary end, instead of -EIO.
    if (!stopped()) return Next::failed;
    failure_.clear();
    return Next::end;
  }

  // False when the stop flag cut the wait short.
  bool sleep(std::chrono::milliseconds length) {
    const auto until = Clock::now() + length;
    for (;;) {
      if (stop_ && stop_->load()) return false;
      const auto now = Clock::now();
      if (now >= until) return true;
      // The wait is sliced into steps of at most 20 ms, so a stop is noticed within about that
      // long.
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
  }

  const std::atomic<bool>* stop_;
  const Timing timing_;
  MediaPlaylist list_;
  std::string output_;
  std::size_t pos_ = 0;
  std::string kind_ = "aac";
  TsState ts_;
  std::string failure_;
};

}  // namespace

std::variant<std::unique_ptr<HlsReader>, std::string> open_hls(const std::string& url, const std::string& text,
                                                               const std::atomic<bool>* stop, Timing timing) {
  std::string playlist_url = url;
  std::string media = text;
  // A variant tag marks a master playlist. Its chosen variant is resolved against the master's
  // address and fetched as the media playlist.
  if (text.find("#EXT-X-STREAM-INF") != std::string::npos) {
    const auto variant = choose_variant(text);
    if (!variant) return std::string(kNoVariant);
    playlist_url = resolve_link(url, *variant);
    std::string failure;
    auto body = fetch_limited(playlist_url, kPlaylistLimit, failure, {stop, timing.fetch_total});
    if (!body) return failure;
    media = platform::lossy_utf8(*body);
  }
  auto reader = std::make_unique<Reader>(playlist_url, stop, timing);
  // A first reading queues a live playlist's last three pieces.
  parse_media_playlist(reader->list(), media, true);
  if (reader->list().queue.empty()) return std::string(kNoPieces);
  // The first piece is fetched now, so an unreachable or MP4 piece is reported at open. A stop
  // during this fetch still returns a reader, which then reads as ended.
  if (reader->next_segment() == Reader::Next::failed) return reader->failure();
  return std::unique_ptr<HlsReader>(std::move(reader));
}

}  // namespace hls

std::variant<std::unique_ptr<HlsReader>, std::string> open_hls(const std::string& url, const std::string& text,
                                                               const std::atomic<bool>* stop) {
  // Uses the default waits: a 40 s stall limit, a 300 ms minimum reload and the 60 s fetch total.
  return hls::open_hls(url, text, stop, hls::Timing{});
}

}  // namespace vade::broadcast
