nuvani_test(foundation_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/logfile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app_test.cpp
  LIBS nuvani_app nuvani_engine nuvani_platform nuvani_base)
