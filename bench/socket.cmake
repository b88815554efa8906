# Records per second through the socket layer (sosend/soreceive over the
# test protocol family in the booted kernel) against a host AF_UNIX datagram
# socket pair carrying the same records.
add_bench(bench_socket BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/socket_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/socket_shim.cc ${CMAKE_SOURCE_DIR}/tests/sys/kern/ktest_proto.cc)
