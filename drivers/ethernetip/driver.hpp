#pragma once
// The EtherNet/IP driver of one Logix controller: one connection with the
// controller's tag list loaded, reads of the variables due in as few
// requests as it can (elements of one-dimensional atomic arrays merged into
// ranged requests), writes converted to the type and range of the tag, the
// tag browser, and the messages that name the probable cause of a failure.
//
// Every use of the client happens under the device lock, so a device has at
// most one request on the wire while different devices work in parallel.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drivers/base.hpp"
#include "drivers/browse.hpp"
#include "drivers/ethernetip/config.hpp"
#include "drivers/ethernetip/fast_logix.hpp"
#include "orvantix/async/sync.hpp"

namespace ox::drivers::ethernetip {

// A communication failure that affects the whole device; the text is the
// finished message for the user.
class CommError : public std::runtime_error {
 public:
  explicit CommError(const std::string& message) : std::runtime_error(message) {}
};

// Our client is linked in: the protocol is always available.
bool available();

// Element types whose one-dimensional arrays are read in ranged requests.
inline constexpr std::array<std::string_view, 10> ARRAY_ATOMIC{"SINT", "INT",   "DINT", "LINT", "USINT",
                                                               "UINT", "UDINT", "ULINT", "REAL", "LREAL"};
inline constexpr long ARRAY_GAP = 8;      // largest step between two requested indices of one request
inline constexpr long ARRAY_MAX = 1000;   // elements one ranged request may cover
inline constexpr std::size_t PLAN_CACHE = 64;
inline constexpr std::size_t MAX_ELEMENTS = 1000;
inline constexpr std::size_t MAX_BROWSE_VALUES = 300;
inline constexpr std::size_t MAX_TREE = 2000;

// A read plan: the request names in order, and for each ranged request the
// names it serves.
struct ReadSpan {
  long first = 0;
  std::vector<std::pair<long, std::string>> run;  // ascending index
  std::string type;                               // element type name
};
struct ReadPlan {
  std::vector<std::string> reqs;
  std::map<std::string, ReadSpan> spans;
  // A further spelling of an element already requested ("T[03]" beside
  // "T[3]"): the spelling requested.
  std::map<std::string, std::string> same_as;
};

// The plan for `names` (distinct) against `tags` (may be null).
ReadPlan plan_reads(const std::vector<std::string>& names, const TagList* tags);

// A real in the shortest general form with at most six significant digits
// (3 -> "3", 0.5 -> "0.5").
std::string general_number(double v);
// How a value shows in the write messages and log: texts in single quotes,
// reals in their shortest form ("3.0"), True/False, None.
std::string value_repr(const Json& v);

class EipDriver final : public Driver, public Browsable {
 public:
  // Validates cfg (DriverError); makes no connection.
  explicit EipDriver(EipDeviceConfig cfg);
  ~EipDriver() override;

  const EipDeviceConfig cfg;
  DriverStats stats;
  // The controller's identity at the last successful connection; kept after
  // the connection ends.
  Json info = Json::object();

  DriverStatus status() const override;
  bool connected() const;
  asio::awaitable<void> start() override;
  asio::awaitable<void> stop() override;
  asio::awaitable<TagValues> read(std::vector<DriverTagPtr> tags) override;
  asio::awaitable<void> write(DriverTagPtr tag, Value value) override;
  Json diagnostics() const override;
  void reset_isolation() override;
  asio::awaitable<Json> browse(std::optional<std::string> node) override;
  asio::awaitable<Json> browse_tree(std::optional<std::string> node) override;

  EipTag build_tag(std::string path, const Json& tag) const;

  // "host:port".
  std::string target() const;
  // The user's message for a failed connection, from the error chain
  // (outermost first).
  std::string connect_msg(const ErrorLink& chain) const;
  // The user's message for a connection lost during a request.
  std::string lost_msg(const CipError& e) const;
  // The user's message for the client's error text of one tag.
  static std::string tag_error(const std::string& tag, const std::string& err);
  // A value made plain for a TagValue; throws std::invalid_argument with the
  // user's message for a structure or an array.
  static Json plain(const Json& value, const std::string& tag);
  // The message when `tag` names a whole array; nullopt otherwise.
  std::optional<std::string> whole_array(const std::string& tag) const;
  // The value `value` converted for the tag `tag`; DriverError when it
  // cannot be written.
  Json coerce(const std::string& tag, const Json& value) const;

  // The monotonic clock (seconds) that spaces connection attempts.
  void set_clock(std::function<double()> clock);
  // The plans cached now (a plan is reused while the tag list is the same).
  std::size_t cached_plans() const { return plans_.size(); }
  const FastLogix* client() const { return plc_.get(); }

 private:
  double now() const;
  asio::awaitable<void> ensure_connected();
  asio::awaitable<void> close();
  asio::awaitable<void> drop(const std::string& msg);
  asio::awaitable<void> connected_for_browse();
  const TagList* tag_list() const;
  const ReadPlan& plan(const std::vector<std::string>& names);
  asio::awaitable<std::vector<TagResult>> read_planned(const std::vector<std::string>& names);
  Json children(const std::optional<std::string>& node) const;
  Json tree_walk(const std::string& node, std::size_t& count, bool& truncated) const;

  std::unique_ptr<FastLogix> plc_;
  AsyncMutex lock_;
  bool running_ = false;
  DriverStatus status_ = DriverStatus::STOPPED;
  double last_attempt_ = 0.0;
  bool reload_tags_ = false;
  std::map<std::string, std::string> bad_;
  std::map<std::vector<std::string>, ReadPlan> plans_;
  // The tag list the cached plans were made from: a new list voids them.
  std::shared_ptr<const TagList> plans_of_;
  std::function<double()> clock_;
};

}  // namespace ox::drivers::ethernetip
