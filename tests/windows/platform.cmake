# The Windows facilities for real under Wine; the calls Wine lacks through fakes of those calls.
add_executable(argv_child ${CMAKE_CURRENT_LIST_DIR}/argv_child.cpp)
target_link_libraries(argv_child PRIVATE nuvani_warnings)

nuvani_test(win_platform_test LABEL windows
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/secret_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/proctable_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_test.cpp
  LIBS nuvani_platform)
# MSXML reads the logon task's definition back (BSTR and VARIANT come from OLE Automation).
target_link_libraries(win_platform_test PRIVATE oleaut32)
# The runner's tests start the child from the test's own folder.
add_dependencies(win_platform_test argv_child)

# The adapter: the stack over a simulated Wintun ring, the configuration plans against a
# simulated IP Helper, and the loader's answer without wintun.dll.
nuvani_test(win_adapter_test LABEL windows
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/adapter_test.cpp
  LIBS nuvani_engine nuvani_platform)

# The desktop: the tray's menu and texts, and the single-instance hand-over between two real
# processes (instance_child.exe beside the test).
add_executable(instance_child ${CMAKE_CURRENT_LIST_DIR}/instance_child.cpp)
target_link_libraries(instance_child PRIVATE nuvani_shell nuvani_warnings)
nuvani_test(win_desktop_test LABEL windows
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_test.cpp
  LIBS nuvani_shell nuvani_app)
add_dependencies(win_desktop_test instance_child)
