# Appending changes to the ifstate chain and consuming them with 1, 32 and
# 126 clients, in array and shared mask form, and the memory per record.
add_bench(bench_ifstate BOOTED HOST ${CMAKE_CURRENT_SOURCE_DIR}/ifstate_bench.cc
  KERNEL ${CMAKE_CURRENT_SOURCE_DIR}/ifstate_shim.cc)
