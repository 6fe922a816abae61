#include "orvantix/perf/perf.hpp"

#include <algorithm>

#include "orvantix/base/text.hpp"

namespace ox::perf {

namespace {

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

const std::string& current_label() { return current_context().label; }

asio::awaitable<void> with_label(std::string label, asio::awaitable<void> work) {
  Context ctx = current_context();
  ctx.label = std::move(label);
  return with_context(std::move(ctx), std::move(work));
}

Context LabelScope::labelled(std::string_view label) {
  Context ctx = current_context();
  ctx.label.assign(label);
  return ctx;
}

LabelScope::LabelScope(std::string_view label) : scope_(labelled(label)) {}

}  // namespace ox::perf
