# A warm path lookup through the name cache against the host's stat(2) of a
# path of the same depth on tmpfs.
add_bench(bench_vfs BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/vfs_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/vfs_shim.cc ${CMAKE_SOURCE_DIR}/tests/sys/kern/kt_testfs.cc)
