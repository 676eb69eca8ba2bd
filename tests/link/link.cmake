# The phone link against Debian's adb and the phone simulator.
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/support/phone_sim.cpp)
  nuvani_test(link_session_test LABEL link TIMEOUT 600
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
    LIBS nuvani_engine nuvani_test_phone_sim)
  target_compile_definitions(link_session_test PRIVATE NUVANI_TEST_APK="${CMAKE_BINARY_DIR}/phone/nuvani-stand-in.apk")
  # The agent's x86_64 build, which the simulator runs natively.
  if(TARGET nuvani_agent)
    target_compile_definitions(link_session_test PRIVATE NUVANI_AGENT_DIR="${CMAKE_BINARY_DIR}/app")
    add_dependencies(link_session_test nuvani_agent)
  endif()
  if(TARGET nuvani_phone)
    add_dependencies(link_session_test nuvani_phone)
  endif()
  # The host protocol's push, start and forward against the real adb and the simulator.
  nuvani_test(link_adb_agent_test LABEL link TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/adb_agent_test.cpp
    LIBS nuvani_engine nuvani_test_phone_sim)
  target_compile_definitions(link_adb_agent_test PRIVATE
    NUVANI_STANDIN_AGENT="${CMAKE_CURRENT_LIST_DIR}/fixtures/standin-agent.py")
  if(TARGET nuvani_phone)
    add_dependencies(link_adb_agent_test nuvani_phone)
  endif()
endif()
# The byte-exact and fake-peer tests of the link belong to this suite too.
add_test(NAME link_unit COMMAND link_unit_test)
set_tests_properties(link_unit PROPERTIES LABELS link TIMEOUT 300)
