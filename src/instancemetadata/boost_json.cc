// The compiled parts of Boost.JSON, built into the module so that the daemon
// maps no extra shared library (CMakeLists.txt: HBGEN_BOOST_JSON_SHARED links
// libboost_json.so instead).
#ifndef HBGEN_BOOST_JSON_SHARED
#include <boost/json/src.hpp>
#endif
