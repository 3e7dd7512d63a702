/*
 * Writes JSON text: a Writer appends tokens to the caller's string and tracks nesting on a stack
 * of Levels, so each value gets its comma and, in the pretty layout, its newline and indent. Every
 * value method calls before_value first; key sets after_key_ so that the value after it skips that
 * step. Calls must nest: end_object and end_array read the top Level, so each needs a matching
 * begin. Free functions escape strings and format floats, and value replays a parsed tree with
 * numbers written as their literal.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "json/value.h"

namespace vade::json {

namespace {

// Lays out the shortest round-trip digits of a float: plain decimals for
// moderate magnitudes (whole numbers with ".0"), an exponent beyond them
// ("1e16", "1e-7", "1.5e-9"). `max_int_digits` and `min_exp` bound the
// plain form: 16 and -5 for doubles, 13 and -6 for 32-bit floats. Writes
// into `out` (64 bytes are always enough) and gives the length.
template <class F>
std::size_t format_float(char* out, F value, int max_int_digits, int min_exp) {
  static constexpr char kNull[] = "null";
  if (!std::isfinite(value)) {
    std::memcpy(out, kNull, 4);
    return 4;
  }
  char sci_buf[48];
  // Scientific form gives the shortest digits that read back to the same F, e.g. 0.1f as "1e-01"
  // and 1234.5 as "1.2345e+03".
  auto res = std::to_chars(sci_buf, sci_buf + sizeof sci_buf, value, std::chars_format::scientific);
  std::string_view sci(sci_buf, static_cast<std::size_t>(res.ptr - sci_buf));

  char* p = out;
  if (sci.front() == '-') {
    *p++ = '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  char digits_buf[24];
  int length = 0;
  // Drops the point to leave the significant digits: "1.2345" becomes "12345", length 5.
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits_buf[length++] = c;
  }
  const std::string_view digits(digits_buf, static_cast<std::size_t>(length));
  int exp10 = 0;
  // from_chars refuses a leading '+', so it is skipped: "e+03" gives 3, "e-07" gives -7.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  // For 1234.5: exp10 3, kk 4, k -1.
  const int kk = exp10 + 1;  // digits before the decimal point
  const int k = kk - length;
  const auto put = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  const auto zeros = [&p](int n) {
    std::memset(p, '0', static_cast<std::size_t>(n));
    p += n;
  };

  // Whole number padded with k zeros: the double 1e15 has digits "1", kk 16, k 15 and prints
  // "1000000000000000.0"; 1e16 has kk 17 and takes the exponent branch.
  if (k >= 0 && kk <= max_int_digits) {
    put(digits);
    zeros(k);
    put(".0");
  } else if (kk > 0 && kk <= max_int_digits) {
    put(digits.substr(0, static_cast<std::size_t>(kk)));
    *p++ = '.';
    put(digits.substr(static_cast<std::size_t>(kk)));
  } else if (kk > min_exp && kk <= 0) {
    put("0.");
    zeros(-kk);
    put(digits);
  } else {
    *p++ = digits.front();
    if (length > 1) {
      *p++ = '.';
      put(digits.substr(1));
    }
    *p++ = 'e';
    // The exponent is exp10 with no '+' and no padding, so the digits 15 with exp10 -9 print
    // "1.5e-9".
    p = std::to_chars(p, out + 64, kk - 1).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

// Matches the out + 64 bound format_float gives to_chars.
constexpr std::size_t kFloatText = 64;

}  // namespace

std::string format_f32(float f) {
  char buf[kFloatText];
  return std::string(buf, format_float(buf, f, 13, -6));
}

std::string format_f64(double d) {
  char buf[kFloatText];
  return std::string(buf, format_float(buf, d, 16, -5));
}

namespace {

// Bytes a string literal cannot hold as they are.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs without an escape are copied at once; names and tags rarely hold one.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes of 0x80 and above are copied unchanged, so UTF-8 text passes through as it is.
    if (!needs_escape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  // Flushes what follows the last escape, or the whole string when nothing needed escaping.
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

Writer::Writer(std::string& out, Layout layout) : out_(out), layout_(layout) {}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// A value right after key gets nothing more, since key already wrote the separator; at top level
// nothing precedes a value; otherwise a comma unless it is the first, then the pretty newline.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.first) out_.push_back(',');
  level.first = false;
  // The indent is the number of open containers, so members of the root object get two spaces.
  if (layout_ == Layout::pretty) newline_indent(stack_.size());
}

// Going through before_value puts the comma and indent before the key rather than before its
// value.
void Writer::key(std::string_view k) {
  before_value();
  append_escaped(out_, k);
  out_ += layout_ == Layout::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(Level{});
}

void Writer::end_object() {
  // first still true means nothing was written inside, so "{}" stays on one line; otherwise the
  // closer goes on its own line at the parent's indent, taken after the pop.
  bool empty = stack_.back().first;
  stack_.pop_back();
  if (!empty && layout_ == Layout::pretty) newline_indent(stack_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Level{});
}

void Writer::end_array() {
  bool empty = stack_.back().first;
  stack_.pop_back();
  if (!empty && layout_ == Layout::pretty) newline_indent(stack_.size());
  out_.push_back(']');
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::uint(std::uint64_t n) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::integer(std::int64_t n) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::f32(float f) {
  before_value();
  char buf[kFloatText];
  out_.append(buf, format_float(buf, f, 13, -6));
}

void Writer::f64(double d) {
  before_value();
  char buf[kFloatText];
  out_.append(buf, format_float(buf, d, 16, -5));
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::value(const Value& v) {
  switch (v.type) {
    case Value::Type::null: null(); break;
    case Value::Type::boolean: boolean(v.boolean); break;
    case Value::Type::number:
      // The parsed literal is written unchanged, so "1.50" stays "1.50".
      before_value();
      out_ += v.text;
      break;
    case Value::Type::string: string(v.text); break;
    case Value::Type::array:
      begin_array();
      for (const Value& item : v.items) value(item);
      end_array();
      break;
    case Value::Type::object:
      begin_object();
      for (const Member& m : v.members) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

}  // namespace vade::json
