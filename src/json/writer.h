// Streaming JSON writer with the program's own text forms.
//
// Strings escape only the quotation mark, the backslash and control
// characters (\b \t \n \f \r, others as \u00xx); "/" and non-ASCII stay as
// they are. Floats are the shortest text that reads back to the same value,
// whole ones with ".0", a 32-bit value printed as a 32-bit float (0.1f is
// "0.1"); non-finite floats are null. The pretty layout indents by two
// spaces, puts every member and element on its own line, writes empty
// containers as {} and [], uses LF only and ends without a line feed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vade::json {

struct Value;

enum class Layout { compact, pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Starts a member of the current object; the value follows.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void uint(std::uint64_t n);
  void integer(std::int64_t n);
  void f32(float f);
  void f64(double d);
  void string(std::string_view s);
  // Writes a parsed value back (numbers as their literal).
  void value(const Value& v);

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  struct Level {
    bool first = true;
  };
  std::string& out_;
  Layout layout_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends s as a JSON string literal.
void append_escaped(std::string& out, std::string_view s);
// Shortest round-trip text of a float; "null" when not finite.
std::string format_f32(float f);
std::string format_f64(double d);

}  // namespace vade::json
