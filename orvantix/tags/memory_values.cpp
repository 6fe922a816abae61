// Values of persistent memory tags across restarts: one small one-line JSON
// file, rewritten whole (through the shared atomic writer, so it is flushed
// to disk before it replaces the old one) only when a value changed.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "orvantix/async/serial_writer.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/engine_state.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/tags/internal.hpp"

namespace ox::tags {

namespace {

bool is_nan(const Json& v) { return v.is_number_float() && std::isnan(v.get<double>()); }

// A 64-bit digest of (path, value) pairs in order. Values compare as the
// file does: numbers by value (1 == 1.0, a whole float adds as the integer
// it equals) and NaN equal to NaN, so a tag that holds NaN does not rewrite
// the file each time. Two different snapshots share a digest with a chance
// of about 2^-64.
class SnapshotDigest {
 public:
  void add(const std::string& path, const Json& v) {
    mix_text(path);
    if (is_nan(v)) {
      mix(0x6e616e);
    } else if (v.is_number_float()) {
      const double x = v.get<double>();
      if (x == std::trunc(x) && std::fabs(x) < 9.2e18) {
        mix(1);
        mix(static_cast<std::uint64_t>(static_cast<std::int64_t>(x)));
      } else {
        std::uint64_t bits = 0;
        static_assert(sizeof bits == sizeof x);
        std::memcpy(&bits, &x, sizeof bits);
        mix(2);
        mix(bits);
      }
    } else if (v.is_number_integer()) {
      mix(1);
      mix(static_cast<std::uint64_t>(v.get<std::int64_t>()));
    } else if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      mix(u <= static_cast<std::uint64_t>(INT64_MAX) ? 1 : 3);
      mix(u);
    } else {
      mix(4 + static_cast<std::uint64_t>(v.type()));
      mix_text(json::dump_compact(v, true));
    }
  }
  std::uint64_t value() const { return h_ ^ (n_ * 0x9e3779b97f4a7c15ULL); }

 private:
  // splitmix64 finaliser over a running state: every word moves every bit.
  void mix(std::uint64_t x) {
    h_ ^= x + 0x9e3779b97f4a7c15ULL + (h_ << 6) + (h_ >> 2);
    h_ ^= h_ >> 30;
    h_ *= 0xbf58476d1ce4e5b9ULL;
    h_ ^= h_ >> 27;
    h_ *= 0x94d049bb133111ebULL;
    h_ ^= h_ >> 31;
    ++n_;
  }
  void mix_text(std::string_view s) {
    mix(s.size());
    std::uint64_t word = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::memcpy(&word, s.data() + i, 8);
      mix(word);
    }
    word = 0;
    std::memcpy(&word, s.data() + i, s.size() - i);
    mix(word);
  }

  std::uint64_t h_ = 0x243f6a8885a308d3ULL;
  std::uint64_t n_ = 0;
};

std::uint64_t digest_of(const MemSnapshot& snap) {
  SnapshotDigest d;
  for (const auto& [path, value] : snap) d.add(path, value);
  return d.value();
}

// Turns of the save check between two comparisons of every tag while no
// update or write was seen (a value set around them is still saved).
constexpr int kMemFullCheck = 30;

bool saved(const Tag& t) { return t.kind == "memory" && t.persist && !t.value.is_null(); }

// A text the writer copies as it is (no control character, quote or
// backslash; other bytes, non-ASCII included, are not escaped in this file).
bool plain_text(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == '\\') return false;
  return true;
}

// One value as the shared JSON writer writes it: the common kinds directly
// (a file of many tags is rewritten often), anything else through the writer.
void append_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      if (std::isfinite(v.get<double>())) {
        text::append_float_text(out, v.get<double>());
        return;
      }
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      if (plain_text(v.get_ref<const std::string&>())) {
        out += '"';
        out += v.get_ref<const std::string&>();
        out += '"';
        return;
      }
      break;
    default:
      break;
  }
  out += json::dump_compact(v, true);
}

// {"saved_ms": N, "values": {...}} on one line: ", " and ": " separators,
// non-ASCII as is, NaN/Infinity as bare words, no final line break.
std::string memory_file_text(const MemSnapshot& snap, std::int64_t saved_ms) {
  std::string out = "{\"saved_ms\": " + std::to_string(saved_ms) + ", \"values\": {";
  out.reserve(out.size() + snap.size() * 48);
  bool first = true;
  for (const auto& [path, value] : snap) {
    if (!first) out += ", ";
    first = false;
    if (plain_text(path)) {
      out += '"';
      out += path;
      out += '"';
    } else {
      out += json::dump_compact(Json(path), true);
    }
    out += ": ";
    append_json(out, value);
  }
  out += "}}";
  return out;
}

}  // namespace

MemSnapshot TagEngine::mem_snapshot() const {
  MemSnapshot out;
  for (const auto& [id, t] : ids_)
    if (saved(*t)) out.emplace_back(t->path, t->value);
  return out;
}

