# Link benchmarks: TLS stream throughput (bench/tls_throughput.sh, in network namespaces) and relay
# forwarding (bench/relay_throughput.sh for one pair, bench/relay_scale.sh for many,
# bench/relay_capacity.sh for what one relay holds; on loopback).
if(ZL_BENCH)
  add_executable(tls_stream_bench ${CMAKE_CURRENT_SOURCE_DIR}/tls_stream_bench.cc)
  target_compile_options(tls_stream_bench PRIVATE ${ZL_WARNINGS})
  target_link_libraries(tls_stream_bench PRIVATE zl_net zl_state)

  add_executable(relay_bench ${CMAKE_CURRENT_SOURCE_DIR}/relay_bench.cc)
  target_compile_options(relay_bench PRIVATE ${ZL_WARNINGS})
  target_link_libraries(relay_bench PRIVATE zl_net)
endif()
if(ZL_BENCH)
  add_executable(relay_scale_bench ${CMAKE_CURRENT_SOURCE_DIR}/relay_scale_bench.cc)
  target_compile_options(relay_scale_bench PRIVATE ${ZL_WARNINGS})
  target_link_libraries(relay_scale_bench PRIVATE zl_net)

  add_executable(relay_capacity_bench ${CMAKE_CURRENT_SOURCE_DIR}/relay_capacity_bench.cc)
  target_compile_options(relay_capacity_bench PRIVATE ${ZL_WARNINGS})
  target_link_libraries(relay_capacity_bench PRIVATE zl_net)
endif()
