# Loopback ports that drop connection attempts as Windows' ports without a
# listener do: a library for in-process tests and the program that tests and
# benchmarks start.
add_library(tessun_dropping_ports_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/ports/DroppingPorts.cpp)
target_link_libraries(tessun_dropping_ports_lib PUBLIC ws2_32)

add_executable(tessun_dropping_ports ${CMAKE_CURRENT_LIST_DIR}/ports/main.cpp)
target_link_libraries(tessun_dropping_ports PRIVATE tessun_dropping_ports_lib)
target_link_options(tessun_dropping_ports PRIVATE -municode)
