#include "fixinfo/name_similarity.h"

#include <gtest/gtest.h>

#include <string>

namespace vade::fixinfo {
namespace {

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(NameSimilarity, LargerOfEditAndWordOverlap) {
  const std::string kE = "\xC3\xA9";  // é: one character, two bytes
  const struct {
    std::string a, b;
    double want;
  } cases[] = {
      {"a b c", "c b a", 1.0},
      {"abc", "abd", 2.0 / 3},
      {"", "abc", 0.0},
      {"abc", "", 0.0},
      {"", "", 0.0},
      {"same", "same", 1.0},
      {"abc", "xyz", 0.0},
      {"kitten", "sitting", 4.0 / 7},
      {"the song", "the other song", 0.8},      // 2 common of 2 + 3 words
      {"caf" + kE, "cafe", 0.75},                // distance in characters
      // A word of a counts each time; the share stays at most 1.
      {"love love love", "love", 1.0},
      {"love", "love love love", 0.5},
      {"love love", "love me", 1.0},
      // Only the first 120 characters take part in the edit distance ...
      {repeat("a", 120) + "xyz", repeat("a", 120) + "uvw", 1.0},
      {"b" + repeat("a", 149), repeat("a", 150), 119.0 / 120},
      {repeat(kE, 100) + repeat("a", 20) + "q", repeat(kE, 100) + repeat("b", 20) + "q", 5.0 / 6},
      // ... while the word overlap uses the whole keys.
      {repeat("x", 125) + " end", "end " + repeat("y", 125), 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(name_similarity(c.a, c.b), c.want, 1e-12) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace vade::fixinfo
