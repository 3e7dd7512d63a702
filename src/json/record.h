// Reading records from the JSON tree and writing them back.
//
// A record type declares its fields once, in declared order, and the same
// list drives both directions:
//
//   struct Window {
//     std::string name = "Show";
//     std::vector<std::uint8_t> days{0, 1, 2, 3, 4};
//     static constexpr std::string_view json_name = "TimeWindow";
//     template <class Self, class F> static void fields(Self& self, F&& f) {
//       f("name", self.name);
//       f("days", self.days);
//     }
//   };
//
// A default-constructed record is the record's own default: a missing key
// keeps the field's default. `f(key, field, Field::omit_empty)` writes the
// field only when it is not empty (a bool only when true);
// `Field::required` makes a missing key an error.
//
// A record that is only ever written (a status answer) may declare
// `fields(const T& self, F&& f)` and pass a value worked out from its other
// fields, `f("duration", self.track ? self.track->duration : std::nullopt)`;
// reading such a record does not compile.
//
// Reading rules: a record is an object or an array (fields in declared
// order; shorter keeps defaults, longer is an error); unknown keys are
// skipped; a repeated key is an error in files (Dupes::refuse) and the
// later one wins in command arguments (Dupes::last_wins); null is no value
// of any field unless the field is std::optional; unsigned fields refuse
// fractions, exponents, negatives and values beyond their width; floats take
// any number, a 32-bit field rounding the written decimal to the nearest
// float and refusing one beyond the float range; enumerations are a word or
// an object holding only the word with a null value. The first error throws
// ReadError with a reason in these forms:
//   invalid type: null, expected struct Settings
//   invalid value: integer `256`, expected u8
//   unknown variant `Icecast`, expected one of `shoutcast1`, `shoutcast2`, `icecast`
//   invalid length 7, expected fewer elements in array
//   duplicate field `calls`
//   missing field `path`
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/value.h"
#include "json/writer.h"

namespace vade::json {

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Dupes { refuse, last_wins };

enum class Field { plain, omit_empty, required };

struct ReadContext {
  Dupes dupes = Dupes::refuse;
};

// How a found value is named in reasons: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map. Strings
// and literals are cut as excerpts.
std::string describe(const Value& v);

// Outside text that a reason repeats (a refused value, an unknown word, a
// repeated key) is cut to at most this many bytes, so a huge value gives a
// short sentence.
inline constexpr std::size_t kExcerptBytes = 80;

// The text itself when it fits kExcerptBytes; else its head, cut at a
// character boundary, followed by "…".
std::string excerpt(std::string_view text);

[[noreturn]] void fail_type(const Value& found, std::string_view expected);
[[noreturn]] void fail_value(const Value& found, std::string_view expected);
[[noreturn]] void fail_length(std::size_t found, std::string_view expected);
[[noreturn]] void fail_duplicate(std::string_view key);
[[noreturn]] void fail_missing(std::string_view key);
[[noreturn]] void fail_variant(std::string_view word, const std::string_view* words,
                               std::size_t count);

template <class T>
concept RecordType = requires { T::json_name; };

// An enumeration read and written as a word: specialise EnumWords with
// `json_name` and `words`, the word of enumerator i at index i.
template <class E>
struct EnumWords;

template <class E>
concept WordEnum = std::is_enum_v<E> && requires { EnumWords<E>::words; };

// ---- scalar readers -------------------------------------------------------

void read_value(const Value& v, std::string& out, const ReadContext& ctx);
void read_value(const Value& v, bool& out, const ReadContext& ctx);
void read_value(const Value& v, float& out, const ReadContext& ctx);
void read_value(const Value& v, double& out, const ReadContext& ctx);
void read_value(const Value& v, Value& out, const ReadContext& ctx);

// Unsigned integers: a literal without fraction or exponent within
// [0, max]; `type_name` is "u8", "u16", ... as named in reasons.
std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name);
std::int64_t read_signed(const Value& v, std::int64_t min, std::int64_t max,
                         std::string_view type_name);

