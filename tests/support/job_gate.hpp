#pragma once
// Jobs that hold the threads of a worker pool until the test opens the gate,
// so that a pool can be filled to a known state without sleeping.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ox::test {

class JobGate {
 public:
  // The body of a holding job: counts itself in, then waits for open().
  void hold() {
    std::unique_lock l(m_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(l, [this] { return open_; });
  }

  // Blocks the caller until `n` jobs are inside hold().
  void wait_entered(std::size_t n) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return entered_ >= n; });
  }

  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }

  // Opens the gate when it goes out of scope. Declared after the pool, it
  // lets a test that fails half-way still join the pool's threads.
  struct [[nodiscard]] Opener {
    JobGate& gate;
    ~Opener() { gate.open(); }
  };
  Opener opener() { return Opener{*this}; }

  std::size_t entered() {
    std::lock_guard l(m_);
    return entered_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t entered_ = 0;
  bool open_ = false;
};

}  // namespace ox::test
