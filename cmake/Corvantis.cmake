# corvantis_library(NAME SOURCES ... DEPS ...): a module library with a corvantis::NAME alias.
function(corvantis_library NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(corvantis_${NAME} STATIC ${ARG_SOURCES})
  add_library(corvantis::${NAME} ALIAS corvantis_${NAME})
  target_include_directories(corvantis_${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvantis_${NAME} PUBLIC ${ARG_DEPS})
endfunction()

# corvantis_test(NAME SOURCES ... DEPS ...): one GoogleTest binary registered with CTest.
function(corvantis_test NAME)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${NAME} ${ARG_SOURCES})
  target_link_libraries(test_${NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock corvantis_gtest_main)
  target_include_directories(test_${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(test_${NAME} PRIVATE
    CORVANTIS_FIXTURES_DIR="${PROJECT_BINARY_DIR}/tests/fixtures"
    CORVANTIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    CORVANTIS_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${NAME} COMMAND test_${NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(CORVANTIS_SANITIZE)
    # Instrumented code runs several times slower.
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 4")
  endif()
  # A binary that skipped a test and failed none exits with 77 (tests/testutil/gtest_main.cpp).
  set_tests_properties(${NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE 77)
endfunction()

# corvantis_bench(NAME SOURCES ... DEPS ...): one Google Benchmark program.
function(corvantis_bench NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${NAME} ${ARG_SOURCES})
  target_link_libraries(bench_${NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_include_directories(bench_${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/bench)
endfunction()
