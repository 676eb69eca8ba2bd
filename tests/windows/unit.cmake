# The pure suites, built for Windows from the same sources as on Linux and run under Wine.
set(unit ${CMAKE_CURRENT_LIST_DIR}/../unit)
set(features ${CMAKE_CURRENT_LIST_DIR}/../app)

nuvani_test(win_base_test LABEL windows
  SOURCES ${unit}/base_test.cpp
  LIBS nuvani_base nuvani_platform)

nuvani_test(win_link_test LABEL windows
  SOURCES ${unit}/protocol_test.cpp ${unit}/control_test.cpp
  LIBS nuvani_engine)

nuvani_test(win_policy_test LABEL windows
  SOURCES ${unit}/policy_test.cpp ${unit}/limiter_test.cpp ${unit}/dnsfilter_test.cpp
  LIBS nuvani_engine nuvani_platform)

nuvani_test(win_hotspot_test LABEL windows
  SOURCES ${unit}/hotspot_test.cpp
  LIBS nuvani_engine)

nuvani_test(win_features_test LABEL windows
  SOURCES ${features}/i18n_test.cpp ${features}/quality_test.cpp
          ${features}/watch_test.cpp ${features}/usage_test.cpp
          ${features}/report_test.cpp ${features}/test_env.cpp
  LIBS nuvani_app)

# Settings and the log, with a throw-away home of their own (%APPDATA% on Windows).
nuvani_test(win_foundation_test LABEL windows
  SOURCES ${unit}/logfile_test.cpp ${unit}/store_test.cpp
  LIBS nuvani_app nuvani_engine nuvani_platform nuvani_base)
