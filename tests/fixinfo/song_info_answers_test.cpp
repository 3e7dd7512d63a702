// The answers the song-info card's commands build from the services'
// replies: which keys, in what order, and the date, cover and length rules.
#include "fixinfo/song_info_answers.h"

#include <gtest/gtest.h>

#include <string>

#include "json/value.h"

namespace vade::fixinfo {
namespace {

// One scenario: what names it in a failure message, reply is the raw service JSON, and answer is
// the exact compact text expected. The comparison is byte for byte, so key order and number
// spelling count. In these answers keys come out in alphabetical order, and numbers keep the
// reply's spelling (1.50 stays 1.50).
struct Case {
  const char* what;
  const char* reply;
  const char* answer;
};

// The iTunes album search answer takes each result as given. A 100x100bb artwork text becomes
// 600x600bb, artwork that is missing or not a text becomes "", and date is the first ten bytes of
// releaseDate. The count is the number of results and found is count > 0. A reply that is not an
// object, or whose results is not a list, gives count 0.
TEST(SongInfoAnswers, ItunesSearchAlbums) {
  // The year is read from the first four bytes on their own, with an optional sign ("+999" gives
  // 999, "-012" gives -12). So "2012-03-0é" has no date, because ten bytes cut é in half, but
  // still has year 2012. "201é-03-05" keeps the whole-character date "201é-03-0" but has no year.
  // "201" is too short for either.
  const Case cases[] = {
      {"a whole album",
       R"({"resultCount":1,"results":[{"collectionId":1440,"collectionName":"Exodus",
          "artistName":"Bob Marley","releaseDate":"2012-03-05T08:00:00Z","primaryGenreName":"Reggae",
          "trackCount":10,"artworkUrl100":"https://a.example/100x100bb/x/100x100bb.jpg",
          "collectionViewUrl":"https://music.apple.com/us/album/exodus/1440","wrapperType":"collection"}]})",
       R"({"count":1,"found":true,"results":[{"artist":"Bob Marley",)"
       R"("cover_url":"https://a.example/600x600bb/x/600x600bb.jpg","date":"2012-03-05",)"
       R"("genre":"Reggae","id":1440,"link":"https://music.apple.com/us/album/exodus/1440",)"
       R"("title":"Exodus","tracks":10,"year":2012}]})"},
      {"nothing but a short date",
       R"({"results":[{"releaseDate":"201"}]})",
       R"({"count":1,"found":true,"results":[{"artist":null,"cover_url":"","date":null,)"
       R"("genre":null,"id":null,"link":null,"title":null,"tracks":null,"year":null}]})"},
      {"values copied as they came, artwork not a text",
       R"({"results":[{"collectionId":"x","collectionName":["a"],"trackCount":1.50,
          "artworkUrl100":100,"releaseDate":"+999-01-01"}]})",
       R"({"count":1,"found":true,"results":[{"artist":null,"cover_url":"","date":"+999-01-01",)"
       R"("genre":null,"id":"x","link":null,"title":["a"],"tracks":1.50,"year":999}]})"},
      {"a negative year, ten bytes exactly",
       R"({"results":[{"releaseDate":"-012-01-01"}]})",
       R"({"count":1,"found":true,"results":[{"artist":null,"cover_url":"","date":"-012-01-01",)"
       R"("genre":null,"id":null,"link":null,"title":null,"tracks":null,"year":-12}]})"},
      {"a cut inside a character, and not a year",
       R"({"results":[{"releaseDate":"2012-03-0é"},{"releaseDate":"201é-03-05"},{"releaseDate":"20x1"},{"releaseDate":5}]})",
       R"({"count":4,"found":true,"results":[)"
       R"({"artist":null,"cover_url":"","date":null,"genre":null,"id":null,"link":null,"title":null,"tracks":null,"year":2012},)"
       R"({"artist":null,"cover_url":"","date":"201é-03-0","genre":null,"id":null,"link":null,"title":null,"tracks":null,"year":null},)"
       R"({"artist":null,"cover_url":"","date":null,"genre":null,"id":null,"link":null,"title":null,"tracks":null,"year":null},)"
       R"({"artist":null,"cover_url":"","date":null,"genre":null,"id":null,"link":null,"title":null,"tracks":null,"year":null}]})"},
      {"an empty list", R"({"results":[]})", R"({"count":0,"found":false,"results":[]})"},
      {"no list", R"({"results":{"a":1}})", R"({"count":0,"found":false,"results":[]})"},
      {"not an object", R"([{"results":[]}])", R"({"count":0,"found":false,"results":[]})"},
  };
  for (const Case& c : cases) {
    // The reply is parsed first and the answer's text is compared whole, so any extra or reordered
    // key fails the case.
    EXPECT_EQ(itunes_search_answer(json::parse(c.reply)), c.answer) << c.what;
  }
}

