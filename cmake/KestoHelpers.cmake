# Small helpers so that every library and test binary is declared the same way.

set(KESTO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion -Wimplicit-fallthrough)

# GCC 12 at -O2/-O3 reports impossible sizes inside inlined libstdc++ and Boost.Asio code
# (memcpy "accessing 9223372036854775810 bytes"); those stay visible but do not fail the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KESTO_WARNINGS -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds
       -Wno-error=stringop-overread -Wno-error=maybe-uninitialized -Wno-error=null-dereference)
endif()

# Clang checks the locking annotations (engine/thread_annotations.h); with KESTO_WERROR a
# field touched without its lock fails the build. GCC has no such analysis.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND KESTO_WARNINGS -Wthread-safety)
endif()

function(kesto_apply_options target)
  target_compile_options(${target} PRIVATE ${KESTO_WARNINGS})
  if(KESTO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(KESTO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KESTO_TSAN)
  if(KESTO_SANITIZE)
    message(FATAL_ERROR "KESTO_TSAN and KESTO_SANITIZE cannot be combined: ThreadSanitizer excludes AddressSanitizer")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# kesto_library(NAME name SOURCES ... DEPS ...)
# Builds the static library kesto_<name>; headers are included as "<name>/header.h" from src/.
function(kesto_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(kesto_${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(kesto_${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kesto_${ARG_NAME} PUBLIC ${ARG_DEPS})
  kesto_apply_options(kesto_${ARG_NAME})
endfunction()

# kesto_test(NAME name SOURCES ... DEPS ...)
# One GoogleTest binary per subsystem; each test case is registered with CTest.
function(kesto_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME}_test ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME}_test PRIVATE ${ARG_DEPS} kesto_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  kesto_apply_options(${ARG_NAME}_test)
  gtest_discover_tests(${ARG_NAME}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
