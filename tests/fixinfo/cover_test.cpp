// The cover lookup and its cache, against the music fake answering as the
// ZMI cover endpoint, the iTunes song search and their picture hosts, all on
// one HTTPS server on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/fixtures.h"
#include "common/handlers.h"
#include "fixinfo/cover_cache.h"
#include "fixinfo/cover_commands.h"
#include "fixinfo/cover_lookup.h"
#include "fixinfo/music_service_fake.h"
#include "json/args.h"
#include "json/value.h"
#include "shell/library_audio.h"

namespace vade::fixinfo {
namespace {

namespace fs = std::filesystem;
using vade::testing::TempDir;

// Standard Base64, written out independently of the code under test.
std::string b64(const std::string& bytes) {
  // The bytes go through a file to the system base64 tool. -w0 keeps its output on one line.
  TempDir dir;
  vade::testing::write_bytes(dir / "bytes", bytes);
  return vade::testing::command_output("base64 -w0 " + audio::testing::shell_quote((dir / "bytes").string()));
}

// The data URL expected for any bytes that image_data_url does not type as PNG or WEBP, which
// includes every picture() made here.
std::string jpeg_url(const std::string& bytes) { return "data:image/jpeg;base64," + b64(bytes); }

using Reply = vade::testing::MusicReply;

// The routes of the two cover services and of the hosts their pictures lie
// on, served by the music fake: "/api/v1/cover" (ZMI), "/search" (iTunes)
// and "/art/<name>" (pictures). Unset routes answer 404.
class CoverServices {
 public:
  // Installs the all-404 routes at once, so a request made before any setter still gets an answer.
  CoverServices() { serve(); }

  std::string base() const { return fake_.url(""); }
  std::string art_url(const std::string& name) const { return fake_.url("/art/" + name); }
  fs::path ca_file() const { return fake_.ca_file(); }

  // Each setter changes routes_ and then reinstalls the answer, because the installed answer holds
  // its own copy of the routes.
  void zmi(Reply r) {
    routes_.zmi = std::move(r);
    serve();
  }
  void itunes(Reply r) {
    routes_.itunes = std::move(r);
    serve();
  }
  void art(const std::string& name, std::string bytes) {
    routes_.art[name] = std::move(bytes);
    serve();
  }
  // An iTunes reply whose one song's artwork is at `artwork`.
  void itunes_artwork(const std::string& artwork) {
    // The song's artworkUrl100 is the 100x100bb address. The lookup tests below show the lookup
    // fetching the 600x600bb one instead.
    itunes({200, R"({"resultCount":1,"results":[{"trackName":"x","artworkUrl100":")" + artwork + R"("}]})"});
  }

  // Targets keep their query strings, so the tests compare exact encoded URLs.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.target);
    return out;
  }
  std::vector<std::string> agents() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.user_agent);
    return out;
  }

 private:
  struct Routes {
    Reply zmi{404, "not here"};
    Reply itunes{404, "not here"};
    std::map<std::string, std::string> art;
  };

  // The fake answers from a copy, so a change never races a request.
  void serve() {
    // routes_ is captured by value. The fake calls this on its own threads, and later changes
    // reach it only through a new serve().
    fake_.answer([routes = routes_](const vade::testing::MusicRequest& r) {
      // The query is dropped before matching, so "/art/a/600x600bb.jpg?s=600x600bb" finds the art
      // named "a/600x600bb.jpg".
      const std::string path = r.target.substr(0, r.target.find('?'));
      if (path == "/api/v1/cover") return routes.zmi;
      if (path == "/search") return routes.itunes;
      // substr(5) drops the five-character "/art/" prefix to leave the picture's name.
      if (path.starts_with("/art/")) {
        if (auto it = routes.art.find(path.substr(5)); it != routes.art.end()) return Reply{200, it->second};
      }
      return Reply{404, "not here"};
    });
  }

  Routes routes_;
  vade::testing::MusicServiceFake fake_;
};

