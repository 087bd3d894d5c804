// Template sets: files parsed in order into one set of named templates.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "htmltemplate/tree.h"
#include "textio/textio.h"

namespace htmltemplate {

namespace {

// The last element of a path, as a file's template is named: "templates/index.html" ->
// "index.html".
std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the whole file; returns an error text or "".
std::string read_whole(const std::string& path, std::string& out) {
  Fd f;
  do {
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) return "open " + path + ": " + textio::errno_text(errno);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "read " + path + ": " + textio::errno_text(errno);
    }
    if (n == 0) return "";
    out.append(buf, static_cast<size_t>(n));
  }
}

struct Entry {
  std::shared_ptr<const internal::Tree> tree;
  size_t file = 0;  // which file defined it
};

}  // namespace

const std::string& Set::name() const {
  static const std::string kNone;
  return data_ ? data_->name : kNone;
}

bool Set::has(std::string_view template_name) const {
  return data_ && data_->templates.find(template_name) != data_->templates.end();
}

namespace {

// Builds a set file by file, so that the first read or parse error, in file order, is the one
// reported.
class Builder {
 public:
  explicit Builder(std::string_view first_path) {
    data_ = std::make_shared<internal::SetData>();
    data_->name = base_name(first_path);
  }

  // Parses `text`, which the set keeps: its trees' texts are parts of it.
  std::string add(std::string_view path, std::string text) {
    const std::string file = base_name(path);
    const size_t f = files_++;
    const std::string& kept = data_->texts.emplace_back(std::move(text));
    std::vector<std::shared_ptr<internal::Tree>> trees;
    trees.reserve(4);  // a file's own template and its definitions: a few
    std::string err = internal::parse_file(file, kept, data_->texts, trees);
    if (!err.empty()) return err;
    for (auto& t : trees) {
      auto it = entries_.find(t->name);
      if (it == entries_.end()) {
        entries_.emplace(t->name, Entry{t, f});
        continue;
      }
      // Within one file two definitions with content clash; otherwise a later definition
      // replaces an earlier one unless it is empty.
      if (it->second.file == f && !it->second.tree->empty && !t->empty)
        return file + ":" + std::to_string(t->line) + ": multiple definition of template \"" +
               t->name + "\"";
      if (!t->empty) it->second = Entry{t, f};
    }
    return "";
  }

  Set finish() {
    for (auto& [name, e] : entries_) data_->templates.emplace(name, std::move(e.tree));
    return internal::SetAccess::make(std::move(data_));
  }

 private:
  std::shared_ptr<internal::SetData> data_;
  std::map<std::string, Entry, std::less<>> entries_;
  size_t files_ = 0;
};

}  // namespace

ParseResult parse_sources(const std::vector<Source>& sources) {
  ParseResult r;
  if (sources.empty()) {
    r.error = "no template files given";
    return r;
  }
  Builder b(sources[0].path);
  for (const auto& s : sources) {
    r.error = b.add(s.path, std::string(s.text));
    if (!r.error.empty()) return r;
  }
  r.set = b.finish();
  return r;
}

ParseResult parse_files(const std::vector<std::string>& paths) {
  ParseResult r;
  if (paths.empty()) {
    r.error = "no template files given";
    return r;
  }
  Builder b(paths[0]);
  for (const auto& p : paths) {
    std::string text;
    r.error = read_whole(p, text);
    if (r.error.empty()) r.error = b.add(p, std::move(text));
    if (!r.error.empty()) return r;
  }
  r.set = b.finish();
  return r;
}

}  // namespace htmltemplate
