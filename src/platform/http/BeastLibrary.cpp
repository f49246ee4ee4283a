// Beast's compiled parts, built once here instead of inline in every file that includes it
// (the build defines BOOST_BEAST_SEPARATE_COMPILATION for all files): a file that uses Beast
// links only if its target links the beast library.
#include <boost/beast/src.hpp>
