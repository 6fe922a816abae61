// libFuzzer target of the Sparkplug B payload decoder: arbitrary bytes as a
// message body from the broker. The decoder may only read it or refuse it
// with SparkplugError; it never reads past the input, and a value it reads
// as text is valid UTF-8. Built and run by run_sparkplug_fuzz.sh (clang,
// -fsanitize=fuzzer,address,undefined).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "drivers/mqtt/sparkplug_payload.hpp"
#include "orvantix/base/text.hpp"

namespace {

using namespace ox::drivers::mqtt::sparkplug;

void check_text(const std::optional<std::string>& s) {
  if (s && !ox::text::is_valid_utf8(*s)) std::abort();
}

void check_value(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v); s && !ox::text::is_valid_utf8(*s)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    const DecodedPayload p = decode_payload(body);
    check_text(p.uuid);
    if (p.metrics.size() > size / 2) std::abort();  // every metric takes two bytes at least
    for (const auto& m : p.metrics) {
      check_text(m.name);
      check_value(m.value);
      if (m.is_null && !std::holds_alternative<std::monostate>(m.value)) std::abort();
      if (m.properties) {
        for (const auto& [k, v] : *m.properties) {
          if (!ox::text::is_valid_utf8(k)) std::abort();
          check_value(v);
        }
      }
    }
  } catch (const SparkplugError&) {
    // a refusal is a correct outcome
  }
  return 0;
}
