# The kernel world's precompiled header: the headers a hundred or more of
# its 840 files include, directly or through others, parsed once for all of
# them instead of once a file (nine tenths of a kernel file's text is its
# headers). The clang tree and the armel tree take it: it saves 8 % and
# 12-19 % of their kernel files' processor time (clean builds side by
# side). The kernel's own tree does not (a few percent at -O2, within the
# noise): every kernel file builds there on its own includes, so one that
# leans on a header it does not name (a lower layer on a higher one's, say)
# still fails the README's build.
set(KERNEL_PCH_HEADERS
  sys/sys/types.h sys/sys/linker_set.h sys/sys/libkern.h sys/sys/kernel.h sys/sys/systm.h
  sys/sys/malloc.h sys/sys/errno.h sys/sys/queue.h sys/sys/lock.h sys/sys/lock_rank.h
  sys/sys/mutex.h sys/sys/callout.h sys/sys/kptr32.h sys/sys/param.h sys/sys/syslog.h
  sys/sys/selinfo.h sys/sys/socket.h sys/sys/time.h sys/sys/priority.h sys/sys/pcpu.h
  sys/sys/signal.h sys/sys/proc.h sys/sys/resource.h sys/sys/sigio.h sys/sys/endian.h
  sys/sys/eventhandler.h sys/sys/uma_zone.h sys/sys/mbuf.h sys/sys/sysctl.h sys/sys/sx.h
  sys/sys/socketvar.h sys/sys/sockbuf.h sys/sys/protosw.h sys/sys/abi/stat_kinds.h
  sys/net/tree/patricia.h sys/net/tree/itable.h sys/net/if/if.h sys/net/media/if_ether_filter.h
  sys/net/nexthop/rnh.h sys/net/route/route.h sys/net/ifreq/if_req.h sys/net/netisr.h
  lib/libifstate/rtsock_ifstate.h lib/libidl/idl.h lib/libidl/idl_schema.h
  sys/netinet/in.h sys/netinet/in_var.h sys/netinet/ip.h sys/netinet/ip_var.h
  sys/netrtsock/rtsock.h sys/netrtsock/cfg/rtsock_peer.h sys/netpfe/peer/pfe_peer.h
  schema/rtsmsg.h schema/primitives.h schema/pfe_opts.h schema/ether_info.h schema/sdl_info.h
  platform/ztseries/sys/qzv_re.h)
# Files whose own names clash with a name of those headers they do not
# include (hbt.cc's successor-thread helper `thread` beside struct thread,
# bme_rlim.cc's own TNP_PROTO_TTP beside the socket constants'): built on
# their own includes.
set(KERNEL_PCH_SKIP sys/libkern/hbt.cc sys/netmbridge/bme_rlim.cc)

# kernel_pch(target): the target makes the header from the list;
# kernel_pch(target REUSE_FROM other): it takes the other's (same flags).
function(kernel_pch target)
  if(NOT KERNEL_ARMEL AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  if(ARGC GREATER 1)
    target_precompile_headers(${target} ${ARGN})
  else()
    set(includes)
    foreach(h IN LISTS KERNEL_PCH_HEADERS)
      list(APPEND includes "\"${h}\"")
    endforeach()
    target_precompile_headers(${target} PRIVATE ${includes})
  endif()
  set(skip)
  foreach(f IN LISTS KERNEL_PCH_SKIP)
    list(APPEND skip ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  set_source_files_properties(${skip} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
