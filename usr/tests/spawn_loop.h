#ifndef _USR_TESTS_SPAWN_LOOP_H_
#define _USR_TESTS_SPAWN_LOOP_H_
// The rounds of the exec benchmark, the same for the kernel's ARM program
// (usr/tests/spawn.c) and the host's (bench/spawn_bench.cc): each a fork,
// an exec of a small static program that exits at once, and a wait.
enum { SPAWN_ROUNDS = 64 };

#endif
