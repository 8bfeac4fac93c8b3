# Unit tests (GoogleTest) and fuzz targets (libFuzzer) share these helpers.
enable_testing()

if(KESTRIVON_FUZZ)
  # libstdc++ 12 hides <expected> from clang 16 behind a feature-test macro that clang sets lower.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L -fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
  set(KESTRIVON_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz target runs under ctest")
else()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# kestrivon_test(<name> SOURCES ... LIBS ...): a GoogleTest executable registered with CTest.
function(kestrivon_test name)
  if(KESTRIVON_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "KESTRIVON_TEST_DATA=${KESTRIVON_RTKLIB_SOURCE}/test/data")
endfunction()

# kestrivon_fuzz_target(<name> SOURCES ... LIBS ... [MAX_LEN <bytes>] [DEEP_JSON]): built only with
# KESTRIVON_FUZZ=ON; CTest runs it briefly. MAX_LEN lifts libFuzzer's default 4 KiB input cap for
# targets where size or depth matters; DEEP_JSON starts the corpus with deeply nested documents.
function(kestrivon_fuzz_target name)
  if(NOT KESTRIVON_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "DEEP_JSON" "MAX_LEN" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  set(options "")
  if(F_MAX_LEN)
    set(options -max_len=${F_MAX_LEN})
  endif()
  # Read by scripts/run-fuzzers.sh for the long runs.
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-options/${name} "${options}")
  if(F_DEEP_JSON)
    string(REPEAT "[" 250000 open_arrays)
    string(REPEAT "{\"a\":" 600 open_objects)
    string(REPEAT "}" 600 close_objects)
    file(WRITE ${corpus}/deep-open-arrays "${open_arrays}")
    file(WRITE ${corpus}/deep-objects "${open_objects}1${close_objects}")
  endif()
  # The seeds committed beside the target's source (fuzz/seeds/<name>) are read too, never written.
  set(seeds "")
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${name})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${name})
  endif()
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${KESTRIVON_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 ${options} ${corpus} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()

# scripts/run-fuzzers.sh, which `make fuzz` runs, tried on a made-up fuzz tree.
if(NOT KESTRIVON_FUZZ)
  add_test(NAME run_fuzzers_script COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/run-fuzzers-test.sh)
endif()
