// Kernel side of bench_pfe: n engines brought Online through the listener,
// then batches of ifstate records turned into one message per record for
// every engine, behind names of their own.
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "tests/sys/netpfe/pfe_fixture.h"

namespace {

constexpr int BENCH_MAX_PEERS = 16;
pfet::fe *bench_fe[BENCH_MAX_PEERS];
int bench_n;
uint32_t bench_id = 1000;

// Takes what an engine was sent; the test slot's messages it counts.
int take(pfet::fe *f)
{
	f->poll();
	int n = f->dropped;
	for (int i = 0; i < f->ngot; i++)
		n += f->got[i].type == 3;
	f->ngot = 0;
	f->dropped = 0;
	return n;
}

} // namespace

extern "C" {

void kbench_pfe_close(void)
{
	for (int i = 0; i < bench_n; i++) {
		delete bench_fe[i];
		bench_fe[i] = nullptr;
	}
	bench_n = 0;
	pause("kbpfe", hz);
}

// 0, or -1 when an engine did not come Online.
int kbench_pfe_setup(int n)
{
	// The benchmark library runs a case more than once: the engines stay.
	if (bench_n == n)
		return 0;
	kbench_pfe_close();
	// Room for a batch of records on every connection: the test family's
	// sequenced packets drop what does not fit.
	ktproto_sendspace = 256 * 1024;
	ktproto_recvspace = 256 * 1024;
	if (n > BENCH_MAX_PEERS || !pfet::listen())
		return -1;
	pfet::setup_records(0);
	for (int i = 0; i < n; i++) {
		bench_fe[i] = new pfet::fe;
		bench_n = i + 1;
		// Engines that do not reconnect: their records are free again at once.
		bench_fe[i]->flags = PFE_INFO_F_NO_RECONNECT;
		if (!pfet::bring_up(*bench_fe[i], (uint32_t)i))
			return -1;
		take(bench_fe[i]);
	}
	return 0;
}

// Records `count` changes; returns the messages the engines took within
// the time allowed (count x engines when none was lost).
int kbench_pfe_burst(int count)
{
	for (int k = 0; k < count; k++)
		pfet::add_record(bench_id++);
	int total = 0;
	for (int t = 0; t < 10 * hz && total < count * bench_n; t++) {
		for (int i = 0; i < bench_n; i++)
			total += take(bench_fe[i]);
		if (total < count * bench_n)
			pause("kbpfe", 1);
	}
	return total;
}
}
