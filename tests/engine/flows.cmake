# The real engine's flows against a tunnel client of the test's own, in private namespaces (root).
nuvani_test(engine_flows_test LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flows_test.cpp
  LIBS nuvani_engine)
