# IPv4 forwarding under load: build/kernel routing between two Linux
# namespaces on TAP devices against a Linux namespace routing between two
# veth pairs, the same sender at 1, 2 and 5 times the kernel's peak rate
# (namespaces made by the benchmark).
add_bench(bench_forward CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/forward_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_link_libraries(bench_forward PRIVATE syscall_client)
target_compile_definitions(bench_forward PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>" BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_forward kernel rtsock)
