// The remote stub's conversation over a line that carries each input: the
// packets (and the acknowledgements between them) as a peer would send
// them, answered until the input ends or the peer lets the kernel go on.
// Writes are turned into reads on the way in ('M' and 'P' become 'm' and
// 'p'), so a run changes no memory or register. A crash, a sanitizer report
// or a panic is a finding.
#include "gdb/gdb_int.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

const uint8_t *fz_data;
size_t fz_size, fz_at;
int fz_prev;

int fz_getc(void)
{
	if (fz_at >= fz_size)
		return -1;
	int c = fz_data[fz_at++];
	if (fz_prev == '$' && (c == 'M' || c == 'P'))
		c = c == 'M' ? 'm' : 'p';
	fz_prev = c;
	return c;
}

void fz_putc(int) {}

struct gdb_dbgport fz_port = {"fuzz", fz_getc, fz_getc, nullptr, nullptr, fz_putc, nullptr, 0};

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	fz_data = data;
	fz_size = size;
	fz_at = 0;
	fz_prev = 0;
	struct gdb_dbgport *saved = gdb_cur;
	gdb_cur = &fz_port;
	kdb_active++;
	kdb_thr_select(curthread);
	// Until the input ends: each continue is a new stop.
	while (fz_at < fz_size) {
		size_t before = fz_at;
		(void)gdb_trap(1, 0);
		if (fz_at == before)
			break;
	}
	kdb_active--;
	gdb_cur = saved;
	(void)kdb_dbbe_select("ddb");
	return 0;
}
