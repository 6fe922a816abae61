// libFuzzer target for the MC protocol answer parsers: random answers, as a
// faulty or hostile controller could send them, must end in data, a
// CommError or a PlcError, and never read past what was received.
#include <cstddef>
#include <cstdint>
#include <span>

#include "drivers/melsec/protocol.hpp"

using namespace ox::drivers::melsec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the parser and the 1E command the answer is for.
  const std::uint8_t selector = data[0];
  // A copy of exactly the answer's size, so that any read past its end is
  // caught by the address sanitizer.
  const Bytes resp(data + 1, data + size);
  try {
    if (selector & 0x80) {
      const Bytes d = parse_1e(resp, 1 + (selector % 3));
      if (d.size() + 2 != resp.size()) __builtin_trap();
    } else {
      const Bytes d = parse_3e(resp);
      const std::size_t n = resp[7] | (std::size_t{resp[8]} << 8);
      if (d.size() != (n < 2 ? 0 : n - 2)) __builtin_trap();
    }
  } catch (const CommError&) {
  } catch (const PlcError& e) {
    if (e.what()[0] == '\0') __builtin_trap();
  }
  return 0;
}
