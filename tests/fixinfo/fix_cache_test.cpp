// The fix-info cache: freshness, the entry limit, what a store keeps, the
// strict reading of fixinfo-cache.json and its compact form on disk.
//
// Each test works in its own data folder: the cache holds one folder's map
// at a time and reads the file afresh when the folder changes, which the
// tests use to read back what a store wrote.
#include "fixinfo/fix_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "json/value.h"

namespace vade::fixinfo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_bytes;
using testing::write_bytes;

// One day in seconds; 60 days is 5,184,000 and 3 days is 259,200.
constexpr std::uint64_t kDay = 86'400;

// Fixes the artist and, by default, the source, leaving every other field at its default, so equal
// titles give equal candidates.
Candidate cand(std::string title, std::string source = "iTunes") {
  Candidate c;
  c.title = std::move(title);
  c.artist = "The Lakes";
  c.source = std::move(source);
  return c;
}

// Titles run from prefix+"0" to prefix+(n-1); an `n` of 0 gives an empty list.
std::vector<Candidate> cands(int n, const std::string& prefix = "Song ") {
  std::vector<Candidate> out;
  for (int i = 0; i < n; ++i) out.push_back(cand(prefix + std::to_string(i)));
  return out;
}

// Makes the cache let go of the folder's map, so its next use reads the file.
void forget() {
  // Checking another, empty folder makes the cache drop the current folder's map; the key and time
  // do not matter, and the result is discarded.
  TempDir other;
  (void)fix_cache_check(other.path(), "|", 0);
}

// Collects the top-level keys of the cache file. A set ignores the order in which the file lists
// them.
std::set<std::string> file_keys(const fs::path& data_dir) {
  json::Value doc = json::parse(read_bytes(data_dir / kFixCacheFile));
  std::set<std::string> keys;
  for (const json::Member& m : doc.members) keys.insert(m.key);
  return keys;
}

