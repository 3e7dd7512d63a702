// The version reader, the feed's offer and its checks, and the signature
// check, on feeds written here.
#include "update/update_feed.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <variant>

#include "platform/text.h"
#include "update/update_install.h"

namespace vade::update {
namespace {

// Each row pairs a text with the triple parse_version must give, or nullopt. Surrounding spaces
// are skipped, as are any number of lower-case "v" or one "+" in front. Absent parts read 0,
// parsing stops after the third number, and a part that is no number ("1.x.7") reads 0. Upper-case
// "V", "++", a minus, a leading dot or 4294967296 (one past the largest 32-bit value) yield
// nothing.
TEST(ParseVersion, ReadsMajorMinorAndPatch) {
  struct Case {
    std::string text;
    std::optional<VersionTriple> want;
  };
  const Case cases[] = {
      {"v1.2", VersionTriple{1, 2, 0}},
      {"1.0.0-beta", VersionTriple{1, 0, 0}},
      {"0.8.91", VersionTriple{0, 8, 91}},
      {"  vv2.3.4.5 ", VersionTriple{2, 3, 4}},
      {"+1", VersionTriple{1, 0, 0}},
      {"1.x.7", VersionTriple{1, 0, 7}},
      {"4294967295.1", VersionTriple{4294967295u, 1, 0}},
      {"beta", std::nullopt},
      {"V1.0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1.0", std::nullopt},
      {"4294967296", std::nullopt},
      {".1.2", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_version(c.text);
    // Presence is checked first with ASSERT, so *c.want below is only read when both sides hold a
    // triple.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

// The folder every offered package URL must lie in, passed to read_offer as its third argument.
constexpr std::string_view kFolder = "https://up.test/vorell/dj/";
// 64 lower-case hex digits, the hash form an offer carries; the default for entry.
const std::string kHash(64, 'a');

// Builds a platform entry by plain concatenation, so url and sha go in unescaped and a test can
// put JSON escapes such as \t into them; more lands before the closing brace, and passing "" drops
// the size key.
std::string entry(const std::string& url, const std::string& sha = kHash,
                  const std::string& more = R"(,"size":1234)") {
  return R"({"url":")" + url + R"(","sha256":")" + sha + "\"" + more + "}";
}

// notes holds escaped quotes, so every offer also shows they survive; more adds keys after the
// linux entry, such as a second "notes".
std::string feed(const std::string& version, const std::string& linux_entry,
                 const std::string& more = "") {
  return R"({"version":")" + version + R"(","notes":"New \"things\"","linux":)" + linux_entry +
         more + "}";
}

// The offer's JSON, the failure's text, or "null".
std::string outcome(const OfferResult& r) {
  // A failure text is returned as it is, so tests compare it with the whole expected text.
  if (const auto* failure = std::get_if<std::string>(&r)) return *failure;
  const auto& offer = std::get<std::optional<UpdateInfo>>(r);
  // The compact layout puts the offer on one line, so a test can compare the whole JSON text or
  // only its start or end.
  return offer ? json::to_text(*offer, json::Layout::compact) : "null";
}

TEST(ReadOffer, OffersANewerLinuxPackageInTheFeedFolder) {
  const std::string url = std::string(kFolder) + "VORELL-Vade-1.2.deb";
  // The version " v1.2 " comes back trimmed to "v1.2". The hash, padded with a space and an
  // escaped tab and written in upper case, comes back as 64 lower-case "a". 1.2.0 is above the
  // running 0.8.91, so the offer is made.
  EXPECT_EQ(outcome(read_offer(feed(" v1.2 ", entry(url, " " + std::string(64, 'A') + "\\t")),
                               "0.8.91", kFolder)),
            R"({"version":"v1.2","notes":"New \"things\"","url":")" + url + R"(","sha256":")" +
                std::string(64, 'a') + R"(","size":1234})");
}

TEST(ReadOffer, DecidesByVersionEntryAndForm) {
  const std::string deb = std::string(kFolder) + "p.deb";
  const std::string wrong(kLooksWrongText);
  const std::string unreadable(kUnreadableText);
  struct Case {
    const char* what;
    std::string feed;
    std::string running;
    std::string want;  // "offer", "null" or a failure text
  };
  // Equal or older versions give no offer, and an unreadable running version counts as 0.0.0. A
  // missing or null linux entry is no offer rather than a failure. A missing version, a repeated
  // key, a wrong type, an array or text after the object is unreadable. A URL outside kFolder (by
  // case, host or dot segments, plain or percent-encoded), a non-.deb file, a hash other than 64
  // hex digits, or a version holding other characters looks wrong.
  const Case cases[] = {
      {"newer", feed("1.0.0-beta", entry(deb)), "0.8.91", "offer"},
      {"same version", feed("0.8.91", entry(deb)), "0.8.91", "null"},
      {"older", feed("0.8.9", entry(deb)), "0.8.91", "null"},
      {"running unreadable counts as 0.0.0", feed("0.0.0", entry(deb)), "dev", "null"},
      {"anything newer than 0.0.0", feed("0.0.1", entry(deb)), "dev", "offer"},
      {"no linux entry",
       R"({"version":"9","windows":)" + entry(std::string(kFolder) + "p.exe") + "}", "0.8.91",
       "null"},
      {"null linux entry", R"({"version":"9","linux":null})", "0.8.91", "null"},
      {"extra keys", feed("9", entry(deb, kHash, R"(,"size":5,"arch":"amd64")"), R"(,"x":[1])"),
       "0.8.91", "offer"},
      {"upper-case extension", feed("9", entry(std::string(kFolder) + "P.DEB")), "0.8.91",
       "offer"},
      {"version beta", feed("beta", entry(deb)), "0.8.91", unreadable},
      {"version V1.0", feed("V1.0", entry(deb)), "0.8.91", unreadable},
      {"no version", R"({"linux":)" + entry(deb) + "}", "0.8.91", unreadable},
      {"repeated key", feed("9", entry(deb), R"(,"notes":"again")"), "0.8.91", unreadable},
      {"size as text", feed("9", entry(deb, kHash, R"(,"size":"5")")), "0.8.91", unreadable},
      {"entry without sha256", feed("9", R"({"url":")" + deb + "\"}"), "0.8.91", unreadable},
      {"an array", "[\"9\"]", "0.8.91", unreadable},
      {"text after the object", feed("9", entry(deb)) + " x", "0.8.91", unreadable},
      {"outside the folder", feed("9", entry("https://up.test/vorell/p.deb")), "0.8.91", wrong},
      {"folder in another case", feed("9", entry("https://up.test/Vorell/dj/p.deb")), "0.8.91",
       wrong},
      {"other host", feed("9", entry("https://up.test.evil/vorell/dj/p.deb")), "0.8.91", wrong},
      {"an .exe", feed("9", entry(std::string(kFolder) + "p.exe")), "0.8.91", wrong},
      {"dot dot", feed("9", entry(std::string(kFolder) + "../x/p.deb")), "0.8.91", wrong},
      {"%2e%2e", feed("9", entry(std::string(kFolder) + "%2e%2e/x/p.deb")), "0.8.91", wrong},
      {"%2E.", feed("9", entry(std::string(kFolder) + "%2E./x/p.deb")), "0.8.91", wrong},
      {".%2E", feed("9", entry(std::string(kFolder) + "a/.%2E/p.deb")), "0.8.91", wrong},
      {"63 digits", feed("9", entry(deb, std::string(63, 'a'))), "0.8.91", wrong},
      {"65 digits", feed("9", entry(deb, std::string(65, 'a'))), "0.8.91", wrong},
      {"a g in the hash", feed("9", entry(deb, std::string(63, 'a') + "g")), "0.8.91", wrong},
      // The version names the package file: only what a version is written with.
      {"pre-release and build parts", feed("v9.0.1-rc.1+build.5", entry(deb)), "0.8.91", "offer"},
      {"a version with a NUL", feed("v99.0\\u0000x", entry(deb)), "0.8.91", wrong},
      {"a version with a slash", feed("9.0/../x", entry(deb)), "0.8.91", wrong},
      {"a version with a colon", feed("9.1:1", entry(deb)), "0.8.91", wrong},
      {"a version with a tab inside", feed("9.0\\tx", entry(deb)), "0.8.91", wrong},
      {"a version with an underscore", feed("9.0_1", entry(deb)), "0.8.91", wrong},
  };
  for (const Case& c : cases) {
    const std::string got = outcome(read_offer(c.feed, c.running, kFolder));
    if (c.want == "offer") {
      // An offer's full text varies with the row, so only its opening key is checked.
      EXPECT_TRUE(got.starts_with("{\"version\":")) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
  // Without size the offer's size is 0.
  EXPECT_TRUE(outcome(read_offer(feed("9", entry(deb, kHash, "")), "0.8.91", kFolder))
                  .ends_with(R"("size":0})"));
}

// Keys are made in-process with OpenSSL. The signature is the Base64 of the 64-byte raw Ed25519
// signature, and the key is the 32 raw public bytes, the forms feed_signed_by takes.
TEST(FeedSignature, HoldsOnlyForTheExactBytesAndTheKey) {
  // These lambdas use EXPECT rather than ASSERT, since gtest's ASSERT macros need a function
  // returning void.
  auto make_key = [] {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
    return std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>(key, &EVP_PKEY_free);
  };
  auto raw_public = [](EVP_PKEY* key) {
    std::string out(32, '\0');
    std::size_t n = out.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &n), 1);
    return out;
  };
  auto sign = [](EVP_PKEY* key, std::string_view bytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    // Ed25519 takes no separate digest, so the digest arguments are null and the one-shot
    // EVP_DigestSign signs the bytes whole.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              1);
    return platform::base64_encode(sig);
  };
  const auto key = make_key();
  const auto other = make_key();
  const std::string bytes = feed("9", entry("https://up.test/vorell/dj/p.deb"));
  const std::string sig = sign(key.get(), bytes);

