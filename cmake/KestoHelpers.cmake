# Small helpers so that every library and test binary is declared the same way.

set(KESTO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion -Wimplicit-fallthrough)

# GCC 12 at -O2/-O3 reports impossible sizes inside inlined libstdc++ and Boost.Asio code
# (memcpy "accessing 9223372036854775810 bytes"); those stay visible but do not fail the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KESTO_WARNINGS -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds
       -Wno-error=stringop-overread -Wno-error=maybe-uninitialized -Wno-error=null-dereference)
endif()

# Clang checks locking annotations (capability, guarded_by) wherever code declares them; with
# KESTO_WERROR a field touched without its lock fails the build. GCC has no such analysis.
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
  # Debug sections compressed (-gz): the full line and variable information stays for the
  # reports, while the instrumented, unoptimised kesto stays below the largest release
  # artifact the agent accepts (128 MiB), so that the tests which publish the running
  # executable as its own release can run in this variant too.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -gz)
  add_link_options(-fsanitize=address,undefined -gz)
endif()

if(KESTO_TSAN)
  if(KESTO_SANITIZE)
    message(FATAL_ERROR "KESTO_TSAN and KESTO_SANITIZE cannot be combined: ThreadSanitizer excludes AddressSanitizer")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Every library has include roots of its own, made at configure time in the build tree, so
# that a file sees only the headers of what its target links (not all of src/):
#   include/public/<name>/<name>/...   the headers of src/<name>/ except internal/: what
#                                      dependants include as "<name>/header.h";
#   include/private/<name>/<name>/...  every header, internal/ too: the library's own
#                                      sources, and the tests that ask for it (kesto_test
#                                      INTERNAL, kesto_internal_includes).
# The entries are symbolic links to the sources (copies on Windows, which are refreshed
# because configure_file makes each header a dependency of the configuration); adding or
# removing a header configures again (CONFIGURE_DEPENDS).
function(kesto_link_header from to)
  if(WIN32)
    configure_file(${from} ${to} COPYONLY)
  else()
    get_filename_component(to_dir ${to} DIRECTORY)
    file(MAKE_DIRECTORY ${to_dir})
    file(CREATE_LINK ${from} ${to} SYMBOLIC)
  endif()
endfunction()

# kesto_header_roots(name [folder]): makes both roots of src/<folder>/ (folder defaults to
# name; a library inside another's folder, such as network/proxy, is named network_proxy
# and included as "network/proxy/header.h"). A subfolder with a CMakeLists.txt of its own
# is another library and has roots of its own, so its headers are left out here.
function(kesto_header_roots name)
  set(folder ${name})
  if(ARGC GREATER 1)
    set(folder ${ARGV1})
  endif()
  set(source ${PROJECT_SOURCE_DIR}/src/${folder})
  set(public ${CMAKE_BINARY_DIR}/include/public/${name})
  set(private ${CMAKE_BINARY_DIR}/include/private/${name})
  file(REMOVE_RECURSE ${public} ${private})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${source} ${source}/*.h ${source}/*.inc)
  foreach(header ${headers})
    set(nested FALSE)
    get_filename_component(dir ${header} DIRECTORY)
    while(dir)
      if(EXISTS ${source}/${dir}/CMakeLists.txt)
        set(nested TRUE)
      endif()
      get_filename_component(dir ${dir} DIRECTORY)
    endwhile()
    if(nested)
      continue()
    endif()
    kesto_link_header(${source}/${header} ${private}/${folder}/${header})
    if(NOT header MATCHES "^internal/")
      kesto_link_header(${source}/${header} ${public}/${folder}/${header})
    endif()
  endforeach()
endfunction()

# kesto_internal_includes(target name...): lets target include the internal headers of
# the named libraries; for their tests, fuzz targets and benchmarks only.
function(kesto_internal_includes target)
  foreach(name ${ARGN})
    target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/include/private/${name})
  endforeach()
endfunction()

# kesto_library(NAME name [FOLDER folder] SOURCES ... DEPS ...)
# Builds the static library kesto_<name> from src/<folder>/ (src/<name>/ without FOLDER);
# see the include roots above.
function(kesto_library)
  cmake_parse_arguments(ARG "" "NAME;FOLDER" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER ${ARG_NAME})
  endif()
  kesto_header_roots(${ARG_NAME} ${ARG_FOLDER})
  add_library(kesto_${ARG_NAME} STATIC ${ARG_SOURCES})
  # The private root first: the library's own headers resolve through one path only.
  target_include_directories(kesto_${ARG_NAME} PRIVATE ${CMAKE_BINARY_DIR}/include/private/${ARG_NAME})
  target_include_directories(kesto_${ARG_NAME} PUBLIC ${CMAKE_BINARY_DIR}/include/public/${ARG_NAME})
  target_link_libraries(kesto_${ARG_NAME} PUBLIC ${ARG_DEPS})
  kesto_apply_options(kesto_${ARG_NAME})
endfunction()

# kesto_test(NAME name SOURCES ... DEPS ... [INTERNAL library...] [PROPERTIES name value...])
# One GoogleTest binary per subsystem; each test case is registered with CTest. INTERNAL
# names the libraries (without kesto_) whose internal headers the tests include;
# PROPERTIES are more CTest properties of every case (a fixture, an environment).
function(kesto_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;INTERNAL;PROPERTIES" ${ARGN})
  add_executable(${ARG_NAME}_test ${ARG_SOURCES})
  kesto_internal_includes(${ARG_NAME}_test ${ARG_INTERNAL})
  target_link_libraries(${ARG_NAME}_test PRIVATE ${ARG_DEPS} kesto_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  kesto_apply_options(${ARG_NAME}_test)
  gtest_discover_tests(${ARG_NAME}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()
