# The hotspot's record travels as JSON (platform/hotspot.h).
target_link_libraries(nuvani_platform PUBLIC nlohmann_json::nlohmann_json)
