# Characters per second through a pseudo-terminal of build/kernel in raw
# mode, each way, from an ARM program (usr/tests/ptybench) against a host
# pseudo-terminal pair moving the same bytes the same way.
add_bench(bench_pty CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/pty_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_compile_definitions(bench_pty PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>")
add_dependencies(bench_pty kernel)
