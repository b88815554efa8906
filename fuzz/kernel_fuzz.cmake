# Fuzz targets that boot the kernel (configure with clang and
# -DKERNEL_FUZZ=ON; tools/run_fuzz.sh does): the host side boots on the
# virtual clock, the kernel's last start-up step hands its thread to
# libFuzzer's driver, and each input runs inside the kernel through a
# kernel-world shim.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.fuzzer_no_main-x86_64.a
  OUTPUT_VARIABLE FUZZ_NO_MAIN OUTPUT_STRIP_TRAILING_WHITESPACE)

# The host main and the start-up step that hands the kernel over, built once
# for every target.
add_library(kfuzz_main OBJECT ${CMAKE_SOURCE_DIR}/fuzz/kfuzz_main.cc ${CMAKE_SOURCE_DIR}/fuzz/kfuzz_mutator.cc)
target_compile_options(kfuzz_main PRIVATE ${HOST_FLAGS} ${FUZZ_FLAGS})
target_compile_definitions(kfuzz_main PRIVATE KFUZZ_STATE_FILE="${CMAKE_SOURCE_DIR}/fuzz/corpus/state")
target_include_directories(kfuzz_main PRIVATE ${CMAKE_SOURCE_DIR})
add_library(kfuzz_start OBJECT ${CMAKE_SOURCE_DIR}/bench/kbench_start.cc ${CMAKE_SOURCE_DIR}/fuzz/kfuzz_state.cc)
target_compile_options(kfuzz_start PRIVATE ${KERNEL_FLAGS} ${FUZZ_FLAGS} ${KERNEL_INCLUDES})
if(TARGET codecs_generated)
  add_dependencies(kfuzz_start codecs_generated)
endif()

# The walk the file-system image targets share, built once for them.
add_library(kfuzz_fs_image OBJECT ${CMAKE_SOURCE_DIR}/fuzz/fs_image_walk.cc)
target_compile_options(kfuzz_fs_image PRIVATE ${KERNEL_FLAGS} ${FUZZ_FLAGS} ${KERNEL_INCLUDES})
if(TARGET codecs_generated)
  add_dependencies(kfuzz_fs_image codecs_generated)
endif()

# The kernel the targets link: in the sanitizer tree one shared library
# that all of them load (every target carried the whole instrumented kernel,
# ~85 MB, 12 GB for the tree), elsewhere the objects themselves.
# The library holds everything with a linker-set entry or a start-up step
# (the kernel, the native user side, the step that hands the kernel over):
# a set is bounded in each module apart, so no target's own file may add
# one. It is linked at a fixed address, between the executable and the
# memory window at 512 MB, where the dynamic linker puts it beside a non-PIE
# executable (the kernel keeps addresses of its image in 32-bit words; the
# loader's symbol reader refuses it moved).
# Its calls bind to its own functions, and the end of its code (etext) is
# its own; data keep one copy (an inline function's static is one object
# for the executable and the library).
# The sanitizers' option hooks are looked up in the executable: each target
# links them itself.
if(KERNEL_FUZZ_SHARED)
  add_library(kfuzz_kernel SHARED $<TARGET_OBJECTS:kfuzz_start> ${KERNEL_OBJECTS} ${NATIVE_USER_OBJECTS}
    $<TARGET_OBJECTS:host_objs>)
  target_link_options(kfuzz_kernel PRIVATE -fsanitize=address,undefined -fsanitize=fuzzer-no-link
    -Wl,--image-base=0x08000000 -Wl,-Bsymbolic-functions
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/fuzz/kfuzz_kernel.ver)
  target_link_libraries(kfuzz_kernel PRIVATE Threads::Threads OpenSSL::Crypto ${KERNEL_ZLIB})
  set_target_properties(kfuzz_kernel PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} LINKER_LANGUAGE CXX)
  add_library(kfuzz_sanopts OBJECT ${CMAKE_SOURCE_DIR}/host/sanitizer_options.cc)
  target_compile_options(kfuzz_sanopts PRIVATE ${HOST_FLAGS})
  set(KFUZZ_KERNEL $<TARGET_OBJECTS:kfuzz_sanopts>)
  set(KFUZZ_KERNEL_LIBS kfuzz_kernel)
