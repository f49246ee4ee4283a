// Asio's compiled parts, built once here instead of inline in every file that includes it
// (the build defines BOOST_ASIO_SEPARATE_COMPILATION for all files).
#include <boost/asio/impl/src.hpp>
