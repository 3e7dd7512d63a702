/*
 * Parses JSON text into the Value tree and turns number literals into double or float. parse
 * refuses a leading byte-order mark and then runs a Parser over the text. The Parser moves one
 * cursor from the first byte to the last. It dispatches on the first byte of each value to the
 * object, array, string, literal or number reader, and each reader leaves the cursor just past
 * what it consumed. Any fault throws ParseError with a line and column, and parse gives it a UTF-8
 * or NUL message instead when the whole text has that fault. Numbers stay as their literal text
 * until literal_to_double or literal_to_float reads them.
 */
#include "json/value.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>
#include <system_error>
#include <utility>

#include "json/utf8.h"

namespace vade::json {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// True when one of the eight bytes ends a plain run inside a string: a
// quotation mark, a backslash, a control character or a non-ASCII byte.
// (Each test flags a word holding such a byte and never one without.)
constexpr bool has_stop_byte(std::uint64_t w) {
  // XOR with the broadcast byte turns each byte equal to it into zero, so the zero-byte test on
  // the next lines finds quotation marks and backslashes.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  // A byte below 0x20 borrows when 0x20 is subtracted and keeps its high bit clear in ~w, so the
  // mask sets its high bit; OR-ing w itself in the return line catches bytes of 0x80 and above.
  const std::uint64_t control = (w - kOnes * 0x20) & ~w;
  return ((zero_quote | zero_backslash | control | w) & kHighs) != 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a character that is not a hex digit; hex4 refuses it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent reader of RFC 8259 JSON straight into the tree.
// Recursion is bounded by kMaxDepth. Objects and arrays collect their
// members on shared scratch stacks and take them in one allocation when
// they close.
class Parser {
 public:
  // begin_ stays fixed so fail can count lines from the start; p_ is the cursor and end_ is one
  // past the last byte, so no NUL terminator is needed.
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Only whitespace may follow the one value: for "1 2" the number stops at the space, the space
  // is skipped, and '2' fails as trailing text.
  Value document() {
    Value root;
    skip_space();
    value(root, 0);
    skip_space();
    if (p_ != end_) fail("text after the JSON value");
    return root;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < p_; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    throw ParseError("syntax error at line " + std::to_string(line) + ", column " +
                     std::to_string(p_ - line_start + 1) + ": " + what);
  }

  // Only the four JSON whitespace bytes are skipped; a form feed or a NUL is left for the next
  // reader to refuse.
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // out must be a default Value: the false and null cases rely on its default type and boolean
  // rather than setting them.
  void value(Value& out, std::size_t depth) {
    if (p_ == end_) fail("unexpected end of text");
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"':
        out.type = Value::Type::string;
        return string(out.text);
      case 't':
        word("true");
        out.type = Value::Type::boolean;
        out.boolean = true;
        return;
      case 'f':
        word("false");
        out.type = Value::Type::boolean;
        return;
      case 'n':
        word("null");
        return;
      default:
        // A leading '+' or '.', a stray '}' and any other byte that starts no value are refused
        // here.
        if (*p_ != '-' && !is_digit(*p_)) fail("unexpected character");
        return number(out);
    }
  }

  void word(std::string_view w) {
    // The length is checked first so memcmp never reads past end_; only the literal's own bytes
    // are compared, so the 'X' of "trueX" is refused by whatever reads next.
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) {
      fail("invalid literal");
    }
    p_ += w.size();
  }

