#include "json/value.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <nlohmann/json.hpp>

namespace vade::json {

namespace {

// Builds our tree from the SAX events. Pointers into parent vectors stay
// valid: a parent is not appended to while one of its children is open.
// The number literals of a JSON text in document order. The SAX events
// carry parsed integers only, which would lose the sign of "-0"; the reader
// reports numbers in this same order, so each event takes the next literal.
std::vector<std::string_view> number_literals(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t start = i;
      constexpr std::string_view kNumberChars = "+-.0123456789eE";
      while (i < text.size() && kNumberChars.find(text[i]) != std::string_view::npos) ++i;
      out.push_back(text.substr(start, i - start));
    } else {
      ++i;
    }
  }
  return out;
}

class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(Value& root, std::vector<std::string_view> literals)
      : root_(root), literals_(std::move(literals)) {}

  bool null() override { return add(Value{}) != nullptr; }
  bool boolean(bool b) override { return add(Value::make_bool(b)) != nullptr; }
  bool number_integer(number_integer_t) override { return number(); }
  bool number_unsigned(number_unsigned_t) override { return number(); }
  bool number_float(number_float_t, const string_t&) override { return number(); }
  bool string(string_t& s) override { return add(Value::make_string(std::move(s))) != nullptr; }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Value::Type::object); }
  bool key(string_t& k) override {
    Value& obj = *stack_.back();
    obj.members.push_back(Member{std::move(k), Value{}});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Value::Type::array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  bool too_deep() const { return too_deep_; }

 private:
  bool number() {
    if (next_literal_ >= literals_.size()) return false;
    return add(Value::make_number_literal(std::string(literals_[next_literal_++]))) != nullptr;
  }

  // Places a finished value: the root, the pending member of an object or
  // the next element of an array. Returns where it now lives.
  Value* add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.type == Value::Type::object) {
      parent.members.back().value = std::move(v);
      return &parent.members.back().value;
    }
    parent.items.push_back(std::move(v));
    return &parent.items.back();
  }

  bool open(Value::Type type) {
    if (stack_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    Value v;
    v.type = type;
    stack_.push_back(add(std::move(v)));
    return true;
  }

  Value& root_;
  std::vector<std::string_view> literals_;
  std::size_t next_literal_ = 0;
  std::vector<Value*> stack_;
  std::string error_;
  bool too_deep_ = false;
};

}  // namespace

namespace {
// Numbers are read in the C locale whatever the process locale says.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}
}  // namespace

double literal_to_double(std::string_view literal) {
  return strtod_l(std::string(literal).c_str(), nullptr, c_locale());
}

float literal_to_float(std::string_view literal) {
  return strtof_l(std::string(literal).c_str(), nullptr, c_locale());
}

bool Value::is_integer_literal() const {
  return type == Type::number && text.find_first_of(".eE") == std::string::npos;
}

const Value* Value::find(std::string_view key) const {
  if (type != Type::object) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value Value::make_bool(bool b) {
  Value v;
  v.type = Type::boolean;
  v.boolean = b;
  return v;
}

Value Value::make_string(std::string s) {
  Value v;
  v.type = Type::string;
  v.text = std::move(s);
  return v;
}

Value Value::make_number_literal(std::string literal) {
  Value v;
  v.type = Type::number;
  v.text = std::move(literal);
  return v;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += len;
  }
  return true;
}

Value parse(std::string_view text) {
  // The JSON reader below would skip a byte-order mark silently; a file
  // that starts with one is not ours.
  if (text.starts_with("\xEF\xBB\xBF")) throw ParseError("byte-order mark before the JSON text");
  if (!is_valid_utf8(text)) throw ParseError("text is not valid UTF-8");
  // The reader below stops at a NUL byte as if the text ended there.
  if (text.find('\0') != std::string_view::npos) throw ParseError("NUL byte in the JSON text");
  std::vector<std::string_view> literals = number_literals(text);
  // The reader refuses a number no double can hold before it reports it,
  // yet such a number is well-formed JSON: a field decides whether it can
  // take it and an unknown key must still be skippable. The reader gets a
  // copy with each such literal blanked to "0" and spaces; the tree keeps
  // the literal as written.
  std::string patched;
  for (std::string_view lit : literals) {
    bool may_overflow = lit.size() > 300 || lit.find_first_of("eE") != std::string_view::npos;
    if (!may_overflow || std::isfinite(literal_to_double(lit))) continue;
    if (patched.empty()) patched.assign(text);
    auto at = static_cast<std::size_t>(lit.data() - text.data());
    patched[at] = '0';
    std::fill_n(patched.begin() + static_cast<std::ptrdiff_t>(at + 1), lit.size() - 1, ' ');
  }
  std::string_view input = patched.empty() ? text : std::string_view(patched);
  Value root;
  TreeBuilder builder(root, std::move(literals));
  bool ok = nlohmann::json::sax_parse(input.begin(), input.end(), &builder,
                                      nlohmann::json::input_format_t::json, true, false);
  if (!ok) {
    if (builder.too_deep()) throw ParseError("recursion limit exceeded");
    throw ParseError(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return root;
}

}  // namespace vade::json
