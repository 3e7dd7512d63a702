// libFuzzer target for in-band stream metadata (ICY): the IcyReader over a
// body whose metadata interval and read sizes the input's first two bytes
// choose, and the stream title taken from a block's text.
//
// The reader hands on exactly the body bytes between the metadata blocks
// (checked against a plain model of the format), whatever sizes the inner
// source answers in; a title is never empty, is trimmed, holds no control
// character and comes from the text. A broken property aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "broadcast/relay/relay_stream.h"
#include "platform/text.h"

namespace {

using namespace vade::broadcast;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "icy_fuzz: %s\n", what);
  std::abort();
}

// Memory answered at most `chunk` bytes a read, like a network source.
class Chunked final : public vade::platform::ByteSource {
 public:
  Chunked(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  long read(std::uint8_t* buf, std::size_t n) override {
    const std::size_t count = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, count);
    pos_ += count;
    return static_cast<long>(count);
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// The body without its metadata blocks, as far as the blocks are whole.
std::string model(std::string_view stream, std::size_t metaint) {
  if (metaint == 0) return std::string(stream);
  std::string body;
  std::size_t at = 0;
  for (;;) {
    const std::size_t take = std::min(metaint, stream.size() - at);
    body.append(stream.substr(at, take));
    at += take;
    if (take < metaint || at >= stream.size()) return body;
    const std::size_t block = 16 * static_cast<std::uint8_t>(stream[at]);
    if (stream.size() - at - 1 < block) return body;
    at += 1 + block;
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// C0, DEL or C1 (U+0080..U+009F, C2 80..C2 9F in UTF-8).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t metaint = data[0] % 48;
  const std::size_t chunk = 1 + data[1] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  if (const auto title = icy_stream_title(stream)) {
    if (title->empty()) fault("an empty title");
    if (is_space(title->front()) || is_space(title->back())) fault("an untrimmed title");
    if (has_control(*title)) fault("a control character in a title");
  }

  auto cell = std::make_shared<TitleCell>();
  IcyReader reader(std::make_unique<Chunked>(stream, chunk), cell, metaint);
  std::string out;
  std::uint8_t buf[97];
  const std::size_t ask = 1 + (data[1] / 64) * 32;  // 1, 33, 65 or 97 bytes a read
  for (;;) {
    const long n = reader.read(buf, ask);
    if (n <= 0) break;
    if (static_cast<std::size_t>(n) > ask) fault("a read answered more than asked");
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  if (out != model(stream, metaint)) fault("the body differs from the model");
  const std::string title = cell->get();
  if (has_control(title)) fault("a control character in a stored title");
  if (!title.empty() && vade::platform::without_controls(stream).find(title) == std::string::npos &&
      title.find("\xEF\xBF\xBD") == std::string::npos) {
    fault("a title that is not in the stream");
  }
  return 0;
}
