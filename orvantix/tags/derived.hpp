#pragma once
// Derived tags: expression tags (a formula over other tags) and reference
// tags (a mirror of one other tag). This half of the tag engine evaluates
// them, keeps the index of which derived tags read which paths, marks and
// refuses circular definitions, recalculates dependants when their inputs
// change (coalesced into one deferred flush of the event loop, or once per
// bulk-change block), runs the periodic recalculation task and answers the
// design client's expression test.
//
// Threading: everything here runs on the event-loop thread, like the rest of
// the engine; no locks.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "orvantix/async/asio.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/tags/expr.hpp"
#include "orvantix/tags/model.hpp"
#include "orvantix/tags/ports.hpp"

namespace ox::tags {

class TagEngine;

// The name of the periodic recalculation task.
inline constexpr const char* DERIVED_TASK_NAME = "tags:expressoes";
// Distinct expression texts kept compiled (with their failures) before the
// whole cache is dropped.
inline constexpr std::size_t DX_CODE_MAX = 20000;
// Sleep between two passes of the periodic recalculation.
inline constexpr double DX_PERIOD_S = 0.1;

// What the expression test answers, and the full paths its evaluation read
// (static and computed references alike, in reading order, including paths
// where no tag was found), so that the caller can check read rights on every
// value the answer may reveal.
struct ExpressionTest {
  Json result;
  std::vector<std::string> read_paths;
};

// Input paths in ascending code-point order, each once.
using PathSet = std::vector<std::string>;
using PathSetPtr = std::shared_ptr<const PathSet>;

class DerivedTags final : private DerivedPort {
 public:
  // Installs itself as the derived port of `engine` (value and structure
  // changes, the recalculation after a load or a notified add, the cycle
  // check of strict adds and edits). The engine must outlive this object.
  explicit DerivedTags(TagEngine& engine);
  // Leaves the engine and cancels the periodic task (it unwinds on the loop).
  ~DerivedTags() override;
  DerivedTags(const DerivedTags&) = delete;
  DerivedTags& operator=(const DerivedTags&) = delete;

  // --- event loop ------------------------------------------------------------
  // The loop whose thread runs the engine. While no loop is bound, or when a
  // change is announced where the bound loop is not running (another thread,
  // or a synchronous path before or after the loop runs; see
  // orvantix/async/loop_thread.hpp), dependants are recalculated at once
  // instead of in a deferred flush.
  void bind_executor(Executor ex);
  // Starts the periodic task (binding `ex` as well); a running task is left
  // alone.
  void dx_start(Executor ex);
  // Cancels the periodic task and waits for its end; nothing when none runs.
  asio::awaitable<void> dx_stop();
  bool periodic_running() const;

  // --- bulk changes ------------------------------------------------------------
  // A scoped block during which no derived tag is evaluated; changes are only
  // noted. When the outermost block ends (normally or by an exception), every
  // derived tag that the noted changes affect is recalculated once, inputs
  // first, and its changes are announced. Blocks nest; a block may live across
  // co_await in a coroutine frame. The DerivedTags must outlive the block.
  class BulkChanges {
   public:
    explicit BulkChanges(DerivedTags& dx) noexcept;
    ~BulkChanges();
    BulkChanges(const BulkChanges&) = delete;
    BulkChanges& operator=(const BulkChanges&) = delete;

   private:
    DerivedTags& dx_;
  };
  [[nodiscard]] BulkChanges bulk_changes() noexcept { return BulkChanges(*this); }
  int bulk_depth() const noexcept { return bulk_; }

  // --- recalculation -------------------------------------------------------------
  // Evaluates one derived tag and stores the result through the engine's
  // update. True when a new value or quality was stored, or only the error
  // changed and the listeners were told. False for a tag that is not derived,
  // not active, already being recalculated, or inside a bulk-change block
  // (then only marked for the block's end).
  bool recalc(const TagPtr& tag, bool notify = true);
  // Recalculates every registered derived tag once in dependency order; one
  // failing tag is logged and the others still run. Returns the number of
  // registered derived tags, inactive ones included. `check_cycles` is kept
  // for the callers' sake: cycles are marked by every index rebuild.
  std::size_t recalc_all(bool notify = false, bool check_cycles = false);

