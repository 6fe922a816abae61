// libFuzzer target of the values read from MQTT messages: arbitrary bytes
// as a JSON path (first line), a datatype (next byte) and the message that a
// broker delivered (the rest). A path is either read or refused with
// DriverError; a message either gives a value or is refused with
// ValueRefused and its reason. Any other exception, a crash or a sanitizer
// report is a fault. Built and run by run_mqtt_value_fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "drivers/mqtt/config.hpp"
#include "drivers/mqtt/values.hpp"
#include "orvantix/base/text.hpp"

namespace {

using namespace ox::drivers;
using namespace ox::drivers::mqtt;

constexpr std::string_view FUZZ_TYPES[] = {"Float", "Int", "Bool", "String"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl + 1 >= in.size()) return 0;
  const std::string path_text_in(in.substr(0, nl));
  const std::string_view datatype = FUZZ_TYPES[static_cast<std::uint8_t>(in[nl + 1]) % 4];
  const std::string_view payload = in.substr(nl + 2);
  JsonPath path;
  try {
    // A JSON text must be UTF-8: a device file cannot hold anything else.
    if (!ox::text::is_valid_utf8(path_text_in)) return 0;
    path = parse_json_path(Json(path_text_in));
  } catch (const DriverError&) {
    return 0;
  }
  try {
    const Value v = extract(payload, path, datatype);
    if (datatype == "String" && path.empty() && !std::holds_alternative<std::string>(v)) std::abort();
  } catch (const ValueRefused& e) {
    if (std::string_view(e.what()).empty()) std::abort();
  }
  try {
    (void)write_payload(Value(std::string(payload)), datatype);
  } catch (const ValueRefused&) {
  }
  return 0;
}
