# libFuzzer targets for the parsers of outside input. The tree builds with g++, so each target is
# compiled with clang by a custom command: the sources it names are instrumented (coverage,
# AddressSanitizer, UndefinedBehaviorSanitizer); whatever else they call comes uninstrumented from
# the tree's own libraries, linked after them.
#
#   nuvani_fuzz(<name> SOURCES <files...> [DEPENDS <targets...>] [LWIP] [MAX_LEN <n>]
#               [RUNS <n>] [FLAGS <clang flags...>])
#
# Builds build/tests/fuzz/<name>_fuzz from tests/fuzz/<name>_fuzz.cpp and SOURCES (paths from the
# source root), and registers a short run over tests/fuzz/<name>_seeds in the unit suite: RUNS
# inputs (default 20000) with a fixed seed, so a regression shows in CI without making it slow.
# LWIP adds an instrumented build of the patched lwIP. scripts/fuzz runs the targets for longer.
find_program(NUVANI_CLANGXX NAMES clang++ clang++-14)
find_program(NUVANI_CLANG NAMES clang clang-14)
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

if(NOT NUVANI_LIBFUZZER)
  message(STATUS "clang with libFuzzer not found: the fuzz targets are not built")
  return()
endif()

set(NUVANI_FUZZ_DIR ${CMAKE_BINARY_DIR}/tests/fuzz)
file(MAKE_DIRECTORY ${NUVANI_FUZZ_DIR})
set(NUVANI_FUZZ_FLAGS -std=c++20 -g -O1 -Wall -Wextra -fno-omit-frame-pointer
  -fsanitize=address,undefined -fno-sanitize-recover=undefined
  # clang 14 cannot emit the function-type check beside coroutine frames.
  -fno-sanitize=function
  -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_DISABLE_STD_ALIGNED_ALLOC
  # Asio looks for coroutines in libc++'s place under clang; libstdc++ has them in <coroutine>.
  -DASIO_HAS_CO_AWAIT -DASIO_HAS_STD_COROUTINE)

# What the tree's libraries need from the system, for the parts a target does not compile itself.
find_package(PkgConfig REQUIRED)
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --libs libmnl libsystemd libsecret-1 libcrypto libcurl
  OUTPUT_VARIABLE fuzz_syslibs OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(NUVANI_FUZZ_SYSLIBS UNIX_COMMAND "${fuzz_syslibs} -lpthread")
set(NUVANI_FUZZ_TREE_LIBS nuvani_app nuvani_engine nuvani_stack nuvani_lwip nuvani_platform nuvani_base)

