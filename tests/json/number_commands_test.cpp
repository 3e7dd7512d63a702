// Number literals on one command path, end to end: the program in browser
// mode refuses a body whose numbers break the JSON grammar before the
// command runs, and a pad saved with valid literals comes back from
// jingles_get as the page's JSON with each literal as written.
#include <gtest/gtest.h>

#include <string>

#include "common/files.h"
#include "common/program.h"
#include "json/value.h"
#include "number_literals.h"

namespace {

using vade::json::testing::kInvalidNumbers;
using vade::json::testing::kValidNumbers;
using vade::testing::Program;
using vade::testing::Reply;
using vade::testing::TempDir;

TEST(NumberCommands, JinglePadTakesValidLiteralsAndRefusesTheRest) {
  TempDir root;
  Program program(root);
  ASSERT_NO_FATAL_FAILURE(program.start());

  std::string stored;
  for (const std::string& literal : kValidNumbers) {
    SCOPED_TRACE(literal);
    const std::string pad = R"({"items":[],"dip":true,"n":)" + literal + "}";
    const Reply saved = program.call("jingles_save", R"({"data":)" + pad + "}");
    EXPECT_EQ(saved.status, 200) << saved.body;
    const Reply got = program.call("jingles_get");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, pad);
    EXPECT_NO_THROW(vade::json::parse(got.body));
    stored = pad;
  }
  for (const std::string& literal : kInvalidNumbers) {
    SCOPED_TRACE(literal);
    const Reply saved =
        program.call("jingles_save", R"({"data":{"items":[],"dip":true,"n":)" + literal + "}}");
    EXPECT_EQ(saved.status, 400);
    EXPECT_EQ(saved.body, "The command's arguments are not valid JSON.");
    EXPECT_EQ(program.call("jingles_get").body, stored);
  }

  // A hand-edited file with such a literal is a bad file: the pad's default.
  vade::testing::write_bytes(program.data_dir() / "jingles.json",
                             R"({"items":[],"dip":false,"n":[1e999-1]})");
  const Reply got = program.call("jingles_get");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"items":[],"dip":true})");
}

}  // namespace
