# Decoders of untrusted discovery input: messages (datagrams, register bodies) and HTTP answers.
zl_fuzz(discovery_message_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/discovery_message_fuzz.cc
  DEPS zl_discovery)
zl_fuzz(discovery_http_response_fuzz
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/discovery_http_response_fuzz.cc DEPS zl_discovery)
