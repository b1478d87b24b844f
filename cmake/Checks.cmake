# Sanitizer and fuzzing builds. Included by the top-level CMakeLists before any target exists,
# so the flags below reach every library, test and fixture of the tree.
#
#   CORVANTIS_SANITIZE  "address,undefined" or "thread": the whole tree is built with it.
#   CORVANTIS_BUILD_FUZZ  ON: libFuzzer targets under fuzz/ (clang only); tests, benchmarks and
#                         the desktop window are left out of that tree.

set(CORVANTIS_SANITIZE "" CACHE STRING "Sanitizers for the whole tree: address,undefined or thread")
option(CORVANTIS_BUILD_FUZZ "Build the libFuzzer targets (needs clang) instead of tests and benchmarks" OFF)

set(_corvantis_san_flags -fno-omit-frame-pointer)

if(CORVANTIS_SANITIZE)
  list(APPEND _corvantis_san_flags -fsanitize=${CORVANTIS_SANITIZE})
  if(NOT CORVANTIS_SANITIZE MATCHES "thread")
    # A finding stops the test binary at once, so ctest reports it as a failure.
    list(APPEND _corvantis_san_flags -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_corvantis_san_flags})
  add_link_options(-fsanitize=${CORVANTIS_SANITIZE})
endif()

if(CORVANTIS_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANTIS_BUILD_FUZZ needs clang (libFuzzer); configure with CXX=clang++-19 or the fuzz preset")
  endif()
  if(CORVANTIS_SANITIZE)
    message(FATAL_ERROR "CORVANTIS_BUILD_FUZZ brings its own sanitizers; leave CORVANTIS_SANITIZE empty")
  endif()
  set(CORVANTIS_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(CORVANTIS_BUILD_BENCH OFF CACHE BOOL "" FORCE)
  set(CORVANTIS_BUILD_UI OFF CACHE BOOL "" FORCE)
  # Libraries get coverage instrumentation only; the fuzzer's main is linked into the targets.
  add_compile_options(-fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# corvantis_fuzz(NAME SOURCES ... DEPS ...): one libFuzzer program fuzz_NAME.
function(corvantis_fuzz NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${NAME} ${ARG_SOURCES})
  target_link_libraries(fuzz_${NAME} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_all fuzz_${NAME})
endfunction()
