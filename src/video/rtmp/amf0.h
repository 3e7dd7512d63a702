// AMF0 values as RTMP commands carry them: encoding, decoding and the one
// property lookup the publisher needs.
//
// Decoding reads bytes a peer sent and never fails loudly: bytes it does
// not read give nothing. Objects and ECMA arrays nested more than
// kAmfMaxDepth deep give nothing too, so hostile nesting costs no deep
// recursion; an ECMA array's declared count is skipped, not trusted, and a
// string's bytes are taken only when they are all there. Invalid UTF-8 in
// a string or key becomes U+FFFD. Properties keep their order both ways.
//
// Pure functions; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vade::video {

inline constexpr int kAmfMaxDepth = 32;
// A string or key longer than this is cut at a character boundary when
// written.
inline constexpr std::size_t kAmfMaxString = 65535;

struct AmfProperty;

struct AmfValue {
  enum class Kind : std::uint8_t { number, boolean, string, object, null, ecma_array };
  Kind kind = Kind::null;
  double number = 0;
  bool boolean = false;
  std::string text;
  std::vector<AmfProperty> properties;  // Object and EcmaArray, in order

  static AmfValue of_number(double n);
  static AmfValue of_boolean(bool b);
  static AmfValue of_string(std::string s);
  static AmfValue of_null();
  static AmfValue of_object(std::vector<AmfProperty> props);
  static AmfValue of_ecma_array(std::vector<AmfProperty> props);

  bool operator==(const AmfValue&) const;
};

struct AmfProperty {
  std::string key;
  AmfValue value;

  bool operator==(const AmfProperty&) const;
};

// Appends one value: markers 00 number, 01 boolean, 02 string, 03 object,
// 05 null, 08 ECMA array (with its property count); a property list ends
// with 00 00 09.
void amf_encode(const AmfValue& value, std::vector<std::uint8_t>& out);

struct AmfDecoded {
  AmfValue value;
  std::span<const std::uint8_t> rest;
};

// One value from the start of `bytes` and what follows it, or nothing.
// Undefined (06) reads as Null.
std::optional<AmfDecoded> amf_decode(std::span<const std::uint8_t> bytes);

// The values of a command: decoded one after the other until one does not
// read.
std::vector<AmfValue> amf_decode_all(std::span<const std::uint8_t> bytes);

// The string value of the first property named `key` of an Object or ECMA
// array; empty when there is none or it is no string.
std::string amf_string_property(const AmfValue& value, std::string_view key);

}  // namespace vade::video
