# The project's own userland (usr/): ARM programs cross-built with the
# bare-metal toolchain against picolibc and the system-call stubs made from
# sys/sys/abi, installed into the root image (cmake/rootimg.cmake): init in
# /sbin, the test programs in /usr/tests. Without the cross tools there are
# none (usr_files empty) and the tests that run them skip.
set(usr_files)
set(usr_sbin)
set(usr_sbin_files)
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
# No debug sections (picolibc's own objects carry them): the programs go
# into the root image, which every boot places in the board's memory.
set(USR_LINK_COMMON -nostartfiles -static -Wl,--build-id=none -Wl,-z,noexecstack -Wl,--strip-debug)
set(usr_stubs ${USR_OUT}/lib/sysstubs.S)
add_custom_command(OUTPUT ${usr_stubs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${USR_OUT}/lib
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen_sysstubs.py
    ${CMAKE_SOURCE_DIR}/sys/sys/abi/syscalls.def ${usr_stubs}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_sysstubs.py ${CMAKE_SOURCE_DIR}/sys/sys/abi/syscalls.def
  COMMENT "System-call stubs of usr/")
set(usr_libsrc ${CMAKE_SOURCE_DIR}/usr/lib/libsys/crt0.S ${CMAKE_SOURCE_DIR}/usr/lib/libsys/start.c
  ${CMAKE_SOURCE_DIR}/usr/lib/libsys/say.c ${CMAKE_SOURCE_DIR}/usr/lib/libsys/sysctl.c
  ${CMAKE_SOURCE_DIR}/usr/lib/libsys/umtx.c ${usr_stubs})
file(GLOB usr_abi ${CMAKE_SOURCE_DIR}/sys/sys/abi/*.def)
set(usr_deps ${usr_libsrc} ${usr_abi} ${CMAKE_SOURCE_DIR}/usr/lib/libsys/prog.ld
  ${CMAKE_SOURCE_DIR}/usr/lib/libsys/prog_interp.ld ${CMAKE_SOURCE_DIR}/usr/lib/libsys/sys.h
  ${CMAKE_SOURCE_DIR}/usr/tests/compute_loop.h ${CMAKE_SOURCE_DIR}/usr/tests/ipc_jobs.h
  ${CMAKE_SOURCE_DIR}/usr/tests/fault_loop.h ${CMAKE_SOURCE_DIR}/usr/tests/touch_child.h
  ${CMAKE_SOURCE_DIR}/usr/tests/spawn_loop.h ${CMAKE_SOURCE_DIR}/usr/tests/checks.h
  ${CMAKE_SOURCE_DIR}/usr/tests/termios.h ${CMAKE_SOURCE_DIR}/usr/tests/files.h ${CMAKE_SOURCE_DIR}/usr/tests/sockets.h ${CMAKE_SOURCE_DIR}/sys/sys/abi/stat.h ${CMAKE_SOURCE_DIR}/sys/sys/abi/mdioctl.h
  ${CMAKE_SOURCE_DIR}/sys/sys/abi/kevent.h ${CMAKE_SOURCE_DIR}/sys/sys/abi/pciio.h
  ${CMAKE_SOURCE_DIR}/sys/sys/abi/pciio.def ${CMAKE_SOURCE_DIR}/sys/sys/abi/mac.h ${CMAKE_SOURCE_DIR}/sys/sys/abi/veriexec.h ${CMAKE_SOURCE_DIR}/sys/sys/abi/fileassoc.h
  ${CMAKE_SOURCE_DIR}/sys/sys/abi/origin_event.h ${CMAKE_SOURCE_DIR}/sys/sys/abi/mpfeio.h ${CMAKE_SOURCE_DIR}/sys/sys/abi/i2c.h ${CMAKE_SOURCE_DIR}/sys/sys/abi/cfi.h ${CMAKE_SOURCE_DIR}/sys/sys/abi/nfs4dev.h ${CMAKE_SOURCE_DIR}/sys/sys/abi/usb.h ${CMAKE_SOURCE_DIR}/sys/sys/abi/usb.def
  ${CMAKE_SOURCE_DIR}/sys/sys/abi/kinfo_proc.h ${CMAKE_SOURCE_DIR}/sys/sys/abi/kinfo_vmentry.h)
# init goes to /sbin, the tests to /usr/tests.
foreach(prog sbin/init tests/hello tests/segv tests/textstore tests/undef tests/signals tests/traps tests/sysarch
    tests/stack tests/getppid tests/share tests/vmfault tests/mmap tests/cow tests/stackgrow tests/kuack tests/compute
    tests/sysvipc tests/kqueue tests/ipcjobs tests/ipcbench tests/ptybench tests/faults tests/swapper tests/showargs
    tests/execrun tests/euid tests/filemap tests/runner tests/ptysession tests/rfmem tests/rawio tests/dynamic tests/execsig tests/sigpipe tests/sigrules tests/sigframe tests/spawn tests/exit3 tests/sigstop tests/sighandlers tests/sigwaits tests/rebootuser tests/klogread tests/sessions tests/syscalls tests/vfork tests/cpulimit tests/itimers tests/procdebug tests/hog tests/ptywait tests/ttyjobs tests/trapsig tests/sockowner tests/initargs tests/waits tests/forklimits tests/creds tests/limits tests/memdevs tests/ptys tests/devctl tests/kld tests/vfsstat tests/vnfiles tests/lookups tests/sockcalls tests/sendfile tests/sfbufs tests/sockmsgs tests/ttylines tests/mounts tests/setuid tests/procfs tests/cores tests/acctrun tests/ktracerun tests/devmap tests/prefault tests/mlock tests/pcidev tests/maclabels tests/uartport tests/isosock tests/veriexec tests/policyeng tests/clnpsock tests/kdbenter tests/kdbbreak tests/i2cbus tests/bootflash tests/threads tests/upcalls tests/boarddev tests/tracing tests/mpfedev tests/umtx tests/unaligned tests/faultcodes tests/stepping tests/idmapd tests/ugenio tests/shadows tests/procinfo tests/fddev tests/tlb tests/posixsched)
  set(src ${CMAKE_SOURCE_DIR}/usr/${prog}.c)
  # A program that names the run-time linker has the interpreter's header.
  set(script prog.ld)
  if(prog STREQUAL "tests/dynamic")
    set(script prog_interp.ld)
  endif()
  set(out ${USR_OUT}/${prog})
  get_filename_component(dir ${out} DIRECTORY)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${USR_CC} ${USR_FLAGS} ${USR_LINK_COMMON} -T ${CMAKE_SOURCE_DIR}/usr/lib/libsys/${script} -o ${out}
      ${usr_libsrc} ${src}
    DEPENDS ${src} ${usr_deps}
    COMMENT "ARM program usr/${prog}")
  if(prog MATCHES "^tests/")
    list(APPEND usr_files ${out})
  else()
    list(APPEND usr_sbin ${prog}=${out})
    list(APPEND usr_sbin_files ${out})
  endif()
endforeach()
# The run-time linker: a position-independent shared object of its own,
# no C library.
set(usr_rtld ${USR_OUT}/libexec/ld-elf.so.1)
add_custom_command(OUTPUT ${usr_rtld}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${USR_OUT}/libexec
  COMMAND ${USR_CC} -march=armv5te -marm -mfloat-abi=soft -I${CMAKE_SOURCE_DIR}/sys/sys/abi -nostdlib -shared
    -fPIC -Wl,-e,_rtld_start -Wl,--build-id=none -Wl,-z,noexecstack -o ${usr_rtld}
    ${CMAKE_SOURCE_DIR}/usr/libexec/ld-elf.S
  DEPENDS ${CMAKE_SOURCE_DIR}/usr/libexec/ld-elf.S ${usr_abi}
  COMMENT "ARM run-time linker usr/libexec/ld-elf.so.1")
list(APPEND usr_sbin libexec/ld-elf.so.1=${usr_rtld})
list(APPEND usr_sbin_files ${usr_rtld})
