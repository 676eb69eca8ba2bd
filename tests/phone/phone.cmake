# The simulator against the real adb and ADB server (Debian's adb package).
nuvani_test(phone_adb_interop_test LABEL phone TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/adb_interop_test.cpp
  LIBS nuvani_test_phone_sim nuvani_base nuvani_platform)
target_compile_definitions(phone_adb_interop_test PRIVATE
  NUVANI_APK="${CMAKE_BINARY_DIR}/phone/nuvani-stand-in.apk")
