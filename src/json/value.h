// The JSON tree every file and command of the program is read into.
//
// Unlike a general-purpose JSON library this tree keeps what the record
// rules need: members in the order written, repeated keys (a file must
// refuse them), and the literal text of every number, so an integer field
// can refuse `128.0` and a 32-bit float field can round the written
// decimal directly to the nearest float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vade::json {

struct Member;

struct Value {
  enum class Type : std::uint8_t { null, boolean, number, string, array, object };

  Type type = Type::null;
  bool boolean = false;
  // string: the decoded text (UTF-8); number: the literal as written.
  std::string text;
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members, document order, repeats kept

  bool is_null() const { return type == Type::null; }
  bool is_object() const { return type == Type::object; }
  bool is_array() const { return type == Type::array; }
  bool is_string() const { return type == Type::string; }
  bool is_number() const { return type == Type::number; }
  bool is_bool() const { return type == Type::boolean; }

  // A number written without fraction and exponent ("-0" included).
  bool is_integer_literal() const;

  // The last member with this key (later wins, as in command arguments),
  // or nullptr when the object has none or this is not an object.
  const Value* find(std::string_view key) const;

  static Value make_null();
  static Value make_bool(bool b);
  static Value make_string(std::string s);
  static Value make_number_literal(std::string literal);
};

struct Member {
  std::string key;
  Value value;
};

// Defined once Member is complete: building a Value instantiates the
// members vector's destructor.
inline Value Value::make_null() { return Value{}; }

// Parsing failed: not JSON, not UTF-8, a byte-order mark, trailing text,
// or nesting deeper than kMaxDepth.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Nesting deeper than this is refused, so neither parsing nor freeing a
// hostile document can exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one whole JSON text: valid UTF-8 throughout, no byte-order mark,
// only space, tab, LF and CR around the one value, numbers exactly as the
// JSON grammar writes them (a literal beyond the double range included).
// Throws ParseError.
Value parse(std::string_view text);

// A number literal's value, read in the C locale: correctly rounded to
// the nearest double or float, infinite beyond their range.
double literal_to_double(std::string_view literal);
float literal_to_float(std::string_view literal);

// True when the bytes are valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

}  // namespace vade::json
