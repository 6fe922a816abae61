// The one translation unit that compiles Asio (and its TLS streams); every
// other file sees only declarations, which keeps builds fast.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
