// Number literals by the JSON grammar, for the parser's tests and for the
// command path that must refuse the same ones.
#pragma once

#include <string>
#include <vector>

namespace vade::json::testing {

inline const std::vector<std::string> kValidNumbers = {
    "0",      "-0",     "7",     "-12",   "1.5e3", "1E+2",      "-0.0e-0", "1e999",
    "-1e999", "1e-999", "0.5",   "10.25", "2e0",   "1E-05",     "-12.5E+12",
    "123456789012345678901234567890.123456789e-123456789",
};

inline const std::vector<std::string> kInvalidNumbers = {
    "01",      "-01",      "00",        "1.",     ".5",       "-.5",     "+1",
    "1e",      "1e+",      "1E-",       "0x1",    "5e555e5",  "1e400.0.0", "1e999-1",
    "NaN",     "Infinity", "-Infinity", "-",      "1.e3",     "0.e1",    "--1",
    "1.5.5",   "1e5.5",    "1ee5",      "1e5e",   "1 2",      "1_000",   "\xEF\xBC\x91",
    "1e+-5",   "- 1",      "1.0f",      "0b1",
};

}  // namespace vade::json::testing
