# The desktop shell's tests that need a real loopback server, a display or a session bus.
nuvani_test(bridge_test LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_test.cpp
  LIBS nuvani_bridge)
nuvani_test(desktop_test LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_test.cpp
  LIBS nuvani_shell)
target_compile_definitions(desktop_test PRIVATE NUVANI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
nuvani_test(tray_test LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp
  LIBS nuvani_shell)
