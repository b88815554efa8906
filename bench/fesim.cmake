# Peer messages per second from a kernel's RDP sockets to 1, 4 and 16
# simulated forwarding engines on its wire.
add_bench(bench_fesim HOST ${CMAKE_CURRENT_SOURCE_DIR}/fesim_bench.cc
  ${CMAKE_SOURCE_DIR}/tests/e2e/kernel_process.cc)
target_link_libraries(bench_fesim PRIVATE syscall_client fesim_lib)
target_compile_definitions(bench_fesim PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>"
  KERNEL_KTESTDOM_BIN="$<TARGET_FILE:kernel-ktestdom>" BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_fesim kernel-ktestdom fesim)
