#pragma once
// The records every subsystem shares about tags: Tag, Variable and Quality,
// the vocabulary of datatypes and kinds, the clock and the value conversion.
// Records are shared by reference (shared_ptr) and touched only on the
// event-loop thread, so they carry no locks.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvantix/base/json.hpp"

namespace ox::tags {

enum class Quality { GOOD, BAD, UNCERTAIN };

// "Good", "Bad", "Uncertain".
const char* to_string(Quality q) noexcept;
// The quality named by its text; nullopt for any other text.
std::optional<Quality> quality_from_text(std::string_view text) noexcept;

inline constexpr std::array<std::string_view, 4> DATATYPES{"Float", "Int", "Bool", "String"};
inline constexpr std::array<std::string_view, 5> KINDS{"memory", "device", "query", "expression",
                                                       "reference"};
inline constexpr std::array<std::string_view, 2> DERIVED_KINDS{"expression", "reference"};
inline constexpr std::array<std::string_view, 2> OLD_KINDS{"sim", "modbus"};
inline constexpr std::string_view SYSTEM_KIND = "system";
inline constexpr std::string_view REMOTE_KIND = "remote";
inline constexpr std::array<std::string_view, 3> CUSTOM_TYPES{"number", "string", "boolean"};
// The error shown in place of a value that the reader may not see.
inline constexpr std::string_view NO_READ = "sem permissão de leitura";

bool is_datatype(std::string_view s) noexcept;
bool is_kind(std::string_view s) noexcept;
bool is_derived_kind(std::string_view s) noexcept;

// A value that cannot be converted (a bad word, a text that is no number, a
// non-finite number for Int). The message is the whole text.
class InvalidValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A number was needed and the value is neither a number nor a text.
class TypeMismatch : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One device variable that feeds tags.
struct Variable {
  std::string device;
  std::string name;
  std::string datatype = "Float";
  std::string scan_class = "Normal";
  bool writable = false;
  std::string description;
  Json modbus;  // address blocks: null when absent
  Json sim;
  Json opcua;
  Json s7;
  Json eip;
  Json melsec;
  Json mqtt;
  Json value;
  Quality quality = Quality::UNCERTAIN;
  std::int64_t timestamp = 0;
  std::optional<std::string> error;
  // The driver's cached handle for this variable; owned by the device half.
  std::shared_ptr<void> _drv;
  // Resynchronisation record of the last full application of a read result:
  // the raw value it came from (absent: nothing to compare with), the tag
  // table's version then, and its reference time (epoch ms, moved earlier by
  // a per-variable offset so that resyncs of one device spread over scans).
  // Never saved; a new Variable starts without one.
  std::optional<Json> _raw;
  std::optional<std::uint64_t> _sync_ver;
  std::int64_t _sync_ts = 0;

