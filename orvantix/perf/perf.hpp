#pragma once
// CPU labels: the name under which the work of the event-loop thread is
// counted (a client kind and station, a subsystem). The sampler that counts
// them reads the label of the work running on the loop at each sample.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "orvantix/async/asio.hpp"
#include "orvantix/async/context.hpp"

namespace ox::perf {

inline constexpr std::array<std::string_view, 2> SESSION_KINDS = {"view", "studio"};

bool is_session_kind(std::string_view kind);

// kind + "/" + station + "|" + user; "/" and "|" in station and user become
// "_", each is cut to 60 characters, an empty station is "?".
std::string session_key(std::string_view kind, std::string_view station, std::string_view user);

// The label of the work now running on this thread: the label of the call
// context it runs in (see orvantix/async/context.hpp), empty outside any.
// The loop thread runs one coroutine step at a time and each step installs
// its own context, so at any moment this is the label of the work that runs.
const std::string& current_label();

// Runs `work` under `label`; what it starts on its executor keeps the label.
// The other values of the caller's context (the acting user) carry on.
asio::awaitable<void> with_label(std::string label, asio::awaitable<void> work);

template <class T>
asio::awaitable<T> with_label(std::string label, asio::awaitable<T> work) {
  Context ctx = current_context();
  ctx.label = std::move(label);
  return with_context(std::move(ctx), std::move(work));
}

// Sets a label for the life of the scope and puts the previous one back. For
// synchronous work only (a job on a worker thread); coroutines use
// with_label, which follows them across their suspensions.
class LabelScope {
 public:
  explicit LabelScope(std::string_view label);

 private:
  static Context labelled(std::string_view label);
  ContextScope scope_;
};

}  // namespace ox::perf
