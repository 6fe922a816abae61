#pragma once
// Device variables between their stored rows and the live variable table of
// the tag engine: checking a definition against its device's driver kind,
// building the Variable record, binding it to its driver tag, the value its
// family gives it at once and the loading of the stored rows at start.
//
// Everything here runs on the event-loop thread, like the engine itself.
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/base.hpp"
#include "orvantix/tags/engine_fwd.hpp"

namespace ox::drivers {
struct Device;
struct DriverKind;
class DriverKinds;
class DeviceManager;
}  // namespace ox::drivers

namespace ox::devices {

using Json = nlohmann::ordered_json;

// What the validation reads of its surroundings: the engine (through its
// device registry), or a planning step whose devices do not exist yet.
struct VariableContext {
  // The registered device of exactly that name, or nullptr.
  std::function<const drivers::Device*(std::string_view)> device;
  // The driver families, which check and resolve their own variables (null:
  // none, so no variable can be checked).
  const drivers::DriverKinds* kinds = nullptr;
  // Scan-class names, tested by exact name.
  std::vector<std::string> scan_classes;
  std::string default_scan_class;

  // Over the engine's scan classes and the registry of its device layer
  // (none: no device).
  static VariableContext of(const tags::TagEngine& engine);
};

// The family of the device of exactly that name when it exists and has a
// driver, else nullptr.
const drivers::DriverKind* device_family(const VariableContext& ctx, std::string_view device);

// Checks one variable definition for its device's driver kind and gives the
// cleaned definition in the stored shape. Throws TagError "not_found" for a
// device without driver and tags::InvalidValue (message only) for every
// refused definition; a driver's own refusal arrives as InvalidValue too.
Json clean_variable(const VariableContext& ctx, std::string_view device, const Json& d);

// The definition of `cur` with the keys of `change` on top, less the keys
// that the variable's family never takes from a change.
Json merged_definition(const VariableContext& ctx, const tags::Variable& cur, const Json& change);

// A new Variable of `device` from a definition (not stored anywhere). A
// variable whose driver tag the device cannot write (an input register, for
// one) is made not writable. Throws as clean_variable.
tags::VariablePtr build_variable(const VariableContext& ctx, std::string_view device,
                                 const Json& d);

// The pair a variable's `_drv` caches: valid only for that driver object.
struct DriverBinding {
  std::shared_ptr<drivers::Driver> driver;
  drivers::DriverTagPtr tag;
};

// The variable's driver and driver tag, from its cache while its device
// keeps the same driver object. Throws DriverError "dispositivo '<d>' não
// existe" (cache emptied), "<name>: variável <kind> num dispositivo <kind>",
// or the driver's refusal of the variable.
const DriverBinding& resolve_var(const VariableContext& ctx, tags::Variable& var);

// A driver result in the engine's terms.
tags::ReadResult to_read_result(const drivers::TagValue& v);

// Gives a variable of an enabled device the value its family gives the
// moment it exists (a computed one: its value at the engine's uptime),
// without telling any listener. Does nothing for other variables.
void initial_read(tags::TagEngine& engine, const VariableContext& ctx,
                  const tags::VariablePtr& var);

// Builds the engine's variables from the stored rows of every device of the
// engine's registry that has a driver. A refused row or a repeated key is
// logged and skipped. Does nothing without a registry. The device layer's
// port runs it from TagEngine::load (attach_devices, device_io.hpp).
void load_variables(tags::TagEngine& engine);

}  // namespace ox::devices
