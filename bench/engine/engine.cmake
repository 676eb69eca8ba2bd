add_executable(nuvani-newflows ${CMAKE_CURRENT_LIST_DIR}/newflows.cpp)
target_link_libraries(nuvani-newflows PRIVATE nuvani_warnings)
