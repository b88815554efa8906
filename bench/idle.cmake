# Host processor time used by an idle kernel on the real clock.
add_bench(bench_idle HOST ${CMAKE_CURRENT_SOURCE_DIR}/idle_bench.cc)
