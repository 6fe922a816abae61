#pragma once
// CPU labels: the name under which the work of the event-loop thread is
// counted (a client kind and station, a subsystem). The sampler that counts
// them reads the label of the work running on the loop at each sample.
#include <array>
#include <string>
#include <string_view>

namespace ox::perf {

inline constexpr std::array<std::string_view, 2> SESSION_KINDS = {"view", "studio"};

bool is_session_kind(std::string_view kind);

// kind + "/" + station + "|" + user; "/" and "|" in station and user become
// "_", each is cut to 60 characters, an empty station is "?".
std::string session_key(std::string_view kind, std::string_view station, std::string_view user);

// The label of the work now running on this thread (empty by default).
const std::string& current_label();
// Sets it; nothing happens when it is already that label.
void set_label(std::string_view label);

// Sets a label for the life of the scope and puts the previous one back.
class LabelScope {
 public:
  explicit LabelScope(std::string_view label);
  ~LabelScope();
  LabelScope(const LabelScope&) = delete;
  LabelScope& operator=(const LabelScope&) = delete;

 private:
  std::string previous_;
};

}  // namespace ox::perf
