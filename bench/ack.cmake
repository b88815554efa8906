# Records through the ifstate chain, appended, deleted and freed, with 4
# acknowledging stand-in forwarding engines (markers) and with none, in the
# same run of the booted kernel (virtual clock).
add_bench(bench_ack BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/ack_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/ack_shim.cc)
