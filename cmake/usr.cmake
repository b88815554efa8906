# The project's own userland (usr/): ARM programs cross-built with the
# bare-metal toolchain against picolibc and the system-call stubs made from
# sys/sys/abi, embedded into build/kernel as stand-in exec table entries.
# Without the cross tools the kernel builds without them (USR_PROGRAMS_SRC
# empty) and the tests that run them skip.
set(USR_PROGRAMS_SRC)
find_program(USR_CC arm-none-eabi-gcc)
if(USR_CC)
  execute_process(COMMAND ${USR_CC} --specs=picolibc.specs -print-file-name=picolibc.specs
    OUTPUT_VARIABLE usr_specs OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT USR_CC OR NOT EXISTS "${usr_specs}")
  message(STATUS "usr/: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh): no ARM user programs")
  return()
endif()
set(USR_OUT ${CMAKE_BINARY_DIR}/usr)
set(USR_FLAGS -march=armv5te -marm -mfloat-abi=soft -O2 -ffreestanding --specs=picolibc.specs
  -I${CMAKE_SOURCE_DIR}/usr/lib/libsys -I${CMAKE_SOURCE_DIR}/sys/sys/abi)
set(USR_LINK -nostartfiles -static -T ${CMAKE_SOURCE_DIR}/usr/lib/libsys/prog.ld
  -Wl,--build-id=none -Wl,-z,noexecstack)
set(usr_stubs ${USR_OUT}/lib/sysstubs.S)
add_custom_command(OUTPUT ${usr_stubs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${USR_OUT}/lib
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen_sysstubs.py
    ${CMAKE_SOURCE_DIR}/sys/sys/abi/syscalls.def ${usr_stubs}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_sysstubs.py ${CMAKE_SOURCE_DIR}/sys/sys/abi/syscalls.def
  COMMENT "System-call stubs of usr/")
set(usr_libsrc ${CMAKE_SOURCE_DIR}/usr/lib/libsys/crt0.S ${CMAKE_SOURCE_DIR}/usr/lib/libsys/start.c
  ${CMAKE_SOURCE_DIR}/usr/lib/libsys/say.c ${CMAKE_SOURCE_DIR}/usr/lib/libsys/sysctl.c ${usr_stubs})
file(GLOB usr_abi ${CMAKE_SOURCE_DIR}/sys/sys/abi/*.def)
set(usr_embed)
set(usr_files)
foreach(prog hello segv textstore undef signals traps sysarch stack getppid share vmfault mmap cow stackgrow kuack compute sysvipc kqueue ipcjobs ipcbench ptybench faults swapper showargs execrun euid filemap)
  set(src ${CMAKE_SOURCE_DIR}/usr/tests/${prog}.c)
  set(out ${USR_OUT}/tests/${prog})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${USR_OUT}/tests
    COMMAND ${USR_CC} ${USR_FLAGS} ${USR_LINK} -o ${out} ${usr_libsrc} ${src}
    DEPENDS ${src} ${usr_libsrc} ${usr_abi} ${CMAKE_SOURCE_DIR}/usr/lib/libsys/prog.ld ${CMAKE_SOURCE_DIR}/usr/lib/libsys/sys.h
      ${CMAKE_SOURCE_DIR}/usr/tests/compute_loop.h ${CMAKE_SOURCE_DIR}/usr/tests/ipc_jobs.h ${CMAKE_SOURCE_DIR}/usr/tests/fault_loop.h ${CMAKE_SOURCE_DIR}/usr/tests/touch_child.h
      ${CMAKE_SOURCE_DIR}/sys/sys/abi/kevent.h
    COMMENT "ARM program usr/tests/${prog}")
  list(APPEND usr_embed /usr/tests/${prog}=${out})
  list(APPEND usr_files ${out})
endforeach()
set(USR_PROGRAMS_SRC ${CMAKE_BINARY_DIR}/gen/usr_programs.cc)
add_custom_command(OUTPUT ${USR_PROGRAMS_SRC}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/embed_programs.py ${USR_PROGRAMS_SRC} ${usr_embed}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/embed_programs.py ${usr_files}
  COMMENT "Embedding the ARM user programs")
set_source_files_properties(${USR_PROGRAMS_SRC} PROPERTIES
  COMPILE_OPTIONS "${KERNEL_FLAGS};${KERNEL_INCLUDES}")

