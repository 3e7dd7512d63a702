// The song-info card's commands in the running program, over its bridge:
// a search answered from a fake of the music services, and album pages
// handed to the test opener only when their link is allowed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/program.h"
#include "fixinfo/music_service_fake.h"
#include "json/value.h"

namespace vade::fixinfo {
namespace {

using testing::MusicReply;
using testing::MusicRequest;
using testing::MusicServiceFake;
using testing::Program;
using testing::Reply;
using testing::TempDir;

// The fake gives the same album reply to every request. The search is read from it, and the page
// opens never reach it.
TEST(SongInfoProgram, SearchesAndOpensAlbumPagesThroughTheBridge) {
  MusicServiceFake fake;
  fake.answer([](const MusicRequest&) {
    return MusicReply{200, R"({"results":[{"collectionId":7,"collectionName":"Exodus",
      "artistName":"Bob Marley","releaseDate":"1977-06-03T07:00:00Z",
      "artworkUrl100":"https://a.example/100x100bb.jpg"}]})"};
  });
  // The root's opened.jsonl gathers one JSON line per page the program opens. Read back at the
  // end, it shows which links got through.
  TempDir root;
  const std::string opened = (root / "opened.jsonl").string();
  // CURL_CA_BUNDLE lets the program's HTTPS client trust the fake's certificate. The two service
  // URLs send both families of requests to the fake under different path prefixes.
  Program program(root, {"VORELL_TEST_OPENER=" + opened,
                         "VORELL_ZMI_URL=" + fake.url("/zmi"),
                         "VORELL_ITUNES_URL=" + fake.url("/itunes"),
                         "CURL_CA_BUNDLE=" + fake.ca_file().string()});
  // If the program does not start, the test stops here rather than failing at every call.
  ASSERT_NO_FATAL_FAILURE(program.start());

  // The space and & in the query must reach the service percent-encoded as %20 and %26, as the
  // target below checks.
  const Reply found = program.call("itunes_search", R"({"q":"Bob Marley & The Wailers"})");
  EXPECT_EQ(found.status, 200);
  // genre, link and tracks are null because the reply lacks them. The date is the first ten bytes
  // of releaseDate, and the 100x100bb artwork is read as 600x600bb.
  EXPECT_EQ(found.body,
            R"({"count":1,"found":true,"results":[{"artist":"Bob Marley",)"
            R"("cover_url":"https://a.example/600x600bb.jpg","date":"1977-06-03","genre":null,)"
            R"("id":7,"link":null,"title":"Exodus","tracks":null,"year":1977}]})");
  const auto seen = fake.requests();
  // Exactly one request: a search is a single exchange with no retries.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target,
            "/itunes/search?term=Bob%20Marley%20%26%20The%20Wailers&entity=album&limit=200");

  // A link to a host that is not allowed is refused with status 400 and "Bad link", and nothing is
  // written to the opener file.
  const Reply bad = program.call("open_album_page", R"({"url":"https://evil.example/album/1"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Bad link");
  EXPECT_TRUE(testing::read_lines(opened).empty());

  const Reply ok =
      program.call("open_album_page", R"({"url":"https://music.apple.com/us/album/exodus/7"})");
  EXPECT_EQ(ok.status, 200);
  // A successful open answers with JSON null, and the opener file gets a uri line with the link
  // unchanged.
  EXPECT_EQ(ok.body, "null");
  EXPECT_EQ(testing::read_lines(opened),
            std::vector<std::string>{
                R"({"kind":"uri","target":"https://music.apple.com/us/album/exodus/7"})"});
}

// The answers hold HTTPS covers only: any other address, from either
// service, is a null cover; a missing iTunes artwork stays an empty text.
TEST(SongInfoProgram, CoversThatAreNotHttpsAreNull) {
  // No answer is set here; each case below sets its own reply just before its call.
  MusicServiceFake fake;
  TempDir root;
  Program program(root, {"VORELL_ZMI_URL=" + fake.url("/zmi"), "VORELL_ITUNES_URL=" + fake.url("/itunes"),
                         "CURL_CA_BUNDLE=" + fake.ca_file().string()});
  ASSERT_NO_FATAL_FAILURE(program.start());

  const std::string itunes_search = R"({"q":"Exodus"})";
  const std::string itunes_album = R"({"source":"itunes","id":7})";
  const std::string zmi_album = R"({"source":"zmi","id":7})";
  // The artwork text is pasted after collectionName, so "" gives a reply with no artworkUrl100 at
  // all.
  const auto itunes = [](const std::string& artwork) {
    return R"({"results":[{"wrapperType":"collection","collectionName":"Exodus")" + artwork + "}]}";
  };
  const auto zmi = [](const std::string& cover) { return R"({"found":true,"title":"Exodus")" + cover + "}"; };
  struct Case {
    const char* command;
    std::string args;
    std::string reply;
    // A nullptr cover means the expected value is JSON null, which differs from the "" expected
    // when iTunes sends no artwork.
    const char* cover;  // nullptr: null
  };
  // Only https covers survive. Plain http, a scheme-relative "//" address, javascript:, ftp:,
  // data: and a number in cover_url all come out as null, from either service.
  const Case cases[] = {
      {"itunes_search", itunes_search, itunes(R"(,"artworkUrl100":"https://a.example/100x100bb.jpg")"),
       "https://a.example/600x600bb.jpg"},
      {"itunes_search", itunes_search, itunes(R"(,"artworkUrl100":"http://a.example/100x100bb.jpg")"), nullptr},
      {"itunes_search", itunes_search, itunes(R"(,"artworkUrl100":"//a.example/100x100bb.jpg")"), nullptr},
      {"itunes_search", itunes_search, itunes(R"(,"artworkUrl100":"javascript:void%200")"), nullptr},
      {"itunes_search", itunes_search, itunes(""), ""},
      {"album_details", itunes_album, itunes(R"(,"artworkUrl100":"https://a.example/100x100bb.jpg")"),
       "https://a.example/600x600bb.jpg"},
      {"album_details", itunes_album, itunes(R"(,"artworkUrl100":"http://a.example/100x100bb.jpg")"), nullptr},
      {"album_details", itunes_album, itunes(R"(,"artworkUrl100":"ftp://a.example/100x100bb.jpg")"), nullptr},
      {"album_details", zmi_album, zmi(R"(,"cover_url":"https://c.example/1.jpg")"), "https://c.example/1.jpg"},
      {"album_details", zmi_album, zmi(R"(,"cover_url":"http://c.example/1.jpg")"), nullptr},
      {"album_details", zmi_album, zmi(R"(,"cover_url":"data:image/png;base64,AAAA")"), nullptr},
      {"album_details", zmi_album, zmi(R"(,"cover_url":7)"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.reply);
    fake.answer(MusicReply{200, c.reply});
    const Reply r = program.call(c.command, c.args);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value answer = json::parse(r.body);
    const json::Value* album = &answer;
    // Search answers hold the album inside results, while album_details answers are the album
    // itself, so the lookup falls back to the answer's root.
    if (const json::Value* results = answer.find("results")) {
      ASSERT_EQ(results->items.size(), 1u) << r.body;
      album = &results->items[0];
    }
    // cover_url must be present even when it is null; a missing key fails here rather than passing
    // as null.
    const json::Value* cover = album->find("cover_url");
    ASSERT_NE(cover, nullptr) << r.body;
    if (c.cover == nullptr) {
      EXPECT_TRUE(cover->is_null()) << r.body;
    } else {
      ASSERT_TRUE(cover->is_string()) << r.body;
      EXPECT_EQ(cover->text, c.cover);
    }
  }
}

}  // namespace
}  // namespace vade::fixinfo
