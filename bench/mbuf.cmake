# Mbufs, clusters and chain copies against the host's malloc/free and memcpy.
add_bench(bench_mbuf HOST ${CMAKE_CURRENT_SOURCE_DIR}/bench_mbuf.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/kern/bench_mbuf_kern.cc)