template <class I>
  requires std::integral<I> && (!std::same_as<I, bool>)
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_unsigned_v<I>) {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  } else {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  }
}

template <class I>
  requires std::integral<I> && (!std::same_as<I, bool>) && (!std::same_as<I, char>)
void read_value(const Value& v, I& out, const ReadContext&) {
  if constexpr (std::is_unsigned_v<I>) {
    out = static_cast<I>(read_unsigned(v, std::numeric_limits<I>::max(), integer_type_name<I>()));
  } else {
    out = static_cast<I>(read_signed(v, std::numeric_limits<I>::min(),
                                     std::numeric_limits<I>::max(), integer_type_name<I>()));
  }
}

template <WordEnum E>
void read_value(const Value& v, E& out, const ReadContext&) {
  constexpr auto& words = EnumWords<E>::words;
  auto match = [&](std::string_view w) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == w) {
        out = static_cast<E>(i);
        return;
      }
    }
    fail_variant(w, words.data(), words.size());
  };
  if (v.is_string()) return match(v.text);
  if (v.is_object()) {
    if (v.members.size() != 1) {
      throw ReadError("invalid value: map, expected map with a single key");
    }
    const Member& m = v.members.front();
    match(m.key);
    if (!m.value.is_null()) {
      fail_type(m.value, "unit variant");
    }
    return;
  }
  fail_type(v, std::string("enum ") + std::string(EnumWords<E>::json_name));
}

template <class T>
void read_value(const Value& v, std::optional<T>& out, const ReadContext& ctx) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T item{};
  read_value(v, item, ctx);
  out = std::move(item);
}

template <class T>
void read_value(const Value& v, std::vector<T>& out, const ReadContext& ctx) {
  if (!v.is_array()) fail_type(v, "a sequence");
  std::vector<T> list;
  list.reserve(v.items.size());
  for (const Value& item : v.items) {
    T elem{};
    read_value(item, elem, ctx);
    list.push_back(std::move(elem));
  }
  out = std::move(list);
}

template <class T>
void read_value(const Value& v, std::map<std::string, T>& out, const ReadContext& ctx) {
  if (!v.is_object()) fail_type(v, "a map");
  std::map<std::string, T> map;
  for (const Member& m : v.members) {
    T elem{};
    read_value(m.value, elem, ctx);
    auto [it, fresh] = map.insert_or_assign(m.key, std::move(elem));
    if (!fresh && ctx.dupes == Dupes::refuse) fail_duplicate(m.key);
  }
  out = std::move(map);
}

namespace detail {
// For each member of the object: true when a later member has the same key.
std::vector<bool> overridden_later(const Value& object);

// The fields of a record already read; records of up to 64 fields (all of
// ours) need no allocation, which matters when a file holds thousands.
class FieldSet {
 public:
  explicit FieldSet(std::size_t count) {
    if (count > 64) many_.assign(count, false);
  }
  bool has(std::size_t i) const { return many_.empty() ? ((few_ >> i) & 1u) != 0 : many_[i]; }
  void add(std::size_t i) {
    if (many_.empty()) {
      few_ |= std::uint64_t{1} << i;
    } else {
      many_[i] = true;
    }
  }

 private:
  std::uint64_t few_ = 0;
  std::vector<bool> many_;
};
}  // namespace detail

