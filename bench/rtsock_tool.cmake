# The routing-socket tool's main road against the host's ip -batch: host
# code only (the tool's messages and the bridge client), so it is built
# without the kernel objects that add_bench links.
add_executable(bench_rtsock_tool ${CMAKE_CURRENT_SOURCE_DIR}/rtsock_tool_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_compile_options(bench_rtsock_tool PRIVATE ${HOST_FLAGS})
target_include_directories(bench_rtsock_tool PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
target_compile_definitions(bench_rtsock_tool PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>"
  KERNEL_KTESTDOM_BIN="$<TARGET_FILE:kernel-ktestdom>" BENCH_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
target_link_options(bench_rtsock_tool PRIVATE ${COMMON_LINK})
target_link_libraries(bench_rtsock_tool PRIVATE rtsock_msg syscall_client benchmark::benchmark Threads::Threads)
add_dependencies(bench_rtsock_tool kernel kernel-ktestdom)
set_target_properties(bench_rtsock_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