else()
  set(KFUZZ_KERNEL $<TARGET_OBJECTS:kfuzz_start> ${KERNEL_OBJECTS} ${NATIVE_USER_OBJECTS} $<TARGET_OBJECTS:host_objs>)
  set(KFUZZ_KERNEL_LIBS)
endif()

# add_kernel_fuzz(name [object library...]): the libraries' objects are
# linked in beside the target's own.
function(add_kernel_fuzz name)
  set(extra)
  foreach(lib ${ARGN})
    list(APPEND extra $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_library(${name}_shim OBJECT ${CMAKE_SOURCE_DIR}/fuzz/${name}.cc)
  target_compile_options(${name}_shim PRIVATE ${KERNEL_FLAGS} ${FUZZ_FLAGS} ${KERNEL_INCLUDES})
  if(TARGET codecs_generated)
    add_dependencies(${name}_shim codecs_generated)
  endif()
  add_executable(${name} $<TARGET_OBJECTS:kfuzz_main> $<TARGET_OBJECTS:${name}_shim> ${extra} ${KFUZZ_KERNEL})
  target_link_options(${name} PRIVATE ${COMMON_LINK})
  target_link_libraries(${name} PRIVATE ${KFUZZ_KERNEL_LIBS} ${FUZZ_NO_MAIN} Threads::Threads OpenSSL::Crypto
    ${KERNEL_ZLIB})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} LINKER_LANGUAGE CXX)
  if(KERNEL_FUZZ_SHARED)
    # a set entry here would be in no set the kernel walks
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND sh -c "if \"$0\" -SW \"$1\" | grep -q ' set_'; then echo \"$1: a linker-set entry outside the kernel library\" >&2; rm -f \"$1\"; exit 1; fi"
        ${CMAKE_READELF} $<TARGET_FILE:${name}>
      VERBATIM)
  endif()
endfunction()

