// Boost.URL compiled once for the Windows build, which links no prebuilt Boost library.
#include <boost/url/src.hpp>
