nuvani_test(base_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/base_test.cpp ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp
  LIBS nuvani_base nuvani_platform)
