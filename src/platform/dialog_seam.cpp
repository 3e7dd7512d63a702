/*
 * Implements the file-answered dialogs. Each dialog builds one compact JSON log line with
 * start_log and write_filters, then calls next_answer. Under the mutex, next_answer appends that
 * line to the log, rereads the whole answer file, skips blank lines past consumed_ and parses the
 * next one. The dialog then checks the answer's form: no line or null is a cancel, and a wrong
 * form throws std::runtime_error through bad_answer.
 */
#include "platform/dialog_seam.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "json/writer.h"
#include "platform/mutex.h"

namespace vade::platform {

namespace {

// The lines of the answer file; a missing file has none. A last line
// without its line feed counts, so an answer written without one is read.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  if (!in) return lines;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Past a last line without a line feed, start exceeds the size and the loop ends; a trailing
    // line feed adds no empty line, so "a\nb" and "a\nb\n" both give two lines.
    start = end + 1;
  }
  return lines;
}

bool is_blank(std::string_view line) {
  // A carriage return counts as blank, so empty lines of a CRLF file are skipped too.
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

[[noreturn]] void bad_answer(std::size_t line, std::string_view expected) {
  throw std::runtime_error("The test dialog answer on line " + std::to_string(line) +
                           " is not " + std::string(expected) + ".");
}

std::filesystem::path path_of(const json::Value& v, std::size_t line, std::string_view expected) {
  // An empty string is refused as a path, not taken as a choice.
  if (!v.is_string() || v.text.empty()) bad_answer(line, expected);
  return std::filesystem::path(v.text);
}

void write_filters(json::Writer& w, const std::vector<FileFilter>& filters) {
  w.key("filters");
  w.begin_array();
  for (const FileFilter& f : filters) {
    w.begin_object();
    w.key("name");
    w.string(f.name);
    w.key("extensions");
    w.begin_array();
    for (const std::string& ext : f.extensions) w.string(ext);
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

// Opens a log line with its kind and title; the caller adds the rest and
// closes the object.
json::Writer start_log(std::string& out, std::string_view kind, std::string_view title) {
  json::Writer w(out);
  w.begin_object();
  w.key("kind");
  w.string(kind);
  w.key("title");
  w.string(title);
  return w;
}

}  // namespace

DialogSeam::DialogSeam(std::filesystem::path answers)
    : answers_(std::move(answers)), log_(answers_.string() + ".log") {}

std::optional<json::Value> DialogSeam::next_answer(const std::string& log_line,
                                                   std::size_t& line) {
  // The lock spans both the log write and the answer read, so logged lines and used answers keep
  // the order the dialogs were asked in.
  platform::MutexLock lock(mutex_);
  {
    std::ofstream log(log_, std::ios::binary | std::ios::app);
    log << log_line << '\n';
    log.flush();
    // A failed log write throws before any answer is taken, leaving consumed_ unchanged.
    if (!log) throw std::runtime_error("The test dialog log cannot be written.");
  }
  const std::vector<std::string> lines = read_lines(answers_);
  while (consumed_ < lines.size() && is_blank(lines[consumed_])) ++consumed_;
  if (consumed_ >= lines.size()) return std::nullopt;
  // consumed_ moves past the line before it is parsed, so a line that is not JSON is still used
  // up. With consumed_ at 2, line becomes 3 and lines[2] is parsed.
  line = ++consumed_;
  try {
    return json::parse(lines[line - 1]);
  } catch (const json::ParseError&) {
    bad_answer(line, "JSON");
  }
}

std::optional<std::vector<std::filesystem::path>> DialogSeam::open_files(
    const OpenFilesOptions& options) {
  std::string log;
  json::Writer w = start_log(log, "open_files", options.title);
  write_filters(w, options.filters);
  w.end_object();

  std::size_t line = 0;
  const std::optional<json::Value> answer = next_answer(log, line);
  if (!answer || answer->is_null()) return std::nullopt;
  const char* expected = options.multiple ? "a path, a list of paths or null"
                                          : "a path, a list of one path or null";
  std::vector<std::filesystem::path> paths;
  if (answer->is_array()) {
    // Any item that is not a non-empty string fails the whole answer; an empty array leaves no
    // paths and is taken as a cancel below.
    for (const json::Value& item : answer->items) paths.push_back(path_of(item, line, expected));
  } else {
    paths.push_back(path_of(*answer, line, expected));
  }
  // For a single open, ["/a", "/b"] fails here, naming "a list of one path" as what was expected.
  if (!options.multiple && paths.size() > 1) bad_answer(line, expected);
  // An empty choice is a cancel, as in the real dialog.
  if (paths.empty()) return std::nullopt;
  return paths;
}

std::optional<std::filesystem::path> DialogSeam::pick_folder(const std::string& title) {
  std::string log;
  json::Writer w = start_log(log, "pick_folder", title);
  w.end_object();

  std::size_t line = 0;
  const std::optional<json::Value> answer = next_answer(log, line);
  if (!answer || answer->is_null()) return std::nullopt;
  return path_of(*answer, line, "a path or null");
}

std::optional<std::filesystem::path> DialogSeam::save_file(const SaveFileOptions& options) {
  std::string log;
  json::Writer w = start_log(log, "save_file", options.title);
  write_filters(w, options.filters);
  w.key("proposed_name");
  w.string(options.suggested_name);
  w.end_object();

  std::size_t line = 0;
  const std::optional<json::Value> answer = next_answer(log, line);
  if (!answer || answer->is_null()) return std::nullopt;
  return path_of(*answer, line, "a path or null");
}

bool DialogSeam::message_box(const std::string& title, const std::string& text) {
  std::string log;
  json::Writer w = start_log(log, "message", title);
  w.key("text");
  w.string(text);
  w.end_object();

  std::size_t line = 0;
  const std::optional<json::Value> answer = next_answer(log, line);
  // Any answer but null counts as true, including false, 0 or an empty string.
  return answer && !answer->is_null();
}

}  // namespace vade::platform
