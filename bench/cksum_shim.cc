// Kernel side of bench_cksum: the summing loop under a name of its own.
#include "machine/in_cksum.h"

extern "C" uint32_t kbench_cksumdata(const void *buf, int len) { return in_cksumdata(buf, len); }
