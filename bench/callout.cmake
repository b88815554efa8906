# Setting and firing 10^5 callouts on the callwheel of the booted kernel
# (virtual clock) against a host timer wheel doing the same job.
add_bench(bench_callout BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/callout_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/callout_shim.cc)