add_kernel_fuzz(fuzz_rts_output)
add_kernel_fuzz(fuzz_ptp_input)
add_kernel_fuzz(fuzz_ether_input)
add_kernel_fuzz(fuzz_chdlc_input)
add_kernel_fuzz(fuzz_modem_input)
add_kernel_fuzz(fuzz_modem_reply)
add_kernel_fuzz(fuzz_subifd_units)
add_kernel_fuzz(fuzz_demux_units)
add_kernel_fuzz(fuzz_umodem_notify)
add_kernel_fuzz(fuzz_clnp_input)
add_kernel_fuzz(fuzz_esis_input)
add_kernel_fuzz(fuzz_fr_input)
add_kernel_fuzz(fuzz_pppoe_input)
add_kernel_fuzz(fuzz_oam_input)
add_kernel_fuzz(fuzz_atm_input)
add_kernel_fuzz(fuzz_atm_mpt)
add_kernel_fuzz(fuzz_ml_link)
add_kernel_fuzz(fuzz_tnp_input)
add_kernel_fuzz(fuzz_rdp_input)
add_kernel_fuzz(fuzz_ifmsg)
add_kernel_fuzz(fuzz_pfe_input)
add_kernel_fuzz(fuzz_pfe_dispatch)
add_kernel_fuzz(fuzz_pfe_nh)
add_kernel_fuzz(fuzz_pfe_ifdtlv)
add_kernel_fuzz(fuzz_pfe_ge_items)
add_kernel_fuzz(fuzz_ae_items)
add_kernel_fuzz(fuzz_vtep_units)
add_kernel_fuzz(fuzz_vxlan_input)
add_kernel_fuzz(fuzz_svc_units)
add_kernel_fuzz(fuzz_xt_units)
add_kernel_fuzz(fuzz_ip_rtb)
add_kernel_fuzz(fuzz_pfe_ifltlv)
add_kernel_fuzz(fuzz_inet_input)
add_kernel_fuzz(fuzz_nd6_input)
add_kernel_fuzz(fuzz_nd6_daemon)
add_kernel_fuzz(fuzz_if_ioctl)
add_kernel_fuzz(fuzz_bpf)
add_kernel_fuzz(fuzz_dfw_image)
add_kernel_fuzz(fuzz_dfw_msg)
add_kernel_fuzz(fuzz_dfw_pfe)
add_kernel_fuzz(fuzz_bpf_tap)
add_kernel_fuzz(fuzz_local_send)
add_kernel_fuzz(fuzz_kevent)
add_kernel_fuzz(fuzz_rawif_send)
add_kernel_fuzz(fuzz_ifsm)
add_kernel_fuzz(fuzz_cos_msg)
add_kernel_fuzz(fuzz_cp_msg)
add_kernel_fuzz(fuzz_ddos_msg)
add_kernel_fuzz(fuzz_sample_msg)
add_kernel_fuzz(fuzz_monitor_msg)
add_kernel_fuzz(fuzz_ksync_msg)
add_kernel_fuzz(fuzz_ddos_pfe)
add_kernel_fuzz(fuzz_cos_pfe)
add_kernel_fuzz(fuzz_cp_pfe)
add_kernel_fuzz(fuzz_ddos_mirror)
add_kernel_fuzz(fuzz_cos_mirror)
add_kernel_fuzz(fuzz_monitor_mirror)
add_kernel_fuzz(fuzz_sadb_msg)
add_kernel_fuzz(fuzz_pkcs_msg)
add_kernel_fuzz(fuzz_pfkey)
add_kernel_fuzz(fuzz_ipsec_input)
add_kernel_fuzz(fuzz_rts_filter)
add_kernel_fuzz(fuzz_relay_msg)
add_kernel_fuzz(fuzz_udp_input)
add_kernel_fuzz(fuzz_udp_send)
add_kernel_fuzz(fuzz_udp6_input)
add_kernel_fuzz(fuzz_tcp_input)
add_kernel_fuzz(fuzz_devrt)
add_kernel_fuzz(fuzz_devrt_thread)
add_kernel_fuzz(fuzz_bridge_input)
add_kernel_fuzz(fuzz_ttp_input)
add_kernel_fuzz(fuzz_bmeb)
add_kernel_fuzz(fuzz_stp_msg)
add_kernel_fuzz(fuzz_vpls_l2addr)
add_kernel_fuzz(fuzz_pic_msg)
add_kernel_fuzz(fuzz_vpls_input)
add_kernel_fuzz(fuzz_tag_input)
add_kernel_fuzz(fuzz_gre_input)
add_kernel_fuzz(fuzz_udpt_input)
add_kernel_fuzz(fuzz_ipip_input)
add_kernel_fuzz(fuzz_pim_input)
add_kernel_fuzz(fuzz_vfs_nmount)
add_kernel_fuzz(fuzz_arm_exec)
add_kernel_fuzz(fuzz_imgact)
add_kernel_fuzz(fuzz_link_elf)
add_kernel_fuzz(fuzz_sigreturn)
add_kernel_fuzz(fuzz_vm_map)
add_kernel_fuzz(fuzz_sysv)
add_kernel_fuzz(fuzz_tty_input)
add_kernel_fuzz(fuzz_pty)
add_kernel_fuzz(fuzz_arm_insns)
add_kernel_fuzz(fuzz_geom_taste)
add_kernel_fuzz(fuzz_md_ctl)
add_kernel_fuzz(fuzz_poe_ioc)
add_kernel_fuzz(fuzz_veriexec_dev)
add_kernel_fuzz(fuzz_fileassoc_dev)
add_kernel_fuzz(fuzz_policy_eng)
add_kernel_fuzz(fuzz_devfs_rule)
add_kernel_fuzz(fuzz_pci_enum)
add_kernel_fuzz(fuzz_gctl)
add_kernel_fuzz(fuzz_ufs_image kfuzz_fs_image)
add_kernel_fuzz(fuzz_ufs_fsck kfuzz_fs_image)
add_kernel_fuzz(fuzz_cd9660_image kfuzz_fs_image)
add_kernel_fuzz(fuzz_msdosfs_image kfuzz_fs_image)
add_kernel_fuzz(fuzz_nfs_reply kfuzz_fs_image)
add_kernel_fuzz(fuzz_nfs_readdir kfuzz_fs_image)
add_kernel_fuzz(fuzz_rpc_reply)
add_kernel_fuzz(fuzz_nfs4_compound)
add_kernel_fuzz(fuzz_nfslock)
add_kernel_fuzz(fuzz_nfs4dev)
add_kernel_fuzz(fuzz_procfs_ctl)
add_kernel_fuzz(fuzz_vfs_export)
add_kernel_fuzz(fuzz_acl)
add_kernel_fuzz(fuzz_kiconv)
add_kernel_fuzz(fuzz_slow_input)
add_kernel_fuzz(fuzz_mac_label)
add_kernel_fuzz(fuzz_vj_input)
add_kernel_fuzz(fuzz_uppp_opaque)
add_kernel_fuzz(fuzz_ufs_extattr)
add_kernel_fuzz(fuzz_usb_desc)
add_kernel_fuzz(fuzz_hid_report)
add_kernel_fuzz(fuzz_mge_rx)
add_kernel_fuzz(fuzz_usb_enum)
add_kernel_fuzz(fuzz_umass)
add_kernel_fuzz(fuzz_scsi_sense)
add_kernel_fuzz(fuzz_cam_match)
add_kernel_fuzz(fuzz_ufs_quota)
add_kernel_fuzz(fuzz_ppp_input)
# Compared with zlib, which runs on the host side.
if(ZLIB_FOUND)
  add_library(kfuzz_zlib OBJECT ${CMAKE_SOURCE_DIR}/fuzz/kfuzz_zlib.cc)
  target_compile_options(kfuzz_zlib PRIVATE ${HOST_FLAGS} ${FUZZ_FLAGS})
  add_kernel_fuzz(fuzz_md_inflate kfuzz_zlib)
