// Kernel profiling: a histogram of the pcs the profiling clock samples in
// kernel mode, reported through kern.prof, and the snapshot profiler of the
// CPU-hog monitor, which keeps only the samples of the stretch that turned
// out to be a hog: every check point erases the stretch's samples through
// the queue of counters it touched.
//
// Locks: the state and buffers change under Giant (the sysctl path) with
// the clock's sampling excluded by the state word; a sample appends to the
// queue from the clock interrupt.
#include "sys/sys/gmon.h"

#include "sys/sys/cpuhog.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// Counts kernel pcs in an array of 16-bit counters, one for each HISTFRACTION_BYTES of text.
// kminit allocates one block, carve divides it and describe publishes the layout in _gmonparam;
// the private record P keeps the working pointers and the full-width text bounds. kmprof_sample
// counts only while the state is GMON_PROF_ON, so starting turns the clock on before setting that
// state, and stopping clears it before turning the clock off. In snapshot mode a queue lists the
// counters touched, so kmclear_snap_profiling can reset those without sweeping the whole array.
MALLOC_DEFINE(M_GPROF, "gprof", "kernel profiling buffer");

struct gmonparam _gmonparam = { .state = GMON_PROF_NOBUFS };
int cpu_hog_profiling_enable;
int profile_on_boot;

namespace {

// The one block behind the record: tos, kcount, froms, then the two queues.
struct prof_bufs {
	uint8_t *block;
	struct gmon_tostruct *tos;
	uint16_t *kcount;
	uint16_t *froms;
	uint32_t *kq;             // counters made non-zero since the last clear
	uint32_t *fq;             // froms slots likewise
	uint32_t kq_size, fq_size;
	uintptr_t lowpc, highpc;  // the host's view of the text
};
prof_bufs P;

uint32_t snap_prof_kcount_queue_size, snap_prof_froms_queue_size;

struct sizes {
	uint32_t textsize, kcountsize, fromssize, tolimit, tossize;
	// The queues hold a 4-byte index for each 2-byte counter or slot, hence twice the bytes of the
	// array they serve.
	size_t total() const { return tossize + kcountsize + fromssize + 2 * (size_t)kcountsize + 2 * (size_t)fromssize; }
};

sizes sizes_for(uintptr_t lo, uintptr_t hi)
{
	sizes s;
	s.textsize = (uint32_t)(hi - lo);
	// One 2-byte counter covers HISTFRACTION_BYTES of text, so the size in bytes is the text size
	// divided by half of that.
	s.kcountsize = s.textsize / (HISTFRACTION_BYTES / 2);
	s.fromssize = s.textsize / GMON_HASHFRACTION;
	// Two arcs are allowed per 100 bytes of text, multiplied in 64 bits so a large text cannot
	// overflow, then held between GMON_MINARCS and GMON_MAXARCS. A text of 1000000 bytes gives
	// 20000 before the limits.
	uint32_t arcs = (uint32_t)((uint64_t)s.textsize * 2 / 100);
	s.tolimit = arcs < GMON_MINARCS ? GMON_MINARCS : arcs > GMON_MAXARCS ? GMON_MAXARCS : arcs;
	s.tossize = s.tolimit * (uint32_t)sizeof(struct gmon_tostruct);
	return s;
}

void carve(prof_bufs *b, uint8_t *block, const sizes &s)
{
	b->block = block;
	b->tos = reinterpret_cast<struct gmon_tostruct *>(block);
	b->kcount = reinterpret_cast<uint16_t *>(block + s.tossize);
	b->froms = reinterpret_cast<uint16_t *>(block + s.tossize + s.kcountsize);
	b->kq = reinterpret_cast<uint32_t *>(block + s.tossize + s.kcountsize + s.fromssize);
	// The factor 3 is the kcount array plus its queue, which is twice as large; this must agree
	// with the sum in total().
	b->fq = reinterpret_cast<uint32_t *>(block + s.tossize + 3 * (size_t)s.kcountsize + s.fromssize);
}

void describe(const sizes &s, uintptr_t lo, uintptr_t hi)
{
	// Reads the array pointers from P, so P has to be carved or switched to the new block before
	// this is called.
	struct gmonparam *g = &_gmonparam;
	g->kcount = (uint32_t)(uintptr_t)P.kcount;
	g->kcountsize = s.kcountsize;
	g->froms = (uint32_t)(uintptr_t)P.froms;
	g->fromssize = s.fromssize;
	g->tos = (uint32_t)(uintptr_t)P.tos;
	g->tossize = s.tossize;
	g->tolimit = (int32_t)s.tolimit;
	g->lowpc = (uint32_t)lo;
	g->highpc = (uint32_t)hi;
	g->textsize = s.textsize;
	g->hashfraction = GMON_HASHFRACTION;
	g->histcounter_type = GMON_HISTCOUNTER_TYPE;
	P.lowpc = lo;
	P.highpc = hi;
}

void release_bufs(void)
{
	if (P.block != nullptr)
		free(P.block, M_GPROF);
	P = prof_bufs{};
	snap_prof_kcount_queue_size = snap_prof_froms_queue_size = 0;
}

void clock_on(void)
{
	PROC_LOCK(&proc0);
	startprofclock(&proc0);
	PROC_UNLOCK(&proc0);
}

void clock_off(void)
{
	PROC_LOCK(&proc0);
	stopprofclock(&proc0);
	PROC_UNLOCK(&proc0);
}

} // namespace

