# The native phone agent: its pure parts (parsers, control lines, DNS pieces) against recorded
# outputs, and the x86_64 agent against the PC's real tunnel client on loopback.
nuvani_test(agent_parsers_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_parsers_test.cpp
  LIBS nuvani_agent_core)
target_compile_definitions(agent_parsers_test PRIVATE NUVANI_AGENT_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/agent_fixtures")

nuvani_test(agent_tunnel_test LABEL phone TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_tunnel_test.cpp
  LIBS nuvani_engine nuvani_base)
add_dependencies(agent_tunnel_test nuvani_agent)
target_compile_definitions(agent_tunnel_test PRIVATE
  NUVANI_AGENT="${CMAKE_BINARY_DIR}/app/nuvani-agent-x86_64"
  NUVANI_AGENT_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/agent_fixtures"
  NUVANI_VERSION_TEXT="${PROJECT_VERSION}")
