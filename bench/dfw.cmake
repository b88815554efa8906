# The kernel firewall's interpreter per packet (dfw_match) against a plain
# linear match of the same rules on the host.
add_bench(bench_dfw BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/dfw_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/dfw_shim.cc)
