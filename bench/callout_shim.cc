// Kernel side of bench_callout: arms a batch of callouts over a spread of
// delays and sleeps until the last one has fired, behind names of its own.
#include "bench/callout_delays.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

struct callout *batch;
constexpr int batch_size = CALLOUT_BENCH_N;
int fired;

void batch_fire(void *)
{
	if (++fired == batch_size)
		wakeup(&fired);
}

} // namespace

extern "C" {
void kbench_callout_setup(void)
{
	batch = (struct callout *)malloc(sizeof(*batch) * (size_t)batch_size, M_TEMP, M_WAITOK | M_ZERO);
	for (int i = 0; i < batch_size; i++)
		callout_init(&batch[i], CALLOUT_MPSAFE);
}

// Arms the whole batch and returns once every callout has run; the ticks
// that passed on the virtual clock.
int kbench_callout_run(void)
{
	int t0 = ticks;
	fired = 0;
	for (int i = 0; i < batch_size; i++)
		callout_reset(&batch[i], callout_bench_delay(i), batch_fire, nullptr);
	while (fired < batch_size)
		tsleep(&fired, 0, "cbench", 0);
	return ticks - t0;
}

// The floor under the batch: the same ticks with no callout of the batch's.
int kbench_callout_idle_run(void)
{
	int t0 = ticks;
	static int chan;
	tsleep(&chan, 0, "cbidle", CALLOUT_BENCH_SPREAD);
	return ticks - t0;
}

// The callwheel's bucket count, for the host's wheel to hash alike.
int kbench_callout_wheelsize(void) { return callwheelsize; }
}
