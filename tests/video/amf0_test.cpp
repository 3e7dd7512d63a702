// AMF0 byte for byte: what each value is written as, what a peer's bytes
// read as, and what they do not read as (unknown markers, short bytes,
// missing end markers, nesting past the limit).
#include "video/rtmp/amf0.h"

#include <gtest/gtest.h>

#include <string>

#include "video/rtmp_test_stream.h"

namespace vade::video {
namespace {

using test::Bytes;
using test::cat;
using test::hex;

using V = AmfValue;

Bytes encoded(const AmfValue& v) {
  Bytes out;
  amf_encode(v, out);
  return out;
}

TEST(Amf0Encoding, EachCaseByteForByte) {
  struct Case {
    const char* what;
    AmfValue value;
    const char* hex;
  };
  const Case cases[] = {
      {"number", V::of_number(1), "00 3FF0000000000000"},
      {"negative fraction", V::of_number(-2.5), "00 C004000000000000"},
      {"true", V::of_boolean(true), "01 01"},
      {"false", V::of_boolean(false), "01 00"},
      {"string", V::of_string("abc"), "02 0003 616263"},
      {"empty string", V::of_string(""), "02 0000"},
      {"UTF-8 string", V::of_string("é"), "02 0002 C3A9"},
      {"null", V::of_null(), "05"},
      {"object, properties in their order",
       V::of_object({{"tcUrl", V::of_string("x")}, {"app", V::of_number(0)}}),
       "03 0005 746355726C 02 0001 78  0003 617070 00 0000000000000000  000009"},
      {"empty object", V::of_object({}), "03 000009"},
      {"ECMA array with its count",
       V::of_ecma_array({{"stereo", V::of_boolean(true)}, {"b", V::of_null()}}),
       "08 00000002 0006 73746572656F 01 01 0001 62 05 000009"},
      {"nested", V::of_object({{"o", V::of_object({{"n", V::of_null()}})}}),
       "03 0001 6F 03 0001 6E 05 000009 000009"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encoded(c.value), hex(c.hex));
    auto back = amf_decode(encoded(c.value));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, c.value);
    EXPECT_TRUE(back->rest.empty());
  }
}

TEST(Amf0Encoding, EncodingAppends) {
  Bytes out = hex("AA");
  amf_encode(V::of_null(), out);
  amf_encode(V::of_boolean(true), out);
  EXPECT_EQ(out, hex("AA 05 0101"));
}

TEST(Amf0Encoding, AStringPastTheLengthFieldIsCutAtACharacter) {
  // 65534 ASCII bytes and then "é": the two-byte character would end at
  // 65536, so it goes whole.
  std::string s(65534, 'a');
  s += "é";
  Bytes out = encoded(V::of_string(s));
  ASSERT_EQ(out.size(), 3u + 65534);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0xFE);
  out = encoded(V::of_string(std::string(70000, 'b')));
  EXPECT_EQ(out.size(), 3u + 65535);
}

