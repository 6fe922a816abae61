#pragma once
// Keeps the long-lived objects of the embedded interpreter out of its cyclic
// collector's work: after a full collection everything tracked is frozen, and
// it is done again after each structural change of the tag engine.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>

#include "orvantix/async/asio.hpp"

namespace ox {
class WorkerPool;
}

namespace ox::scripting::gc_tuning {

inline constexpr std::chrono::milliseconds FIRST_S{20000};
inline constexpr std::chrono::milliseconds EVERY_S{60000};

// The tag engine's structure signature: the version of its tag map, the
// version of its variable map (0 without one) and its number of tags.
using Signature = std::tuple<std::uint64_t, std::uint64_t, std::size_t>;

// One unfreeze, full collection and freeze: the number of frozen objects and
// the milliseconds it took.
std::pair<long long, double> refreeze();

// Runs until cancelled: the first check after `first`, then one every
// `every`; a check whose signature differs from the last refreezes and logs
// on "orvantix.memory". The refreeze runs on `pool`, so the loop never waits
// for the interpreter's lock.
asio::awaitable<void> keep_frozen(std::function<Signature()> signature, WorkerPool& pool,
                                  std::chrono::milliseconds first = FIRST_S,
                                  std::chrono::milliseconds every = EVERY_S,
                                  std::function<std::pair<long long, double>()> freeze = refreeze);

}  // namespace ox::scripting::gc_tuning
