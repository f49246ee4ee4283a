// Asio's and Beast's compiled parts, built once here instead of inline in every file that
// includes them (the build defines BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION for all files).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
