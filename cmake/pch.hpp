// Precompiled for every target: the standard library, fmt, the JSON type, and
// the Asio coroutine and executor types that orvantix/async/ hands to most
// files. Asio's implementation stays in async/asio_impl.cpp
// (BOOST_ASIO_SEPARATE_COMPILATION is defined for every target, this header
// included), so precompiling these headers compiles declarations only.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
