add_bench(bench_structs HOST structs_bench.cc KERNEL structs_shim.cc)
