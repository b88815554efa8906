// Kernel-world entry points for the core benchmarks.
#include "sys/systm.h"

extern "C" int bench_kernel_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	return vsnprintf(buf, size, fmt, ap);
}
