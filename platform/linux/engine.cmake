# The adapter's configuration: rtnetlink through libmnl, systemd-resolved over sd-bus.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(nuvani_platform PUBLIC PkgConfig::MNL PkgConfig::SYSTEMD)
