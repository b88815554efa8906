# TNP datagrams between two kernels on one wire against a host UDP socket
# pair moving the same datagrams.
add_bench(bench_tnp CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/tnp_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_link_libraries(bench_tnp PRIVATE syscall_client)
target_compile_definitions(bench_tnp PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>"
  KERNEL_KTESTDOM_BIN="$<TARGET_FILE:kernel-ktestdom>")
add_dependencies(bench_tnp kernel-ktestdom)
