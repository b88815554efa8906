# The main road end to end: a daemon's route adds through the routing
# socket until four simulated engines have the last one, against the host's
# ip -batch with ip monitor. Host code driving the test kernel and fesim.
add_executable(bench_mainroad ${CMAKE_CURRENT_SOURCE_DIR}/mainroad_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_compile_options(bench_mainroad PRIVATE ${HOST_FLAGS})
target_include_directories(bench_mainroad PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
target_compile_definitions(bench_mainroad PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>"
  KERNEL_KTESTDOM_BIN="$<TARGET_FILE:kernel-ktestdom>" BUILD_DIR="${CMAKE_BINARY_DIR}"
  BENCH_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
target_link_options(bench_mainroad PRIVATE ${COMMON_LINK})
target_link_libraries(bench_mainroad PRIVATE rtsock_msg syscall_client benchmark::benchmark Threads::Threads)
add_dependencies(bench_mainroad kernel kernel-ktestdom fesim)
set_target_properties(bench_mainroad PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
