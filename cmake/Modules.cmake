# Helpers shared by the module, test and benchmark folders.

# Warnings fail the build in the trees the code is developed and checked in (Debug, the
# sanitizer and fuzz trees, CI). The release preset turns QVX_WERROR off: a user's optimised
# build only reports them, since each GCC release finds new maybe-uninitialized and
# array-bounds cases at -O2 in code that was clean before.
option(QVX_WERROR "Treat compiler warnings in the project's code as errors" ON)
set(QVX_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(QVX_WERROR)
  list(APPEND QVX_WARNINGS -Werror)
endif()

# QVX_TEST_TIME_SCALE (environment, at configure time; a whole number, default 1) stretches every
# test's time limit on a loaded or slow machine; the suites read the same variable at run time
# for their own deadlines (tests/support/time_scale.hpp).
set(QVX_TEST_TIME_SCALE "$ENV{QVX_TEST_TIME_SCALE}")
if(NOT QVX_TEST_TIME_SCALE MATCHES "^[1-9][0-9]*$")
  set(QVX_TEST_TIME_SCALE 1)
endif()

# qvx_module(<name> SOURCES <files...> [DEPS <targets...>])
# Builds the static library qvx_<name> from the given sources (default: every .cpp in the
# calling folder, not its subfolders, except main.cpp). Headers are included as "<module>/<file>.hpp"
# relative to src/.
function(qvx_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER ARG_SOURCES EXCLUDE REGEX "/main\\.cpp$")
  endif()
  if(NOT ARG_SOURCES)
    # A module that only has headers so far.
    add_library(qvx_${name} INTERFACE)
    target_include_directories(qvx_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(qvx_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(qvx_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qvx_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(qvx_${name} PRIVATE ${QVX_WARNINGS})
  target_link_libraries(qvx_${name} PUBLIC ${ARG_DEPS})
endfunction()

# qvx_test(<name> SOURCES <files...> DEPS <targets...> [GUI] [SERIAL] [TIMEOUT <s>])
# One GoogleTest binary test_<name>, registered with CTest test by test. GUI tests run
# under a private X server and D-Bus session bus.
function(qvx_test name)
  cmake_parse_arguments(ARG "GUI;SERIAL" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    message(STATUS "test_${name}: no sources yet, skipped")
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${QVX_TEST_TIME_SCALE}")
  add_executable(test_${name} ${ARG_SOURCES})
  target_compile_options(test_${name} PRIVATE ${QVX_WARNINGS})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    QVX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QVX_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QVX_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  if(ARG_GUI)
    # Each GUI test binary runs in a network namespace of its own, under its own X server and
    # session bus (set before discovery, which reads the property when it is called); 77 is
    # the wrapper's "skipped" (the bridge's port is taken and no namespace can be made).
    set_property(TARGET test_${name} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/gui-run.sh)
  endif()
  gtest_discover_tests(test_${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_TYPES NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name} RUN_SERIAL ${ARG_SERIAL} SKIP_RETURN_CODE 77)

endfunction()

# qvx_bench(<name> SOURCES <files...> DEPS <targets...>)
# The executable bench_<name>; the target bench_targets (`make bench`) builds every one of them
# and what else the benchmarks run (QVX_BENCH_TARGETS).
function(qvx_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(bench_${name} ${ARG_SOURCES})
  target_compile_options(bench_${name} PRIVATE ${QVX_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_definitions(bench_${name} PRIVATE QVX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QVX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_property(GLOBAL APPEND PROPERTY QVX_BENCH_TARGETS bench_${name})
endfunction()
