#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/value.h"

namespace vade::json {

namespace {

// Lays out the shortest round-trip digits of a float: plain decimals for
// moderate magnitudes (whole numbers with ".0"), an exponent beyond them
// ("1e16", "1e-7", "1.5e-9"). `max_int_digits` and `min_exp` bound the
// plain form: 16 and -5 for doubles, 13 and -6 for 32-bit floats.
template <class F>
std::string format_float(F value, int max_int_digits, int min_exp) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // digits before the decimal point
  const int k = kk - length;

  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_exp && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_f32(float f) { return format_float(f, 13, -6); }
std::string format_f64(double d) { return format_float(d, 16, -5); }

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

Writer::Writer(std::string& out, Layout layout) : out_(out), layout_(layout) {}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.first) out_.push_back(',');
  level.first = false;
  if (layout_ == Layout::pretty) newline_indent(stack_.size());
}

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
  out_ += format_f32(f);
}

void Writer::f64(double d) {
  before_value();
  out_ += format_f64(d);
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