// A picture of exactly n bytes whose content shows where it came from.
std::string picture(std::size_t n, char fill = 'p') { return "\xFF\xD8\xFF" + std::string(n - 3, fill); }

// Sets both the access and the modification time to whole seconds. A failing ASSERT here ends only
// this helper, not the test.
void set_mtime(const fs::path& file, std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secs.count());
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Reads whole seconds only, matching what set_mtime writes. A missing file gives the epoch.
std::chrono::system_clock::time_point mtime(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
}

// ---- names, data URLs and folders ----------------------------------------

TEST(CoverCache, KeyIsLowerCasedArtistBarTitleAndNamesTheFiles) {
  struct Case {
    std::string artist, title, key, hash;
  };
  const Case cases[] = {
      {"Bob Marley", "Jamming", "bob marley|jamming",
       "f0be125cca5b5c365ea800f45959b86862beacbd541126965206f28d4cf93b46"},
      {"BOB MARLEY", "JAMMING", "bob marley|jamming",
       "f0be125cca5b5c365ea800f45959b86862beacbd541126965206f28d4cf93b46"},
      // Full Unicode lower-casing, the final sigma included.
      {"ÉMILIE", "ΣΑΣ", "émilie|σας", "de83c5285b706e0a118f0ab6f692899bbd5b9686f6945756cf2d513a33fd30fe"},
      // Nothing trimmed.
      {" A", "B ", " a|b ", "1697d52684b6bdc2c060f5a6048e98eb5e134fd5e00e2f571ff2bb626d1c18dd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.artist + "|" + c.title);
    EXPECT_EQ(cover_key(c.artist, c.title), c.key);
    EXPECT_EQ(cover_hash(c.artist, c.title), c.hash);
    // CoverFiles is given the names as written. Both letter cases of one song land on the same
    // hash, so on the same .img and .none files directly under the folder.
    const CoverFiles files("/c", c.artist, c.title);
    EXPECT_EQ(files.hit, fs::path("/c/" + c.hash + ".img"));
    EXPECT_EQ(files.miss, fs::path("/c/" + c.hash + ".none"));
  }
}

TEST(CoverDataUrl, TypeComesFromTheBytes) {
  struct Case {
    std::string bytes, type;
  };
  // Only the PNG signature and "WEBP" after a 12-byte RIFF header are typed. A shorter RIFF, a
  // RIFF WAVE, GIF and empty input all fall back to image/jpeg.
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("RIFF\x10\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\x10\0\0\0WEB", 11), "image/jpeg"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "image/jpeg"},
      {"GIF89a", "image/jpeg"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"", "image/jpeg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_data_url(c.bytes), "data:" + c.type + ";base64," + b64(c.bytes)) << c.type;
  }
  // Every padding length, and bytes above 0x7F.
  EXPECT_EQ(image_data_url("f"), "data:image/jpeg;base64,Zg==");
  EXPECT_EQ(image_data_url("fo"), "data:image/jpeg;base64,Zm8=");
  EXPECT_EQ(image_data_url("foo"), "data:image/jpeg;base64,Zm9v");
  // FF FE FD encode as "//79", and the lone FC becomes "/A" with two '=' of padding.
  EXPECT_EQ(image_data_url("\xFF\xFE\xFD\xFC"), "data:image/jpeg;base64,//79/A==");
}