TEST(Amf0Decoding, WhatBytesReadAs) {
  struct Case {
    const char* hex;
    AmfValue value;
    std::size_t rest;
  };
  const Case cases[] = {
      {"02 0003 616263", V::of_string("abc"), 0},
      {"06", V::of_null(), 0},
      {"05 05", V::of_null(), 1},
      {"01 02", V::of_boolean(true), 0},
      {"00 4059000000000000 AA", V::of_number(100), 1},
      {"02 0002 C328", V::of_string("\xEF\xBF\xBD("), 0},  // invalid UTF-8 replaced
      // the declared count is not trusted
      {"08 000003E8 0001 61 05 000009", V::of_ecma_array({{"a", V::of_null()}}), 0},
      {"08 00000000 0001 61 05 000009", V::of_ecma_array({{"a", V::of_null()}}), 0},
      // an empty key is a key when no end marker follows it
      {"03 0000 05 000009", V::of_object({{"", V::of_null()}}), 0},
      // repeated keys stay, in order
      {"03 0001 61 05 0001 61 0101 000009",
       V::of_object({{"a", V::of_null()}, {"a", V::of_boolean(true)}}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto got = amf_decode(hex(c.hex));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(got->rest.size(), c.rest);
  }
}

TEST(Amf0Decoding, WhatReadsAsNothing) {
  for (const char* bytes : {
           "",                                 // empty
           "0A 00000000",                      // strict array
           "04", "07 0000", "09", "0B", "0C",  // markers not read
           "00 00000000000000",                // number short by a byte
           "01",                               // boolean without its byte
           "02 00",                            // length cut short
           "02 0005 6162",                     // string shorter than its length
           "03 0001 61 05",                    // object without its end marker
           "03 0001 61 05 0000",               // end marker cut short
           "08 0000",                          // ECMA array count cut short
           "03 0001 61 0A 000009",             // a value that does not read
           "03 0005 61 05 000009",             // a key that does not read
       }) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(amf_decode(hex(bytes)));
  }
}

// `depth` Objects (or ECMA arrays), each holding the next; the innermost
// holds a null.
Bytes nested(int depth, bool ecma) {
  const Bytes open = ecma ? hex("08 00000001 0001 6B") : hex("03 0001 6B");
  const Bytes close = hex("000009");
  Bytes out;
  for (int i = 0; i < depth; ++i) out.insert(out.end(), open.begin(), open.end());
  out.push_back(0x05);
  for (int i = 0; i < depth; ++i) out.insert(out.end(), close.begin(), close.end());
  return out;
}

TEST(Amf0Decoding, NestingPastThirtyTwoReadsAsNothing) {
  for (bool ecma : {false, true}) {
    SCOPED_TRACE(ecma ? "ECMA arrays" : "objects");
    auto deepest = amf_decode(nested(32, ecma));
    ASSERT_TRUE(deepest);
    const AmfValue* v = &deepest->value;
    int depth = 0;
    while (!v->properties.empty()) {
      v = &v->properties[0].value;
      ++depth;
    }
    EXPECT_EQ(depth, 32);
    EXPECT_FALSE(amf_decode(nested(33, ecma)));
    EXPECT_FALSE(amf_decode(nested(100000, ecma)));
  }
}

TEST(Amf0Decoding, ACommandsValuesEndAtTheFirstThatDoesNotRead) {
  const Bytes command = cat({hex("02 0007 5F726573756C74"),  // "_result"
                             hex("00 4010000000000000"),     // 4
                             hex("05"),
                             hex("00 4008000000000000"),  // 3
                             hex("0A 00000000"),          // a strict array
                             hex("05")});
  const std::vector<AmfValue> values = amf_decode_all(command);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], V::of_string("_result"));
  EXPECT_EQ(values[1], V::of_number(4));
  EXPECT_EQ(values[2], V::of_null());
  EXPECT_EQ(values[3], V::of_number(3));
  EXPECT_TRUE(amf_decode_all({}).empty());
}

TEST(Amf0Properties, StringPropertyLookup) {
  const AmfValue info = V::of_object({{"level", V::of_string("error")},
                                      {"code", V::of_string("NetStream.Publish.BadName")},
                                      {"description", V::of_number(5)},
                                      {"code", V::of_string("second")}});
  EXPECT_EQ(amf_string_property(info, "level"), "error");
  EXPECT_EQ(amf_string_property(info, "code"), "NetStream.Publish.BadName");
  EXPECT_EQ(amf_string_property(info, "description"), "") << "not a string";
  EXPECT_EQ(amf_string_property(info, "missing"), "");
  EXPECT_EQ(amf_string_property(V::of_ecma_array({{"k", V::of_string("v")}}), "k"), "v");
  EXPECT_EQ(amf_string_property(V::of_string("level"), "level"), "") << "not an object";
  EXPECT_EQ(amf_string_property(V::of_null(), "level"), "");
}

}  // namespace
}  // namespace vade::video
