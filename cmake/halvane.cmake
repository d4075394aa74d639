# Two precompiled headers, one for the libraries and one for the test
# programs, each built once and reused by every target: the standard
# headers, the JSON library and Asio are most of what each file compiles.
# Only outside headers go in, so editing our own never rebuilds them.
set(HALVANE_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdlib> <cstring> <deque> <exception>
  <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set> <span>
  <sstream> <stdexcept> <string> <string_view> <system_error> <thread> <unordered_map> <utility>
  <variant> <vector>
  <nlohmann/json.hpp>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/error.hpp>
  <asio/io_context.hpp> <asio/post.hpp> <asio/redirect_error.hpp> <asio/steady_timer.hpp>
  <asio/strand.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>
  <asio/experimental/parallel_group.hpp> <asio/experimental/deferred.hpp>
  <asio/experimental/concurrent_channel.hpp>
  <asio/posix/stream_descriptor.hpp> <asio/ip/tcp.hpp>)
if(HALVANE_PCH)
  set(pch_host ${CMAKE_BINARY_DIR}/pch_host.cpp)
  if(NOT EXISTS ${pch_host})
    file(WRITE ${pch_host} "// Compiles only the precompiled header.\n")
  endif()
  add_library(halvane-pch OBJECT ${pch_host})
  target_compile_options(halvane-pch PRIVATE ${HALVANE_WARNINGS})
  target_link_libraries(halvane-pch PRIVATE halvane-asio nlohmann_json::nlohmann_json)
  target_precompile_headers(halvane-pch PRIVATE ${HALVANE_PCH_HEADERS})
  add_library(halvane-test-pch OBJECT ${pch_host})
  target_compile_options(halvane-test-pch PRIVATE ${HALVANE_WARNINGS})
  target_link_libraries(halvane-test-pch PRIVATE halvane-asio nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  target_precompile_headers(halvane-test-pch PRIVATE ${HALVANE_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# halvane_reuse_pch(TARGET [TEST])
#   Compiles TARGET against the shared library (or, with TEST, test) header.
function(halvane_reuse_pch target)
  if(NOT HALVANE_PCH)
    return()
  elseif(ARGN STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM halvane-test-pch)
  else()
    target_precompile_headers(${target} REUSE_FROM halvane-pch)
  endif()
endfunction()

# halvane_unity(TARGET)
#   With HALVANE_UNITY, compiles TARGET's files in batches of eight: most of
#   a file's time goes to instantiating and optimising the same coroutine,
#   Asio and JSON templates as its neighbours, so four test files cost about
#   what two cost alone. Names in one file's anonymous namespace then share a
#   translation unit with its neighbours' and must differ from theirs, and
#   the subobject-linkage warning, which fires for a type from an anonymous
#   namespace in any file but the main one, is off.
function(halvane_unity target)
  if(HALVANE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# halvane_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   A static library of one folder, named halvane-NAME, with core/ and the
#   repository root on its include path ("util/error.hpp", "testing/...").
function(halvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(halvane-${name} STATIC ${ARG_SOURCES})
  target_include_directories(halvane-${name} PUBLIC ${PROJECT_SOURCE_DIR}/core ${PROJECT_SOURCE_DIR})
  target_compile_options(halvane-${name} PRIVATE ${HALVANE_WARNINGS})
  target_link_libraries(halvane-${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  halvane_reuse_pch(halvane-${name})
  halvane_unity(halvane-${name})
endfunction()

# halvane_executable(NAME SOURCES ... [DEPS ...])
#   A program of our own that is not a test case list or a benchmark: the
#   application, its helpers and the fake peers tests start as processes.
function(halvane_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/core ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${HALVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# halvane_discover_tests(NAME [LABELS ...] [TIMEOUT SECONDS])
#   Lists a GoogleTest program's cases to ctest, each with the labels and,
#   when given, its own limit.
function(halvane_discover_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS" ${ARGN})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  # Labels and limits go on each discovered case from a script of our own:
  # passed through gtest_discover_tests, the list of labels is flattened, so
  # a second label was read as a property name and swallowed the TIMEOUT.
  set(timeout)
  if(ARG_TIMEOUT)
    set(timeout " TIMEOUT ${ARG_TIMEOUT}")
  endif()
  set(properties "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${properties}"
    "foreach(case IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${case}\" PROPERTIES LABELS \"${ARG_LABELS}\"${timeout})\n"
    "endforeach()\n")
  # After the discovered cases' own script, which defines ${name}_TESTS.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties}")
endfunction()

# halvane_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT SECONDS])
#   A GoogleTest program whose cases ctest lists one by one; TIMEOUT replaces
#   the run's own limit for each of them.
function(halvane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/core ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${HALVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    HALVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" HALVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  halvane_reuse_pch(${name} TEST)
  halvane_unity(${name})
  halvane_discover_tests(${name} LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT})
endfunction()

# halvane_bench(NAME SOURCES ... [DEPS ...])
function(halvane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT HALVANE_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/core ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${HALVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  halvane_reuse_pch(${name})
endfunction()