  // -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?, kept as written.
  // Whatever follows must be structure, space or the end; the caller
  // refuses other characters.
  void number(Value& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) fail("invalid number");
    // A leading zero ends the integer part at once, so the digit in "01" is caught by the trailing
    // check below.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) fail("invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) fail("invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    // "01", "1.5.5", "5e5e5": the literal is over, its text is not.
    if (p_ != end_ && (is_digit(*p_) || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' ||
                       *p_ == '-')) {
      fail("invalid number");
    }
    // The literal is kept exactly, e.g. "-0.50e+3" stays as written.
    out.type = Value::Type::number;
    out.text.assign(start, p_);
  }

  // Advances over bytes a string holds as they are: ASCII other than the
  // quotation mark, the backslash and controls, and valid UTF-8 sequences.
  void plain_run() {
    for (;;) {
      // Whole words are tested only while at least 8 bytes remain, so memcpy never reads past
      // end_; the tail goes through the byte path.
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        if (has_stop_byte(w)) break;
        p_ += 8;
      }
      if (p_ == end_) return;
      const auto c = static_cast<unsigned char>(*p_);
      if (c >= 0x80) {
        // The cursor advances by the size decode_utf8 reports for the sequence starting here.
        const Utf8Char ch = decode_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (!ch.valid) fail("invalid UTF-8");
        p_ += ch.size;
      } else if (c == '"' || c == '\\' || c < 0x20) {
        return;
      } else {
        ++p_;
      }
    }
  }

  // Builds out from plain runs, each copied with one assign or append, alternating with single
  // escapes; on return the cursor is past the closing quotation mark.
  void string(std::string& out) {
    ++p_;  // the opening quotation mark
    const char* run = p_;
    plain_run();
    out.assign(run, p_);
    for (;;) {
      if (p_ == end_) fail("unterminated string");
      if (*p_ == '"') {
        ++p_;
        return;
      }
      // Reaching here means plain_run stopped on a byte below 0x20, since it returns only on end,
      // quote, backslash or control.
      if (*p_ != '\\') fail("control character in a string");
      ++p_;
      escape(out);
      run = p_;
      plain_run();
      out.append(run, p_);
    }
  }

  // Reads exactly four hex digits in either case, most significant first: "00e9" gives 0xE9.
  char32_t hex4() {
    if (end_ - p_ < 4) fail("invalid escape");
    char32_t u = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(p_[i]);
      if (d < 0) fail("invalid escape");
      u = (u << 4) | static_cast<char32_t>(d);
    }
    p_ += 4;
    return u;
  }

  // One escape after its backslash; \u escapes of surrogates must pair.
  void escape(std::string& out) {
    if (p_ == end_) fail("unterminated string");
    const char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      // Stepping back makes the error column point at the bad escape letter.
      default: --p_; fail("invalid escape");
    }
    char32_t cp = hex4();
    // A low surrogate is accepted only as the second half of a pair, which the branch below
    // consumes.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone low surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("lone high surrogate");
      p_ += 2;
      const char32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone high surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
  }

  // The root is at depth 0 and children at depth + 1, so 128 nested containers pass and the 129th
  // throws, without line and column because this bypasses fail.
  void object(Value& out, std::size_t depth) {
    if (depth >= kMaxDepth) throw ParseError("recursion limit exceeded");
    ++p_;
    out.type = Value::Type::object;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return;
    }
    // Nested containers push above base and erase back down to their own base before returning, so
    // everything past base belongs to this object when it closes.
    const std::size_t base = members_.size();
    for (;;) {
      if (p_ == end_ || *p_ != '"') fail("expected a key");
      Member m;
      // Keys use the same string reader, so their escapes are decoded; repeated keys become
      // separate members.
      string(m.key);
      skip_space();
      if (p_ == end_ || *p_ != ':') fail("expected ':'");
      ++p_;
      skip_space();
      value(m.value, depth + 1);
      members_.push_back(std::move(m));
      skip_space();
      if (p_ == end_) fail("unexpected end of text");
      if (*p_ == '}') break;
      if (*p_ != ',') fail("expected ',' or '}'");
      ++p_;
      skip_space();
    }
    ++p_;
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    // Each member is pushed only after its value is complete, so the tail past base is exactly
    // this object's members in order; erasing it restores the stack for the enclosing level.
    out.members.assign(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
    members_.erase(first, members_.end());
  }

  void array(Value& out, std::size_t depth) {
    if (depth >= kMaxDepth) throw ParseError("recursion limit exceeded");
    ++p_;
    out.type = Value::Type::array;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return;
    }
    const std::size_t base = items_.size();
    for (;;) {
      Value item;
      value(item, depth + 1);
      items_.push_back(std::move(item));
      skip_space();
      if (p_ == end_) fail("unexpected end of text");
      if (*p_ == ']') break;
      if (*p_ != ',') fail("expected ',' or ']'");
      ++p_;
      skip_space();
    }
    ++p_;
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(base);
    // Same move-and-erase as in object, on the separate items_ stack.
    out.items.assign(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
    items_.erase(first, items_.end());
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  // At any moment these hold the finished members and items of every open container, outermost
  // first, reused across one whole parse.
  std::vector<Member> members_;
  std::vector<Value> items_;
};

// Numbers are read in the C locale whatever the process locale says.
locale_t c_locale() {
  // Created once on first use by a thread-safe static initialisation and kept for the life of the
  // process.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

// from_chars rounds correctly and needs no locale, but leaves a value
// beyond the range unset; strtod then gives infinity or zero.
template <class F>
F literal_to(std::string_view literal, F (*slow)(const char*, char**, locale_t)) {
  F out{};
  auto res = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  // Accepted only when the whole literal was read without error; "1e400" gives result_out_of_range
  // and falls through.
  if (res.ec == std::errc{} && res.ptr == literal.data() + literal.size()) return out;
  // The _l functions need a NUL-terminated copy and use the C locale, so the decimal point is
  // always '.'; "1e400" becomes infinity here.
  return slow(std::string(literal).c_str(), nullptr, c_locale());
}

}  // namespace

double literal_to_double(std::string_view literal) { return literal_to<double>(literal, strtod_l); }

float literal_to_float(std::string_view literal) { return literal_to<float>(literal, strtof_l); }

bool Value::is_integer_literal() const {
  // A literal that passed the number grammar and has no '.', 'e' or 'E' is digits with an optional
  // '-': "128" yes, "128.0" and "1e2" no.
  return type == Type::number && text.find_first_of(".eE") == std::string::npos;
}

const Value* Value::find(std::string_view key) const {
  if (type != Type::object) return nullptr;
  // Scans from the back so the last of repeated keys wins; the search is linear because members
  // keep document order, not an index.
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
  // ASCII bytes skip decode_utf8; any other byte starts a sequence whose reported size advances i.
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char ch = decode_utf8(bytes, i);
    if (!ch.valid) return false;
    i += ch.size;
  }
  return true;
}

Value parse(std::string_view text) {
  // Refused before parsing, so this message takes precedence over any other fault.
  if (text.starts_with("\xEF\xBB\xBF")) throw ParseError("byte-order mark before the JSON text");
  try {
    return Parser(text).document();
  } catch (const ParseError&) {
    // A refused text is named by its first fault in this order, checked
    // only once it is refused.
    if (!is_valid_utf8(text)) throw ParseError("text is not valid UTF-8");
    // With valid UTF-8, a NUL inside a string fails as a control character and elsewhere as an
    // unexpected character or trailing text; either way it gets this message.
    if (text.find('\0') != std::string_view::npos) throw ParseError("NUL byte in the JSON text");
    throw;
  }
}

}  // namespace vade::json
