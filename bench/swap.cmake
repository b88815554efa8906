# Swap paging throughput against dd with direct I/O: an anonymous object's
# pages written out to a swap device and read back in runs of 16 pages,
# and dd moving as many bytes in 64 KB blocks to and from a host file.
add_bench(bench_swap BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/swap_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/swap_shim.cc)
