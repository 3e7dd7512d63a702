// The page's files, compiled into the program brotli-compressed: sent as
// stored to browsers that take brotli, inflated for the others.
//
// The table is generated at build time from every file under ui/ plus the
// bridge script (/vade-bridge.js), so a file added to ui/ needs no code.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vade::shell {

struct PageFile {
  std::string_view path;  // as the page asks for it, with a leading "/"
  std::string_view mime;  // the Content-Type it is served with
  const unsigned char* data;  // brotli stream
  std::size_t size;
  std::size_t inflated_size;
};

// Every entry, sorted by path.
std::span<const PageFile> page_files();

// Looks a request target up: the query (and a fragment) is dropped,
// percent escapes are decoded and "/" means "/index.html". Null when the
// table has no such file.
const PageFile* find_page_file(std::string_view target);

// The file's bytes. Throws std::runtime_error when the stored data is not
// a brotli stream of the recorded size (a broken build).
std::string inflate_page_file(const PageFile& file);

}  // namespace vade::shell