// 77 is the album id passed in, and the link is built from it whatever the reply holds. Only a
// JSON true in found gives an album: the text "true" or the number 1 reduce the answer to
// {"found":false} and drop every other field. Tracks keep track_num as n, title and feat, and drop
// secs. Missing fields are null, cover_url included (iTunes gives "" instead). A tracks value that
// is not a list gives [].
TEST(SongInfoAnswers, ZmiAlbums) {
  const Case cases[] = {
      {"found with tracks",
       R"({"found":true,"title":"T","artist":"A","year":"1977","genre":"G","label":"L",
          "cover_url":"https://c.example/c.jpg","tracks":[{"track_num":2,"title":"X","feat":"Y","secs":3}]})",
       R"({"artist":"A","cover_url":"https://c.example/c.jpg","date":"1977","found":true,)"
       R"("genre":"G","label":"L","link":"https://zmi.vorell.net/album/77","title":"T",)"
       R"("tracks":[{"feat":"Y","n":2,"title":"X"}]})"},
      {"found, tracks not a list", R"({"found":true,"tracks":"none"})",
       R"({"artist":null,"cover_url":null,"date":null,"found":true,"genre":null,"label":null,)"
       R"("link":"https://zmi.vorell.net/album/77","title":null,"tracks":[]})"},
      {"found false", R"({"found":false,"title":"T","tracks":[{"title":"X"}]})", R"({"found":false})"},
      {"found missing", R"({"title":"T","tracks":[{"title":"X"}]})", R"({"found":false})"},
      {"found not a boolean", R"({"found":"true"})", R"({"found":false})"},
      {"found 1", R"({"found":1})", R"({"found":false})"},
  };
  for (const Case& c : cases) {
    // The same id, 77, goes to every case, so each expected link ends in /album/77.
    EXPECT_EQ(zmi_album_answer(json::parse(c.reply), 77), c.answer) << c.what;
  }
}

TEST(SongInfoAnswers, ItunesAlbums) {
  // Without a collection, found is false but the tracks are still listed: 1500 ms rounds to 2.0.
  const Case cases[] = {
      {"album and tracks, lengths rounded half away from zero",
       R"({"results":[
          {"wrapperType":"track","trackNumber":1,"discNumber":1,"trackName":"A","artistName":"X","trackTimeMillis":215500},
          {"wrapperType":"collection","collectionName":"Album","artistName":"X","releaseDate":"2012-03-05T08:00:00Z",
           "primaryGenreName":"Pop","copyright":"℗ 2012 L","artworkUrl100":"https://a.example/100x100bb.jpg",
           "collectionViewUrl":"https://music.apple.com/us/album/1"},
          {"wrapperType":"collection","collectionName":"Second"},
          {"wrapperType":"track","trackNumber":2,"discNumber":1,"trackName":"B","artistName":"Y","trackTimeMillis":215499},
          {"wrapperType":"track","trackName":"C","trackTimeMillis":"215000"},
          {"wrapperType":"track","trackName":"D","trackTimeMillis":215000.0},
          {"wrapperType":"artist","trackName":"not a track"},
          {"trackName":"no wrapper"}]})",
       R"({"artist":"X","cover_url":"https://a.example/600x600bb.jpg","date":"2012-03-05","found":true,)"
       R"("genre":"Pop","label":"℗ 2012 L","link":"https://music.apple.com/us/album/1","title":"Album","tracks":[)"
       R"({"artist":"X","disc":1,"n":1,"secs":216.0,"title":"A"},)"
       R"({"artist":"Y","disc":1,"n":2,"secs":215.0,"title":"B"},)"
       R"({"artist":null,"disc":null,"n":null,"secs":null,"title":"C"},)"
       R"({"artist":null,"disc":null,"n":null,"secs":215.0,"title":"D"}]})"},
      {"only tracks",
       R"({"results":[{"wrapperType":"track","trackName":"A","trackTimeMillis":1500}]})",
       R"({"artist":null,"cover_url":"","date":null,"found":false,"genre":null,"label":null,)"
       R"("link":null,"title":null,"tracks":[{"artist":null,"disc":null,"n":null,"secs":2.0,"title":"A"}]})"},
      {"no results",
       R"({"resultCount":0})",
       R"({"artist":null,"cover_url":"","date":null,"found":false,"genre":null,"label":null,)"
       R"("link":null,"title":null,"tracks":[]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(itunes_album_answer(json::parse(c.reply)), c.answer) << c.what;
  }
}

// The ZMI search reply is re-serialised compactly with nothing else changed. Any JSON passes, not
// only objects. Keys keep the reply's order ("id", "year", "z", "a", not sorted), numbers keep
// their spelling and é stays unescaped.
TEST(SongInfoAnswers, TheZmiSearchReplyIsPassedOnUnchanged) {
  for (const char* reply : {R"({"found":true,"results":[{"id":1,"year":1.50,"z":null,"a":"é"}]})",
                            R"([1,"x",false])", R"("just text")", "null"}) {
    EXPECT_EQ(zmi_search_answer(json::parse(reply)), reply);
  }
  // Only whitespace between tokens is dropped.
  EXPECT_EQ(zmi_search_answer(json::parse(" {\"a\" : [ 1 ,2 ] } ")), R"({"a":[1,2]})");
}

}  // namespace
}  // namespace vade::fixinfo