// An entry with candidates stays fresh while its age is under 60 days, and an empty one while its
// age is under 3 days; at exactly the limit it is stale. A stamp later than now counts as fresh.
TEST(FixCache, FreshnessDependsOnAgeAndWhetherAnythingWasFound) {
  struct Case {
    const char* name;
    bool found;
    std::uint64_t at;
    std::uint64_t now;
    bool fresh;
  };
  const std::uint64_t t = 1'800'000'000;
  const Case cases[] = {
      {"candidates, 59 days", true, t, t + 59 * kDay, true},
      {"candidates, 61 days", true, t, t + 61 * kDay, false},
      {"candidates, one second before 60 days", true, t, t + 5'184'000 - 1, true},
      {"candidates, exactly 60 days", true, t, t + 5'184'000, false},
      {"empty, 2 days", false, t, t + 2 * kDay, true},
      {"empty, 4 days", false, t, t + 4 * kDay, false},
      {"empty, one second before 3 days", false, t, t + 259'200 - 1, true},
      {"empty, exactly 3 days", false, t, t + 259'200, false},
      {"candidates, stamped in the future", true, t + 400 * kDay, t, true},
      {"empty, stamped in the future", false, t + 400 * kDay, t, true},
      {"candidates, stamped at 0, now 0", true, 0, 0, true},
  };
  // All cases share one folder, using each case's name as its key, so they do not disturb one
  // another.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Candidate> found = c.found ? cands(2) : std::vector<Candidate>{};
    fix_cache_store(dir.path(), c.name, found, c.at);
    auto got = fix_cache_check(dir.path(), c.name, c.now);
    if (c.fresh) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, found);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  EXPECT_FALSE(fix_cache_check(dir.path(), "|never stored", t).has_value());

  // A stale entry is replaced by the next store under its key.
  fix_cache_store(dir.path(), "the lakes|summer rain", cands(3), t);
  // 61 days is past the 60-day limit, so the entry is stale before the new store.
  EXPECT_FALSE(fix_cache_check(dir.path(), "the lakes|summer rain", t + 61 * kDay));
  fix_cache_store(dir.path(), "the lakes|summer rain", cands(1, "New "), t + 61 * kDay);
  EXPECT_EQ(fix_cache_check(dir.path(), "the lakes|summer rain", t + 61 * kDay),
            cands(1, "New "));
}

// 9 iTunes and 5 Deezer candidates make 14, so the first ten are all 9 iTunes and the first Deezer
// one. This is checked once from memory and once, after `forget`, from the file.
TEST(FixCache, AStoreKeepsTheFirstTenCandidatesInOrder) {
  TempDir dir;
  std::vector<Candidate> found = cands(9, "iTunes ");
  for (Candidate c : cands(5, "Deezer ")) {
    c.source = "Deezer";
    found.push_back(c);
  }
  ASSERT_EQ(found.size(), 14u);
  fix_cache_store(dir.path(), "a|b", found, 1000);
  const std::vector<Candidate> first_ten(found.begin(), found.begin() + 10);
  EXPECT_EQ(fix_cache_check(dir.path(), "a|b", 1000), first_ten);
  forget();
  EXPECT_EQ(fix_cache_check(dir.path(), "a|b", 1000), first_ten);
}

// 5000 entries on disk, one store more: the 500 oldest go, equal stamps
// ordered by key, whatever order the file lists them in.
TEST(FixCache, AStorePastFiveThousandEntriesRemovesTheFiveHundredOldest) {
  struct Planned {
    std::string key;
    std::uint64_t at;
    bool stays;
  };
  std::vector<Planned> planned;
  // 16 bytes is enough room for every key built below, such as "z0489".
  char key[16];
  // Oldest, but last by key: they go however keys sort.
  for (int i = 0; i < 490; ++i) {
    std::snprintf(key, sizeof key, "z%04d", i);
    planned.push_back({key, 1000, false});
  }
  // The boundary: ten share a stamp with ten that stay; the key decides.
  for (int i = 0; i < 20; ++i) {
    std::snprintf(key, sizeof key, "m%02d", i);
    planned.push_back({key, 1500, i >= 10});
  }
  // Newest, first by key.
  for (int i = 0; i < 4490; ++i) {
    std::snprintf(key, sizeof key, "a%04d", i);
    planned.push_back({key, 2000 + static_cast<std::uint64_t>(i % 7), true});
  }
  ASSERT_EQ(planned.size(), 5000u);
  // A fixed seed mixes up the file's order in the same way on every run.
  std::shuffle(planned.begin(), planned.end(), std::mt19937(11));

  TempDir dir;
  // Writes the file by hand in the compact array form [at,[]], with an empty candidate list in
  // each entry.
  std::string text = "{";
  for (const Planned& p : planned) {
    if (text.size() > 1) text += ",";
    text += "\"" + p.key + "\":[" + std::to_string(p.at) + ",[]]";
  }
  text += "}";
  write_bytes(dir / kFixCacheFile, text);

  // One more store makes 5001 entries; removing 500 leaves 4490 + 10 + "new" = 4501.
  fix_cache_store(dir.path(), "new", cands(1), 3000);

  std::set<std::string> expected{"new"};
  for (const Planned& p : planned) {
    if (p.stays) expected.insert(p.key);
  }
  ASSERT_EQ(expected.size(), 4501u);
  EXPECT_EQ(file_keys(dir.path()), expected);
  // The map in memory agrees with the file.
  for (const Planned& p : planned) {
    // Checking at each entry's own stamp gives an age of 0, so an empty entry that stayed is fresh
    // and one that went is absent.
    EXPECT_EQ(fix_cache_check(dir.path(), p.key, p.at).has_value(), p.stays) << p.key;
  }
}

TEST(FixCache, TheFileIsReadStrictlyAndAnyFaultIsAnEmptyCache) {
  // Every file holds the entry "good"; where the file is at fault, the
  // whole cache is empty and "good" is not found either.
  const std::string good = R"("good":{"at":1000,"found":[{"title":"Summer Rain"}]})";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"an object of entries", "{" + good + "}", true},
      {"an array", "[]", false},
      {"half-written", "{" + good + R"(,"x":{"at":1000,"fou)", false},
      {"not JSON", "{" + good + ",}", false},
      {"a text", R"("good")", false},
      {"a repeated key inside an entry", "{" + good + R"(,"x":{"at":1,"at":2,"found":[]}})",
       false},
      {"a repeated key inside a candidate",
       "{" + good + R"(,"x":{"at":1,"found":[{"title":"a","title":"b"}]}})", false},
      {"an entry without at", "{" + good + R"(,"x":{"found":[]}})", false},
      {"an entry without found", "{" + good + R"(,"x":{"at":1}})", false},
      {"an entry that is a number", "{" + good + R"(,"x":5})", false},
      {"at negative", "{" + good + R"(,"x":{"at":-1,"found":[]}})", false},
      {"at with a fraction", "{" + good + R"(,"x":{"at":1.5,"found":[]}})", false},
      {"at as text", "{" + good + R"(,"x":{"at":"1","found":[]}})", false},
      {"found as an object", "{" + good + R"(,"x":{"at":1,"found":{}}})", false},
      {"a candidate that is text", "{" + good + R"(,"x":{"at":1,"found":["a"]}})", false},
      {"a title that is a number", "{" + good + R"(,"x":{"at":1,"found":[{"title":5}]}})",
       false},
      {"duration as text", "{" + good + R"(,"x":{"at":1,"found":[{"duration":"3:35"}]}})",
       false},
      {"score 256", "{" + good + R"(,"x":{"at":1,"found":[{"score":256}]}})", false},
      {"score 5.0", "{" + good + R"(,"x":{"at":1,"found":[{"score":5.0}]}})", false},
      {"time_ok as text", "{" + good + R"(,"x":{"at":1,"found":[{"time_ok":"true"}]}})",
       false},
      {"an array entry of three", "{" + good + R"(,"x":[1,[],3]})", false},
      {"an array entry of one", "{" + good + R"(,"x":[1]})", false},
      {"an array entry", R"({"good":[1000,[{"title":"Summer Rain"}]]})", true},
      {"unknown members skipped",
       R"({"good":{"why":[1],"at":1000,"found":[{"title":"Summer Rain","genre":"pop"}]}})",
       true},
      {"a repeated entry key: the later counts",
       R"({"good":{"at":1000,"found":[{"title":"Old"}]},)" + good + "}", true},
      {"a repeated entry key, the earlier one faulty",
       R"({"good":{"at":"x","found":[]},)" + good + "}", false},
  };
  // A new folder for each case makes the cache read that case's file afresh.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir / kFixCacheFile, c.text);
    // A time equal to the stamp of "good" makes the entry fresh whenever the file is read at all.
    auto got = fix_cache_check(dir.path(), "good", 1000);
    if (c.readable) {
      ASSERT_TRUE(got.has_value());
      // Missing candidate members take their defaults.
      Candidate expected;
      expected.title = "Summer Rain";
      EXPECT_EQ(*got, std::vector<Candidate>{expected});
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// The damaged file reads as an empty cache. The next store writes a file holding only its own key,
// so the old "good" entry is lost, and the damaged bytes are kept in the .bad file.
TEST(FixCache, ADamagedFileIsReplacedByTheNextStoreAndKeptAsBad) {
  const std::string damaged = R"({"good":{"at":1000,"found":[]},"x":{"at":)";
  TempDir dir;
  write_bytes(dir / kFixCacheFile, damaged);
  EXPECT_FALSE(fix_cache_check(dir.path(), "good", 1000));
  fix_cache_store(dir.path(), "new", cands(1), 1000);
  EXPECT_EQ(file_keys(dir.path()), std::set<std::string>{"new"});
  EXPECT_EQ(read_bytes(dir / "fixinfo-cache.json.bad"), damaged);

  // A good file is never copied aside.
  fix_cache_store(dir.path(), "newer", cands(1), 1000);
  EXPECT_EQ(read_bytes(dir / "fixinfo-cache.json.bad"), damaged);
  EXPECT_EQ(file_keys(dir.path()), (std::set<std::string>{"new", "newer"}));

  TempDir fresh;
  fix_cache_store(fresh.path(), "new", cands(1), 1000);
  EXPECT_FALSE(fs::exists(fresh / "fixinfo-cache.json.bad"));
}

// The data folder lies under a plain file, so nothing can be written there; the store's entry is
// still answered from memory, and no folder is made.
TEST(FixCache, AnUnwritableDataFolderKeepsTheEntryInMemory) {
  TempDir dir;
  write_bytes(dir / "plain-file", "x");
  const fs::path data_dir = dir / "plain-file" / "data";  // its folder cannot be made
  fix_cache_store(data_dir, "a|b", cands(2), 1000);
  EXPECT_EQ(fix_cache_check(data_dir, "a|b", 1000), cands(2));
  EXPECT_FALSE(fs::exists(data_dir));
}

TEST(FixCache, TheFileIsCompactJsonThatReadsBackEqual) {
  Candidate full;
  full.title = "Summer \"Rain\"";
  full.artist = "The Lakes";
  full.album = "Ümlaut / Tales";
  full.year = "1984";
  full.duration = 215.0;
  full.cover = "https://covers.example/600x600bb.jpg";
  full.preview = "https://previews.example/a.m4a";
  full.source = "iTunes + Deezer";
  full.score = 87;
  full.time_ok = true;
  // A candidate with no length, like the NaN and infinite ones, is written as `null`; 215.0 keeps
  // its ".0", and 0.999 is written as it is.
  Candidate unknown_length = cand("Rain");
  Candidate nan_length = cand("NaN");
  nan_length.duration = std::numeric_limits<double>::quiet_NaN();
  Candidate inf_length = cand("Inf");
  inf_length.duration = std::numeric_limits<double>::infinity();
  Candidate fraction = cand("Fraction");
  fraction.duration = 0.999;

  TempDir dir;
  fix_cache_store(dir.path(), "the lakes|summer rain",
                  {full, unknown_length, nan_length, inf_length, fraction}, 1'800'000'000);
  EXPECT_EQ(
      read_bytes(dir / kFixCacheFile),
      R"({"the lakes|summer rain":{"at":1800000000,"found":[)"
      R"({"title":"Summer \"Rain\"","artist":"The Lakes","album":"Ümlaut / Tales","year":"1984",)"
      R"("duration":215.0,"cover":"https://covers.example/600x600bb.jpg",)"
      R"("preview":"https://previews.example/a.m4a","source":"iTunes + Deezer","score":87,)"
      R"("time_ok":true},)"
      R"({"title":"Rain","artist":"The Lakes","album":"","year":"","duration":null,"cover":"",)"
      R"("preview":"","source":"iTunes","score":0,"time_ok":false},)"
      R"({"title":"NaN","artist":"The Lakes","album":"","year":"","duration":null,"cover":"",)"
      R"("preview":"","source":"iTunes","score":0,"time_ok":false},)"
      R"({"title":"Inf","artist":"The Lakes","album":"","year":"","duration":null,"cover":"",)"
      R"("preview":"","source":"iTunes","score":0,"time_ok":false},)"
      R"({"title":"Fraction","artist":"The Lakes","album":"","year":"","duration":0.999,)"
      R"("cover":"","preview":"","source":"iTunes","score":0,"time_ok":false}]}})");
  // No temporary file is left beside it.
  std::vector<std::string> names;
  // Only the cache file may remain in the folder, which also rules out a left-over temporary file.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"fixinfo-cache.json"});

  // An empty list is stored under a second key, and `forget` makes the checks below read both
  // entries from the file.
  fix_cache_store(dir.path(), "|rain", {}, 1'800'000'001);
  forget();
  // NaN and infinity were written as `null`, so they read back as having no length.
  nan_length.duration.reset();
  inf_length.duration.reset();
  EXPECT_EQ(fix_cache_check(dir.path(), "the lakes|summer rain", 1'800'000'001),
            (std::vector<Candidate>{full, unknown_length, nan_length, inf_length, fraction}));
  EXPECT_EQ(fix_cache_check(dir.path(), "|rain", 1'800'000'001), std::vector<Candidate>{});
}

TEST(FixCache, StoresFromTwoThreadsAtOnceLoseNothing) {
  TempDir dir;
  constexpr int kEach = 100;
  // Both threads wait at the latch until both have arrived, so their stores run at the same time.
  std::latch start(2);
  auto store_many = [&](const std::string& prefix) {
    start.arrive_and_wait();
    for (int i = 0; i < kEach; ++i) {
      fix_cache_store(dir.path(), prefix + std::to_string(i), cands(1), 1000);
    }
  };
  std::thread a(store_many, "a|");
  std::thread b(store_many, "b|");
  a.join();
  b.join();

  std::set<std::string> expected;
  for (int i = 0; i < kEach; ++i) {
    expected.insert("a|" + std::to_string(i));
    expected.insert("b|" + std::to_string(i));
  }
  // All 200 keys reach the file, so neither thread's write lost the other's entries.
  EXPECT_EQ(file_keys(dir.path()), expected);
  // After the cache lets go of the map, every key must also read back from the file.
  forget();
  for (const std::string& key : expected) {
    EXPECT_TRUE(fix_cache_check(dir.path(), key, 1000).has_value()) << key;
  }
}

}  // namespace
}  // namespace vade::fixinfo
