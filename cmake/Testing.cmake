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

# kestrivon_fuzz_target(<name> SOURCES ... LIBS ...): built only with KESTRIVON_FUZZ=ON; CTest runs it briefly.
function(kestrivon_fuzz_target name)
  if(NOT KESTRIVON_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${KESTRIVON_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
