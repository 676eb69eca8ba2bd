nuvani_test(policy_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/procmap_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/proctable_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/policy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/limiter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dnsfilter_test.cpp
  LIBS nuvani_engine nuvani_platform)
