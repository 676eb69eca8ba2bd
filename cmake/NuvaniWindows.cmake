# What the Windows build takes from the build machine: the header-only libraries Debian installs
# for Linux (Asio, nlohmann-json), cpp-httplib whole from Debian's source (scripts/deps/
# windows.setup; the installed header needs a Linux library) and GoogleTest built from Debian's
# source. The machine's /usr/include cannot be searched as a whole (its C library headers would
# shadow mingw-w64's), so only these are linked into a folder of their own.
set(nuvani_host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${nuvani_host_include})
foreach(entry /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann
              ${CMAKE_SOURCE_DIR}/third_party/cpp-httplib/httplib.h)
  if(NOT EXISTS ${entry})
    message(FATAL_ERROR "${entry} is missing: run scripts/setup")
  endif()
  get_filename_component(name ${entry} NAME)
  file(CREATE_LINK ${entry} ${nuvani_host_include}/${name} SYMBOLIC)
endforeach()
include_directories(SYSTEM ${nuvani_host_include})

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)

# GoogleTest as Debian ships its source; built once per build folder, without our warnings.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Its own CMake files define the GTest:: names in this version; older ones did not.
foreach(t gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${t})
    add_library(GTest::${t} ALIAS ${t})
  endif()
endforeach()

# The libraries every Windows facility needs, linked by everything that links the platform.
set(NUVANI_WINDOWS_LIBS ws2_32 mswsock iphlpapi crypt32 bcrypt winhttp shell32 advapi32 ole32 user32)

# mingw-w64's GCC 12 reports a false overlap in std::string's inlined copies ("x" + std::string&&,
# GCC bug 105329); the Linux build's GCC does not, so the check stays on there.
target_compile_options(nuvani_warnings INTERFACE -Wno-restrict)

# nuvani.exe's icon and manifest come from a resource script (shell/windows/nuvani.rc).
enable_language(RC)
