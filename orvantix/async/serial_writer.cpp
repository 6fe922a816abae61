#include "orvantix/async/serial_writer.hpp"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "orvantix/async/sync.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox {

namespace {

// The requests one write carries: they wait on `ended` and read `error`.
struct WriteRound {
  AsyncEvent ended;
  std::exception_ptr error;
};

void end_round(WriteRound& round, std::exception_ptr error) {
  round.error = std::move(error);
  round.ended.set();
}

}  // namespace

struct SerialWriter::State {
  explicit State(std::string n) : name(std::move(n)) {}

  const std::string name;

  // --- loop side: touched on the event loop only ---------------------------
  std::optional<Executor> loop;
  bool running = false;  // a write is out on the thread
  bool closed = false;   // the owner is gone: nothing more is prepared
  // The write the next requests share, with the latest request's function;
  // null while no request waits for a write that has not started.
  std::shared_ptr<WriteRound> next;
  SerialWriter::Prepare next_prepare;

  // --- thread side: the one slot the loop hands a write through ------------
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> slot;
  bool stopping = false;
  std::thread thread;

  void run_thread() {
    log::set_thread_name(name);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return slot || stopping; });
        // A write handed over before the stop still runs: its requests wait.
        if (!slot) return;
        job = std::exchange(slot, nullptr);
      }
      job();
    }
  }
};

namespace {

void start_next(const std::shared_ptr<SerialWriter::State>& sp);

// Back on the loop after the thread ran a write.
void on_written(const std::shared_ptr<SerialWriter::State>& sp, const std::shared_ptr<WriteRound>& round,
                const std::function<void(std::exception_ptr)>& done, std::exception_ptr error) {
  SerialWriter::State& s = *sp;
  s.running = false;
  if (!s.closed && done) {
    try {
      done(error);
    } catch (const std::exception& e) {
      log::get("orvantix.tasks").exception(e, "Trabalho em {} falhou", s.name);
    }
  }
  end_round(*round, std::move(error));
  if (s.closed) {
    if (auto dropped = std::exchange(s.next, nullptr))
      end_round(*dropped, std::make_exception_ptr(Error("unavailable", fmt::format("{} está parado", s.name))));
    return;
  }
  if (!s.running && s.next) start_next(sp);
}

// Prepares the waiting write on the loop and hands it to the thread.
void start_next(const std::shared_ptr<SerialWriter::State>& sp) {
  SerialWriter::State& s = *sp;
  std::shared_ptr<WriteRound> round = std::exchange(s.next, nullptr);
  SerialWriter::Prepare prepare = std::exchange(s.next_prepare, nullptr);
  SerialWriter::Job job;
  try {
    job = prepare();
  } catch (...) {
    end_round(*round, std::current_exception());
    return;
  }
  if (!job.write) {
    if (job.done) job.done(nullptr);
    end_round(*round, nullptr);
    return;
  }
  s.running = true;
  // The loop keeps running while the write is out; the guard travels back
  // with the completion and is released on the loop.
  auto guard = asio::make_work_guard(*s.loop);
  std::function<void()> work = [sp, round, job = std::move(job), guard = std::move(guard)]() mutable {
    std::exception_ptr error;
    try {
      job.write();
    } catch (...) {
      error = std::current_exception();
    }
    // The written data die here, on the thread that wrote them.
    job.write = nullptr;
    auto ex = asio::prefer(guard.get_executor(), asio::execution::outstanding_work.untracked);
    asio::post(ex, [sp = std::move(sp), round = std::move(round), done = std::move(job.done),
                    guard = std::move(guard), error]() mutable {
      on_written(sp, round, done, error);
      guard.reset();
    });
  };
  {
    std::lock_guard lock(s.mutex);
    s.slot = std::move(work);
  }
  s.wake.notify_one();
}

}  // namespace

SerialWriter::SerialWriter(std::string name) : state_(std::make_shared<State>(std::move(name))) {
  State* s = state_.get();
  state_->thread = std::thread([s] { s->run_thread(); });
}

SerialWriter::~SerialWriter() {
  State& s = *state_;
  s.closed = true;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.wake.notify_one();
  if (s.thread.joinable()) s.thread.join();
  // Requests waiting for a write that will not start now. (Those of the
  // write that ran learn its outcome when its completion reaches the loop.)
  if (!s.running)
    if (auto dropped = std::exchange(s.next, nullptr))
      end_round(*dropped, std::make_exception_ptr(Error("unavailable", fmt::format("{} está parado", s.name))));
}

const std::string& SerialWriter::name() const { return state_->name; }

bool SerialWriter::busy() const { return state_->running; }

asio::awaitable<void> SerialWriter::write(Prepare prepare) {
  std::shared_ptr<State> sp = state_;
  State& s = *sp;
  if (s.closed) throw Error("unavailable", fmt::format("{} está parado", s.name));
  // The loop of the latest request: completions go back to it.
  s.loop = co_await asio::this_coro::executor;
  s.next_prepare = std::move(prepare);
  if (!s.next) s.next = std::make_shared<WriteRound>();
  std::shared_ptr<WriteRound> round = s.next;
  if (!s.running) start_next(sp);
  co_await round->ended.wait();
  if (round->error) std::rethrow_exception(round->error);
}

}  // namespace ox
