# Micro benchmarks of the wire codecs: FileData, small-file batches and CRC-32, each beside a
# peer measured in the same run (plain memcpy, zlib's crc32).
if(ZL_BENCH AND TARGET benchmark::benchmark)
  pkg_check_modules(ZLIB_PC QUIET IMPORTED_TARGET zlib)
  add_executable(protocol_bench ${CMAKE_CURRENT_SOURCE_DIR}/protocol_bench.cc)
  target_include_directories(protocol_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(protocol_bench PRIVATE zl_protocol benchmark::benchmark)
  if(TARGET PkgConfig::ZLIB_PC)
    target_link_libraries(protocol_bench PRIVATE PkgConfig::ZLIB_PC)
    target_compile_definitions(protocol_bench PRIVATE ZL_BENCH_ZLIB=1)
  endif()
endif()
