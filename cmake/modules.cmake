# Loadable kernel files (sys/modules/<name>/*.cc): each compiled with the
# kernel's flags, position-independent, and linked into a shared object of
# the host processor, build/modules/<name>.ko, the way the ELF linker class
# takes them: two loadable segments (code, then data), the classic symbol
# hash table, no interpreter. Built without the sanitizers, whose run-time
# calls no kernel provides. The root image carries them in /boot/kernel with
# their hints file (cmake/rootimg.cmake).
set(kmod_files)
set(kmod_placed)
set(KMOD_OUT ${CMAKE_BINARY_DIR}/modules)
set(KMOD_FLAGS -O2 -g0 -fPIC -fno-omit-frame-pointer -Wall -Wextra -Wno-unused-parameter
  -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
  -fno-use-cxa-atexit -fno-strict-aliasing -fwrapv -fno-plt -Werror=return-type -Wno-missing-field-initializers
  -D_KERNEL -std=gnu++20 ${KERNEL_INCLUDES})
set(KMOD_LINK -shared -nostdlib -Wl,--hash-style=sysv -Wl,-z,norelro -Wl,-z,noexecstack -Wl,--build-id=none)
# The bounds of the linker sets the kernel linker reads, exported: the
# linker defines them only for a reference.
foreach(set modmetadata_set sysinit_set sysuninit_set sysctl_set)
  list(APPEND KMOD_LINK -Wl,-u,__start_set_${set} -Wl,-u,__stop_set_${set})
endforeach()
if(KERNEL_HAVE_LLD)
  list(APPEND KMOD_LINK -fuse-ld=lld -Wl,--no-rosegment)
else()
  list(APPEND KMOD_LINK -Wl,-z,noseparate-code)
endif()
# name:version of the modules each file provides, for the hints file.
set(kmod_versions kldtest:1:kldtest.ko kldtestdep:1:kldtestdep.ko)
# One source a file (the compiler's dependency list is of one).
foreach(mod kldtest kldtestdep kldtestbad)
  set(srcs ${CMAKE_SOURCE_DIR}/sys/modules/${mod}/${mod}.cc)
  set(out ${KMOD_OUT}/${mod}.ko)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KMOD_OUT}
    COMMAND ${CMAKE_CXX_COMPILER} ${KMOD_FLAGS} ${KMOD_LINK} -MD -MF ${out}.d -o ${out} ${srcs}
    DEPENDS ${srcs} ${CMAKE_SOURCE_DIR}/cmake/modules.cmake
    DEPFILE ${out}.d
    COMMENT "Kernel file modules/${mod}.ko")
  list(APPEND kmod_files ${out})
  list(APPEND kmod_placed boot/kernel/${mod}.ko=${out})
endforeach()
set(kmod_hints ${KMOD_OUT}/linker.hints)
add_custom_command(OUTPUT ${kmod_hints}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkhints.py ${kmod_hints} ${kmod_versions}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/mkhints.py ${CMAKE_SOURCE_DIR}/cmake/modules.cmake
  COMMENT "Hints file modules/linker.hints")
list(APPEND kmod_files ${kmod_hints})
list(APPEND kmod_placed boot/kernel/linker.hints=${kmod_hints})
add_custom_target(kernel_modules ALL DEPENDS ${kmod_files})
