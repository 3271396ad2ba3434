# Transfer engine benchmarks: the directory scan beside `find` on the same warm tree
# (scan_bench), and peak memory of both ends moving one large file over loopback TCP
# (bench/transfer_rss.sh drives transfer_rss_bench under /usr/bin/time -v).
if(ZL_BENCH AND TARGET zl_transfer)
  add_executable(scan_bench ${CMAKE_CURRENT_SOURCE_DIR}/scan_bench.cc)
  target_compile_options(scan_bench PRIVATE ${ZL_WARNINGS})
  target_link_libraries(scan_bench PRIVATE zl_transfer)

  add_executable(transfer_rss_bench ${CMAKE_CURRENT_SOURCE_DIR}/transfer_rss_bench.cc)
  target_compile_options(transfer_rss_bench PRIVATE ${ZL_WARNINGS})
  target_link_libraries(transfer_rss_bench PRIVATE zl_transfer zl_transfer_testing)
endif()

# Cost of the flush barrier that makes received files durable (bench/durability_bench.cc).
if(ZL_BENCH AND TARGET zl_transfer)
  add_executable(durability_bench ${CMAKE_CURRENT_SOURCE_DIR}/durability_bench.cc)
  target_compile_options(durability_bench PRIVATE ${ZL_WARNINGS})
  target_link_libraries(durability_bench PRIVATE zl_transfer zl_transfer_testing)
endif()
