// Writes a title (and a cover file's bytes) into an MP3 file's tag, for
// tests that run the writer as another user: prints the note, if any, and
// exits 0 when the tag was written, 3 when there was a note.
#include <cstdio>
#include <optional>
#include <string>

#include "common/files.h"
#include "fixinfo/id3_writer.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE TITLE [COVER]\n", argv[0]);
    return 2;
  }
  vade::library::Fix fix;
  fix.title = argv[2];
  std::optional<std::string> cover;
  if (argc > 3) cover = vade::testing::read_bytes(argv[3]);
  const std::optional<std::string> note = vade::fixinfo::write_id3_tags(argv[1], fix, cover);
  if (!note) return 0;
  std::fputs(note->c_str(), stdout);
  return 3;
}