// Saves and restores the variables the folder lookups read.
class Environment {
 public:
  // Records each variable's value, or its absence, at construction. The destructor restores
  // exactly that, so a test may set or clear these variables freely.
  explicit Environment(std::vector<std::string> names) {
    for (const std::string& n : names) {
      const char* v = std::getenv(n.c_str());
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~Environment() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(CoverCache, BaseFolderIsTheApplicationsCacheFolder) {
  Environment env({"XDG_CACHE_HOME", "HOME"});
  ::setenv("HOME", "/home/dj", 1);
  ::setenv("XDG_CACHE_HOME", "/srv/cache", 1);
  EXPECT_EQ(cover_base_folder("vade.test"), fs::path("/srv/cache/vade.test"));
  // An empty or relative XDG_CACHE_HOME is ignored, and HOME/.cache is used instead.
  for (const char* ignored : {"", "relative/cache"}) {
    ::setenv("XDG_CACHE_HOME", ignored, 1);
    EXPECT_EQ(cover_base_folder("vade.test"), fs::path("/home/dj/.cache/vade.test")) << ignored;
  }
  EXPECT_EQ(covers_folder("/srv/cache/vade.test"), fs::path("/srv/cache/vade.test/covers"));
}

// ---- the lookup against the fake services ---------------------------------

class CoverLookup : public ::testing::Test {
 protected:
  // env_ is declared before fake_, so the old values are saved before this body overwrites them,
  // and they are restored after the server is gone. Both services point at the one fake server.
  // CURL_CA_BUNDLE lets libcurl trust that server's certificate authority.
  CoverLookup() : env_({"CURL_CA_BUNDLE", "VORELL_ZMI_URL", "VORELL_ITUNES_URL"}) {
    ::setenv("CURL_CA_BUNDLE", fake_.ca_file().c_str(), 1);
    ::setenv("VORELL_ZMI_URL", fake_.base().c_str(), 1);
    ::setenv("VORELL_ITUNES_URL", fake_.base().c_str(), 1);
  }

  std::optional<std::string> cover(const std::string& artist, const std::string& title,
                                   const std::string& path = "") {
    // Each call uses this test's own cache base and the real tag reader for embedded pictures.
    return cover_for_task(path, artist, title, base_.path(), &shell::read_song_tags);
  }
  CoverFiles files(const std::string& artist, const std::string& title) const {
    return CoverFiles(covers_folder(base_.path()), artist, title);
  }
  std::vector<std::string> cache_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form makes a covers folder that does not exist yet give no entries instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(covers_folder(base_.path()), ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  Environment env_;
  CoverServices fake_;
  TempDir base_;
};

// ZMI answers found:false, so iTunes is asked. Its 100x100bb artwork address is rewritten to
// 600x600bb in both the path and the query, and only that larger picture is served.
TEST_F(CoverLookup, AsksZmiThenItunesAndStoresTheBiggerArtwork) {
  const std::string art = picture(501);
  fake_.zmi({200, R"({"found":false})"});
  fake_.itunes_artwork(fake_.art_url("a/100x100bb.jpg?s=100x100bb"));
  fake_.art("a/600x600bb.jpg", art);

  // In the query, spaces and '&' are percent-encoded while '~' is left as is.
  EXPECT_EQ(cover("Bob Marley & The Wailers", "Jamming ~1.0"), jpeg_url(art));
  EXPECT_EQ(fake_.targets(),
            (std::vector<std::string>{
                "/api/v1/cover?artist=Bob%20Marley%20%26%20The%20Wailers&title=Jamming%20~1.0",
                "/search?term=Bob%20Marley%20%26%20The%20Wailers%20Jamming%20~1.0&entity=song&limit=1",
                "/art/a/600x600bb.jpg?s=600x600bb",
            }));
  for (const std::string& agent : fake_.agents()) EXPECT_EQ(agent, "VORELL-Vade");
  // files() takes any letter case, so the mixed-case names find the stored file.
  EXPECT_EQ(vade::testing::read_bytes(files("bob marley & the wailers", "JAMMING ~1.0").hit), art);

  // The stored picture answers the next call, in any letter case, unasked.
  EXPECT_EQ(cover("BOB MARLEY & THE WAILERS", "jamming ~1.0"), jpeg_url(art));
  // The count is still three: the second call was answered from the stored hit.
  EXPECT_EQ(fake_.targets().size(), 3u);
}

// ZMI gets the artist and title untrimmed, as separate parameters. The iTunes term is artist, a
// space and title, trimmed as a whole, so "" and "  Jamming " give "Jamming".
TEST_F(CoverLookup, SearchTermIsTrimmedAsAWhole) {
  // ZMI fails with 500, so every call goes on to iTunes, which answers 404.
  fake_.zmi({500, ""});
  cover("", "  Jamming ");
  cover(" é ", "");
  EXPECT_EQ(fake_.targets(), (std::vector<std::string>{
                                 "/api/v1/cover?artist=&title=%20%20Jamming%20",
                                 "/search?term=Jamming&entity=song&limit=1",
                                 "/api/v1/cover?artist=%20%C3%A9%20&title=",
                                 "/search?term=%C3%A9&entity=song&limit=1",
                             }));
}

TEST_F(CoverLookup, EmbeddedPictureWinsWithoutRequestOrCache) {
  TempDir dir;
  const fs::path art = dir / "cover.jpg";
  ASSERT_TRUE(audio::testing::make_picture(art, 3000));
  const fs::path song = dir / "song.mp3";
  audio::testing::ToneOptions tone;
  tone.seconds = 0.5;
  tone.codec = {"-c:a", "libmp3lame", "-b:a", "128k"};
  tone.cover = art;
  ASSERT_TRUE(audio::testing::make_tone(song, tone));
  const std::string want = jpeg_url(vade::testing::read_bytes(art));

  // A stored hit for the names is not consulted either.
  fs::create_directories(covers_folder(base_.path()));
  // The planted hit would answer if it were consulted. The embedded picture is read first.
  vade::testing::write_bytes(files("Artist", "Title").hit, "stored");
  EXPECT_EQ(cover("Artist", "Title", song.string()), want);
  // Blank names make no difference when the file carries a picture.
  EXPECT_EQ(cover("", " ", song.string()), want);
  EXPECT_TRUE(fake_.targets().empty());
  // The only entry is the planted hit; no miss marker was written.
  EXPECT_EQ(cache_entries().size(), 1u);
}

TEST_F(CoverLookup, BlankNamesAnswerNullUntouched) {
  TempDir dir;
  // A file that is not audio has no picture.
  vade::testing::write_bytes(dir / "notes.mp3", "not a song");
  EXPECT_EQ(cover("", "", ""), std::nullopt);
  // Tab, space and the ideographic space U+3000 all count as blank.
  EXPECT_EQ(cover(" \t", "\u3000", (dir / "notes.mp3").string()), std::nullopt);
  EXPECT_TRUE(fake_.targets().empty());
  EXPECT_TRUE(cache_entries().empty());
  // The folder itself is made at every call.
  EXPECT_TRUE(fs::is_directory(covers_folder(base_.path())));
}

TEST_F(CoverLookup, StoredHitIsAnsweredWhateverItsSize) {
  fs::create_directories(covers_folder(base_.path()));
  // Ten bytes, far below the 500-byte floor on downloads: a stored hit is not checked against it.
  vade::testing::write_bytes(files("Bob Marley", "Jamming").hit, "0123456789");
  EXPECT_EQ(cover("BOB MARLEY", "JAMMING"), jpeg_url("0123456789"));
  EXPECT_TRUE(fake_.targets().empty());
}

TEST_F(CoverLookup, MissMarkerHoldsSevenDaysFromItsTime) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    system_clock::duration age;  // negative: dated in the future
    bool asks;
  };
  const Case cases[] = {
      {"written now", seconds(0), false},
      {"6 days old", hours(24 * 6), false},
      {"a minute short of 7 days", hours(24 * 7) - minutes(1), false},
      {"8 days old", hours(24 * 8), true},
      {"dated a day ahead", -hours(24), true},
  };
  fs::create_directories(covers_folder(base_.path()));
  // All cases share one covers folder but get separate files, because each title is the case's
  // name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = c.name;
    const CoverFiles f = files("Artist", title);
    // An empty miss marker; only its modification time matters.
    vade::testing::write_bytes(f.miss, "");
    const auto stamp = system_clock::now() - c.age;
    set_mtime(f.miss, stamp);
    const std::size_t before = fake_.targets().size();

    EXPECT_EQ(cover("Artist", title), std::nullopt);
    // Asking means both services, ZMI and then iTunes, both answering 404 here: two requests.
    EXPECT_EQ(fake_.targets().size() - before, c.asks ? 2u : 0u);
    // A new lookup that finds nothing renews the marker.
    const auto renewed = mtime(f.miss);
    if (c.asks) {
      EXPECT_GT(renewed, system_clock::now() - minutes(1));
      EXPECT_LE(renewed, system_clock::now());
    } else {
      // A marker that has not expired is left untouched, so its time stays at the whole second
      // set_mtime wrote.
      EXPECT_EQ(renewed, floor<seconds>(stamp));
    }
  }
}

TEST_F(CoverLookup, ZmiCoverIsTakenOnlyWhenFoundIsNotFalseAndHttps) {
  const std::string from_zmi = picture(600, 'z');
  const std::string from_itunes = picture(600, 'i');
  fake_.art("zmi.jpg", from_zmi);
  fake_.art("600x600bb.jpg", from_itunes);
  fake_.itunes_artwork(fake_.art_url("100x100bb.jpg"));
  const std::string https = fake_.art_url("zmi.jpg");
  std::string http = https;
  // Replacing "https", five characters, with "http" gives the same address over plain HTTP.
  http.replace(0, 5, "http");
  // padded is filled with spaces up to kZmiCoverReplyCap bytes. At the cap the reply is read; one
  // byte over, it is refused and iTunes is used.
  const std::string padded = R"({"cover":")" + https + R"("})";

  struct Case {
    const char* name;
    Reply zmi;
    // A reference is enough, because both pictures outlive the case array.
    const std::string& want;
  };
  const Case cases[] = {
      {"found true", {200, R"({"found":true,"cover":")" + https + R"("})"}, from_zmi},
      {"no found", {200, R"({"cover":")" + https + R"("})"}, from_zmi},
      {"found not a boolean", {200, R"({"found":0,"cover":")" + https + R"("})"}, from_zmi},
      {"exactly the cap", {200, padded + std::string(kZmiCoverReplyCap - padded.size(), ' ')}, from_zmi},
      {"found false", {200, R"({"found":false,"cover":")" + https + R"("})"}, from_itunes},
      {"http cover", {200, R"({"found":true,"cover":")" + http + R"("})"}, from_itunes},
      {"cover not a text", {200, R"({"found":true,"cover":["x"]})"}, from_itunes},
      {"not an object", {200, R"([{"cover":")" + https + R"("}])"}, from_itunes},
      {"error status", {500, R"({"cover":")" + https + R"("})"}, from_itunes},
      {"not JSON", {200, "<html>cover</html>"}, from_itunes},
      {"a byte over the cap", {200, padded + std::string(kZmiCoverReplyCap + 1 - padded.size(), ' ')},
       from_itunes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.zmi(c.zmi);
    // Each case uses its own title, so no hit or miss file from an earlier case answers it.
    EXPECT_EQ(cover("Artist", c.name), jpeg_url(c.want));
  }
}

TEST_F(CoverLookup, PictureOfMoreThan500BytesUpToTheCapIsStored) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  // The floor is exclusive (500 bytes refused, 501 kept) and the cap inclusive.
  const Case cases[] = {
      {500, false},
      {501, true},
      {kCoverPictureCap, true},
      // Over the cap: no picture, never a cut one.
      {kCoverPictureCap + 1, false},
  };
  for (const Case& c : cases) {
    const std::string title = std::to_string(c.size);
    SCOPED_TRACE(title);
    const std::string art = picture(c.size);
    fake_.art(title + ".jpg", art);
    fake_.zmi({200, R"({"cover":")" + fake_.art_url(title + ".jpg") + R"("})"});
    const CoverFiles f = files("Artist", title);

    // The hit file exists exactly when the picture is kept. Every refused size leaves only the
    // miss marker.
    EXPECT_EQ(cover("Artist", title), c.kept ? std::optional(jpeg_url(art)) : std::nullopt);
    EXPECT_EQ(fs::exists(f.hit), c.kept);
    EXPECT_EQ(fs::exists(f.miss), !c.kept);
    if (c.kept) {
      EXPECT_EQ(vade::testing::read_bytes(f.hit), art);
    }
  }
}

TEST_F(CoverLookup, EveryFailureEndsInAMissMarkerAndNull) {
  const std::string art = picture(2000);
  fake_.art("600x600bb.jpg", art);
  const std::string artwork = fake_.art_url("100x100bb.jpg");
  std::string http_artwork = artwork;
  http_artwork.replace(0, 5, "http");

  struct Case {
    const char* name;
    Reply zmi;
    Reply itunes;
    std::size_t requests;
  };
  // A working iTunes reply. In the first two cases it shows that a failed ZMI picture never leads
  // on to iTunes.
  const std::string itunes_ok = R"({"results":[{"artworkUrl100":")" + artwork + R"("}]})";
  const Case cases[] = {
      // A ZMI cover that cannot be downloaded does not lead to iTunes.
      {"ZMI cover gone", {200, R"({"cover":")" + fake_.art_url("gone.jpg") + R"("})"}, {200, itunes_ok}, 2},
      {"ZMI cover too small", {200, R"({"cover":")" + fake_.art_url("small.jpg") + R"("})"}, {200, itunes_ok},
       2},
      {"iTunes error status", {404, ""}, {403, itunes_ok}, 2},
      {"iTunes not JSON", {404, ""}, {200, "{results"}, 2},
      {"iTunes without results", {404, ""}, {200, R"({"resultCount":0})"}, 2},
      {"iTunes results empty", {404, ""}, {200, R"({"results":[]})"}, 2},
      {"iTunes results not an array", {404, ""}, {200, R"({"results":{"artworkUrl100":")" + artwork + R"("}})"},
       2},
      {"artwork not a text", {404, ""}, {200, R"({"results":[{"artworkUrl100":100}]})"}, 2},
      {"artwork only on a later result", {404, ""},
       {200, R"({"results":[{"trackName":"x"},{"artworkUrl100":")" + artwork + R"("}]})"}, 2},
      // Dropped unasked.
      {"artwork over http", {404, ""}, {200, R"({"results":[{"artworkUrl100":")" + http_artwork + R"("}]})"}, 2},
  };
  // 100 bytes, under the download floor.
  fake_.art("small.jpg", picture(100));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.zmi(c.zmi);
    fake_.itunes(c.itunes);
    const std::size_t before = fake_.targets().size();
    const CoverFiles f = files("Artist", c.name);

    EXPECT_EQ(cover("Artist", c.name), std::nullopt);
    // Two requests in each case: ZMI plus the failed picture download, or ZMI plus an iTunes
    // search whose artwork is never fetched.
    EXPECT_EQ(fake_.targets().size() - before, c.requests);
    EXPECT_FALSE(fs::exists(f.hit));
    EXPECT_TRUE(fs::exists(f.miss));
    // The miss marker is an empty file.
    EXPECT_EQ(fs::file_size(f.miss), 0u);
  }
}

