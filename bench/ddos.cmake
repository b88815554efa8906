# DDoS policing of host-bound packets, per packet (a sub-protocol and its
# aggregate), against a host token bucket of the same arithmetic.
add_bench(bench_ddos BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/ddos_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/ddos_shim.cc)
