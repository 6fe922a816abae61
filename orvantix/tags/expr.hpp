#pragma once
// The tag expression language: formulas such as {Pasta/Tag} * 2 are compiled
// once into a tree of evaluators and then evaluated as often as needed
// against a getter that supplies tag values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvantix/tags/expr_value.hpp"

namespace ox::tags::expr {

namespace detail {
class Node;
}

// What an evaluation needs of the tag engine: the value read at a path. The
// path is handed over as written in the expression (not normalised) and may
// end in "." and a property name ({Pump.Quality}, and the composed paths of
// isGood/isBad/tagQuality and alarmPriority); resolving it is the getter's
// work (see split_prop, TAG_PROPS, ALARM_PROPS). `force` is true for a path
// computed at run time by tag(...), which need not be among the compiled
// paths. The getter is called once per reference per evaluation, in
// evaluation order; whatever it throws leaves the evaluation unchanged.
class Getter {
 public:
  virtual Value get(std::string_view path, bool force) = 0;

 protected:
  ~Getter() = default;
};

// A getter made of a callable `Value(std::string_view path, bool force)`.
template <class F>
class GetterFn final : public Getter {
 public:
  explicit GetterFn(F f) : f_(std::move(f)) {}
  Value get(std::string_view path, bool force) override { return f_(path, force); }

 private:
  F f_;
};

// A compiled expression. Immutable once built: any number of callers on any
// threads may hold and run one object, each with its own getter.
class Compiled {
 public:
  Compiled(std::unique_ptr<const detail::Node> fn, std::vector<std::string> paths, bool dynamic,
           std::string text, std::size_t memory_bytes);
  ~Compiled();
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  // Evaluates the expression. Catches nothing: an ExprError of a function,
  // an ExprOverflow or whatever the getter throws reaches the caller.
  Value run(Getter& get) const;

  // Paths of the static tag references ({...}), each once, in order of first
  // appearance in the text.
  const std::vector<std::string>& paths() const noexcept { return paths_; }
  // True when the expression reads a tag whose path is computed at run time.
  bool dynamic() const noexcept { return dynamic_; }
  // The compiled source text.
  const std::string& text() const noexcept { return text_; }
  // Approximate memory held by this object (text, paths and evaluators).
  std::size_t memory_bytes() const noexcept { return memory_bytes_; }

 private:
  std::unique_ptr<const detail::Node> fn_;
  std::vector<std::string> paths_;
  bool dynamic_;
  std::string text_;
  std::size_t memory_bytes_;
};

using CompiledPtr = std::shared_ptr<const Compiled>;

// Compiles through the process-wide cache: the same text gives the same
// object until the cache is cleared. Fails with ExprError (message and
// code-point position). Thread-safe.
CompiledPtr compile_expr(std::string_view src);
// Compiles without the cache (for one-off texts such as an expression test).
CompiledPtr compile_uncached(std::string_view src);

// Deepest nesting the compiler accepts, counted in nested sub-expressions
// (groups, arguments, branches) and prefix or power operators. Deeper input
// fails with NESTING_TOO_DEEP at the token where the limit is passed, so
// neither compiling nor evaluating can exhaust the stack.
inline constexpr int MAX_NESTING = 200;
inline constexpr const char* NESTING_TOO_DEEP = "expressão aninhada demais";

// The cache holds at most COMPILED_MAX entries and COMPILED_MAX_BYTES of
// compiled memory; a store that would pass either bound first empties it.
inline constexpr std::size_t COMPILED_MAX = 50000;
inline constexpr std::size_t COMPILED_MAX_BYTES = 64 * 1024 * 1024;

struct CacheStats {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  std::uint64_t clears = 0;      // times the cache was emptied to make room
  std::uint64_t dropped = 0;     // entries dropped by those clears
  std::uint64_t not_stored = 0;  // compiled texts too large to be cached at all
};
CacheStats cache_stats();
// Empties the cache (not counted as a clear for room). For tests.
void clear_cache();
// Replaces the two bounds (tests use small ones); returns the previous pair.
std::pair<std::size_t, std::size_t> set_cache_limits(std::size_t max_entries,
                                                     std::size_t max_bytes);

// --- paths and properties ------------------------------------------------------

// Property names a tag path may end with (case-sensitive).
inline constexpr std::array<std::string_view, 17> TAG_PROPS = {"Value",
                                                               "Quality",
                                                               "Timestamp",
                                                               "Name",
                                                               "Path",
                                                               "DataType",
                                                               "EngUnit",
                                                               "Description",
                                                               "ScanClass",
                                                               "Enabled",
                                                               "Writable",
                                                               "FormatString",
                                                               "Kind",
                                                               "Collection",
                                                               "AlarmPriority",
                                                               "AlarmUnackedPriority",
                                                               "AlarmAckedPriority"};
bool is_tag_prop(std::string_view name) noexcept;

// Index of an alarm priority property in a tag's (active, unacknowledged,
// acknowledged) triple, or nullopt for any other name.
std::optional<int> alarm_prop_index(std::string_view name) noexcept;

// The property suffix of a path: "Pump/Speed.Quality" gives
// ("Pump/Speed", "Quality"). The suffix is what follows the last "." when it
// is an identifier and the text before the dot is not empty and does not end
// in white space or "/". Does not check the name against TAG_PROPS.
std::optional<std::pair<std::string, std::string>> split_prop(std::string_view path);

// The refusal message of a reference to something that only exists on the
// clients' screens (screen., template., comp.X. items, [session] and
// [client] tags), or nullopt.
std::optional<std::string> screen_only(std::string_view path);

}  // namespace ox::tags::expr
