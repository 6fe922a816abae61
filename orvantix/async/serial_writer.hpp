#pragma once
// One writer thread for the files of one owner (a service): the owner takes
// what to write on the event loop (a cheap copy of its state), the thread
// writes it (file, fsync, rename), and the loop goes on meanwhile.
//
// Writes run one at a time, in order. Requests that arrive while a write runs
// are coalesced: they share the next single write, which is prepared when it
// starts and so carries every change made before it. Each request completes
// when a write prepared after the request has ended, with that write's
// outcome: a failed write is reported to every request it carried.
//
// Loop-confined like the objects of sync.hpp: write() and the destructor run
// on the one event loop; only the write itself runs on the thread.
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "orvantix/async/asio.hpp"

namespace ox {

class SerialWriter {
 public:
  // What one write does. `write` runs on the writer thread and must not touch
  // loop state (it owns its data). `done`, when set, runs on the loop after
  // it with its exception (nullptr on success), before any request resumes.
  // An empty `write` means there is nothing to write: the requests complete
  // at once with success.
  struct Job {
    std::function<void()> write;
    std::function<void(std::exception_ptr)> done;
  };
  // Called on the loop as a write starts; what it throws fails that write.
  // Of the requests one write carries, the latest one's function is used.
  using Prepare = std::function<Job()>;

  // `name` names the thread.
  explicit SerialWriter(std::string name);
  // Waits for the write in progress to end (so its file is whole); writes
  // that had not started are dropped, their requests fail with
  // ox::Error("unavailable"), and no `done` or `prepare` is called any more
  // (the owner is going away with this object).
  ~SerialWriter();
  SerialWriter(const SerialWriter&) = delete;
  SerialWriter& operator=(const SerialWriter&) = delete;

  const std::string& name() const;

  // Completes when a write prepared after this call has ended; rethrows what
  // that write (or its prepare) threw. A cancelled request leaves at once;
  // the write it asked for still happens.
  asio::awaitable<void> write(Prepare prepare);

  // True while a write runs on the thread.
  bool busy() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ox
