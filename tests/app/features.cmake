# The application's features: usage store, link quality, notifications, status loop,
# diagnostics, speed test and preview.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(nuvani_test_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../support/netns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/http_server.cpp)
target_include_directories(nuvani_test_net PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(nuvani_test_net PUBLIC nuvani_platform PkgConfig::CPPHTTPLIB PRIVATE nuvani_warnings)

nuvani_test(features_test LABEL app
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/usage_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/i18n_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/quality_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/watch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/report_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_env.cpp
  LIBS nuvani_app)

nuvani_test(speedtest_test LABEL app TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/speedtest_test.cpp
  LIBS nuvani_app nuvani_test_net)
