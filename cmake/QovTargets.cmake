# Helpers shared by the subsystem CMakeLists files.

# qov_add_library(<subsystem> SOURCES ... DEPS ...)
# Makes the static library qov_<subsystem>. DEPS name the libraries it builds
# on; keep them pointing down the layering given in src/CMakeLists.txt.
function(qov_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qov_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qov_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qov_${name} PUBLIC ${ARG_DEPS})
  # The sanitizer build compiles at -O1 for speed of the build; the encoder,
  # the sealing and the packet code carry the CPU-bound tests and compile
  # quickly, so they keep -O2.
  if(QOV_SANITIZE AND name IN_LIST QOV_HOT_LIBRARIES)
    target_compile_options(qov_${name} PRIVATE -O2)
  endif()
endfunction()

# qov_add_test_pch()
# GoogleTest and the standard headers most tests include, precompiled once
# and reused by every test program: it saves about a second (8%) of every
# test unit. It must be built with the sanitizer build's -O level: gcc 12
# crashes on a header precompiled at another level. The programs must be
# compiled with the same flags and definitions as this target, which they are
# (only -D of the tests' own macros differ, and those do not appear in these
# headers); -Winvalid-pch names any that is not.
function(qov_add_test_pch)
  add_library(qov_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/pch_anchor.cpp)
  target_link_libraries(qov_test_pch PRIVATE GTest::gtest Threads::Threads)
  # GTK and PipeWire ask for -pthread (it defines _REENTRANT); every test
  # program gets it so that all see the same predefined macros as the header.
  target_compile_options(qov_test_pch PUBLIC -pthread)
  target_precompile_headers(qov_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <functional> <memory> <mutex>
    <string> <thread> <vector>)
endfunction()

# qov_add_test(<name> SOURCES ... DEPS ... [LABELS ...] [LAUNCHER <script>] [RESOURCE_LOCK <name>] [RUN_SERIAL])
# One GoogleTest program; its cases are registered with CTest one by one.
# LAUNCHER names a program that runs each case (it gets the test program and
# its arguments), for cases that need a service started around them.
# RESOURCE_LOCK: cases holding the same lock never run at the same time
# (for heavy services such as a private audio daemon per case).
# RUN_SERIAL runs each case with no other test beside it, for the few whole
# real-time streams whose deadlines a machine loaded by parallel tests misses.
function(qov_add_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "LAUNCHER;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_LAUNCHER}")
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(TARGET qov_test_pch)
    target_precompile_headers(${name} REUSE_FROM qov_test_pch)
    target_compile_options(${name} PRIVATE -pthread)
  endif()
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  set(serial)
  if(ARG_RUN_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600 ${lock} ${serial})
endfunction()

# qov_add_fuzzer(<name> SOURCES ... DEPS ... [LABELS ...])
# The same source builds two ways: with QOV_FUZZ as a libFuzzer target, and
# otherwise as a test that replays a fixed number of seeded random inputs
# through LLVMFuzzerTestOneInput, so every parser stays crash-free in CI.
# Every target has a seed corpus in fuzz/corpus/<name>/: fuzz/run_fuzzers.sh
# starts from it, and the test run replays it (<name>.corpus).
function(qov_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  file(GLOB seeds CONFIGURE_DEPENDS ${corpus}/*)
  if(NOT seeds)
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus: add a few inputs under fuzz/corpus/${name}/")
  endif()
  if(QOV_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    add_test(NAME ${name}.replay COMMAND ${name})
    add_test(NAME ${name}.corpus COMMAND ${name} ${seeds})
    set_tests_properties(${name}.replay ${name}.corpus PROPERTIES TIMEOUT 600 LABELS "${ARG_LABELS}")
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

# qov_add_bench(<name> SOURCES ... DEPS ...)
function(qov_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# qov_add_subsystem(<subsystem> DEPS ...)
# The library qov_<subsystem> from every .cpp file under its folder, so that
# work on one file never has to touch a shared source list.
function(qov_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE_DIRS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(dir IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  qov_add_library(${name} SOURCES ${srcs} DEPS ${ARG_DEPS})
endfunction()

# Test folders hold one <topic>.cmake file per topic, included here in name
# order, each adding its own test programs.
function(qov_include_test_fragments)
  file(GLOB frags CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT frags)
  foreach(f IN LISTS frags)
    include(${f})
  endforeach()
endfunction()