# lwIP as the engine builds it (our options, port and patch), instrumented, for the packet target.
set(fuzz_lwip_dir ${CMAKE_BINARY_DIR}/engine/stack/lwip/src)
file(GLOB fuzz_lwip_sources ${fuzz_lwip_dir}/core/*.c ${fuzz_lwip_dir}/core/ipv4/*.c ${fuzz_lwip_dir}/core/ipv6/*.c)
file(GLOB fuzz_lwip_port CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/engine/stack/*.c)
list(APPEND fuzz_lwip_sources ${fuzz_lwip_port})
set(NUVANI_FUZZ_LWIP_INCLUDES -I${CMAKE_SOURCE_DIR}/engine/stack -I${fuzz_lwip_dir}/include)
set(fuzz_lwip_lib ${NUVANI_FUZZ_DIR}/lwip/liblwip_fuzz.a)
set(fuzz_lwip_objs)
foreach(s ${fuzz_lwip_sources})
  get_filename_component(base ${s} NAME_WE)
  list(APPEND fuzz_lwip_objs ${base}.o)
endforeach()
add_custom_command(OUTPUT ${fuzz_lwip_lib}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${NUVANI_FUZZ_DIR}/lwip
  COMMAND ${NUVANI_CLANG} -c -g -O1 -w -fsanitize=fuzzer-no-link,address,undefined
          -fno-sanitize-recover=undefined ${NUVANI_FUZZ_LWIP_INCLUDES} ${fuzz_lwip_sources}
  COMMAND ${CMAKE_AR} rcs ${fuzz_lwip_lib} ${fuzz_lwip_objs}
  WORKING_DIRECTORY ${NUVANI_FUZZ_DIR}/lwip
  DEPENDS nuvani_lwip
  COMMENT "Building lwIP for fuzzing with clang"
  VERBATIM)

function(nuvani_fuzz name)
  cmake_parse_arguments(F "LWIP" "MAX_LEN;RUNS" "SOURCES;DEPENDS;FLAGS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  set(bin ${NUVANI_FUZZ_DIR}/${name}_fuzz)
  set(harness ${CMAKE_SOURCE_DIR}/tests/fuzz/${name}_fuzz.cpp)
  set(srcs ${harness})
  foreach(s ${F_SOURCES})
    list(APPEND srcs ${CMAKE_SOURCE_DIR}/${s})
  endforeach()
  set(extra_objs)
  set(extra_deps)
  set(incs -I${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests)
  if(F_LWIP)
    list(APPEND extra_objs ${fuzz_lwip_lib})
    list(APPEND extra_deps ${fuzz_lwip_lib})
    list(APPEND incs ${NUVANI_FUZZ_LWIP_INCLUDES})
  endif()
  set(tree_libs)
  foreach(t ${NUVANI_FUZZ_TREE_LIBS})
    list(APPEND tree_libs $<TARGET_FILE:${t}>)
  endforeach()
  # Each source compiles on its own, following the headers it includes (the compiler's own list),
  # and only the link waits for the tree's libraries: a change elsewhere in the tree costs a
  # relink, not a new clang build of every target.
  set(objs)
  foreach(src ${srcs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" flat ${rel})
    set(obj ${NUVANI_FUZZ_DIR}/${name}.objs/${flat}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${NUVANI_FUZZ_DIR}/${name}.objs
      COMMAND ${NUVANI_CLANGXX} ${NUVANI_FUZZ_FLAGS} -fsanitize=fuzzer-no-link ${F_FLAGS} ${incs}
              -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPFILE ${obj}.d
      DEPENDS ${src} ${F_DEPENDS}
      COMMENT "Compiling ${rel} for the ${name} fuzz target"
      VERBATIM COMMAND_EXPAND_LISTS)
    list(APPEND objs ${obj})
  endforeach()
  add_custom_command(OUTPUT ${bin}
    COMMAND ${NUVANI_CLANGXX} ${NUVANI_FUZZ_FLAGS} -fsanitize=fuzzer ${objs} ${extra_objs}
            -Wl,--start-group ${tree_libs} -Wl,--end-group ${NUVANI_FUZZ_SYSLIBS} -o ${bin}
    DEPENDS ${objs} ${extra_deps} ${NUVANI_FUZZ_TREE_LIBS}
    COMMENT "Linking the ${name} fuzz target with clang"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(${name}_fuzz ALL DEPENDS ${bin})
  # libFuzzer adds what it finds to the first corpus folder, so the seeds are copied out of the
  # source tree at each run, into a folder of the suite's own: scripts/fuzz keeps what its longer
  # runs found in <name>_corpus, which the suite must neither wipe nor share with a run beside it.
  set(corpus ${NUVANI_FUZZ_DIR}/${name}_unit_corpus)
  add_test(NAME ${name}_fuzz
    COMMAND sh -c "rm -rf '${corpus}' && mkdir -p '${corpus}' && cp '${CMAKE_SOURCE_DIR}/tests/fuzz/${name}_seeds/'* '${corpus}/' && exec '${bin}' -runs=${F_RUNS} -seed=1 -max_len=${F_MAX_LEN} -max_total_time=10 '${corpus}'")
  # The quarantine as scripts/fuzz sets it (why there).
  set_tests_properties(${name}_fuzz PROPERTIES LABELS unit TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=quarantine_size_mb=16")
endfunction()

nuvani_fuzz(dnsfilter SOURCES engine/policy/dnsfilter.cpp MAX_LEN 1024 RUNS 200000)
nuvani_fuzz(adb_text SOURCES engine/link/adbclient.cpp engine/link/adb.cpp)
nuvani_fuzz(adb_reply SOURCES engine/link/adbclient.cpp MAX_LEN 512 RUNS 5000)
nuvani_fuzz(control SOURCES engine/link/control.cpp engine/link/control_api.cpp MAX_LEN 70000 RUNS 5000)
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --cflags libsecret-1
  OUTPUT_VARIABLE fuzz_secret_cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(fuzz_secret_cflags UNIX_COMMAND "${fuzz_secret_cflags}")
nuvani_fuzz(settings SOURCES app/store.cpp platform/linux/secretstore.cpp FLAGS ${fuzz_secret_cflags} RUNS 5000)
nuvani_fuzz(usage SOURCES app/usage.cpp app/store.cpp RUNS 5000)
nuvani_fuzz(hotspot SOURCES platform/hotspot.cpp platform/hotspot_nm.cpp)
nuvani_fuzz(bridge_rpc SOURCES app/store.cpp app/app_settings.cpp RUNS 5000)
nuvani_fuzz(stack SOURCES engine/stack/stack.cpp engine/stack/echo.cpp LWIP MAX_LEN 8192 RUNS 5000)
nuvani_fuzz(agent SOURCES phone/agent/status.cpp phone/agent/control.cpp phone/agent/dns.cpp engine/link/wire.cpp MAX_LEN 8192 RUNS 20000)
nuvani_fuzz(frames SOURCES engine/link/protocol.cpp engine/link/wire.cpp MAX_LEN 70000 RUNS 20000)
# Each input opens a loop, a listener and a dozen loopback connections: about 10 ms, so few runs.
nuvani_fuzz(open SOURCES engine/link/tunnel.cpp engine/link/protocol.cpp engine/link/wire.cpp MAX_LEN 512 RUNS 500)
