# The machine's Internet checksum over buffers of a segment's sizes against
# the host's compiler summing the same bytes.
add_bench(bench_cksum HOST ${CMAKE_CURRENT_SOURCE_DIR}/cksum_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/cksum_shim.cc)
