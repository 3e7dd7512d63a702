/*
 * Turns JSON tree values into scalars and builds every ReadError reason. describe names a found
 * value, cutting outside text with excerpt, and the fail_ functions wrap it in the fixed reason
 * forms. Each scalar reader checks the type first (fail_type), then the range (fail_value).
 * Integers are read from their written text with from_chars, so 64-bit values keep every digit.
 * overridden_later lets a record reader skip all but the last of repeated keys.
 */
#include "json/record.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

namespace vade::json {

namespace {

bool is_negative_literal(const Value& v) { return !v.text.empty() && v.text.front() == '-'; }

// The literal as an unsigned magnitude; false when it does not fit 64 bits.
bool literal_magnitude(const Value& v, std::uint64_t& out) {
  // Only a text that from_chars takes whole counts, and a literal past 2^64 - 1 fails as out of
  // range. The sign is stripped first because the unsigned parse refuses it.
  std::string_view digits = v.text;
  if (is_negative_literal(v)) digits.remove_prefix(1);
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return res.ec == std::errc{} && res.ptr == digits.data() + digits.size();
}

// At most kExcerptBytes of the text, not ending inside a UTF-8 sequence.
std::string_view excerpt_head(std::string_view text) {
  if (text.size() <= kExcerptBytes) return text;
  std::size_t cut = kExcerptBytes;
  // A sequence is at most four bytes: step back over at most three
  // continuation bytes to the start of the one that was cut.
  for (int i = 0; i < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return text.substr(0, cut);
}

constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // "…"

}  // namespace

std::string excerpt(std::string_view text) {
  std::string out(excerpt_head(text));
  if (out.size() < text.size()) out += kCutMark;
  return out;
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::null: return "null";
    case Value::Type::boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Type::number:
      return (v.is_integer_literal() ? "integer `" : "floating point `") + excerpt(v.text) + "`";
    case Value::Type::string: {
      // The mark goes inside the quotation marks, where the rest was.
      const std::string_view head = excerpt_head(v.text);
      std::string out = "string ";
      append_escaped(out, head);
      if (head.size() < v.text.size()) out.insert(out.size() - 1, kCutMark);
      return out;
    }
    case Value::Type::array: return "sequence";
    case Value::Type::object: return "map";
  }
  return "value";
}

void fail_type(const Value& found, std::string_view expected) {
  throw ReadError("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

void fail_value(const Value& found, std::string_view expected) {
  throw ReadError("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

void fail_length(std::size_t found, std::string_view expected) {
  throw ReadError("invalid length " + std::to_string(found) + ", expected " +
                  std::string(expected));
}

void fail_duplicate(std::string_view key) {
  throw ReadError("duplicate field `" + excerpt(key) + "`");
}

// The key is one of the record's declared names, not outside text, so it is not cut.
void fail_missing(std::string_view key) {
  throw ReadError("missing field `" + std::string(key) + "`");
}

void fail_variant(std::string_view word, const std::string_view* words, std::size_t count) {
  std::string expected;
  if (count == 0) {
    expected = "no variants";
  } else if (count == 1) {
    expected = "`" + std::string(words[0]) + "`";
  } else if (count == 2) {
    expected = "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) expected += ", ";
      expected += "`" + std::string(words[i]) + "`";
    }
  }
  // Only the refused word is cut; the expected words are the enumeration's own.
  throw ReadError("unknown variant `" + excerpt(word) + "`, expected " + expected);
}

void read_value(const Value& v, std::string& out, const ReadContext&) {
  if (!v.is_string()) fail_type(v, "a string");
  out = v.text;
}

void read_value(const Value& v, bool& out, const ReadContext&) {
  if (!v.is_bool()) fail_type(v, "a boolean");
  out = v.boolean;
}

void read_value(const Value& v, float& out, const ReadContext&) {
  if (!v.is_number()) fail_type(v, "f32");
  // Rounded once, from the decimal as written, to the nearest float.
  float f = literal_to_float(v.text);
  // A non-finite result is refused as a value, not a type, since the input was a number.
  if (!std::isfinite(f)) fail_value(v, "f32");
  out = f;
}

void read_value(const Value& v, double& out, const ReadContext&) {
  if (!v.is_number()) fail_type(v, "f64");
  double d = literal_to_double(v.text);
  if (!std::isfinite(d)) fail_value(v, "f64");
  out = d;
}

// Any value, null included, is copied as the field's value.
void read_value(const Value& v, Value& out, const ReadContext&) { out = v; }

std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name) {
  if (!v.is_number() || !v.is_integer_literal()) fail_type(v, type_name);
  std::uint64_t n = 0;
  if (!literal_magnitude(v, n)) fail_value(v, type_name);
  // "-0" reads as 0. Any other negative literal is refused; for example, -5 gives invalid value:
  // integer `-5`, expected u8.
  if (is_negative_literal(v)) {
    if (n != 0) fail_value(v, type_name);
    return 0;
  }
  if (n > max) fail_value(v, type_name);
  return n;
}

std::int64_t read_signed(const Value& v, std::int64_t min, std::int64_t max,
                         std::string_view type_name) {
  if (!v.is_number() || !v.is_integer_literal()) fail_type(v, type_name);
  std::int64_t n = 0;
  // The signed parse keeps the minus sign. A literal past the int64 range fails as out of range
  // and is refused like one outside [min, max].
  auto res = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (res.ec != std::errc{} || res.ptr != v.text.data() + v.text.size() || n < min || n > max) {
    fail_value(v, type_name);
  }
  return n;
}

namespace detail {

std::vector<bool> overridden_later(const Value& object) {
  std::vector<bool> out(object.members.size(), false);
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t j = 0; j < object.members.size(); ++j) {
    // Example with keys a, b, a: at j = 2 the key a is not fresh, so out[0] becomes true and
    // last[a] moves to 2. The result is true, false, false, so only the last of each key stays
    // unmarked.
    auto [it, fresh] = last.try_emplace(object.members[j].key, j);
    if (!fresh) {
      out[it->second] = true;
      it->second = j;
    }
  }
  return out;
}

}  // namespace detail

}  // namespace vade::json
