# Shared compile settings and helpers for the modules.

add_library(kestovane_options INTERFACE)
target_compile_options(kestovane_options INTERFACE -Wall -Wextra -Wpedantic)
if(KESTOVANE_WERROR)
  target_compile_options(kestovane_options INTERFACE -Werror)
endif()
if(KESTOVANE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A unity build includes each source file into its batch, and GCC then takes the file for a
  # header and warns that a coroutine frame or lambda of its anonymous namespace has no
  # linkage. Each source is still included exactly once, so there is nothing to share.
  target_compile_options(kestovane_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
if(KESTOVANE_SANITIZE OR KESTOVANE_TSAN)
  # Line tables are all a sanitizer report needs for its file:line frames; full debug
  # information (types, variables) doubled the compile time of the coroutine-heavy modules.
  target_compile_options(kestovane_options INTERFACE -g1)
endif()
if(KESTOVANE_SANITIZE)
  # Not the dynamic-type check: WebKit's JavaScriptCore, built without it, binds to this
  # build's copies of the standard library's inline functions (shared_ptr's release among them)
  # for its own objects, whose type the check cannot see, and the client aborted after a while.
  target_compile_options(kestovane_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(kestovane_options INTERFACE -fsanitize=address,undefined)
endif()
if(KESTOVANE_TSAN)
  target_compile_options(kestovane_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kestovane_options INTERFACE -fsanitize=thread)
  # GCC warns that ThreadSanitizer does not model the fences inside Boost.Asio. The handlers
  # they order also pass the scheduler's lock, which it does see.
  target_compile_options(kestovane_options INTERFACE -Wno-tsan)
endif()
# Boost.Asio: coroutines, no deprecated interfaces, and no stray auto-linking.
target_compile_definitions(kestovane_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT BOOST_ALLOW_DEPRECATED_HEADERS)
target_compile_options(kestovane_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fcoroutines>)

# kestovane_module(<target> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One library per module folder: headers under include/<target>/, sources under src/.
function(kestovane_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  # The public headers need C++23 wherever they are included, not only in this tree.
  target_compile_features(${target} PUBLIC cxx_std_23)
  target_link_libraries(${target} PUBLIC kestovane_options ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY KESTOVANE_LIBRARIES ${target})
endfunction()

# kestovane_tests(<name> SOURCES ... DEPS ... [REAL_PEER <suite>...])
# One GoogleTest program per module; every TEST becomes a CTest case. The suites named under
# REAL_PEER talk to peers outside the test process (an X server, a sound server, a bus, a web
# process, a worker process): their cases carry the label real_peer, the only cases
# scripts/test gives a second run when they fail.
function(kestovane_tests name)
  if(NOT KESTOVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;REAL_PEER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kestovane_link_testing(${name})
  target_compile_definitions(${name} PRIVATE
    KESTOVANE_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures")
  if(NOT ARG_REAL_PEER)
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
    return()
  endif()
  # Plain and parameterised suites alike (Suite.Case, Prefix/Suite.Case/N).
  set(filter "")
  foreach(suite IN LISTS ARG_REAL_PEER)
    list(APPEND filter "${suite}.*" "*/${suite}.*")
  endforeach()
  list(JOIN filter ":" filter)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." TEST_FILTER "-${filter}"
    DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." TEST_FILTER "${filter}"
    DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS real_peer)
endfunction()

# kestovane_link_testing(<target>)
# Links a test or benchmark program with every test-support library defined so far (the
# modules come lowest layer first, so a program sees those of the layers below it).
function(kestovane_link_testing target)
  get_property(testing GLOBAL PROPERTY KESTOVANE_TESTING_LIBRARIES)
  if(testing)
    target_link_libraries(${target} PRIVATE ${testing})
  endif()
endfunction()

# kestovane_glob_module(<target> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#                       [REAL_PEER <suite>...])
# The usual module: every src/**/*.cpp is part of the library, every tests/*_test.cpp part of
# its test program <target>_tests. The test rigs among the sources (src/**/*_test.cpp and
# *_test_*.cpp, which start the real peers the tests talk to, and the helpers they share,
# src/**/test_*.cpp) form
# a library of their own, <target>_testing, that only test and benchmark programs link: the
# product never carries them.
function(kestovane_glob_module target)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS;REAL_PEER" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  set(rig_sources ${sources})
  set(rig_pattern "/([^/]*_)?test(_[^/]*)?\\.cpp$")
  list(FILTER rig_sources INCLUDE REGEX "${rig_pattern}")
  list(FILTER sources EXCLUDE REGEX "${rig_pattern}")
  if(NOT sources)
    message(STATUS "${target}: no sources yet, skipped")
    return()
  endif()
  kestovane_module(${target} SOURCES ${sources}
    PUBLIC_DEPS ${ARG_PUBLIC_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  if(rig_sources)
    add_library(${target}_testing STATIC ${rig_sources})
    target_link_libraries(${target}_testing PUBLIC ${target} PRIVATE ${ARG_PRIVATE_DEPS})
    set_property(GLOBAL APPEND PROPERTY KESTOVANE_TESTING_LIBRARIES ${target}_testing)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(test_sources)
    kestovane_tests(${target}_tests SOURCES ${test_sources} DEPS ${target} ${ARG_TEST_DEPS}
      REAL_PEER ${ARG_REAL_PEER})
  endif()
endfunction()
