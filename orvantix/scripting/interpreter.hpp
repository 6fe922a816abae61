#pragma once
// The process's one embedded Python interpreter. Started once; after the
// start no thread holds its lock, and every use takes it for the time of the
// call. The event-loop thread never waits for that lock: work that needs the
// interpreter runs on a worker thread.
#include <functional>
#include <string>

namespace ox::scripting {

// Starts the interpreter on first call (thread-safe); later calls do nothing.
// While the process has no file descriptors to spare it does not start, and
// a use at least a second later tries again.
void ensure_interpreter();
bool interpreter_started();

// Runs `fn` holding the interpreter's lock (starting the interpreter first).
void with_gil(const std::function<void()>& fn);

// A Python error as "Kind: message" (the exception's type name and its text);
// clears the error indicator. Call with the lock held.
std::string take_python_error();

// Imports `module`; on failure returns "Kind: message", else empty.
std::string try_import(const std::string& module);

// Runs Python statements in a fresh namespace; on failure returns
// "Kind: message", else empty.
std::string try_run(const std::string& code);

// Moves every frozen object of the interpreter's collector back into its
// generations, runs a full collection and freezes everything it tracks;
// returns the number of frozen objects. Takes the interpreter's lock.
long long gc_refreeze();

}  // namespace ox::scripting
