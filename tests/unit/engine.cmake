nuvani_test(engine_unit_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp ${CMAKE_CURRENT_LIST_DIR}/echo_test.cpp
  LIBS nuvani_engine)
