#pragma once
// What the rest of the server sees of a device driver: the abstract Driver,
// the read result TagValue, the read Quality, the connection DriverStatus, the
// request statistics DriverStats and the DriverError of configurations and
// writes. The tag engine decides when to read; a driver only answers.
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "orvantix/async/asio.hpp"
#include "orvantix/base/error.hpp"

namespace ox::drivers {

using Json = nlohmann::ordered_json;

// A value read from or written to a device. Booleans stay their own kind so
// that they never pass for numbers.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

Json to_json(const Value& v);
// A converted tag value as a device value: null, booleans, integers (beyond
// the signed 64-bit range as reals), reals and texts keep their kind; lists
// and maps become their JSON text.
Value to_value(const Json& j);

// The quality of one read. The tag engine keeps its own enumeration with the
// same texts and reads a driver result by its text, so the texts are fixed.
enum class Quality { GOOD, BAD, UNCERTAIN };

std::string_view to_string(Quality q);
void to_json(Json& j, Quality q);

// Connection state, in the words the users see; the system tags compare the
// text "Conectado".
enum class DriverStatus { STOPPED, CONNECTING, CONNECTED, DISCONNECTED, DISABLED };

std::string_view to_string(DriverStatus s);
void to_json(Json& j, DriverStatus s);

// Wall-clock time in seconds since the Unix epoch, with fraction.
double wall_time();

// One read result. Built for every tag on every scan: a plain record.
struct TagValue {
  Value value;
  Quality quality = Quality::BAD;
  double timestamp = wall_time();
  std::optional<std::string> error = std::nullopt;

  // A failed read: no value, Bad, now, with the reason.
  static TagValue bad(std::string error);
};

void to_json(Json& j, const TagValue& v);

// The request statistics of one driver object, kept in memory only.
struct DriverStats {
  std::int64_t requests = 0;
  std::int64_t errors = 0;
  std::int64_t timeouts = 0;
  std::optional<std::string> last_error;
  std::optional<double> last_error_at;
  std::optional<double> last_ok_at;
  double avg_response_ms = 0.0;

  void record_ok(double elapsed_ms);
  void record_error(std::string msg, bool timeout = false);
  // "requests", "errors", "timeouts", "last_error", "last_error_at",
  // "last_ok_at", "avg_response_ms" (rounded to 2 places, ties to even).
  Json to_dict() const;
};

// A driver's configuration or operation failed. The message is for the user;
// the device API and the tag engine attach codes of their own.
class DriverError : public Error {
 public:
  explicit DriverError(std::string message);
};

// One device variable as a driver knows it. Each driver derives its own tag
// type with the decoded address; the engine keeps them and hands them back.
struct DriverTag {
  virtual ~DriverTag() = default;
  std::string path;
};

using DriverTagPtr = std::shared_ptr<const DriverTag>;
// Read results keyed by tag path. A requested path that is missing means the
// driver gave no answer for that tag.
using TagValues = std::unordered_map<std::string, TagValue>;

// The contract every driver fulfils. read() never throws for a communication
// failure: each affected tag comes back bad. write() throws DriverError when
// the write fails. status() and diagnostics() answer from memory.
class Driver {
 public:
  Driver() = default;
  virtual ~Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The name of the device the driver serves.
  std::string name;

  virtual DriverStatus status() const = 0;
  virtual asio::awaitable<void> start() = 0;
  virtual asio::awaitable<void> stop() = 0;
  virtual asio::awaitable<TagValues> read(std::vector<DriverTagPtr> tags) = 0;
  virtual asio::awaitable<void> write(DriverTagPtr tag, Value value) = 0;
  // At least "name", "driver", "status", "connected" and "stats".
  virtual Json diagnostics() const = 0;
  // Tries again what the driver set aside after failures (isolated
  // addresses) when its device is reset; a driver that sets nothing aside
  // has nothing to release.
  virtual void reset_isolation() {}
};

// A 32-bit real read from a controller, shown without the noise of its
// widening to double: the shortest decimal that reads back to the same 32-bit
// value (12.300000190734863 -> 12.3, 16777216 stays 16777216). Values beyond
// the 32-bit range and non-finite values come back unchanged.
double f32(double v);
// Numbers, booleans and numeric texts convert; anything else comes back as it is.
Value f32(const Value& v);

// The installation's launcher script, and the hint placed in parentheses after
// an optional library that is not installed.
inline constexpr std::string_view START_SCRIPT = "iniciar_server.bat";
inline constexpr std::string_view INSTALL_HINT = "Rode o iniciar_server.bat de novo";

}  // namespace ox::drivers
