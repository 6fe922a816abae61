// libFuzzer target of the expression language: lexes and compiles arbitrary
// text and evaluates what compiles, checking that every failure is a clean
// expression error with a position inside the text. Built and run by
// run_expression_fuzz.sh (clang, -fsanitize=fuzzer,address).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvantix/tags/expr.hpp"

namespace {

using namespace ox::tags::expr;

// Answers every path with a value that depends on the path, so that texts,
// numbers, booleans and nulls all reach the operators and functions.
class FuzzGetter final : public Getter {
 public:
  Value get(std::string_view path, bool) override {
    if (++calls_ > 10000) throw ExprError("leituras demais");
    switch (path.size() % 6) {
      case 0:
        return Value();
      case 1:
        return Value(static_cast<double>(path.size()) / 3);
      case 2:
        return Value(std::string(path));
      case 3:
        return Value(path.size() % 4 == 1);
      case 4:
        return Value(static_cast<std::int64_t>(path.size()) - 7);
      default:
        return Value("Good");
    }
  }

 private:
  int calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CompiledPtr compiled;
  try {
    compiled = compile_uncached(text);
  } catch (const ExprError& e) {
    // Compile errors always carry a position inside the text or at its end
    // (a code-point offset, so never beyond the byte count).
    if (!e.pos() || *e.pos() < 0 || *e.pos() > static_cast<std::int64_t>(size)) __builtin_trap();
    if (e.msg().empty()) __builtin_trap();
    return 0;
  }
  for (const std::string& p : compiled->paths()) {
    if (p.empty()) __builtin_trap();
  }
  FuzzGetter get;
  try {
    const Value v = compiled->run(get);
    // A finite real's text reads back as the same real.
    if (v.is_float() && std::isfinite(v.as_float())) {
      const double back = to_number(Value(js_str(v)));
      if (back != v.as_float()) __builtin_trap();
    }
    if (v.is_text() && v.as_text().size() > MAX_TEXT_BYTES) __builtin_trap();
  } catch (const ExprError& e) {
    if (e.pos()) __builtin_trap();  // run-time errors have no position
  } catch (const ExprOverflow&) {
  }
  return 0;
}
