# The full-screen UI's cost per frame: the sending screen built by View and turned into terminal
# bytes by the renderer, as a transfer redraws it ten times a second.
if(ZL_BENCH AND TARGET benchmark::benchmark)
  add_executable(ui_bench ${CMAKE_CURRENT_SOURCE_DIR}/ui_bench.cc)
  target_include_directories(ui_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(ui_bench PRIVATE zl_ui benchmark::benchmark)
endif()
