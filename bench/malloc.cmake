# The zone allocator and kernel malloc against the host's malloc/free.
add_bench(bench_malloc HOST ${CMAKE_CURRENT_SOURCE_DIR}/bench_malloc.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/kern/bench_malloc_kern.cc)
