# TCP bulk throughput and connection set-ups per second between a bridge
# client's socket in a kernel on a TAP device and Linux, against two Linux
# sockets across a veth pair (namespaces made by the benchmark).
add_bench(bench_tcp CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/tcp_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_link_libraries(bench_tcp PRIVATE syscall_client)
target_compile_definitions(bench_tcp PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>" BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_tcp kernel rtsock)
