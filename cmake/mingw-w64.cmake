# Cross-compiling for 64-bit Windows with Debian's mingw-w64 GCC (posix threads, so that
# std::thread and std::mutex work). Use with scripts/windows/setup.sh, which installs the
# compilers and Wine and builds Hyperscan and GoogleTest into KESTO_MINGW_PREFIX.
#
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The prefix the cross-built third-party libraries were installed to. It lives outside the
# clone so that a machine builds them once.
if(NOT DEFINED KESTO_MINGW_PREFIX)
  if(DEFINED ENV{KESTO_MINGW_PREFIX})
    set(KESTO_MINGW_PREFIX "$ENV{KESTO_MINGW_PREFIX}")
  else()
    set(KESTO_MINGW_PREFIX /var/cache/kesto-mingw/prefix)
  endif()
endif()
# try_compile projects read the toolchain file again; hand the prefix down to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTO_MINGW_PREFIX)

# KESTO_MINGW_EXTRA_ROOTS: more target roots, such as a directory that holds only a
# symlink to the Boost headers (never /usr/include itself, which is Linux's).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTO_MINGW_EXTRA_ROOTS)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${KESTO_MINGW_PREFIX} ${KESTO_MINGW_EXTRA_ROOTS})
# Programs (ragel, python, pkg-config) come from the build machine, everything else from
# the target roots only, so that no Linux library or header is ever picked up.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static linking: a program then runs without libstdc++-6.dll, libgcc_s_seh-1.dll and
# libwinpthread-1.dll beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Test programs run under Wine; the project sets the Wine prefix inside its build tree.
find_program(KESTO_WINE NAMES wine64 wine)
if(KESTO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTO_WINE})
endif()

# pkg-config must describe target libraries only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${KESTO_MINGW_PREFIX}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