endif()
add_kernel_fuzz(fuzz_ddb_line)
add_kernel_fuzz(fuzz_ddb_symblock)
add_kernel_fuzz(fuzz_gdb_packet)
add_kernel_fuzz(fuzz_uart_devdesc)
add_kernel_fuzz(fuzz_mpfe_ioctl)
add_kernel_fuzz(fuzz_i2c_ident)
add_kernel_fuzz(fuzz_disasm)
add_kernel_fuzz(fuzz_ml_input)
add_kernel_fuzz(fuzz_mfr_input)
add_kernel_fuzz(fuzz_mlfr_input)
add_kernel_fuzz(fuzz_tap_input)

# The codec fuzz targets: the tree's own host codecs (instrumented like the
# rest of it) under libFuzzer's main, and the tool that writes their seeds
# from the golden vectors.
# (objects, not an archive: the test schemas in host_codecs call back into
# the extension codec).
add_library(fuzz_codec_deps OBJECT ${CMAKE_SOURCE_DIR}/tests/host/codec/ext_codec.cc
  ${CMAKE_SOURCE_DIR}/sys/dev/sysbridge/sysbridge_wire.cc)
target_compile_options(fuzz_codec_deps PRIVATE ${HOST_FLAGS} ${FUZZ_FLAGS})
target_include_directories(fuzz_codec_deps PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
add_dependencies(fuzz_codec_deps codecs_generated)

function(add_codec_fuzz name)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/fuzz/${name}.cc $<TARGET_OBJECTS:fuzz_codec_deps>)
  target_compile_options(${name} PRIVATE ${HOST_FLAGS} ${FUZZ_FLAGS})
  target_link_options(${name} PRIVATE ${COMMON_LINK} -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE host_codecs)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

