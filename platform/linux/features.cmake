# libcurl behind platform/http.h.
find_package(CURL REQUIRED)
target_link_libraries(nuvani_platform PRIVATE CURL::libcurl)
