# Search by pairing code in network namespaces (root): by multicast and by the HTTP scan, beside
# a bare multicast round trip and a bare /24 connect sweep measured in the same run.
if(ZL_BENCH AND TARGET zl_testsupport)
  add_executable(discovery_find_bench ${CMAKE_CURRENT_SOURCE_DIR}/discovery_find_bench.cc)
  target_include_directories(discovery_find_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(discovery_find_bench PRIVATE zl_discovery zl_testsupport)
endif()
