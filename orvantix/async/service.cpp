#include "orvantix/async/service.hpp"

#include <exception>

#include "orvantix/async/errors.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox {

namespace {

log::Logger& services_log() { return log::get("orvantix.services"); }

}  // namespace

std::string_view to_string(ServiceState s) noexcept {
  switch (s) {
    case ServiceState::fresh: return "fresh";
    case ServiceState::starting: return "starting";
    case ServiceState::started: return "started";
    case ServiceState::stopping: return "stopping";
    case ServiceState::stopped: return "stopped";
  }
  return "fresh";
}

Service::Service(std::string name) : name_(std::move(name)) {}

Service::Service(std::string name, Executor ex)
    : name_(std::move(name)), ex_(ex), tasks_(std::make_unique<TaskGroup>(std::move(ex), name_)) {}

Service::~Service() {
  if (tasks_ && tasks_->size() > 0)
    services_log().error("serviço {} destruído sem parar: {} tarefas canceladas sem espera", name_, tasks_->size());
}

TaskGroup& Service::task_group() {
  if (!tasks_) throw Error("unavailable", fmt::format("o serviço {} não está iniciado", name_));
  return *tasks_;
}

asio::awaitable<void> Service::start() {
  if (state_ == ServiceState::started || state_ == ServiceState::starting) co_return;
  if (state_ == ServiceState::stopping) throw Error("unavailable", fmt::format("o serviço {} está parando", name_));
  state_ = ServiceState::starting;
  if (!tasks_ || tasks_->stopped())
    tasks_ = std::make_unique<TaskGroup>(ex_ ? *ex_ : co_await asio::this_coro::executor, name_);
  std::exception_ptr failure;
  try {
    co_await on_start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // A stop that ran while the start was suspended wins.
    if (state_ == ServiceState::starting) state_ = ServiceState::started;
    co_return;
  }
  co_await stop();
  std::rethrow_exception(failure);
}

asio::awaitable<void> Service::stop_tasks() {
  if (!tasks_) co_return;
  co_await tasks_->stop(STOP_GRACE, STOP_FORCE);
}

asio::awaitable<void> Service::stop() {
  if (state_ == ServiceState::stopped || (state_ == ServiceState::fresh && !tasks_)) {
    state_ = ServiceState::stopped;
    co_return;
  }
  if (state_ == ServiceState::stopping) {
    co_await stopped_.wait();
    co_return;
  }
  state_ = ServiceState::stopping;
  stopped_.clear();
  std::exception_ptr failure;
  try {
    co_await on_stop();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) services_log().error("serviço {}: falha ao parar: {}", name_, describe(failure));
  co_await stop_tasks();
  state_ = ServiceState::stopped;
  stopped_.set();
}

}  // namespace ox