TEST_F(CoverLookup, UnreachableServicesLeaveAMarkerToo) {
  // A port nothing listens on, and a server whose certificate nobody vouches for.
  vade::testing::TestAuthority other;
  // Served with a certificate from another authority, so libcurl, which trusts only the fake's CA
  // file, refuses the handshake.
  vade::testing::HttpPeer stray(other.stray_cert_file(), other.stray_key_file());
  stray.start();
  ::setenv("VORELL_ZMI_URL", "https://127.0.0.1:1", 1);
  ::setenv("VORELL_ITUNES_URL", stray.url("").c_str(), 1);
  EXPECT_EQ(cover("Artist", "Title"), std::nullopt);
  EXPECT_TRUE(fs::exists(files("Artist", "Title").miss));
  // No request reached the stray server, because the TLS check failed first.
  EXPECT_TRUE(stray.requests().empty());
}

TEST_F(CoverLookup, UnwritableCacheStillAnswers) {
  // The covers folder's place is taken by a file: nothing can be stored.
  vade::testing::write_bytes(covers_folder(base_.path()), "");
  const std::string art = picture(800);
  fake_.art("x.jpg", art);
  fake_.zmi({200, R"({"cover":")" + fake_.art_url("x.jpg") + R"("})"});
  EXPECT_EQ(cover("Artist", "Title"), jpeg_url(art));
  EXPECT_EQ(cover("Artist", "Title"), jpeg_url(art));
  // Four requests: each call asks ZMI and downloads the picture again, since nothing could be
  // stored.
  EXPECT_EQ(fake_.targets().size(), 4u);
}

