# Attach, lookup and detach of the logical units the booted board has room
# for (at most 64 K; 16 K on the standard board) in the booted kernel
# (virtual clock): nanoseconds per unit and bytes per unit.
add_bench(bench_ifl BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/ifl_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/ifl_shim.cc)
