# Zero-fill and copy-on-write faults of an ARM program on the kernel
# (usr/tests/faults) against the host's own faults for the same touch loop.
add_bench(bench_faults CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/faults_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_compile_definitions(bench_faults PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>")
add_dependencies(bench_faults kernel)
