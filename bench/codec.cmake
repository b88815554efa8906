# Codec benchmark: a representative routing-socket envelope in TLV and IDR.
if(TARGET host_codecs)
  add_executable(bench_codec ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.cc)
  # Every timed loop at a line of its own, so the ratios do not move with
  # where the link puts this file.
  target_compile_options(bench_codec PRIVATE ${HOST_FLAGS} -falign-loops=64)
  target_include_directories(bench_codec PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(bench_codec PRIVATE ${COMMON_LINK})
  target_link_libraries(bench_codec PRIVATE host_codecs benchmark::benchmark)
  set_target_properties(bench_codec PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
