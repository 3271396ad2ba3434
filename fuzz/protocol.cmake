# Fuzz targets for the transfer protocol's readers.
zl_fuzz(manifest_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/manifest_fuzz.cc DEPS zl_protocol)
zl_fuzz(file_stream_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/file_stream_fuzz.cc DEPS zl_protocol)
zl_fuzz(small_files_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/small_files_fuzz.cc DEPS zl_protocol)
