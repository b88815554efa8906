# A process map's hole search and its faults against the host's: mmap
# without a hint in a map of 10,000 entries, zero-fill and copy-on-write
# faults per page.
add_bench(bench_vm BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/vm_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/vm_shim.cc)
