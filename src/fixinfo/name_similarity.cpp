#include "fixinfo/name_similarity.h"

#include "json/utf8.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace vade::fixinfo {
namespace {

// Keys longer than this are compared by their start only, which bounds the
// cost of the edit distance.
constexpr std::size_t kEditChars = 120;

std::u32string first_chars(std::string_view key) {
  std::u32string out;
  for (std::size_t i = 0; i < key.size() && out.size() < kEditChars;) {
    const json::Utf8Char ch = json::decode_utf8(key, i);
    out.push_back(ch.code_point);
    i += ch.size;
  }
  return out;
}

// Levenshtein distance with two rows of the table.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> prev(b.size() + 1), row(b.size() + 1);
  std::iota(prev.begin(), prev.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, replace});
    }
    std::swap(prev, row);
  }
  return prev[b.size()];
}

std::vector<std::string_view> words(std::string_view key) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t space = key.find(' ', start);
    out.push_back(key.substr(start, space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

}  // namespace

double name_similarity(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0.0;
  if (a == b) return 1.0;
  const std::u32string ea = first_chars(a), eb = first_chars(b);
  const double edit =
      1.0 - static_cast<double>(edit_distance(ea, eb)) / static_cast<double>(std::max(ea.size(), eb.size()));
  const std::vector<std::string_view> wa = words(a), wb = words(b);
  // A word of a counts each time it appears there, so a key that repeats
  // a word of the other could pass 1; the share is capped there.
  const auto common = std::count_if(wa.begin(), wa.end(), [&](std::string_view w) {
    return std::find(wb.begin(), wb.end(), w) != wb.end();
  });
  const double overlap =
      std::min(1.0, 2.0 * static_cast<double>(common) / static_cast<double>(wa.size() + wb.size()));
  return std::max(edit, overlap);
}

}  // namespace vade::fixinfo
