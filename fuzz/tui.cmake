# Text that reaches the terminal: frames holding outside text (names, log lines) through the
# renderer, and the bytes a terminal sends through the key and paste decoder.
zl_fuzz(tui_render_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tui_render_fuzz.cc DEPS zl_tui)
zl_fuzz(tui_keys_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tui_keys_fuzz.cc DEPS zl_tui)
