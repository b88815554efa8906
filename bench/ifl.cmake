# Attach, lookup and detach of 64 K logical units in the booted kernel
# (virtual clock): nanoseconds per unit and bytes per unit.
add_bench(bench_ifl BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/ifl_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/ifl_shim.cc)
