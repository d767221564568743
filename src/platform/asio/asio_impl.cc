// The one translation unit that holds the compiled parts of Asio, Asio's SSL support and Beast for
// the whole program: every other file is built with separate compilation (the top-level
// CMakeLists.txt), so Asio's process-wide state, such as the signal handler's, exists once.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
