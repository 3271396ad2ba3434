# Decoders of bytes that come from relays.
zl_fuzz(relay_frame_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/relay_frame_fuzz.cc DEPS zl_net)