TEST_F(CoverLookup, CallsAtOnceForOneSongAllAnswerAndLeaveOneFile) {
  const std::string art = picture(5000);
  fake_.art("x.jpg", art);
  fake_.zmi({200, R"({"cover":")" + fake_.art_url("x.jpg") + R"("})"});
  std::vector<std::optional<std::string>> answers(4);
  {
    // The jthreads join at the end of this block, so all four calls have finished before the
    // checks.
    std::vector<std::jthread> calls;
    // Each thread writes its own element of answers, and the vector never resizes.
    for (auto& answer : answers) calls.emplace_back([&] { answer = cover("Artist", "Title"); });
  }
  for (const auto& answer : answers) EXPECT_EQ(answer, jpeg_url(art));
  // No temporary file is left behind beside the one picture.
  EXPECT_EQ(cache_entries(), std::vector<std::string>{files("Artist", "Title").hit.filename().string()});
  EXPECT_EQ(vade::testing::read_bytes(files("Artist", "Title").hit), art);
}

// ---- the page command -------------------------------------------------------

TEST(CoverCommand, AnswersADataUrlTextOrNull) {
  Environment env({"XDG_CACHE_HOME", "VORELL_ZMI_URL", "VORELL_ITUNES_URL"});
  // With XDG_CACHE_HOME set to this folder, the command's cache base becomes <cache>/vade.test,
  // where the hit is planted below.
  TempDir cache;
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  // Nothing answers here, so nothing found means null.
  ::setenv("VORELL_ZMI_URL", "https://127.0.0.1:1", 1);
  ::setenv("VORELL_ITUNES_URL", "https://127.0.0.1:1", 1);
  vade::testing::Handlers handlers;
  register_cover_commands(handlers, CoverContext{"vade.test", &shell::read_song_tags});

  const fs::path covers = cache / "vade.test" / "covers";
  fs::create_directories(covers);
  // The four bytes \x89PNG alone are typed image/png and encode as "iVBORw==".
  vade::testing::write_bytes(CoverFiles(covers, "Bob Marley", "Jamming").hit, std::string("\x89PNG", 4));

  const auto call = [&](const char* args) { return handlers.call("cover_for", json::parse(args)); };
  json::Answer hit = call(R"({"path":"","artist":"BOB MARLEY","title":"JAMMING"})");
  EXPECT_EQ(hit.kind, json::Answer::Kind::json);
  // The answer is a JSON string, so the data URL comes back quoted.
  EXPECT_EQ(hit.body, "\"data:image/png;base64,iVBORw==\"");

  json::Answer none = call(R"({"path":"","artist":"Nobody","title":"Nothing"})");
  EXPECT_EQ(none.kind, json::Answer::Kind::json);
  // Nothing found is the JSON literal null rather than an error, and it leaves a miss marker.
  EXPECT_EQ(none.body, "null");
  EXPECT_TRUE(fs::exists(CoverFiles(covers, "Nobody", "Nothing").miss));

  try {
    // A missing title throws ArgumentError while the arguments are read, and the message names
    // both the key and the command.
    call(R"({"path":"","artist":"A"})");
    ADD_FAILURE() << "a missing title was accepted";
  } catch (const json::ArgumentError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid args `title` for command `cover_for`: command cover_for missing required key title");
  }
}

}  // namespace
}  // namespace vade::fixinfo
