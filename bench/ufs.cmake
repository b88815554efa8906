# 64 KiB sequential reads of a 64 MB file on a UFS2 memory disk against the
# host's pread of the same file from tmpfs.
add_bench(bench_ufs BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/ufs_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/ufs_shim.cc)
