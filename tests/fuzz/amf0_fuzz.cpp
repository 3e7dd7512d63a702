// libFuzzer target for the AMF0 reader: a server's command payload,
// decoded as the publisher decodes it.
//
// Whatever comes, objects nest at most kAmfMaxDepth deep, every value
// written back reads back as the same bytes, a value's rest is a tail of
// what it was read from, and the property lookup the publisher uses holds
// valid UTF-8. A broken property aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "video/rtmp/amf0.h"

namespace {

using namespace vade::video;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "amf0_fuzz: %s\n", what);
  std::abort();
}

int nesting(const AmfValue& v) {
  int deepest = 0;
  for (const AmfProperty& p : v.properties) deepest = std::max(deepest, nesting(p.value));
  const bool holds = v.kind == AmfValue::Kind::object || v.kind == AmfValue::Kind::ecma_array;
  return deepest + (holds ? 1 : 0);
}

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto one = amf_decode(bytes)) {
    if (one->rest.size() >= size || one->rest.data() + one->rest.size() != data + size) {
      fault("the rest is no tail of the input");
    }
  }

  const std::vector<AmfValue> values = amf_decode_all(bytes);
  std::vector<std::uint8_t> written;
  for (const AmfValue& v : values) {
    if (nesting(v) > kAmfMaxDepth) fault("nested deeper than the bound");
    amf_encode(v, written);
    for (const char* key : {"code", "level", "description"}) {
      if (!valid_utf8(amf_string_property(v, key))) fault("a property that is no UTF-8");
    }
  }
  const std::vector<AmfValue> again = amf_decode_all(written);
  if (again.size() != values.size()) fault("written back, another count of values");
  std::vector<std::uint8_t> rewritten;
  for (const AmfValue& v : again) amf_encode(v, rewritten);
  if (rewritten != written) fault("written back, other bytes");
  return 0;
}
