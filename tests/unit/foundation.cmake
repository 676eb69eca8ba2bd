nuvani_test(foundation_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/logfile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cmdline_test.cpp
  LIBS nuvani_app nuvani_engine nuvani_platform nuvani_base)
# The app test compares the bound operations with the page's table of them.
target_compile_definitions(foundation_test PRIVATE NUVANI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# The command-line test runs the program itself (--help and the like start nothing).
target_compile_definitions(foundation_test PRIVATE NUVANI_PROGRAM="$<TARGET_FILE:nuvani>")
add_dependencies(foundation_test nuvani)