foreach(t tlv idr ctlv envelope sysbridge ifl_msg ifdev_msg iff_msg ifa_msg ifdest_msg ifvp_msg ifvc_msg rts_msg_info
    sockaddr_idl rnh_info rtm_msg rnhc_msg rnh_msg rnhs_msg rt_msg tagp msg_tagp)
  add_codec_fuzz(fuzz_${t})
endforeach()

# A bundle's micro-BFD configuration item (its decoder alone, no kernel).
add_executable(fuzz_ae_bfd ${CMAKE_SOURCE_DIR}/fuzz/fuzz_ae_bfd.cc
  ${CMAKE_SOURCE_DIR}/sys/netpfe/ifmedia/if_pfe_ae_bfd_decode.cc)
target_compile_options(fuzz_ae_bfd PRIVATE ${HOST_FLAGS} ${FUZZ_FLAGS})
target_include_directories(fuzz_ae_bfd PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(fuzz_ae_bfd PRIVATE ${COMMON_LINK} -fsanitize=fuzzer)
set_target_properties(fuzz_ae_bfd PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# A bundle's multichassis device items (their handling alone, no kernel).
add_executable(fuzz_ae_mcae ${CMAKE_SOURCE_DIR}/fuzz/fuzz_ae_mcae.cc
  ${CMAKE_SOURCE_DIR}/sys/netpfe/ifmedia/if_pfe_ae_mcae_item.cc)
target_compile_options(fuzz_ae_mcae PRIVATE ${HOST_FLAGS} ${FUZZ_FLAGS})
target_include_directories(fuzz_ae_mcae PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(fuzz_ae_mcae PRIVATE ${COMMON_LINK} -fsanitize=fuzzer)
set_target_properties(fuzz_ae_mcae PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# A DSL port's configuration TLVs and line information replies (their
# decoders alone, no kernel).
add_executable(fuzz_pfe_dsl ${CMAKE_SOURCE_DIR}/fuzz/fuzz_pfe_dsl.cc
  ${CMAKE_SOURCE_DIR}/sys/netpfe/ifmedia/if_pfe_dsl_decode.cc)
target_compile_options(fuzz_pfe_dsl PRIVATE ${HOST_FLAGS} ${FUZZ_FLAGS})
target_include_directories(fuzz_pfe_dsl PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(fuzz_pfe_dsl PRIVATE ${COMMON_LINK} -fsanitize=fuzzer)
set_target_properties(fuzz_pfe_dsl PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The reader's side of a wire's shared ring (machine code, no kernel).
add_executable(fuzz_ether_ring ${CMAKE_SOURCE_DIR}/fuzz/fuzz_ether_ring.cc ${CMAKE_SOURCE_DIR}/host/ether_ring.cc)
target_compile_options(fuzz_ether_ring PRIVATE ${HOST_FLAGS} ${FUZZ_FLAGS})
target_include_directories(fuzz_ether_ring PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(fuzz_ether_ring PRIVATE ${COMMON_LINK} -fsanitize=fuzzer)
set_target_properties(fuzz_ether_ring PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The TAP's TCP frames: the large ones cut, checksums completed, the
# processor's frames told apart (machine code, no kernel).
add_executable(fuzz_ether_tcp ${CMAKE_SOURCE_DIR}/fuzz/fuzz_ether_tcp.cc ${CMAKE_SOURCE_DIR}/host/ether_tcp.cc)
target_compile_options(fuzz_ether_tcp PRIVATE ${HOST_FLAGS} ${FUZZ_FLAGS})
target_include_directories(fuzz_ether_tcp PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(fuzz_ether_tcp PRIVATE ${COMMON_LINK} -fsanitize=fuzzer)
set_target_properties(fuzz_ether_tcp PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# An engine's port from the kernel's device messages (fesim's own code).
add_executable(fuzz_fesim_port ${CMAKE_SOURCE_DIR}/fuzz/fuzz_fesim_port.cc ${CMAKE_SOURCE_DIR}/tools/fesim/fesim_punt.cc)
target_compile_options(fuzz_fesim_port PRIVATE ${HOST_FLAGS} ${FUZZ_FLAGS})
target_include_directories(fuzz_fesim_port PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(fuzz_fesim_port PRIVATE ${COMMON_LINK} -fsanitize=fuzzer)
set_target_properties(fuzz_fesim_port PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# An engine's reassembly of the kernel's IPv4 fragments (fesim's own code).
add_executable(fuzz_fesim_ipfrag ${CMAKE_SOURCE_DIR}/fuzz/fuzz_fesim_ipfrag.cc ${CMAKE_SOURCE_DIR}/tools/fesim/fesim_ipfrag.cc
  ${CMAKE_SOURCE_DIR}/tools/fesim/fesim_tnp.cc)
target_compile_options(fuzz_fesim_ipfrag PRIVATE ${HOST_FLAGS} ${FUZZ_FLAGS})
target_include_directories(fuzz_fesim_ipfrag PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(fuzz_fesim_ipfrag PRIVATE ${COMMON_LINK} -fsanitize=fuzzer)
set_target_properties(fuzz_fesim_ipfrag PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

add_executable(fuzz_make_corpus ${CMAKE_SOURCE_DIR}/fuzz/make_corpus.cc
  $<TARGET_OBJECTS:fuzz_codec_deps>)
target_compile_options(fuzz_make_corpus PRIVATE ${HOST_FLAGS})
target_link_options(fuzz_make_corpus PRIVATE ${COMMON_LINK})
target_link_libraries(fuzz_make_corpus PRIVATE host_codecs)
set_target_properties(fuzz_make_corpus PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Every input of a kernel target's kept corpus runs clean from the start-up
# state, which the kernel takes whole, in the order libFuzzer reads them.
# The suite runs these targets, so they are test programs: a suite started
# when they are (make san-suite in the CI, beside the rest of the fuzz
# targets' build) must not find one missing or half linked.
foreach(t rts_output tnp_input rdp_input ifmsg pfe_input pfe_dispatch pfe_nh pfe_ifdtlv ip_rtb pfe_ifltlv
    inet_input nd6_input if_ioctl relay_msg ttp_input pic_msg stp_msg tag_input gre_input udpt_input ipip_input pim_input arm_exec imgact
    vm_map sysv dfw_pfe pfe_ge_items tty_input)
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/fuzz/corpus/${t})
    add_test(NAME fuzz/corpus/${t} COMMAND fuzz_${t} -runs=0 ${CMAKE_SOURCE_DIR}/fuzz/corpus/${t})
    # a refused start-up request means the kept state no longer matches
    # the kernel: every input would start without what it made
    set_tests_properties(fuzz/corpus/${t} PROPERTIES TIMEOUT 300
      FAIL_REGULAR_EXPRESSION "kfuzz: start-up request [0-9]+ refused")
    add_dependencies(test_programs fuzz_${t})
  endif()
endforeach()
add_kernel_fuzz(fuzz_thr_calls)
add_kernel_fuzz(fuzz_l2tp_msg)
add_kernel_fuzz(fuzz_async_opaque)
add_kernel_fuzz(fuzz_aggr_msg)
add_kernel_fuzz(fuzz_aggr_pfe)
add_kernel_fuzz(fuzz_gencfg_pfe)
add_kernel_fuzz(fuzz_notify_pfe)
add_kernel_fuzz(fuzz_es_pfe)
add_kernel_fuzz(fuzz_asp_msg)
add_kernel_fuzz(fuzz_tcc_input)
add_kernel_fuzz(fuzz_irb_l2name)

add_executable(fuzz_rlt_member ${CMAKE_SOURCE_DIR}/fuzz/fuzz_rlt_member.cc
  ${CMAKE_SOURCE_DIR}/sys/netpfe/ifmedia/if_pfe_rlt_decode.cc)
target_compile_options(fuzz_rlt_member PRIVATE ${HOST_FLAGS} ${FUZZ_FLAGS})
target_include_directories(fuzz_rlt_member PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(fuzz_rlt_member PRIVATE ${COMMON_LINK} -fsanitize=fuzzer)
set_target_properties(fuzz_rlt_member PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
