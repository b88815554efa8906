# The board's instruction set and data model: ARMv5TE, 32-bit little
# endian, soft float, with Debian's arm-linux-gnueabi cross compilers.
# The kernel-test runner only (make armel), run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_ASM_COMPILER arm-linux-gnueabi-gcc)
# APCS frames: every function, leaves too, keeps the frame the kernel's
# backtraces walk.
set(CMAKE_C_FLAGS_INIT "-march=armv5te -marm -mfloat-abi=soft -mapcs-frame")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -marm -mfloat-abi=soft -mapcs-frame")
set(CMAKE_ASM_FLAGS_INIT "-march=armv5te -marm -mfloat-abi=soft")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The cross libraries, and the armel OpenSSL that install-deps.sh unpacks
# into a folder of the build's (the host's own packages stay as they are).
if(DEFINED ENV{KERNEL_ARMEL_SYSROOT})
  set(KERNEL_ARMEL_SYSROOT $ENV{KERNEL_ARMEL_SYSROOT})
else()
  set(KERNEL_ARMEL_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build-armel/sysroot)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi ${KERNEL_ARMEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm926)
set(KERNEL_ARMEL ON CACHE BOOL "The armel cross-build of the kernel-test runner")
