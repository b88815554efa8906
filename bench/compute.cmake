# The compute loop of an ARM program on the kernel's processor emulator
# against the same loop built for Linux (arm-linux-gnueabi-gcc, static) and
# run by qemu-arm -cpu arm926. Without the Linux cross compiler the Linux
# side is left out and its benchmark says so.
find_program(COMPUTE_LINUX_CC arm-linux-gnueabi-gcc)
set(compute_linux ${CMAKE_BINARY_DIR}/bench/compute-linux)
if(COMPUTE_LINUX_CC)
  add_custom_command(OUTPUT ${compute_linux}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bench
    COMMAND ${COMPUTE_LINUX_CC} -march=armv5te -marm -mfloat-abi=soft -O2 -static -I${CMAKE_SOURCE_DIR}
      -o ${compute_linux} ${CMAKE_CURRENT_SOURCE_DIR}/compute_linux.c
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/compute_linux.c ${CMAKE_SOURCE_DIR}/usr/tests/compute_loop.h
    COMMENT "The compute loop for Linux on ARM")
  add_custom_target(compute_linux_program DEPENDS ${compute_linux})
endif()
add_bench(bench_compute CHILD_KERNELS HOST ${CMAKE_CURRENT_SOURCE_DIR}/compute_bench.cc
  $<TARGET_OBJECTS:bench_kernel_process>)
target_compile_definitions(bench_compute PRIVATE KERNEL_BIN="$<TARGET_FILE:kernel>"
  COMPUTE_LINUX_BIN="${compute_linux}")
add_dependencies(bench_compute kernel)
if(TARGET compute_linux_program)
  add_dependencies(bench_compute compute_linux_program)
endif()
