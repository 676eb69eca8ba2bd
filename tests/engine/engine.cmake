# The engine's tests: unit-level pieces here, the end-to-end scripts in scripts/suites/engine/
# driving the harness inside network namespaces.
add_executable(nuvani-engine-harness ${CMAKE_CURRENT_LIST_DIR}/harness.cpp)
target_link_libraries(nuvani-engine-harness PRIVATE nuvani_engine nuvani_warnings)
# What the engine makes of the machine's resolv.conf.
nuvani_test(engine_dns_test LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_test.cpp
  LIBS nuvani_platform nuvani_asio)
add_executable(nuvani-dns-tool ${CMAKE_CURRENT_LIST_DIR}/dns_tool.cpp)
target_link_libraries(nuvani-dns-tool PRIVATE nuvani_platform nuvani_warnings)
