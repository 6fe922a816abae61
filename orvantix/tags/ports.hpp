#pragma once
// The halves the tag engine calls without knowing them: the device layer
// (orvantix/devices/, above the engine), the derived-tag half (expression and
// reference tags) and the linked-server half (remote tags). Each implements
// its port and installs it in the engine once; the engine calls nothing else
// of theirs.
//
// Threading: every call comes from the event-loop thread, like every call
// into the engine.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "orvantix/async/asio.hpp"

namespace ox::tags {

struct Tag;
struct Variable;
using TagPtr = std::shared_ptr<Tag>;
using VariablePtr = std::shared_ptr<Variable>;

// What the engine needs of the device layer. An engine without one has no
// devices: its scan loops only keep their rhythm, a device write is refused
// and the device variables are not stored anywhere.
class DeviceIoPort {
 public:
  virtual ~DeviceIoPort() = default;
  // Builds the device variables from the device registry; run by
  // TagEngine::load before any tag is built, so device tags find them.
  virtual void load_variables() = 0;
  // Reads every device of `scan_class` once and applies the results.
  virtual asio::awaitable<void> read_planned(const std::string& scan_class) = 0;
  // One read of the variables whose devices push their data.
  virtual asio::awaitable<void> push_read() = 0;
  // The driver half of TagEngine::write_variable: given the device name as
  // the caller wrote it, the variable and the converted value, resolves the
  // driver, writes, logs and applies the read-back. Refusals are TagError.
  virtual asio::awaitable<void> write(const std::string& device, const VariablePtr& var,
                                      const nlohmann::ordered_json& value) = 0;
  // Whether the device registry holds `device`.
  virtual bool has_device(const std::string& device) const = 0;
  // Stores the device's variable rows in the registry, which rewrites the
  // devices file; its write errors reach the caller.
  virtual void store_variables(const std::string& device, const nlohmann::ordered_json& rows) = 0;
  // A new failure text of a variable (`error` set) or its recovery (empty).
  virtual void log_comm(const VariablePtr& var, const std::optional<std::string>& error) = 0;
  // Ends the work the layer still runs (reads of an ended scan, summaries
  // of the communication log); run by the engine's stop after its loops.
  virtual asio::awaitable<void> stop() = 0;
};

// What the engine needs of the derived-tag half. Called only while derived
// tags exist (except start and stop).
class DerivedPort {
 public:
  virtual ~DerivedPort() = default;
  // A tag's value was announced (after the value listeners).
  virtual void value_changed(const TagPtr& tag) = 0;
  // A tag was "added", "updated" or "removed" (after the structure listeners).
  virtual void structure_changed(std::string_view event, const TagPtr& tag) = 0;
  // Evaluates every derived tag once after a load, marking cycles.
  virtual void recalc_loaded() = 0;
  // Refuses (TagError "conflict") a tag that would close a reference cycle;
  // asked by strict adds and by edits.
  virtual void check_cycle(const TagPtr& tag) = 0;
  // Evaluates one derived tag without telling anyone.
  virtual void recalc_quiet(const TagPtr& tag) = 0;
  // Starts the periodic recalculation on the engine's loop; ends it.
  virtual void start() = 0;
  virtual asio::awaitable<void> stop() = 0;
};

// What the engine needs of the linked-server half. Without one, a remote
// tag's write is refused and its edits take the local way.
class RemotePort {
 public:
  virtual ~RemotePort() = default;
  // Sends the raw value of a write to the server the remote tag mirrors.
  virtual asio::awaitable<void> write(const TagPtr& tag, const nlohmann::ordered_json& raw) = 0;
  // Gives the remote tag at `path` a new history setting; the tag as it is
  // registered afterwards.
  virtual TagPtr set_history(const std::string& path, const nlohmann::ordered_json& history) = 0;
};

}  // namespace ox::tags
