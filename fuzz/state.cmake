# Decoders of the user's own state files: the configuration file and the certificate PEM pair.
zl_fuzz(config_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/config_fuzz.cc DEPS zl_state)
zl_fuzz(cert_pem_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/cert_pem_fuzz.cc DEPS zl_state)
