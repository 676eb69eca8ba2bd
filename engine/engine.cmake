# The traffic engine runs on lwIP (engine/stack/).
get_target_property(engine_type nuvani_engine TYPE)
if(engine_type STREQUAL "INTERFACE_LIBRARY")
  target_link_libraries(nuvani_engine INTERFACE nuvani_stack)
else()
  target_link_libraries(nuvani_engine PUBLIC nuvani_stack)
endif()
