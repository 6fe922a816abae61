#include <malloc.h>
#include <cstdio>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/model.hpp"
static long used() { return (long)mallinfo2().uordblks; }
int main() {
  ox::log::get("orvantix").set_level(ox::log::ERROR);
  const int N = 100000;
  nlohmann::ordered_json defs = nlohmann::ordered_json::array();
  for (int i = 0; i < N; ++i)
    defs.push_back({{"path", "Linha" + std::to_string(i / 100) + "/Motor" + std::to_string(i)}, {"kind", "memory"}, {"datatype", "Float"}, {"value", i * 0.5}});
  long a = used();
  auto copy = defs;
  long b = used();
  printf("defs json: %ld B/tag\n", (b - a) / N);
  copy = nullptr;
  a = used();
  ox::tags::TagEngine engine{ox::Json{{"Normal", 1000}}};
  engine.load(defs);
  b = used();
  printf("engine load: %ld B/tag, sizeof(Tag)=%zu\n", (b - a) / N, sizeof(ox::tags::Tag));
}
