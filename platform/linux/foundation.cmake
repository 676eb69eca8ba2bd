# The secret store: libsecret for the Secret Service, OpenSSL's libcrypto for the sealing.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NUVANI_SECRET REQUIRED IMPORTED_TARGET libsecret-1 libcrypto)
target_link_libraries(nuvani_platform PRIVATE PkgConfig::NUVANI_SECRET)
