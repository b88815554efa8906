# System calls through the bridge against the host's own: a null call
# (getpid) against getppid(), and a 64-byte sysctl read against a read of
# a /proc/sys file.
add_bench(bench_bridge CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/bridge_bench.cc)
target_link_libraries(bench_bridge PRIVATE syscall_client)
target_compile_definitions(bench_bridge PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>")
add_dependencies(bench_bridge kernel)
