# ICMP echo round trips and IPv4 packets per second into a kernel on a TAP
# device against Linux at the far end of a veth pair (namespaces made by the
# benchmark).
add_bench(bench_inet CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/inet_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_link_libraries(bench_inet PRIVATE syscall_client)
target_compile_definitions(bench_inet PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>" BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_inet kernel rtsock)
