nuvani_test(policy_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/procmap_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/proctable_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/policy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/limiter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dnsfilter_test.cpp
  LIBS nuvani_engine nuvani_platform)

# The DNS parser under libFuzzer. The tree builds with g++, so the target is compiled with clang
# directly; it needs only the standard library. A short fixed run belongs to the unit suite.
find_program(NUVANI_CLANGXX NAMES clang++ clang++-14)
if(NUVANI_CLANGXX AND NOT DEFINED NUVANI_LIBFUZZER)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/fuzzcheck.cpp
    "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
  execute_process(
    COMMAND ${NUVANI_CLANGXX} -fsanitize=fuzzer,address ${CMAKE_CURRENT_BINARY_DIR}/fuzzcheck.cpp
            -o ${CMAKE_CURRENT_BINARY_DIR}/fuzzcheck
    RESULT_VARIABLE fuzzcheck OUTPUT_QUIET ERROR_QUIET)
  if(fuzzcheck EQUAL 0)
    set(NUVANI_LIBFUZZER ON CACHE BOOL "clang can build libFuzzer targets")
  else()
    set(NUVANI_LIBFUZZER OFF CACHE BOOL "clang can build libFuzzer targets")
  endif()
endif()
if(NUVANI_LIBFUZZER)
  set(dnsfuzz ${CMAKE_CURRENT_BINARY_DIR}/fuzz/dnsfilter_fuzz)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
  add_custom_command(OUTPUT ${dnsfuzz}
    COMMAND ${NUVANI_CLANGXX} -std=c++20 -g -O1 -Wall -Wextra
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/engine/dnsfilter.cpp
            ${CMAKE_SOURCE_DIR}/tests/fuzz/dnsfilter_fuzz.cpp -o ${dnsfuzz}
    DEPENDS ${CMAKE_SOURCE_DIR}/engine/dnsfilter.cpp ${CMAKE_SOURCE_DIR}/engine/dnsfilter.h
            ${CMAKE_SOURCE_DIR}/tests/fuzz/dnsfilter_fuzz.cpp
    COMMENT "Building the DNS fuzz target with clang")
  add_custom_target(dnsfilter_fuzz ALL DEPENDS ${dnsfuzz})
  # libFuzzer adds what it finds to the first corpus folder, so the seeds are copied out of the
  # source tree first.
  file(COPY ${CMAKE_SOURCE_DIR}/tests/fuzz/dnsfilter_seeds/ DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/dnsfilter_corpus)
  add_test(NAME dnsfilter_fuzz
    COMMAND ${dnsfuzz} -runs=200000 -seed=1 -max_len=1024 ${CMAKE_CURRENT_BINARY_DIR}/dnsfilter_corpus)
  set_tests_properties(dnsfilter_fuzz PROPERTIES LABELS unit TIMEOUT 300)
else()
  message(STATUS "clang with libFuzzer not found: the DNS fuzz target is not built")
endif()
