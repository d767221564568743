// The one translation unit that holds the compiled parts of Asio, Asio's SSL support and Beast
// for the room client (the rest of the library is built with separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
