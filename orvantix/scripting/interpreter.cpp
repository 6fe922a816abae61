#include "orvantix/scripting/interpreter.hpp"

#include <Python.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace ox::scripting {

namespace {

std::mutex g_start;
std::atomic<bool> g_started{false};
// The start itself failed: an interpreter cannot start twice in one process.
bool g_broken = false;
std::chrono::steady_clock::time_point g_next_try{};

// The interpreter opens its library's files as it starts; started with no
// descriptor to spare (a flood of connections) it fails half-way and can
// never start in this process again. So it starts only when a few are free,
// and else is tried again on a later use.
bool descriptors_to_spare() {
  constexpr int kSpare = 16;
  int fds[kSpare];
  int n = 0;
  for (; n < kSpare; ++n) {
    fds[n] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fds[n] < 0) break;
  }
  for (int i = 0; i < n; ++i) ::close(fds[i]);
  return n == kSpare;
}

}  // namespace

void ensure_interpreter() {
  if (g_started.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_start);
  if (g_started.load(std::memory_order_relaxed) || g_broken) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < g_next_try) return;
  if (!descriptors_to_spare()) {
    g_next_try = now + std::chrono::seconds(1);
    return;
  }
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The host owns signals: the interpreter installs no handlers of its own.
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  PyStatus st = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(st)) {
    g_broken = true;
    return;
  }
  // Give the lock away: from now on each user takes it for its own call.
  PyEval_SaveThread();
  g_started.store(true, std::memory_order_release);
}

bool interpreter_started() { return g_started.load(std::memory_order_acquire); }

void with_gil(const std::function<void()>& fn) {
  ensure_interpreter();
  if (!interpreter_started()) throw std::runtime_error("o interpretador Python não iniciou");
  PyGILState_STATE s = PyGILState_Ensure();
  try {
    fn();
  } catch (...) {
    PyGILState_Release(s);
    throw;
  }
  PyGILState_Release(s);
}

std::string take_python_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return {};
  PyErr_NormalizeException(&type, &value, &tb);
  std::string kind = "Error";
  if (auto* name = PyObject_GetAttrString(type, "__name__")) {
    if (const char* n = PyUnicode_AsUTF8(name)) kind = n;
    Py_DECREF(name);
  }
  std::string message;
  if (value) {
    if (PyObject* str = PyObject_Str(value)) {
      if (const char* m = PyUnicode_AsUTF8(str)) message = m;
      Py_DECREF(str);
    }
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return kind + ": " + message;
}

std::string try_import(const std::string& module) {
  std::string error;
  with_gil([&] {
    PyObject* m = PyImport_ImportModule(module.c_str());
    if (!m) {
      error = take_python_error();
      return;
    }
    Py_DECREF(m);
  });
  return error;
}

std::string try_run(const std::string& code) {
  std::string error;
  with_gil([&] {
    PyObject* globals = PyDict_New();
    if (!globals) {
      error = take_python_error();
      return;
    }
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String(code.c_str(), Py_file_input, globals, globals);
    if (!r) {
      error = take_python_error();
    } else {
      Py_DECREF(r);
    }
    Py_DECREF(globals);
  });
  return error;
}

long long gc_refreeze() {
  long long frozen = -1;
  std::string error;
  with_gil([&] {
    PyObject* gc = PyImport_ImportModule("gc");
    if (!gc) {
      error = take_python_error();
      return;
    }
    for (const char* step : {"unfreeze", "collect", "freeze"}) {
      PyObject* r = PyObject_CallMethod(gc, step, nullptr);
      if (!r) {
        error = take_python_error();
        Py_DECREF(gc);
        return;
      }
      Py_DECREF(r);
    }
    PyObject* count = PyObject_CallMethod(gc, "get_freeze_count", nullptr);
    if (!count) {
      error = take_python_error();
    } else {
      frozen = PyLong_AsLongLong(count);
      Py_DECREF(count);
    }
    Py_DECREF(gc);
  });
  if (!error.empty()) throw std::runtime_error(error);
  return frozen;
}

}  // namespace ox::scripting
