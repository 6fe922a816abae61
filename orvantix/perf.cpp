#include "orvantix/perf.hpp"

#include <algorithm>

namespace ox::perf {

namespace {

thread_local std::string t_label;

std::string key_part(std::string_view text) {
  std::string out;
  std::size_t count = 0;
  // Cut by characters, not bytes, so a name is never split inside a letter.
  for (std::size_t i = 0; i < text.size() && count < 60;) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    len = std::min(len, text.size() - i);
    if (len == 1 && (c == '/' || c == '|')) {
      out += '_';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
    ++count;
  }
  return out;
}

}  // namespace

bool is_session_kind(std::string_view kind) {
  return std::find(SESSION_KINDS.begin(), SESSION_KINDS.end(), kind) != SESSION_KINDS.end();
}

std::string session_key(std::string_view kind, std::string_view station, std::string_view user) {
  std::string st = key_part(station);
  if (st.empty()) st = "?";
  return std::string(kind) + "/" + st + "|" + key_part(user);
}

const std::string& current_label() { return t_label; }

void set_label(std::string_view label) {
  if (t_label != label) t_label.assign(label);
}

LabelScope::LabelScope(std::string_view label) : previous_(t_label) { set_label(label); }
LabelScope::~LabelScope() { t_label = std::move(previous_); }

}  // namespace ox::perf
