# Records over one RDP connection between two kernels on one wire, made
# through the system-call bridge, against a Linux TCP connection over the
# loopback moving records of the same size.
add_bench(bench_rdp CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/rdp_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_link_libraries(bench_rdp PRIVATE syscall_client)
target_compile_definitions(bench_rdp PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>"
  KERNEL_KTESTDOM_BIN="$<TARGET_FILE:kernel-ktestdom>")
add_dependencies(bench_rdp kernel-ktestdom)
