// Kernel side of bench_callout: arms a batch of callouts over a spread of
// delays and sleeps until the last one has fired, behind names of its own.
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

struct callout *batch;
int batch_size;
int fired;
int spread_ticks;

void batch_fire(void *)
{
	if (++fired == batch_size)
		wakeup(&fired);
}

} // namespace

extern "C" {
// Delays of 1 to spread ticks, scattered over the batch.
void kbench_callout_setup(int n, int spread)
{
	batch = (struct callout *)malloc(sizeof(*batch) * (size_t)n, M_TEMP, M_WAITOK | M_ZERO);
	batch_size = n;
	spread_ticks = spread;
	for (int i = 0; i < n; i++)
		callout_init(&batch[i], CALLOUT_MPSAFE);
}

// Arms the whole batch and returns once every callout has run; the ticks
// that passed on the virtual clock.
int kbench_callout_run(void)
{
	int t0 = ticks;
	fired = 0;
	for (int i = 0; i < batch_size; i++)
		callout_reset(&batch[i], (int)((uint32_t)i * 7919u % (uint32_t)spread_ticks) + 1, batch_fire, nullptr);
	while (fired < batch_size)
		tsleep(&fired, 0, "cbench", 0);
	return ticks - t0;
}
}
