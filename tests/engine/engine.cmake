# The engine's tests: unit-level pieces here, the end-to-end scripts in scripts/suites/engine/
# driving the harness inside network namespaces.
add_executable(nuvani-engine-harness ${CMAKE_CURRENT_LIST_DIR}/harness.cpp)
target_link_libraries(nuvani-engine-harness PRIVATE nuvani_engine nuvani_warnings)
