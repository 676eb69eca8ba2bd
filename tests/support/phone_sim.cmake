# The phone simulator as C++ tests drive it (tests/support/phone_sim.h).
add_library(nuvani_test_phone_sim STATIC ${CMAKE_CURRENT_LIST_DIR}/phone_sim.cpp)
target_include_directories(nuvani_test_phone_sim PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(nuvani_test_phone_sim PUBLIC nuvani_base nuvani_platform PRIVATE nuvani_warnings)
target_compile_definitions(nuvani_test_phone_sim PRIVATE
  NUVANI_PHONE_SIM_JAR_DEFAULT="${CMAKE_BINARY_DIR}/phone/nuvani-phone-sim.jar")
if(TARGET nuvani_phone)
  add_dependencies(nuvani_test_phone_sim nuvani_phone)
endif()
