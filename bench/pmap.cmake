# Page zero and copy, and entering and removing one user page, against the
# host's memset, memcpy and mmap/munmap of one page.
add_bench(bench_pmap BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/pmap_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/pmap_shim.cc)
