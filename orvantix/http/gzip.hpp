#pragma once
// gzip (RFC 1952) of a whole body. CPU work: large bodies belong on a worker
// thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace ox::http {

// level 1 (fastest) to 9.
std::string gzip_compress(std::string_view data, int level = 1);
// Throws ox::Error("bad_value") for data that is not gzip or would grow past
// `max_size`.
std::string gzip_decompress(std::string_view data, std::size_t max_size);

}  // namespace ox::http
