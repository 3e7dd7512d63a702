/*
 * Serves the page files compiled into the program. page_files exposes the generated table,
 * find_page_file maps a request target to an entry by binary search on path, and inflate_page_file
 * decompresses an entry's brotli data to its recorded size.
 */
#include "shell/page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>

#include "shell/bridge_internal.h"

namespace vade::shell {

// Defined by the generated table.
extern const PageFile kPageFileTable[];
extern const std::size_t kPageFileCount;

std::span<const PageFile> page_files() { return {kPageFileTable, kPageFileCount}; }

const PageFile* find_page_file(std::string_view target) {
  // The query or fragment is cut off before decoding, so an escaped %3F stays part of the path.
  std::size_t cut = target.find_first_of("?#");
  if (cut != std::string_view::npos) target = target.substr(0, cut);
  std::optional<std::string> path = percent_decode(target);
  if (!path) return nullptr;
  if (*path == "/") *path = "/index.html";
  auto files = page_files();
  // lower_bound relies on the table being sorted by path; the equality test after it rejects the
  // nearest entry that is not a match.
  auto it = std::lower_bound(files.begin(), files.end(), *path,
                             [](const PageFile& f, const std::string& p) { return f.path < p; });
  if (it == files.end() || it->path != *path) return nullptr;
  return &*it;
}

std::string inflate_page_file(const PageFile& file) {
  std::string out(file.inflated_size, '\0');
  std::size_t out_size = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(
      file.size, file.data, &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
  // A buffer too small makes the result something other than success, and a stream that ends early
  // gives a smaller out_size; either way the file is reported damaged.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.inflated_size) {
    throw std::runtime_error("The page file " + std::string(file.path) + " is damaged.");
  }
  return out;
}

}  // namespace vade::shell