  EXPECT_TRUE(feed_signed_by(bytes, sig, raw_public(key.get())));
  // A line feed after the Base64 text, as a signature file might end, still verifies.
  EXPECT_TRUE(feed_signed_by(bytes, sig + "\n", raw_public(key.get())));
  EXPECT_FALSE(feed_signed_by(bytes + " ", sig, raw_public(key.get())));
  EXPECT_FALSE(feed_signed_by(bytes, sig, raw_public(other.get())));
  EXPECT_FALSE(feed_signed_by(bytes, sign(other.get(), bytes), raw_public(key.get())));
  EXPECT_FALSE(feed_signed_by(bytes, "", raw_public(key.get())));
  EXPECT_FALSE(feed_signed_by(bytes, "not base64!", raw_public(key.get())));
  // 44 of the 88 Base64 characters decode to 33 bytes, too few for a 64-byte signature.
  EXPECT_FALSE(feed_signed_by(bytes, sig.substr(0, 44), raw_public(key.get())));
  // A 31-byte public key, one short of an Ed25519 key, fails.
  EXPECT_FALSE(feed_signed_by(bytes, sig, raw_public(key.get()).substr(0, 31)));
}

TEST(PackageFileName, ReplacesPathAndDriveSeparators) {
  // Each "/", ":" and "\\" becomes "-" while dots stay, so "1.2/3:4" becomes "1.2-3-4" between the
  // fixed prefix and ".deb".
  EXPECT_EQ(package_file_name("1.2/3:4"), "VORELL-Vade-Setup-1.2-3-4.deb");
  EXPECT_EQ(package_file_name("v1.2"), "VORELL-Vade-Setup-v1.2.deb");
  EXPECT_EQ(package_file_name("..\\x"), "VORELL-Vade-Setup-..-x.deb");
}

}  // namespace
}  // namespace vade::update