  std::pair<std::string, std::string> key() const { return {device, name}; }
  std::string default_path() const { return device + "/" + name; }
  // The driver kind: the first address block present ("sim" when none).
  std::string type() const;
  // Read when its device pushes the data (MQTT), never by a scan.
  bool pushed() const { return type() == "mqtt"; }
  // The first non-empty address block, else the sim block (maybe null).
  const Json& address() const;
  // The address block that variables of the driver kind `kind` (a type()
  // word) keep, or nullptr for a word that names no block.
  Json* block(std::string_view kind);
  Json coerce(const Json& raw) const;
  // The definition row, the summary and the snapshot sent to clients.
  Json to_def() const;
  Json summary() const;
  Json snapshot() const;
};

using VariablePtr = std::shared_ptr<Variable>;

// One tag: its definition and its current value.
// An optional text in one pointer instead of a std::optional's forty bytes:
// every tag carries four of them and most tags have none set. Reads like
// std::optional<std::string>.
class OptText {
 public:
  OptText() noexcept = default;
  OptText(std::nullopt_t) noexcept {}  // NOLINT: reads like std::optional
  OptText(std::string s) : p_(std::make_unique<std::string>(std::move(s))) {}  // NOLINT
  OptText(const char* s) : OptText(std::string(s)) {}                           // NOLINT
  OptText(const std::optional<std::string>& o) {                               // NOLINT
    if (o) p_ = std::make_unique<std::string>(*o);
  }
  OptText(const OptText& o) : p_(o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr) {}
  OptText(OptText&&) noexcept = default;
  OptText& operator=(const OptText& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr;
    return *this;
  }
  OptText& operator=(OptText&&) noexcept = default;
  OptText& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  OptText& operator=(std::string s) {
    p_ = std::make_unique<std::string>(std::move(s));
    return *this;
  }
  OptText& operator=(const char* s) { return *this = std::string(s); }
  OptText& operator=(const std::optional<std::string>& o) {
    p_ = o ? std::make_unique<std::string>(*o) : nullptr;
    return *this;
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  const std::string& operator*() const noexcept { return *p_; }
  std::string& operator*() noexcept { return *p_; }
  const std::string* operator->() const noexcept { return p_.get(); }
  std::string* operator->() noexcept { return p_.get(); }
  const std::string& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  std::string value_or(std::string_view fallback) const { return p_ ? *p_ : std::string(fallback); }
  void reset() noexcept { p_.reset(); }
  template <class... A>
  std::string& emplace(A&&... a) {
    p_ = std::make_unique<std::string>(std::forward<A>(a)...);
    return *p_;
  }
  operator std::optional<std::string>() const {  // NOLINT: for callers that keep a std::optional
    return p_ ? std::optional<std::string>(*p_) : std::nullopt;
  }

  friend bool operator==(const OptText& a, const OptText& b) {
    return a.p_ == nullptr || b.p_ == nullptr ? a.p_ == b.p_ : *a.p_ == *b.p_;
  }
  friend bool operator==(const OptText& a, std::nullopt_t) noexcept { return a.p_ == nullptr; }
  friend bool operator==(const OptText& a, std::string_view b) { return a.p_ != nullptr && *a.p_ == b; }
  friend bool operator==(const OptText& a, const std::string& b) { return a.p_ != nullptr && *a.p_ == b; }
  friend bool operator==(const OptText& a, const char* b) { return a.p_ != nullptr && *a.p_ == b; }
  friend bool operator==(const OptText& a, const std::optional<std::string>& b) {
    return b ? a == *b : a.p_ == nullptr;
  }

 private:
  std::unique_ptr<std::string> p_;
};

struct Tag {
  // What every update reads and writes comes first, on the same cache lines:
  // with many tags an update costs little more than the lines it touches.
  std::int64_t id = 0;
  Json value;
  Quality quality = Quality::UNCERTAIN;
  // The switches share the word after the quality instead of a padded word
  // each.
  bool writable = false;
  bool enabled = true;
  bool persist = true;
  // Internal: the collection switch.
  bool _coll_off = false;
  std::int64_t timestamp = 0;
  double deadband = 0.0;
  std::string datatype = "Float";
  std::string path;
  std::string kind;
  std::string scan_class = "Normal";
  std::string eng_unit;
  std::string description;
  Json source;
  OptText error;
  std::string format_string;
  // Custom properties; null when there are none (most tags), which reads
  // as an empty object everywhere a tag is shown or saved.
  Json custom;
  Json history;
  Json alarms;
  std::array<int, 3> alarm_pri{0, 0, 0};
  std::vector<std::string> write_roles;
  std::vector<std::string> read_roles;
  Json default_value;
  Json query;
  Json remote;
  Json expression;
  Json reference;
  OptText instance;
  OptText member;
  OptText udt;
  // Internal: the bound device variable and, for a reference tag, the tag
  // it points to (weak: references may form loops).
  VariablePtr _var;
  std::weak_ptr<Tag> _orig;

  bool active() const noexcept { return enabled && !_coll_off; }
  bool can_write() const noexcept;
  // The collection name of the path ("" when the path has no prefix).
  std::string collection() const;
  Json coerce(const Json& raw) const;
  // Whether `value_new` (already converted) is a change worth storing.
  bool exceeds_deadband(const Json& value_new) const;
  // The full and the short map in which the tag leaves the engine.
  Json snapshot() const;
  Json lite_snapshot() const;
};

using TagPtr = std::shared_ptr<Tag>;

// Milliseconds since the Unix epoch, the fraction dropped.
std::int64_t now_ms();

// `raw` converted to the datatype named exactly by `datatype`. Throws
// TypeMismatch or InvalidValue; nothing changes on failure.
Json coerce_value(std::string_view datatype, const Json& raw);
// The number reader of the conversion: decimal comma or point, thousands
// points before a comma, blanks inside, inf/nan words.
double to_num(const Json& raw);
// The text writer of the conversion ("5" for 5.0, "1e-05", "None", "true").
std::string to_text(const Json& raw);
// Reads a decimal number text as the conversion does after its comma rules:
// sign, digits with optional point and exponent, single underscores between
// digits, inf/infinity/nan words; nullopt for any other text.
std::optional<double> parse_number(std::string_view text);

// How received values are quoted in messages: 'text' (or "text" when it holds
// a ' and no "), None, True, False, numbers as written.
std::string quoted(const Json& v);

}  // namespace ox::tags
