// libFuzzer target of the S7 answer parsers: arbitrary bytes as a frame
// received by the client, taken through the framing, the S7 header and the
// parser of the job chosen by the first input bytes. A parser may only
// accept an answer that fits the job or refuse it with FrameError; it never
// reads past the input and never hands back more data than was asked for.
// Built and run by run_s7_fuzz.sh (clang, -fsanitize=fuzzer,address).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "drivers/s7/proto.hpp"

namespace {

using namespace ox::drivers::s7;
using namespace ox::drivers::s7::proto;

// Up to 20 items of the sizes given by the selector bytes.
std::vector<ReadItem> items_from(const std::uint8_t* sel, std::size_t n) {
  std::vector<ReadItem> items;
  const std::size_t count = 1 + sel[0] % 20;
  for (std::size_t i = 0; i < count; ++i) {
    const int size = 1 + (i + 1 < n ? sel[i + 1] : 7) % 240;
    items.push_back(ReadItem{Area::DB, 1, static_cast<int>(i) * 8, size});
  }
  return items;
}

void parse(std::span<const std::uint8_t> frame, const std::vector<ReadItem>& asked) {
  try {
    if (frame.size() < TPKT_HEADER) return;
    const std::size_t n = tpkt_length(frame.first(TPKT_HEADER));
    if (n > frame.size()) return;
    const auto whole = frame.first(n);
    if (cotp_kind(whole) != Cotp::DATA) return;
    const Answer a = parse_answer(data_payload(whole));
    try {
      const auto items = parse_read(a, asked);
      if (items.size() != asked.size()) std::abort();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].data.size() > static_cast<std::size_t>(asked[i].count)) std::abort();
        if (items[i].return_code != 0xFF && !items[i].data.empty()) std::abort();
      }
    } catch (const FrameError&) {
    }
    try {
      const int pdu = parse_setup(a);
      if (pdu < 0 || pdu > 0xFFFF) std::abort();
    } catch (const FrameError&) {
    }
    try {
      parse_write(a);
    } catch (const FrameError&) {
    }
    try {
      const Szl s = parse_szl(a);
      for (const auto& r : s.records)
        if (r.size() != s.record_length) std::abort();
    } catch (const FrameError&) {
    }
  } catch (const FrameError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto asked = items_from(data, 4);
  parse(std::span(data + 4, size - 4), asked);
  return 0;
}
