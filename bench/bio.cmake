# 64 KiB sequential reads through the buffer cache from a malloc memory
# disk against the host's pread of the same bytes from tmpfs.
add_bench(bench_bio BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/bio_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/bio_shim.cc)
