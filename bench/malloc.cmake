# The zone allocator and kernel malloc against the host's malloc/free.
add_bench(bench_malloc BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/malloc_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/malloc_shim.cc)
