nuvani_test(hotspot_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hotspot_test.cpp
  LIBS nuvani_platform)