  // A tag's value was announced (after the engine's value listeners).
  void dx_changed(const TagPtr& tag);
  // The deferred step that recalculates the queued dependants.
  void dx_flush_pending();
  // A tag was "added", "updated" or "removed" (after the structure listeners).
  void dx_struct(std::string_view event, const TagPtr& tag);
  // Every registered derived tag once, each after the derived tags that its
  // definition names (except inside a circle of definitions).
  std::vector<TagPtr> dx_order();
  // Recalculates what a bulk block touched: the tags `ids` and every derived
  // tag that reads, directly or through others, a path of `paths` or of those
  // tags. Returns the number of recalculation requests made.
  std::size_t dx_recalc_affected(const std::set<std::int64_t>& ids, const std::set<std::string>& paths);
  // One pass of the periodic recalculation at monotonic time `now_s`.
  void dx_periodic_pass(double now_s);

  // --- dependency index and cycles ------------------------------------------------
  // The paths a derived tag's definition names (normalised; for a property
  // reference both the path with its suffix and the tag's own path).
  PathSetPtr dx_static(const Tag& tag);
  // The registered derived tags in ascending id order.
  std::vector<TagPtr> dx_tags();
  void dx_reindex();
  // The derived tags that read `path` (a canonical path), in id order; empty
  // when none. A new list each call.
  std::vector<TagPtr> dependents(const std::string& path);
  // For a definition not yet registered: the first cycle a depth-first search
  // from it meets (paths, the first repeated at the end), or nullopt.
  std::optional<std::vector<std::string>> dx_cycle(const Tag& tag);
  // Throws TagError "conflict" "referência circular: ..." for such a cycle.
  void dx_check(const Tag& tag);
  // Tarjan's components over `static_inputs` (id -> input paths): tag id ->
  // cycle text for every tag inside a cycle. Pure; no state.
  static std::map<std::int64_t, std::string> dx_cycles(const std::vector<TagPtr>& tags,
                                                       const std::unordered_map<std::int64_t, PathSetPtr>& inputs);

  // Tags on a cycle of inputs, with the text that describes it. The cycles
  // closed only through computed reads (tag(...)) are marked as well.
  const std::map<std::int64_t, std::string>& cyclic() const noexcept { return cyclic_text_; }
  // The paths a tag's last evaluation read, or null.
  PathSetPtr recorded_inputs(std::int64_t id) const;

  // --- compile cache ----------------------------------------------------------------
  using CompiledOrError = std::variant<expr::CompiledPtr, expr::ExprError>;
  const CompiledOrError& dx_compiled(const std::string& code);
  std::size_t code_cache_size() const noexcept { return code_.size(); }

  // --- expression test ----------------------------------------------------------------
  // Compiles and evaluates `code` once for a probe tag at `path` (an existing
  // tag there is the one the formula may not read), converts the result to
  // `datatype` and says which tags it reads. Registers and changes nothing.
  ExpressionTest test_expression(std::string_view code, std::string_view path = "",
                                 std::string_view datatype = "Float");

  // --- introspection (status pages, tests) -------------------------------------------
  std::size_t pending_count() const noexcept { return pending_.size(); }
  bool flush_queued() const noexcept { return pending_queued_; }
  std::uint64_t flushes() const noexcept { return flushes_; }
  std::uint64_t recalculations() const noexcept { return recalcs_; }
  std::size_t schedule_size() const noexcept { return next_.size(); }
  std::optional<double> due_time(std::int64_t id) const;
  std::int64_t index_version() const noexcept { return version_; }

 private:
  // --- the engine's port ---------------------------------------------------------
  void value_changed(const TagPtr& tag) override { dx_changed(tag); }
  void structure_changed(std::string_view event, const TagPtr& tag) override { dx_struct(event, tag); }
  void recalc_loaded() override { recalc_all(false, true); }
  void check_cycle(const TagPtr& tag) override { dx_check(*tag); }
  void recalc_quiet(const TagPtr& tag) override;
  void start() override;
  asio::awaitable<void> stop() override { return dx_stop(); }