int kminit(void)
{
	uintptr_t lo, hi;
	cpu_kernel_text(&lo, &hi);
	// Rounded up so that a last partial step of text still gets a counter of its own.
	hi = (hi + HISTFRACTION_BYTES - 1) & ~(uintptr_t)(HISTFRACTION_BYTES - 1);
	printf("Profiling kernel, textsize=%lu [%jx..%jx]\n", (unsigned long)(hi - lo), (uintmax_t)lo, (uintmax_t)hi);
	sizes s = sizes_for(lo, hi);
	auto *block = static_cast<uint8_t *>(malloc(s.total(), M_GPROF, M_WAITOK | M_ZERO));
	if (block == nullptr)
		return ENOMEM;
	// The old block goes only after the new allocation has succeeded, so a failure leaves the
	// existing buffers usable. The state word is left for the caller to set.
	release_bufs();
	carve(&P, block, s);
	describe(s, lo, hi);
	return 0;
}

void kmprof_sample(uintptr_t pc)
{
	// The range test also keeps the index below inside kcount, since highpc is itself not covered.
	if (_gmonparam.state != GMON_PROF_ON || P.kcount == nullptr || pc < P.lowpc || pc >= P.highpc)
		return;
	uint32_t i = (uint32_t)((pc - P.lowpc) / HISTFRACTION_BYTES);
	// A counter is queued as it leaves zero, so further hits do not queue it again. The limit is
	// the number of counters, kcountsize / 2, which is also the room in the queue.
	if (cpu_hog_profiling_enable == 1 && P.kcount[i] == 0 && snap_prof_kcount_queue_size < _gmonparam.kcountsize / 2)
		P.kq[snap_prof_kcount_queue_size++] = i;
	P.kcount[i]++;
}

void kmclear_snap_profiling(void)
{
	if (P.kcount == nullptr)
		return;
	int saved = _gmonparam.state;
	// Sampling is held off while counters and queue are reset together; a sample in between could
	// leave a counter non-zero with no queue entry to clear it later.
	_gmonparam.state = GMON_PROF_OFF;
	for (uint32_t i = 0; i < snap_prof_kcount_queue_size; i++)
		P.kcount[P.kq[i]] = 0;
	P.tos[0].link = 0;
	for (uint32_t i = 0; i < snap_prof_froms_queue_size; i++)
		P.froms[P.fq[i]] = 0;
	snap_prof_kcount_queue_size = snap_prof_froms_queue_size = 0;
	_gmonparam.state = saved;
}

int kmstart_snap_profiling(void)
{
	if (_gmonparam.state == GMON_PROF_NOBUFS) {
		if (kminit() != 0)
			return -1;
		_gmonparam.state = GMON_PROF_OFF;
	}
	// Profiling that is already running, for instance through kern.prof, is refused here rather
	// than taken over.
	if (_gmonparam.state != GMON_PROF_OFF)
		return -1;
	_gmonparam.profrate = profhz;
	clock_on();
	_gmonparam.state = GMON_PROF_ON;
	return 0;
}

void kmstop_snap_profiling(void)
{
	_gmonparam.state = GMON_PROF_OFF;
	clock_off();
}

void kmupetext(uintptr_t nhighpc)
{
	if (_gmonparam.state == GMON_PROF_NOBUFS || P.block == nullptr)
		return;
	nhighpc = (nhighpc + HISTFRACTION_BYTES - 1) & ~(uintptr_t)(HISTFRACTION_BYTES - 1);
	// Buffers only grow; an end that the histogram already covers needs no work.
	if (nhighpc <= P.highpc)
		return;
	sizes old = sizes_for(P.lowpc, P.highpc), s = sizes_for(P.lowpc, nhighpc);
	auto *block = static_cast<uint8_t *>(malloc(s.total(), M_GPROF, M_WAITOK | M_ZERO));
	// The allocation may sleep, so the end is compared again in case the buffers grew meanwhile;
	// the new block is then given back.
	if (block == nullptr || P.highpc >= nhighpc) {
		free(block, M_GPROF);
		return;
	}
	prof_bufs n = {};
	carve(&n, block, s);
	// Copy and pointer switch share one critical section: a hit counted in the old arrays after
	// their copy would be missing from the new ones. lowpc does not change, so each index keeps
	// its meaning.
	critical_enter();
	memcpy(n.tos, P.tos, old.tossize);
	memcpy(n.kcount, P.kcount, old.kcountsize);
	memcpy(n.froms, P.froms, old.fromssize);
	// Only the used part of each queue is copied, at 4 bytes an entry.
	memcpy(n.kq, P.kq, 4 * (size_t)snap_prof_kcount_queue_size);
	memcpy(n.fq, P.fq, 4 * (size_t)snap_prof_froms_queue_size);
	uint8_t *old_block = P.block;
	P.block = n.block;
	P.tos = n.tos;
	P.kcount = n.kcount;
	P.froms = n.froms;
	P.kq = n.kq;
	P.fq = n.fq;
	// Comes after the switch because it publishes the pointers in P and raises highpc, which must
	// not run ahead of what kcount covers.
	describe(s, P.lowpc, nhighpc);
	critical_exit();
	free(old_block, M_GPROF);
}