template <RecordType T>
void read_value(const Value& v, T& out, const ReadContext& ctx) {
  T rec{};
  std::size_t count = 0;
  T::fields(rec, [&](std::string_view, auto&, Field = Field::plain) { ++count; });

  if (v.is_object()) {
    detail::FieldSet seen(count);
    std::vector<bool> skip;
    if (ctx.dupes == Dupes::last_wins) skip = detail::overridden_later(v);
    for (std::size_t j = 0; j < v.members.size(); ++j) {
      const Member& m = v.members[j];
      if (!skip.empty() && skip[j]) continue;
      std::size_t i = 0;
      bool done = false;
      T::fields(rec, [&](std::string_view key, auto& field, Field = Field::plain) {
        if (!done && key == m.key) {
          if (seen.has(i)) fail_duplicate(key);
          seen.add(i);
          read_value(m.value, field, ctx);
          done = true;
        }
        ++i;
      });
    }
    std::size_t i = 0;
    T::fields(rec, [&](std::string_view key, auto&, Field flag = Field::plain) {
      if (flag == Field::required && !seen.has(i)) fail_missing(key);
      ++i;
    });
  } else if (v.is_array()) {
    if (v.items.size() > count) fail_length(v.items.size(), "fewer elements in array");
    std::size_t i = 0;
    T::fields(rec, [&](std::string_view, auto& field, Field flag = Field::plain) {
      if (i < v.items.size()) {
        read_value(v.items[i], field, ctx);
      } else if (flag == Field::required) {
        fail_length(v.items.size(), std::string("struct ") + std::string(T::json_name) +
                                        " with " + std::to_string(count) + " elements");
      }
      ++i;
    });
  } else {
    fail_type(v, std::string("struct ") + std::string(T::json_name));
  }
  out = std::move(rec);
}

// ---- writers --------------------------------------------------------------

inline void write_value(Writer& w, const std::string& s) { w.string(s); }
inline void write_value(Writer& w, bool b) { w.boolean(b); }
inline void write_value(Writer& w, float f) { w.f32(f); }
inline void write_value(Writer& w, double d) { w.f64(d); }
inline void write_value(Writer& w, const Value& v) { w.value(v); }

template <class I>
  requires std::integral<I> && (!std::same_as<I, bool>) && (!std::same_as<I, char>)
void write_value(Writer& w, I n) {
  if constexpr (std::is_unsigned_v<I>) {
    w.uint(n);
  } else {
    w.integer(n);
  }
}

template <WordEnum E>
void write_value(Writer& w, E e) {
  w.string(EnumWords<E>::words[static_cast<std::size_t>(e)]);
}

template <class T>
void write_value(Writer& w, const std::optional<T>& o) {
  if (o) {
    write_value(w, *o);
  } else {
    w.null();
  }
}

template <class T>
void write_value(Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& item : list) write_value(w, item);
  w.end_array();
}

// Fixed-size arrays are written only.
template <class T, std::size_t N>
void write_value(Writer& w, const std::array<T, N>& list) {
  w.begin_array();
  for (const T& item : list) write_value(w, item);
  w.end_array();
}

template <class T>
void write_value(Writer& w, const std::map<std::string, T>& map) {
  w.begin_object();
  for (const auto& [k, item] : map) {
    w.key(k);
    write_value(w, item);
  }
  w.end_object();
}

template <RecordType T>
void write_value(Writer& w, const T& rec) {
  w.begin_object();
  T::fields(rec, [&](std::string_view key, const auto& field, Field flag = Field::plain) {
    if constexpr (requires { field.empty(); }) {
      if (flag == Field::omit_empty && field.empty()) return;
    } else if constexpr (std::same_as<std::remove_cvref_t<decltype(field)>, bool>) {
      if (flag == Field::omit_empty && !field) return;
    }
    w.key(key);
    write_value(w, field);
  });
  w.end_object();
}

// ---- whole texts ----------------------------------------------------------

// Reads a record (or any readable type) from a file's text: whole-text
// rules of parse(), repeated keys refused. Throws ParseError or ReadError.
template <class T>
T from_file_text(std::string_view text) {
  Value tree = parse(text);
  T out{};
  read_value(tree, out, ReadContext{Dupes::refuse});
  return out;
}

// Reads from a parsed command argument: the later of repeated keys wins.
template <class T>
T from_argument(const Value& v) {
  T out{};
  read_value(v, out, ReadContext{Dupes::last_wins});
  return out;
}

template <class T>
std::string to_text(const T& value, Layout layout) {
  std::string out;
  out.reserve(128);
  Writer w(out, layout);
  write_value(w, value);
  return out;
}

}  // namespace vade::json
