# Fuzz targets that boot the kernel (configure with clang and
# -DKERNEL_FUZZ=ON; tools/run_fuzz.sh does): the host side boots on the
# virtual clock, the kernel's last start-up step hands its thread to
# libFuzzer's driver, and each input runs inside the kernel through a
# kernel-world shim.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.fuzzer_no_main-x86_64.a
  OUTPUT_VARIABLE FUZZ_NO_MAIN OUTPUT_STRIP_TRAILING_WHITESPACE)

function(add_kernel_fuzz name)
  add_library(${name}_shim OBJECT ${CMAKE_SOURCE_DIR}/fuzz/${name}.cc
    ${CMAKE_SOURCE_DIR}/bench/kbench_start.cc)
  target_compile_options(${name}_shim PRIVATE ${KERNEL_FLAGS} ${KERNEL_INCLUDES})
  if(TARGET codecs_generated)
    add_dependencies(${name}_shim codecs_generated)
  endif()
  add_executable(${name} ${CMAKE_SOURCE_DIR}/fuzz/kfuzz_main.cc $<TARGET_OBJECTS:${name}_shim>
    ${KERNEL_OBJECTS} $<TARGET_OBJECTS:host_objs>)
  target_compile_options(${name} PRIVATE ${HOST_FLAGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(${name} PRIVATE ${COMMON_LINK})
  target_link_libraries(${name} PRIVATE ${FUZZ_NO_MAIN} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

add_kernel_fuzz(fuzz_rts_output)
add_kernel_fuzz(fuzz_tnp_input)
add_kernel_fuzz(fuzz_rdp_input)
add_kernel_fuzz(fuzz_ifmsg)
add_kernel_fuzz(fuzz_pfe_input)
add_kernel_fuzz(fuzz_pfe_dispatch)
add_kernel_fuzz(fuzz_pfe_nh)
add_kernel_fuzz(fuzz_pfe_ifdtlv)
