#include "orvantix/perf/perf.hpp"

#include <algorithm>

#include "orvantix/base/text.hpp"

namespace ox::perf {

namespace {

thread_local std::string t_label;

std::string key_part(std::string_view text) {
  std::string out = text::cut_chars(text, 60);
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '|', '_');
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
