# Pipes between two ARM programs and an event queue among 1,000 pipes on
# build/kernel (usr/tests/ipcbench) against the same jobs between host
# processes with a host pipe and epoll.
add_bench(bench_ipc CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/ipc_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_compile_definitions(bench_ipc PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>")
add_dependencies(bench_ipc kernel)
