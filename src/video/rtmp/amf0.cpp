/*
 * Converts AMF0 values to and from bytes. amf_encode writes each marker and its big-endian
 * payload, recursing through put_properties for objects and arrays. Reader walks a span with a
 * cursor and returns nothing on short or unknown input. It recurses for nested properties and
 * counts the depth as it goes. amf_decode wraps one Reader and returns the unread tail;
 * amf_decode_all repeats it until a value fails.
 */
#include "video/rtmp/amf0.h"

#include <bit>

#include "platform/text.h"

namespace vade::video {
namespace {

constexpr std::uint8_t kNumber = 0x00, kBoolean = 0x01, kString = 0x02, kObject = 0x03,
                       kNull = 0x05, kUndefined = 0x06, kEcmaArray = 0x08, kObjectEnd = 0x09;

// Big-endian, low 16 bits only; put_text never passes more than kAmfMaxString.
void put_u16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A string with its 16-bit length; a longer one loses its tail at a
// character boundary.
void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  std::size_t n = s.size();
  // n steps back while s[n], the first byte dropped, is a UTF-8 continuation byte. For example,
  // with a 3-byte character at 65534..65536, s[65535] is a continuation byte, so n becomes 65534
  // and the whole character is dropped.
  if (n > kAmfMaxString) {
    n = kAmfMaxString;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  }
  put_u16(out, n);
  out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

void put_properties(std::vector<std::uint8_t>& out, const std::vector<AmfProperty>& props) {
  for (const AmfProperty& p : props) {
    put_text(out, p.key);
    amf_encode(p.value, out);
  }
  // The list ends with an empty key (00 00) followed by marker 09.
  out.insert(out.end(), {0, 0, kObjectEnd});
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t at() const { return at_; }

  std::optional<AmfValue> value(int depth) {
    if (at_ >= bytes_.size()) return std::nullopt;
    const std::uint8_t marker = bytes_[at_++];
    switch (marker) {
      case kNumber: {
        if (!has(8)) return std::nullopt;
        std::uint64_t bits = 0;
        // Eight big-endian bytes are gathered into an integer, then bit_cast reinterprets them as
        // an IEEE double.
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes_[at_++];
        return AmfValue::of_number(std::bit_cast<double>(bits));
      }
      case kBoolean:
        if (!has(1)) return std::nullopt;
        return AmfValue::of_boolean(bytes_[at_++] != 0);
      case kString: {
        auto s = text();
        if (!s) return std::nullopt;
        return AmfValue::of_string(std::move(*s));
      }
      case kNull:
      // Undefined decodes as Null, so re-encoding it writes 05.
      case kUndefined:
        return AmfValue::of_null();
      case kObject:
      case kEcmaArray: {
        // The top level is depth 0, so a value nested past 32 levels makes the whole decode give
        // nothing.
        if (depth >= kAmfMaxDepth) return std::nullopt;
        if (marker == kEcmaArray) {
          if (!has(4)) return std::nullopt;
          at_ += 4;  // the declared count is not trusted
        }
        AmfValue v;
        v.kind = marker == kObject ? AmfValue::Kind::object : AmfValue::Kind::ecma_array;
        for (;;) {
          // The end marker is tested before a key is read. Input that stops without it fails in
          // text() or value().
          if (has(3) && bytes_[at_] == 0 && bytes_[at_ + 1] == 0 && bytes_[at_ + 2] == kObjectEnd) {
            at_ += 3;
            return v;
          }
          auto key = text();
          if (!key) return std::nullopt;
          auto item = value(depth + 1);
          if (!item) return std::nullopt;
          v.properties.push_back({std::move(*key), std::move(*item)});
        }
      }
      default:
        return std::nullopt;
    }
  }

 private:
  // at_ never passes the size, so this subtraction cannot underflow.
  bool has(std::size_t n) const { return bytes_.size() - at_ >= n; }

  std::optional<std::string> text() {
    if (!has(2)) return std::nullopt;
    // A 16-bit big-endian length, so at most 65535 bytes follow.
    const std::size_t n = (std::size_t{bytes_[at_]} << 8) | bytes_[at_ + 1];
    at_ += 2;
    if (!has(n)) return std::nullopt;
    const auto* start = reinterpret_cast<const char*>(bytes_.data() + at_);
    at_ += n;
    return platform::lossy_utf8(std::string_view(start, n));
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

AmfValue AmfValue::of_number(double n) {
  AmfValue v;
  v.kind = Kind::number;
  v.number = n;
  return v;
}

AmfValue AmfValue::of_boolean(bool b) {
  AmfValue v;
  v.kind = Kind::boolean;
  v.boolean = b;
  return v;
}

AmfValue AmfValue::of_string(std::string s) {
  AmfValue v;
  v.kind = Kind::string;
  v.text = std::move(s);
  return v;
}

AmfValue AmfValue::of_null() { return AmfValue{}; }

AmfValue AmfValue::of_object(std::vector<AmfProperty> props) {
  AmfValue v;
  v.kind = Kind::object;
  v.properties = std::move(props);
  return v;
}

AmfValue AmfValue::of_ecma_array(std::vector<AmfProperty> props) {
  AmfValue v;
  v.kind = Kind::ecma_array;
  v.properties = std::move(props);
  return v;
}

// Written out: a defaulted pair of mutually recursive comparisons crashes
// one of the compilers in use.
bool AmfValue::operator==(const AmfValue& o) const {
  // Every field is compared, not only those the kind uses. Two NaN numbers compare unequal.
  return kind == o.kind && number == o.number && boolean == o.boolean && text == o.text &&
         properties == o.properties;
}

bool AmfProperty::operator==(const AmfProperty& o) const {
  return key == o.key && value == o.value;
}

void amf_encode(const AmfValue& value, std::vector<std::uint8_t>& out) {
  switch (value.kind) {
    case AmfValue::Kind::number: {
      out.push_back(kNumber);
      const auto bits = std::bit_cast<std::uint64_t>(value.number);
      for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(bits >> shift));
      break;
    }
    case AmfValue::Kind::boolean:
      out.push_back(kBoolean);
      out.push_back(value.boolean ? 1 : 0);
      break;
    case AmfValue::Kind::string:
      out.push_back(kString);
      put_text(out, value.text);
      break;
    case AmfValue::Kind::object:
      out.push_back(kObject);
      put_properties(out, value.properties);
      break;
    case AmfValue::Kind::null:
      out.push_back(kNull);
      break;
    case AmfValue::Kind::ecma_array:
      out.push_back(kEcmaArray);
      // The property count is written as 32 bits ahead of the list.
      put_u32(out, static_cast<std::uint32_t>(value.properties.size()));
      put_properties(out, value.properties);
      break;
  }
}

std::optional<AmfDecoded> amf_decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto v = r.value(0);
  if (!v) return std::nullopt;
  // rest begins at the first byte the Reader did not consume.
  return AmfDecoded{std::move(*v), bytes.subspan(r.at())};
}

std::vector<AmfValue> amf_decode_all(std::span<const std::uint8_t> bytes) {
  std::vector<AmfValue> values;
  // Stops at the first value that fails; the bytes after it are dropped, and an empty span ends
  // the loop.
  while (auto d = amf_decode(bytes)) {
    values.push_back(std::move(d->value));
    bytes = d->rest;
  }
  return values;
}

std::string amf_string_property(const AmfValue& value, std::string_view key) {
  if (value.kind != AmfValue::Kind::object && value.kind != AmfValue::Kind::ecma_array) return {};
  for (const AmfProperty& p : value.properties) {
    // The first matching key decides: when its value is not a string, later properties with the
    // same key are not looked at.
    if (p.key == key) return p.value.kind == AmfValue::Kind::string ? p.value.text : std::string();
  }
  return {};
}

}  // namespace vade::video
