# Libraries and settings of the Windows cross build (see cmake/mingw-w64.cmake).

if(NOT DEFINED KESTO_MINGW_PREFIX)
  message(FATAL_ERROR "configure the Windows build with -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake")
endif()

# Windows 10 API level; no min/max macros to break std::min; the lean <windows.h>.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# Boost, header-only: Debian's Boost CMake packages describe Linux libraries. The headers
# come through a directory holding only a symlink to them, so that /usr/include (Linux's
# C library headers) never lands on the include path.
set(kesto_boost_root ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${kesto_boost_root})
file(CREATE_LINK /usr/include/boost ${kesto_boost_root}/boost SYMBOLIC)
add_library(kesto_boost_headers INTERFACE)
target_include_directories(kesto_boost_headers SYSTEM INTERFACE ${kesto_boost_root})
# Asio's sockets.
target_link_libraries(kesto_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS kesto_boost_headers)
# Boost.JSON and Boost.URL compiled once each from their src.hpp, in place of the
# libraries Debian builds for Linux.
foreach(component json url)
  add_library(kesto_boost_${component} STATIC ${PROJECT_SOURCE_DIR}/cmake/windows/boost_${component}.cc)
  target_link_libraries(kesto_boost_${component} PUBLIC kesto_boost_headers)
  add_library(Boost::${component} ALIAS kesto_boost_${component})
endforeach()

# zlib (the proxy's gzip bodies, the tests' compressed answers) from Debian's
# libz-mingw-w64-dev: its static library, not the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# Hyperscan (the same API as the Vectorscan used on Linux), built by
# scripts/windows/setup.sh for one instruction-set level.
find_path(KESTO_HS_INCLUDE_DIR hs.h PATH_SUFFIXES hs REQUIRED)
find_library(KESTO_HS_LIBRARY NAMES hs REQUIRED)
add_library(kesto_hyperscan INTERFACE)
target_include_directories(kesto_hyperscan SYSTEM INTERFACE ${KESTO_HS_INCLUDE_DIR})
target_link_libraries(kesto_hyperscan INTERFACE ${KESTO_HS_LIBRARY})
add_library(Kesto::hyperscan ALIAS kesto_hyperscan)

# libgcrypt, for Ed25519, which Windows' CNG lacks; Debian ships it built for mingw.
find_path(KESTO_GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
find_library(KESTO_GCRYPT_LIBRARY NAMES libgcrypt.a REQUIRED)
find_library(KESTO_GPG_ERROR_LIBRARY NAMES libgpg-error.a REQUIRED)
add_library(kesto_gcrypt INTERFACE)
target_include_directories(kesto_gcrypt SYSTEM INTERFACE ${KESTO_GCRYPT_INCLUDE_DIR})
target_link_libraries(kesto_gcrypt INTERFACE ${KESTO_GCRYPT_LIBRARY} ${KESTO_GPG_ERROR_LIBRARY} ws2_32)
add_library(Kesto::gcrypt ALIAS kesto_gcrypt)

# Tests run under Wine, with a Wine prefix of this build tree's own and Wine's own
# messages off. Test discovery waits for ctest, so that building needs no Wine.
set(KESTO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix the tests run in")
if(KESTO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEPREFIX=${KESTO_WINEPREFIX} WINEDEBUG=-all
      WINEDLLOVERRIDES=mscoree,mshtml= ${KESTO_WINE})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
