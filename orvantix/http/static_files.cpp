#include "orvantix/http/static_files.hpp"

#include <sys/stat.h>

#include <ctime>

#include <fmt/format.h>

#include "orvantix/http/url.hpp"

namespace ox::http {

namespace fs = std::filesystem;

namespace {

bool path_within(const fs::path& inner, const fs::path& root) {
  auto r = root.native();
  auto i = inner.native();
  if (i.size() <= r.size() || i.compare(0, r.size(), r) != 0) return false;
  return r.back() == '/' || i[r.size()] == '/';
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  std::string s(text);
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

bool etag_matches(std::string_view header, std::string_view etag) {
  // A list of entity tags, weak ones compared by their opaque part.
  std::string_view bare = etag;
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto comma = header.find(',', pos);
    auto item = header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*") return true;
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == bare) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

std::optional<fs::path> resolve_static(const fs::path& folder, std::string_view raw_rest) {
  fs::path candidate = folder;
  std::size_t pos = 0;
  bool any = false;
  while (pos <= raw_rest.size()) {
    auto slash = raw_rest.find('/', pos);
    auto raw_seg = raw_rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    auto seg = percent_decode(raw_seg);
    // Empty, "." and ".." segments, and segments that decode to a separator,
    // a backslash or NUL, name no file of the folder.
    if (!seg || seg->empty() || *seg == "." || *seg == ".." ||
        seg->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    candidate /= *seg;
    any = true;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (!any) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Links are followed only while they stay inside the folder.
  if (!path_within(real, root)) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

Response serve_static(const Request& req, const fs::path& folder, std::string_view raw_rest) {
  if (req.method() != "GET" && req.method() != "HEAD") {
    Response r = Response::error(405, "method_not_allowed", "método não permitido");
    r.headers().set("allow", "GET, HEAD");
    return r;
  }
  auto file = resolve_static(folder, raw_rest);
  struct stat st {};
  if (!file || ::stat(file->c_str(), &st) != 0) return Response::error(404, "not_found", "não encontrado");

  std::string etag = fmt::format("\"{:x}-{:x}\"", static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                                                      static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                                 static_cast<unsigned long long>(st.st_size));
  std::string last_modified = http_date(st.st_mtim.tv_sec);

  bool not_modified = false;
  if (auto inm = req.header("if-none-match")) {
    not_modified = etag_matches(*inm, etag);
  } else if (auto ims = req.header("if-modified-since")) {
    auto since = parse_http_date(*ims);
    not_modified = since && st.st_mtim.tv_sec <= *since;
  }
  if (not_modified) {
    Response r(304);
    r.headers().add("etag", etag);
    r.headers().add("last-modified", last_modified);
    return r;
  }
  Response r = Response::file(*file);
  r.headers().add("etag", std::move(etag));
  r.headers().add("last-modified", std::move(last_modified));
  return r;
}

}  // namespace ox::http
