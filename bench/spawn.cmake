# Fork, exec and wait of a small static ARM program on the kernel
# (usr/tests/spawn) against the host's fork, exec and wait of a small static
# program of its own (spawn_exit.c).
add_executable(bench_spawn_exit ${CMAKE_CURRENT_SOURCE_DIR}/spawn_exit.c)
target_link_options(bench_spawn_exit PRIVATE -static)
set_target_properties(bench_spawn_exit PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_bench(bench_spawn CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/spawn_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_compile_definitions(bench_spawn PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>"
  SPAWN_EXIT_BIN="$<TARGET_FILE:bench_spawn_exit>")
add_dependencies(bench_spawn kernel bench_spawn_exit)
