# TCP as a sender over a link losing and reordering frames: a bridge
# client's socket in a kernel on an impaired TAP device against Linux
# sockets across two TAP devices joined by a relay that impairs alike.
add_bench(bench_lossy CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/lossy_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_link_libraries(bench_lossy PRIVATE syscall_client)
target_compile_definitions(bench_lossy PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>" BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_lossy kernel rtsock)
