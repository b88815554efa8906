# ESP 3DES-CBC with HMAC-SHA1-96 over 1400-byte packets in mbuf chains, out
# and in, against OpenSSL's EVP doing the same on a flat buffer.
add_bench(bench_ipsec BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/ipsec_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/ipsec_shim.cc)