namespace {

void kmstartup(void *)
{
	if (!profile_on_boot || kminit() != 0)
		return;
	_gmonparam.profrate = profhz;
	clock_on();
	_gmonparam.state = GMON_PROF_ON;
}

int sysctl_cpu_hog_profiling_enable(SYSCTL_HANDLER_ARGS)
{
	int v = cpu_hog_profiling_enable;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Only a change between 0 and 1 acts; repeating the current value or writing another number
	// does nothing. Stopping keeps the buffers, so the samples can still be read.
	if (v == 1 && cpu_hog_profiling_enable == 0) {
		if (kmstart_snap_profiling() == 0)
			cpu_hog_profiling_enable = 1;
	} else if (v == 0 && cpu_hog_profiling_enable == 1) {
		kmstop_snap_profiling();
		cpu_hog_profiling_enable = 0;
	}
	return 0;
}

int prof_state(struct sysctl_req *req)
{
	struct gmonparam *g = &_gmonparam;
	int state = g->state;
	int error = sysctl_handle_int(nullptr, &state, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Writing the present state is a no-op, so the cases below handle real transitions only.
	if (state == g->state)
		return 0;
	switch (state) {
	case GMON_PROF_NOBUFS:
		// Off first: no sample may reach buffers being released.
		g->state = GMON_PROF_OFF;
		clock_off();
		release_bufs();
		g->state = GMON_PROF_NOBUFS;
		return 0;
	case GMON_PROF_OFF:
		// Leaving the state without buffers allocates them first; if that fails the state stays as
		// it was.
		if (g->state == GMON_PROF_NOBUFS && (error = kminit()) != 0)
			return error;
		g->state = GMON_PROF_OFF;
		clock_off();
		return 0;
	case GMON_PROF_ON:
		if (g->state == GMON_PROF_NOBUFS && (error = kminit()) != 0)
			return error;
		g->state = GMON_PROF_OFF;
		g->profrate = profhz;
		clock_on();
		g->state = GMON_PROF_ON;
		return 0;
	default:
		return EINVAL;
	}
}

int sysctl_kern_prof(SYSCTL_HANDLER_ARGS)
{
	int *name = (int *)arg1;
	u_int namelen = (u_int)arg2;
	if (namelen != 1)
		return ENOTDIR;
	struct gmonparam *g = &_gmonparam;
	switch (name[0]) {
	case GPROF_STATE:
		return prof_state(req);
	case GPROF_COUNT: {
		int error = sysctl_handle_opaque(oidp, P.kcount, P.kcount != nullptr ? g->kcountsize : 0, req);
		// A write replaces the counters, so the list of touched ones no longer describes them and
		// starts empty.
		if (error == 0 && req->newptr != nullptr)
			snap_prof_kcount_queue_size = 0;
		return error;
	}
	case GPROF_FROMS: {
		int error = sysctl_handle_opaque(oidp, P.froms, P.froms != nullptr ? g->fromssize : 0, req);
		if (error == 0 && req->newptr != nullptr)
			snap_prof_froms_queue_size = 0;
		return error;
	}
	case GPROF_TOS:
		return sysctl_handle_opaque(oidp, P.tos, P.tos != nullptr ? g->tossize : 0, req);
	case GPROF_GMONPARAM:
		return sysctl_handle_opaque(oidp, g, sizeof(*g), req);
	default:
		return EOPNOTSUPP;
	}
}

} // namespace

SYSINIT(kmem, SI_SUB_KPROF, SI_ORDER_FIRST, kmstartup, nullptr);
SYSCTL_NODE(_kern, KERN_PROF, prof, CTLFLAG_RW, sysctl_kern_prof, "Profiling");
SYSCTL_PROC(_kern, OID_AUTO, cpu_hog_profiling_enable, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_cpu_hog_profiling_enable, "I", "Enabling profiling of CPU hogs in the kernel");
