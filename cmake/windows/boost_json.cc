// Boost.JSON compiled once for the Windows build, which links no prebuilt Boost library.
#include <boost/json/src.hpp>
