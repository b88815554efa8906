add_bench(bench_structs BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/structs_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/structs_shim.cc)
