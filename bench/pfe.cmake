# Messages per second from the kernel's peer manager to 1, 4 and 16
# forwarding engines connected over the test protocol family's sequenced
# packets in the booted kernel.
add_bench(bench_pfe BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/pfe_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/pfe_shim.cc ${CMAKE_SOURCE_DIR}/tests/sys/kern/ktest_proto.cc
  ${CMAKE_SOURCE_DIR}/tests/sys/netrtsock/rts_test_ifstype.cc)
