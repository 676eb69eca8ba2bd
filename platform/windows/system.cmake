# The Windows libraries behind the facilities (sockets, IP Helper, data protection, WinHTTP, ...).
target_link_libraries(nuvani_platform PUBLIC ${NUVANI_WINDOWS_LIBS})
