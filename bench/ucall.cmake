# The system-call round trip of an ARM program on the CPU emulator against
# the host's getppid().
add_bench(bench_ucall CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/ucall_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_compile_definitions(bench_ucall PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>")
add_dependencies(bench_ucall kernel)
