nuvani_test(link_unit_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/protocol_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tunnel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/adb_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/package_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/adbclient_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/autofix_test.cpp
  LIBS nuvani_engine)
nuvani_test(link_app_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_autofix_test.cpp
  LIBS nuvani_app)