  struct CodeEntry {
    CompiledOrError compiled;
    PathSetPtr statics;  // computed on first use
  };
  using CodeEntryPtr = std::shared_ptr<CodeEntry>;
  // The compiled form a registered tag last used: kept per tag, so that an
  // installation with more distinct formulas than the text cache holds does
  // not compile at every evaluation.
  struct TagCode {
    std::weak_ptr<Tag> owner;
    const Tag* object = nullptr;
    std::string code;
    CodeEntryPtr entry;
  };
  using TagList = std::shared_ptr<const std::vector<TagPtr>>;
  // The registered derived tags by id, and in dependency order; rebuilt when
  // the registry's derived version moves. Callers hold the list they iterate.
  TagList tags_snapshot();
  TagList order_snapshot();
  struct Eval {
    Json value;
    Quality quality = Quality::GOOD;
    std::int64_t ts = 0;
    std::optional<std::string> error;
  };
  struct Recorded {
    std::weak_ptr<Tag> owner;  // the tag object whose evaluation recorded them
    PathSetPtr paths;
  };
  friend class BulkChanges;

  static std::map<std::int64_t, std::string> cycles_of(const std::vector<TagPtr>& tags,
                                                       const std::vector<PathSetPtr>& inputs);
  CodeEntryPtr code_entry(const std::string& code);
  CodeEntryPtr entry_for(const Tag& tag);
  Eval dx_eval(const TagPtr& tag);
  Eval eval_reference(const TagPtr& tag);
  Eval eval_expression(const TagPtr& tag);
  void bulk_exit();
  bool loop_running() const;
  void recalc_guarded(const TagPtr& tag, bool notify);
  void drain_immediate();
  bool registered(const TagPtr& tag) const;
  const PathSet* recorded_for(const TagPtr& tag) const;

  TagEngine& engine_;

  std::unordered_map<std::string, CodeEntryPtr> code_;               // _dx_code
  std::unordered_map<std::int64_t, TagCode> tag_code_;
  std::unordered_map<std::int64_t, Recorded> deps_;                  // _dx_deps
  std::unordered_map<std::string, std::vector<TagPtr>> index_;       // _dx_index
  std::map<std::int64_t, std::string> cyclic_text_;                  // _dx_cyclic
  std::unordered_set<std::int64_t> cyclic_dynamic_;                  // cyclic only through computed reads
  std::int64_t version_ = -1;                                        // _dx_version
  int bulk_ = 0;                                                     // _dx_bulk
  bool bulk_dirty_ = false;                                          // _dx_bulk_dirty
  std::set<std::int64_t> bulk_ids_;                                  // _dx_bulk_ids
  std::set<std::string> bulk_paths_;                                 // _dx_bulk_paths
  std::vector<std::int64_t> busy_;                                   // _dx_busy (as deep as nesting)
  std::unordered_map<std::int64_t, double> next_;                    // _dx_next
  std::vector<TagPtr> periodic_;  // expression tags with an interval
  TagList tags_;
  std::int64_t tags_version_ = -1;
  TagList order_;
  std::int64_t order_version_ = -1;
  std::int64_t periodic_version_ = -1;
  std::vector<TagPtr> pending_;                                      // _dx_pending, in insertion order
  std::unordered_map<std::int64_t, std::size_t> pending_pos_;
  bool pending_queued_ = false;                                      // _dx_pending_queued
  // Recalculations asked for while an immediate (no loop) propagation runs:
  // drained by the outermost call instead of recursing down long chains.
  std::vector<TagPtr> immediate_;
  int immediate_depth_ = 0;
  bool deps_changed_ = false;  // set by the last dx_eval of an expression
  std::uint64_t flushes_ = 0;
  std::uint64_t recalcs_ = 0;

  std::optional<Executor> executor_;
  std::unique_ptr<TaskGroup> tasks_;
  Task task_;                                                        // _dx_task
  // Posted flushes hold a weak reference, so a flush that runs after this
  // object is gone does nothing.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace ox::tags
