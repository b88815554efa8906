# A warm kernel-object method call (the device interface's probe through
# a class's cache) against a C++ virtual call of the host, in one run.
add_bench(bench_kobj BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/kobj_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/kobj_shim.cc)