// The check of every save-loop turn, in place over the tags, so a steady
// engine copies nothing and no copy of every value is kept between turns.
std::uint64_t TagEngine::mem_digest() const {
  SnapshotDigest d;
  for (const auto& [id, t] : ids_)
    if (saved(*t)) d.add(t->path, t->value);
  return d.value();
}

std::optional<std::pair<MemSnapshot, TagEngine::MemGen>> TagEngine::mem_changes(bool force) {
  // Before the saved values were read back the tags hold their definition
  // values: writing those would replace what the last run saved (a stop
  // after a start that failed early must not lose the saved values).
  if (!memory_file || !mem_last_) return std::nullopt;
  const MemGen gen{value_gen_, ids_.version()};
  if (!force) {
    if (gen == mem_gen_ && ++mem_skips_ < kMemFullCheck) return std::nullopt;
    mem_skips_ = 0;
    if (mem_digest() == *mem_last_) {
      mem_gen_ = gen;
      return std::nullopt;
    }
  }
  return std::pair<MemSnapshot, MemGen>(mem_snapshot(), gen);
}

namespace {

// The file steps of a save, on whatever thread runs them: they touch only
// their arguments. The text of the failure when the file cannot be written.
std::optional<std::string> write_memory_file(const std::filesystem::path& file, const MemSnapshot& snap,
                                             std::int64_t saved_ms) {
  const std::string text = memory_file_text(snap, saved_ms);
  try {
    files::WriteOptions options;
    options.tmp = file.parent_path() / (file.filename().string() + ".tmp");
    files::atomic_write_bytes(file, text, options);
  } catch (const std::system_error& e) {  // filesystem_error among them
    return std::string(e.what());
  }
  return std::nullopt;
}

void warn_memory_unsaved(const std::string& why) {
  logger().warning("não foi possível guardar os valores das tags internas: {}", why);
}

}  // namespace

bool TagEngine::save_memory(bool force) {
  auto changes = mem_changes(force);
  if (!changes) return false;
  if (auto failed = write_memory_file(*memory_file, changes->first, now_ms())) {
    warn_memory_unsaved(*failed);
    return false;
  }
  mem_last_ = digest_of(changes->first);
  mem_gen_ = changes->second;
  return true;
}

asio::awaitable<void> TagEngine::save_memory_async() {
  if (!mem_writer_) mem_writer_ = std::make_unique<SerialWriter>("memory-save");
  SerialWriter::Prepare prepare = [this] {
    SerialWriter::Job job;
    // The check and the copy of the values on the loop, when the write
    // starts; the text, the write and its flushes on the writer thread.
    auto changes = mem_changes(false);
    if (!changes) return job;
    auto snap = std::make_shared<MemSnapshot>(std::move(changes->first));
    auto failed = std::make_shared<std::optional<std::string>>();
    job.write = [file = *memory_file, snap, failed, saved_ms = now_ms()] {
      *failed = write_memory_file(file, *snap, saved_ms);
    };
    // Only a write that reached the disk moves the baseline: a failed one is
    // tried again at the next turn.
    job.done = [this, snap, failed, gen = changes->second](std::exception_ptr error) {
      if (error) return;
      if (*failed) {
        warn_memory_unsaved(**failed);
        return;
      }
      mem_last_ = digest_of(*snap);
      mem_gen_ = gen;
    };
    return job;
  };
  co_await mem_writer_->write(std::move(prepare));
}

int TagEngine::restore_memory() {
  std::error_code ec;
  if (!memory_file || !std::filesystem::exists(*memory_file, ec)) {
    mem_last_ = mem_digest();
    return 0;
  }
  Json stored;
  try {
    const Json doc = json::parse(files::read_bytes(*memory_file));
    if (doc.is_object()) stored = doc.value("values", Json());
  } catch (const std::exception& e) {
    logger().warning(
        "valores guardados das tags internas ilegíveis ({}): as tags começam no Default Value",
        e.what());
    stored = nullptr;
  }
  std::vector<TagPtr> restored;
  if (stored.is_object()) {
    for (const auto& [path, value] : stored.items()) {
      TagPtr* found = paths_.find(std::string_view(path));
      if (!found) continue;
      const TagPtr& tag = *found;
      if (tag->kind != "memory" || !tag->persist || value.is_null()) continue;
      try {
        tag->value = tag->coerce(value);
      } catch (const std::invalid_argument&) {
        continue;
      }
      if (tag->active()) {
        tag->quality = Quality::GOOD;
        tag->timestamp = now_ms();
        tag->error.reset();
      }
      restored.push_back(tag);
    }
  }
  mem_last_ = mem_digest();
  mem_gen_ = {value_gen_, ids_.version()};
  for (const TagPtr& tag : restored) notify_value(tag);
  if (!restored.empty())
    logger().info("tags internas: {} valor(es) guardado(s) recuperado(s)", restored.size());
  return static_cast<int>(restored.size());
}

}  // namespace ox::tags
