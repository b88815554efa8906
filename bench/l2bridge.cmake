# Frames per second bridged between two ports of one VLAN of the kernel
# (TAP backends, a host namespace each) against a Linux bridge between two
# veth pairs, in the same run with the same sender and receiver.
add_bench(bench_l2bridge CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/l2bridge_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_link_libraries(bench_l2bridge PRIVATE syscall_client)
target_compile_definitions(bench_l2bridge PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>"
  BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_l2bridge kernel rtsock)
