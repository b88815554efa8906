# Add, lookup and delete of 10^6 IPv4 prefixes in a route table of the
# booted kernel (virtual clock): nanoseconds and bytes per route. The same
# prefixes in the host's table through netlink: bench/route_linux.sh.
add_bench(bench_route BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/route_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/route_shim.cc)
