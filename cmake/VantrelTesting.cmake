# Test helpers shared by every component: GoogleTest binaries and node test suites under ctest.
find_package(GTest REQUIRED)
include(GoogleTest)

# vantrel_add_gtest(<name> SOURCES <files...> [LIBRARIES <libs...>])
function(vantrel_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;INCLUDES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock ${ARG_LIBRARIES})
  target_compile_definitions(${name} PRIVATE VANTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VANTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# vantrel_add_node_tests(<name> FILES <test files...> [DEPENDS <targets...>] [ENVIRONMENT <k=v...>])
# Runs node's test runner on the given files with the built addons' folder in VANTREL_ADDON_DIR.
# Under the sanitizers node runs with the ASan runtime preloaded, since node itself is not built
# with it. The runtime of g++ 12 does not intercept __tls_get_addr there: its interceptor takes a
# dynamic TLS block that happens to start 16 bytes past a page boundary for a pre-2.25 glibc one,
# and LeakSanitizer's tracer then dies at exit (one node suite in a few sanitizer runs).
function(vantrel_add_node_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "FILES;DEPENDS;ENVIRONMENT" ${ARGN})
  set(env "VANTREL_ADDON_DIR=${VANTREL_ADDON_DIR}" "VANTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
          "VANTREL_BUILD_DIR=${CMAKE_BINARY_DIR}" ${ARG_ENVIRONMENT})
  if(VANTREL_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND env "LD_PRELOAD=${asan_runtime}"
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1:intercept_tls_get_addr=0"
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/node-lsan.supp:print_suppressions=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  add_test(NAME ${name}
    COMMAND node --expose-gc --test --test-concurrency=1 ${ARG_FILES}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# vantrel_add_fuzzer(<name> SOURCES <files...> [LIBRARIES <libs...>] [INCLUDES <dirs...>])
# A libFuzzer target, built only with VANTREL_FUZZ (`make fuzz`). SOURCES holds the fuzzer and the
# component's own sources that it drives, so that they are built with coverage and
# AddressSanitizer; the stand-ins it merely calls come in LIBRARIES. Its seeds live in
# fuzz/corpus/<name>/ beside the fuzzer, where scripts/fuzz finds them.
function(vantrel_add_fuzzer name)
  if(NOT VANTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;INCLUDES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  add_dependencies(fuzzers ${name})
endfunction()
