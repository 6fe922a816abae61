#pragma once
// A table-backed getter for expression tests: answers paths from a map
// (null for unknown paths) and records every call in order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "orvantix/tags/expr.hpp"

namespace ox::tags::expr {

// Readable values in assertion failures.
inline void PrintTo(const Value& v, std::ostream* os) { *os << describe(v); }

namespace test {

class TableGetter final : public Getter {
 public:
  TableGetter() = default;
  TableGetter(std::initializer_list<std::pair<const std::string, Value>> values)
      : values_(values) {}

  Value get(std::string_view path, bool force) override {
    calls.emplace_back(std::string(path), force);
    const auto it = values_.find(std::string(path));
    return it == values_.end() ? Value() : it->second;
  }

  void set(const std::string& path, Value v) { values_[path] = std::move(v); }

  std::vector<std::pair<std::string, bool>> calls;

 private:
  std::map<std::string, Value> values_;
};

inline Value eval(std::string_view text, Getter& get) { return compile_uncached(text)->run(get); }

inline Value eval(std::string_view text) {
  TableGetter g;
  return eval(text, g);
}

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

inline Value F(double d) { return Value(d); }
inline Value I(std::int64_t i) { return Value(i); }
inline Value T(std::string s) { return Value(std::move(s)); }
inline Value B(bool b) { return Value(b); }
inline const Value N{};

// The message (and position) of the ExprError a callable throws.
template <class Fn>
std::pair<std::string, std::optional<std::int64_t>> expr_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const ExprError& e) {
    return {e.msg(), e.pos()};
  }
  ADD_FAILURE() << "no ExprError";
  return {};
}

}  // namespace test
}  // namespace ox::tags::expr
