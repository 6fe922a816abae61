// The one translation unit that compiles Beast; every other file sees only
// declarations, which keeps builds fast.
#include <boost/beast/src.hpp>
