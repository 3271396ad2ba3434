# Terminal UI rendering: diffing a 30-line sending screen when one line changed and when nothing
# changed, beside a full redraw of the same frame measured in the same run.
if(ZL_BENCH AND TARGET benchmark::benchmark AND TARGET zl_tui)
  add_executable(tui_bench ${CMAKE_CURRENT_SOURCE_DIR}/tui_bench.cc)
  target_include_directories(tui_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tui_bench PRIVATE zl_tui benchmark::benchmark)
endif()
