# Mbufs, clusters and chain copies against the host's malloc/free and memcpy.
add_bench(bench_mbuf BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/mbuf_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/mbuf_shim.cc)
