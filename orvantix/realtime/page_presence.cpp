#include "orvantix/realtime/page_presence.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"

namespace ox::realtime {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

PagePresence::PagePresence(std::filesystem::path path) : path_(std::move(path)) {}

bool PagePresence::from_page(std::optional<std::string_view> referer) {
  if (!referer || referer->empty()) return false;
  auto parsed = boost::urls::parse_uri_reference(*referer);
  if (!parsed) return false;
  std::string_view path = parsed->encoded_path();
  if (path.empty()) path = "/";
  for (auto p : PAGE_PATHS) {
    if (p == path) return true;
  }
  return false;
}

void PagePresence::hit() { hit(wall_seconds()); }

void PagePresence::hit(double now) {
  seen_.store(now);
  if (now - written_ < WRITE_EVERY_S) return;
  written_ = now;
  // A failed write is dropped: the sighting still counts in memory, and a
  // damaged file only reads as "no page seen".
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return;
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  if (!out) return;
  std::string text = "{\"seen\": " + text::float_to_text(now) + "}";
  out << text;
}

double PagePresence::last_saved() const {
  try {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return 0.0;
    std::ostringstream ss;
    ss << in.rdbuf();
    Json doc = json::parse(ss.str());
    if (!doc.is_object()) return 0.0;
    auto it = doc.find("seen");
    if (it == doc.end() || it->is_null()) return 0.0;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
      std::string s = text::strip(it->get<std::string>());
      std::size_t used = 0;
      double v = std::stod(s, &used);
      return used == s.size() ? v : 0.0;
    }
    return 0.0;
  } catch (const std::exception&) {
    return 0.0;
  }
}

bool PagePresence::tab_was_open(double now) const {
  if (now == 0.0) now = wall_seconds();
  return now - last_saved() < RECENT_S;
}

}  // namespace ox::realtime
