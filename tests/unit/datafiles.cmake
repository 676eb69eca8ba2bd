# Damaged data files: kept aside and logged. A binary of its own, so the process's log stays in
# one place for the whole run.
nuvani_test(datafiles_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/datafiles_test.cpp
  LIBS nuvani_app nuvani_engine nuvani_platform nuvani_base)
