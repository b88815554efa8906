# Peer messages per second from a kernel's RDP sockets to 1, 4 and 16
# simulated forwarding engines on its wire.
add_bench(bench_fesim CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/fesim_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_link_libraries(bench_fesim PRIVATE syscall_client fesim_lib)
target_compile_definitions(bench_fesim PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>"
  KERNEL_KTESTDOM_BIN="$<TARGET_FILE:kernel-ktestdom>" BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_fesim kernel-ktestdom fesim)
