# Helpers every folder uses to declare its library, tests, fuzz targets and benchmarks.

# revevaz_library(<name> SOURCES ... [DEPS public...] [PRIVATE_DEPS ...])
function(revevaz_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# revevaz_test(<name> SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary registered with
# ctest, its tests carrying the labels given. Not built in the fuzz tree. The label "shipped"
# marks the tests scripts/test also runs against the Release tree: call traces and black-box.
function(revevaz_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(REVEVAZ_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "REVEVAZ_BUILD_DIR=${CMAKE_BINARY_DIR}"
                                  LABELS "${A_LABELS}")
endfunction()

# revevaz_fuzz(<name> SOURCES ... DEPS ... CORPUS <dir>): a libFuzzer target, built only in the
# fuzz tree; ctest runs it for REVEVAZ_FUZZ_SECONDS from the committed seed corpus and fails
# on a crash. New inputs go to a scratch corpus in the build tree, never into the source tree.
function(revevaz_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT REVEVAZ_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-bin)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${scratch})
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${REVEVAZ_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
                   -print_final_stats=1 ${scratch} ${A_CORPUS})
  add_dependencies(fuzzers ${name})
endfunction()

# revevaz_bench(<name> SOURCES ... DEPS ...): a benchmark program, run by scripts/bench.
# Sanitized and fuzz trees measure nothing worth having, so they do not build benchmarks.
function(revevaz_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(REVEVAZ_FUZZ OR REVEVAZ_SANITIZE)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

add_custom_target(fuzzers)
