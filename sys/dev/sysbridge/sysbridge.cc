// The system-call bridge's driver. Host programs connect to the board's
// bridge socket (host side in host/bridge.cc); each client gets a kernel
// process "sysbridge%d" with a user address space of its own, which runs
// the client's requests through the real system-call entry: arguments and
// buffer segments are placed in its user memory, the trap frame is filled
// as the processor fills it on a software interrupt (r0-r3, the user stack
// for the rest, pc just past the swi at the user text page, whose
// instruction the session hands the entry itself), and
// the out segments are copied back into the reply. The listener process
// "sysbridge" takes new clients; the interrupt only wakes the processes.
// A client with a shared-memory request ring is served without the
// interrupt while its ring is busy: the idle processor, or its session
// when nothing else runs, watches the rings (docs/syscall-bridge.md).
#include <climits>

#include "host/hostif.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/bus.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/dev/sysbridge/sysbridge_wire.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/resourcevar.h"
#include "sys/runq.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"

MALLOC_DEFINE(M_SYSBRIDGE, "sysbridge", "System-call bridge sessions");

// A session's user memory: the text page the call's swi is taken at
// (user read-only), the segments' area and the stack.
static constexpr uvaddr_t SB_TEXT = 0x00008000;
static constexpr uvaddr_t SB_DATA = SB_DATA_BASE;
static constexpr uint32_t SB_DATA_MAX = SB_MAXBUFBYTES + SB_MAXBUFS * 8;
static constexpr uint32_t SB_DATA_PAGES = (SB_DATA_MAX + PAGE_SIZE - 1) / PAGE_SIZE;
static constexpr uint32_t SB_STACK_SIZE = 4 * PAGE_SIZE;
static constexpr uvaddr_t SB_SP = USRSTACK - 64;       // arguments 4-7 at sp
static constexpr uint32_t SWI_INSN = 0xef000000;        // swi #0 (always)
static constexpr uint32_t SWI_NUMBER_MAX = 0x000fffff; // the immediate's call-number bits
static constexpr int SB_MAXSESSIONS = 128;         // default limit of sessions
static constexpr int SB_UNITS_MIN = 8;              // unit table's first size
static constexpr int SB_IDLE_TIMEOUT = 60;          // seconds, default
static constexpr uint32_t SB_INBUF_MIN = 16384;
static constexpr size_t SB_REPLY_SMALL = 256;       // replies built on the stack
// Host time the idle processor watches the busy rings before it sleeps.
// None on the virtual clock, which moves only while the processor idles:
// a watching processor would hold its time still.
static constexpr uint64_t SB_IDLE_SPIN_NS = 100000;
static uint64_t sb_idle_spin_ns;
// A run of writes answered while only the drainers wait (session_spin):
// at most this many, within one tick, each next one looked for this long.
static constexpr int SB_BATCH_CALLS = 32;
static constexpr uint64_t SB_BATCH_SPIN_NS = 5000;
// The drainers: kernel threads that send on what clients' writes queue
// (the engines' proxies, which a daemon's route writes wake).
static void (*const sb_drainers[])(void *) = {peer_proxy};

struct sb_session {
	LIST_ENTRY(sb_session) s_link;
	int s_id;                   // the host's client id
	int s_unit;
	struct proc *s_proc;
	pid_t s_pid;
	bool s_busy;                // inside a system call
	uint32_t s_seq;             // the call being run, 0 between calls
	bool s_dropped;             // the driver ended it (hang-up, broken stream)
	unsigned s_gen;             // news for this session (sb_wait_mtx)
	int s_last;                 // ticks at the last call answered
	uint8_t *s_in;              // received bytes not yet handled
	uint32_t s_have, s_cap;
	uint32_t s_mapped;          // bytes of the segments' area mapped
	bool s_ring;                // the client has a request ring
	bool s_files;               // held descriptors at its last answer or wait
	bool s_shed;                // gave its slot to a new client: it ends
	bool s_served;              // answered a call since it last gave way
	bool s_yielding;            // runnable, gave way: looks at its ring when back
	bool s_wrote;               // the call last answered was a write
	int s_batch;                // writes answered since the drainers last ran
	int s_batch_tick;           // ticks at the first of them
	TAILQ_ENTRY(sb_session) s_ylink;    // on sb_yielders while it gives way
	const void *s_ring_line;    // its ring's request line (a hint only)
	struct vm_wwatch s_watch;   // the segments' area's written bytes
	struct vm_wspan s_span[SB_DATA_PAGES];
};

static LIST_HEAD(, sb_session) sb_sessions = LIST_HEAD_INITIALIZER(sb_sessions);
static struct mtx sb_list_mtx;      // the session list
static struct mtx sb_wait_mtx;      // spin: the news generation
static unsigned sb_gen;             // counts the bridge's interrupts
static int sb_nsessions;
static uint8_t *sb_units;           // units in use; grows up to the limit
static int sb_nunits;
static int sb_maxsessions = SB_MAXSESSIONS;
static int sb_idle_timeout = SB_IDLE_TIMEOUT;
static struct proc *sb_listener;

typedef void (*sb_proc_exit_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(process_exit, sb_proc_exit_fn);
static int sb_trace;                // log every call on the console
// Sessions giving way, in the order they did (under sched_lock; see
// give_way).
static TAILQ_HEAD(, sb_session) sb_yielders = TAILQ_HEAD_INITIALIZER(sb_yielders);
static int sb_yielding;

MTX_SYSINIT(sb_list, &sb_list_mtx, "sysbridge sessions", MTX_DEF);
MTX_SYSINIT(sb_wait, &sb_wait_mtx, "sysbridge news", MTX_SPIN);

static void sysbridge_intr(void *)
{
	hostif_bridge_ack();
	mtx_lock_spin(&sb_wait_mtx);
	sb_gen++;
	wakeup(&sb_gen);
	mtx_unlock_spin(&sb_wait_mtx);
}

static unsigned news_gen(void)
{
	mtx_lock_spin(&sb_wait_mtx);
	unsigned g = sb_gen;
	mtx_unlock_spin(&sb_wait_mtx);
	return g;
}

// Sleeps until an interrupt came after gen was read (or timo passes).
static void wait_news(unsigned gen, const char *wmesg, int timo)
{
	mtx_lock_spin(&sb_wait_mtx);
	while (sb_gen == gen) {
		if (msleep_spin(&sb_gen, &sb_wait_mtx, wmesg, timo) == EWOULDBLOCK)
			break;
	}
	mtx_unlock_spin(&sb_wait_mtx);
}

// A session waiting for its client, woken by news for it alone (the
// listener hands each client's news to its session), a signal (only
// SIGKILL and SIGSTOP reach a session) or timo.
static void wait_session(struct sb_session *s, unsigned gen, int timo)
{
	mtx_lock_spin(&sb_wait_mtx);
	if (s->s_gen == gen) {
		sleepq_lock(&s->s_gen);
		mtx_unlock_spin(&sb_wait_mtx);
		sleepq_add(&s->s_gen, &sb_wait_mtx, "sbridge", SLEEPQ_MSLEEP | SLEEPQ_INTERRUPTIBLE);
		if (timo > 0) {
			sleepq_set_timeout(&s->s_gen, timo);
			(void)sleepq_timedwait_sig(&s->s_gen);
		} else {
			(void)sleepq_wait_sig(&s->s_gen);
		}
		return;
	}
	mtx_unlock_spin(&sb_wait_mtx);
}

// One word, changed only on this processor: read without the lock (which
// would cost an interrupt window on every pass of a session's loop).
static unsigned session_gen(struct sb_session *s)
{
	return *(volatile unsigned *)&s->s_gen;
}

static void session_news(struct sb_session *s)
{
	mtx_lock_spin(&sb_wait_mtx);
	s->s_gen++;
	wakeup(&s->s_gen);
	mtx_unlock_spin(&sb_wait_mtx);
}

// Sends the close frame: the client learns why the bridge ends it.
static void send_close(int id, uint32_t error, uint32_t detail)
{
	struct sb_close cl = {error, detail};
	uint8_t out[SB_EXIT_LEN];
	size_t n = sb_encode_close(&cl, out, sizeof(out));
	(void)hostif_bridge_send(id, out, n);
}

// Whether the session's process has a descriptor open. Only the session's
// own thread changes its table.
static bool session_holds_files(void)
{
	struct filedesc *fdp = curthread->td_proc->p_fd;
	return fdp != nullptr && fdp->last_file >= 0;
}

// Nothing delivers signals to a kernel process at its return from a call,
// so a session takes them here: a signal whose default action ends the
// process ends it (SIGKILL, or one the client gave back its default), and
// the client gets the exit frame with it. A stop is taken here too: a
// session whose client keeps calling never sleeps, where stops are taken
// otherwise, and would serve on stopped. No handler runs in a session: a
// caught signal is taken as delivered (left pending, it would end every
// later sleep at once and the session would spin).
static void session_check_kill(void)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	// A signal is posted by the processor that runs here; the look without
	// the lock only spares the lock on every call.
	if (SIGISEMPTY(p->p_siglist) && SIGISEMPTY(td->td_siglist) && !P_SHOULDSTOP(p))
		return;
	PROC_LOCK(p);
	if (SIGISMEMBER(p->p_siglist, SIGKILL) || SIGISMEMBER(td->td_siglist, SIGKILL))
		sigexit(td, SIGKILL);
	if (P_SHOULDSTOP(p))
		thread_suspend_check(0);
	struct sigacts *ps = p->p_sigacts;
	mtx_lock(&ps->ps_mtx);
	for (int sig; (sig = cursig(td)) != 0;) {
		if (ps->ps_sigact[sig - 1] == SIG_DFL)
			postsig(sig);
		SIGDELSET(td->td_siglist, sig);
	}
	mtx_unlock(&ps->ps_mtx);
	PROC_UNLOCK(p);
}

// The segments' area is zero but for the bytes the kernel wrote (the in
// segments, the calls' copies out), which its write watch keeps as a span a
// page. An out segment is zeroed only where a span meets it: a daemon's
// 64 KB read buffer costs what the last calls wrote there, not 64 KB.
static int zero_out(struct sb_session *s, uvaddr_t a, uint32_t len)
{
	struct vm_wwatch *w = &s->s_watch;
	uvaddr_t end = a + len;
	for (uvaddr_t pg = a & ~(uvaddr_t)PAGE_MASK; pg < end; pg += PAGE_SIZE) {
		struct vm_wspan &sp = w->ww_span[(pg - w->ww_base) >> PAGE_SHIFT];
		uint32_t lo = a > pg ? a - pg : 0;
		uint32_t hi = end - pg < PAGE_SIZE ? end - pg : PAGE_SIZE;
		uint32_t zlo = lo > sp.lo ? lo : sp.lo, zhi = hi < sp.hi ? hi : sp.hi;
		if (zlo >= zhi)
			continue;
		uint8_t *p = (uint8_t *)pmap_user_translate(vmspace_of(s->s_proc), pg, VM_PROT_WRITE);
		if (p == nullptr)
			return EFAULT;
		bzero(p + zlo, zhi - zlo);
		// What is left written: the span narrows from an end it zeroed.
		if (zlo == sp.lo && zhi == sp.hi)
			sp.lo = sp.hi = 0;
		else if (zlo == sp.lo)
			sp.lo = (uint16_t)zhi;
		else if (zhi == sp.hi)
			sp.hi = (uint16_t)zlo;
	}
	return 0;
}

// The end, from a, of the written bytes of [a, a + len): every byte past
// it is zero.
static uint32_t written_end(const struct sb_session *s, uvaddr_t a, uint32_t len)
{
	const struct vm_wwatch *w = &s->s_watch;
	uvaddr_t end = a + len;
	for (uvaddr_t pg = (end - 1) & ~(uvaddr_t)PAGE_MASK; len > 0; pg -= PAGE_SIZE) {
		const struct vm_wspan &sp = w->ww_span[(pg - w->ww_base) >> PAGE_SHIFT];
		uint32_t lo = a > pg ? a - pg : 0;
		uint32_t hi = end - pg < PAGE_SIZE ? end - pg : PAGE_SIZE;
		if (sp.lo < sp.hi && sp.lo < hi && sp.hi > lo)
			return (uint32_t)(pg + (sp.hi < hi ? sp.hi : hi) - a);
		if (pg <= a)
			break;
	}
	return 0;
}

static int session_space(struct sb_session *s)
{
	struct proc *p = s->s_proc;
	int error = vmspace_exec(p, M_WAITOK);
	if (error != 0)
		return error;
	struct vmspace *vm = vmspace_of(p);
	s->s_watch.ww_base = SB_DATA;
	s->s_watch.ww_npages = SB_DATA_PAGES;
	s->s_watch.ww_span = s->s_span;
	vm->vm_wwatch = &s->s_watch;
	if ((error = vm_map_anon(vm, SB_TEXT, PAGE_SIZE, VM_PROT_READ)) != 0)
		return error;
	return vm_map_anon(vm, USRSTACK - SB_STACK_SIZE, SB_STACK_SIZE, VM_PROT_READ | VM_PROT_WRITE);
}

// The segments' area grows to what the largest call needed.
static int map_data(struct sb_session *s, uint32_t need)
{
	uint32_t want = (uint32_t)round_page(need);
	if (want <= s->s_mapped)
		return 0;
	int error = vm_map_anon(vmspace_of(s->s_proc), SB_DATA + s->s_mapped, want - s->s_mapped,
	    VM_PROT_READ | VM_PROT_WRITE);
	if (error == 0)
		s->s_mapped = want;
	return error;
}

// The session's voluntary switches: a call that sleeps adds one.
static long session_nvcsw(struct sb_session *s)
{
	struct proc *p = s->s_proc;
	return p->p_stats != nullptr ? p->p_stats->p_ru.ru_nvcsw : 0;
}

// Whether the system-call entry reads argument words from the user stack
// for this number: only a call of more words than the registers hold (the
// indirect calls always may). The others' stack words are never read, and
// writing them cost every call a copy out and its address translation.
static bool call_reads_stack(struct proc *p, uint32_t number)
{
	if (number == (uint32_t)SYS_syscall || number == (uint32_t)SYS___syscall)
		return true;
	const struct sysentvec *sv = p->p_sysent != nullptr ? p->p_sysent : &native_sysvec;
	if (sv->sv_mask != 0)
		number &= sv->sv_mask;
	const struct sysent *callp = number >= (uint32_t)sv->sv_size ? &sv->sv_table[0] : &sv->sv_table[number];
	return (callp->sy_narg & SYF_ARGMASK) > 4;
}

// Runs one decoded call; fills the reply's error and return words and the
// user addresses of the segments. *slept: the call slept in the kernel.
static void run_call(struct sb_session *s, const struct sb_request *rq, struct sb_reply *rp, uvaddr_t *addr,
    bool *slept)
{
	rp->seq = rq->seq;
	uint32_t off = 0;
	for (unsigned i = 0; i < rq->nbufs; i++) {
		off = (off + 7) & ~7u;
		addr[i] = SB_DATA + off;
		off += rq->buf[i].len;
	}
	if (rq->number > SWI_NUMBER_MAX) {
		rp->error = ENOSYS;
		return;
	}
	int error = map_data(s, off);
	for (unsigned i = 0; error == 0 && i < rq->nbufs; i++) {
		const struct sb_buffer &b = rq->buf[i];
		if (b.dir & SB_BUF_IN)
			error = copyout(b.data, addr[i], b.len);
		else
			error = zero_out(s, addr[i], b.len);
	}
	if (error != 0) {
		rp->error = (uint32_t)error;
		return;
	}

	uint32_t w[SB_MAXARGS] = {};
	for (unsigned i = 0; i < rq->nargs; i++)
		w[i] = rq->argkind[i] == SB_ARG_BUFFER ? addr[rq->argval[i]] : rq->argval[i];
	uint8_t stackargs[16];
	for (int i = 0; i < 4; i++)
		le32enc(stackargs + 4 * i, w[4 + i]);
	if (call_reads_stack(s->s_proc, rq->number) && copyout(stackargs, SB_SP, sizeof(stackargs)) != 0) {
		rp->error = EFAULT;
		return;
	}
	// The session is the program that runs the swi, and the instruction
	// is its own: the entry takes it from here, at every try of a
	// restarted call too. Not written into the text page: a call could
	// have mapped a file there (the write went into a page the client
	// could only read), and each call paid two user-address translations.
	const uint32_t insn = SWI_INSN | rq->number;

	struct trapframe tf = {};
	tf.tf_spsr = PSR_USR32_MODE;
	tf.tf_r0 = w[0];
	tf.tf_r1 = w[1];
	tf.tf_r2 = w[2];
	tf.tf_r3 = w[3];
	tf.tf_usr_sp = SB_SP;
	tf.tf_pc = SB_TEXT + 4;
	s->s_busy = true;
	// Kept if the call ends the process: its exit frame names the call.
	s->s_seq = rq->seq;
	// A stop that came since the last call holds this one back.
	session_check_kill();
	long nvcsw = session_nvcsw(s);
	for (;;) {
		swi_entry_insn(&tf, insn);
		session_check_kill();
		// A return into a signal handler the client installed: nothing
		// runs it, so its return is played at once.
		if (tf.tf_pc != SB_TEXT && tf.tf_pc != SB_TEXT + 4) {
			struct sigreturn_args sa = {tf.tf_usr_sp};
			if (sys_sigreturn(curthread, &sa) != EJUSTRETURN) {
				tf.tf_pc = SB_TEXT + 4;
				tf.tf_spsr |= PSR_C_bit;
				tf.tf_r0 = EFAULT;
			}
		}
		// A restarted call moves pc back onto the swi: the processor
		// would take it again, unless the client has gone.
		if (tf.tf_pc != SB_TEXT || hostif_bridge_poll(s->s_id) < 0)
			break;
		tf.tf_pc = SB_TEXT + 4;
	}
	s->s_busy = false;
	// Recorded before the answer goes out: once its client has it (a
	// socket it opened, say), the listener must not take this session
	// for an idle one to give a new client its slot.
	s->s_files = session_holds_files();
	s->s_seq = 0;
	*slept = session_nvcsw(s) != nvcsw;
	if (tf.tf_pc == SB_TEXT) {
		rp->error = EINTR;
	} else if (tf.tf_spsr & PSR_C_bit) {
		rp->error = tf.tf_r0;
	} else {
		rp->rv0 = tf.tf_r0;
		rp->rv1 = tf.tf_r1;
	}
}

// A client asks for its request ring: the host sends it with the reply;
// only a refusal is answered here.
static bool open_ring(struct sb_session *s, const uint8_t *frame, uint32_t len)
{
	struct sb_reply rp = {};
	if (!sb_decode_ring(frame, len, &rp.seq))
		rp.error = EINVAL;
	else if ((rp.error = (uint32_t)hostif_bridge_ring_open(s->s_id, rp.seq, s)) == 0) {
		s->s_ring_line = hostif_bridge_ring_line(s->s_id);
		return s->s_ring = true;
	}
	uint8_t out[SB_REPLY_HDRLEN];
	size_t n = sb_encode_reply(&rp, out, sizeof(out));
	return hostif_bridge_send(s->s_id, out, n) == 0;
}

// Zero bytes at the end of k bytes at p.
static uint32_t zero_run_back(const uint8_t *p, uint32_t k)
{
	uint32_t i = k;
	while (i > 0 && ((uintptr_t)(p + i) & 7) != 0) {
		if (p[i - 1] != 0)
			return k - i;
		i--;
	}
	while (i >= 8 && *(const uint64_t *)(const void *)(p + i - 8) == 0)
		i -= 8;
	while (i > 0 && p[i - 1] == 0)
		i--;
	return k - i;
}

// Zero bytes that end the user range [a, a + n); 0 when a page of it
// cannot be read (the copy then decides what goes back).
static uint32_t zero_tail(struct vmspace *vm, uvaddr_t a, uint32_t n)
{
	uint32_t zeros = 0;
	while (zeros < n) {
		uvaddr_t end = a + (n - zeros);
		uvaddr_t from = (end - 1) & ~(uvaddr_t)PAGE_MASK;
		if (from < a)
			from = a;
		const uint8_t *p = (const uint8_t *)pmap_user_translate(vm, from, VM_PROT_READ);
		if (p == nullptr)
			return 0;
		uint32_t k = (uint32_t)(end - from);
		uint32_t z = zero_run_back(p, k);
		zeros += z;
		if (z < k)
			break;
	}
	return zeros;
}

static void session_main(void *arg);
static void give_way(struct sb_session *s);

// The thread the processor runs next, when it is a session with a ring:
// its client's request line comes over while this call runs, not when that
// session takes it (with many clients every take waited for the line).
static void fetch_next_request(void)
{
	// Nothing else runnable (one client calling): no lock to take.
	if (!sched_runnable_nonidle())
		return;
	mtx_lock_spin(&sched_lock);
	struct kse *ke = runq_choose(&runq);
	struct thread *td = ke != nullptr ? ke->ke_thread : nullptr;
	// A runnable session's record stays until its process is reaped.
	if (td != nullptr && td->td_fork_func == session_main) {
		const struct sb_session *next = (const struct sb_session *)td->td_fork_arg;
		if (next != nullptr && next->s_ring_line != nullptr)
			__builtin_prefetch(next->s_ring_line);
	}
	mtx_unlock_spin(&sched_lock);
}

// Answers one frame; false when the client is gone.
static bool handle_frame(struct sb_session *s, const uint8_t *frame, uint32_t len)
{
	struct sb_request rq;
	// Only the head is cleared: a segment's words are read up to nbufs,
	// each set before. Clearing the three arrays whole was a tenth of the
	// call's own time.
	struct sb_reply rp;
	rp.seq = rp.error = rp.rv0 = rp.rv1 = 0;
	rp.nbufs = 0;
	uvaddr_t addr[SB_MAXBUFS];
	bool slept = false;
	if (sb_frame_kind(frame, len) == SB_KIND_RING)
		return open_ring(s, frame, len);
	fetch_next_request();
	if (!sb_decode_request(frame, len, &rq)) {
		rp.seq = rq.seq;
		rp.error = EINVAL;
		rq.nbufs = 0;
		s->s_wrote = false;
	} else {
		s->s_wrote = rq.number == SYS_write || rq.number == SYS_writev;
		// Any call but a write may look at what the drainers owe: they
		// run first (see session_spin).
		if (s->s_batch > 0 && !s->s_wrote)
			give_way(s);
		run_call(s, &rq, &rp, addr, &slept);
	}
	if (sb_trace)
		printf("sysbridge%d: call %u: error %u\n", s->s_unit, rq.number, rp.error);
	// Out and in-out segments go back, as the call left them.
	for (unsigned i = 0; i < rq.nbufs; i++) {
		if (rq.buf[i].dir & SB_BUF_OUT) {
			rp.index[rp.nbufs] = (uint8_t)i;
			rp.len[rp.nbufs++] = rq.buf[i].len;
		}
	}
	size_t size = sb_reply_size(&rp);
	uint8_t small[SB_REPLY_SMALL];
	// Past its written end a segment is zeros: only the bytes before it are
	// copied. In the ring, the zeros that end the reply are left for the
	// client to add: a daemon's 64 KB read mostly comes back as the zeros it
	// went out as, and the bytes would cross to the client's processor. So
	// the ring's room is asked for the bytes before those zeros alone: a
	// 128 KB read of a short message is answered there, where counting its
	// whole buffer sent every such read by the socket and its wake-ups.
	uint32_t keep[SB_MAXBUFS], pad[SB_MAXBUFS], tail[SB_MAXBUFS];
	size_t zeros = 0;
	for (unsigned i = 0; i < rp.nbufs; i++) {
		keep[i] = written_end(s, addr[rp.index[i]], rp.len[i]);
		pad[i] = rp.len[i] - keep[i];
	}
	unsigned first_tail = rp.nbufs;
	if (size > sizeof(small)) {
		for (unsigned i = rp.nbufs; i-- > 0;) {
			tail[i] = zero_tail(vmspace_of(s->s_proc), addr[rp.index[i]], keep[i]);
			zeros += pad[i] + tail[i];
			first_tail = i;
			if (tail[i] < keep[i])
				break;
		}
	}
	// A large reply to a ring request is built in the ring itself.
	uint8_t *out = small, *ring = nullptr;
	if (size > sizeof(small) &&
	    (out = ring = (uint8_t *)hostif_bridge_reply_room(s->s_id, size - zeros)) == nullptr)
		out = (uint8_t *)malloc(size, M_SYSBRIDGE, M_WAITOK);
	if (ring != nullptr) {
		for (unsigned i = first_tail; i < rp.nbufs; i++) {
			keep[i] -= tail[i];
			pad[i] = 0;
		}
	} else {
		zeros = 0;
	}
	size_t off = sb_encode_reply_head(&rp, out, size);
	for (unsigned i = 0; i < rp.nbufs; i++) {
		uint32_t n = keep[i];
		// A segment the call unmapped reads back as zeros.
		if (n > 0 && copyin(addr[rp.index[i]], out + off, n) != 0)
			bzero(out + off, n);
		off += n;
		bzero(out + off, pad[i]);
		off += pad[i];
	}
	int r = ring != nullptr ? hostif_bridge_reply_done(s->s_id, size - zeros, zeros, slept)
				: hostif_bridge_answer(s->s_id, out, size, slept);
	if (out != small && out != ring)
		free(out, M_SYSBRIDGE);
	return r == 0;
}

// Answers a frame whose length word is out of bounds, before the client
// is dropped: the stream cannot be followed past it.
static void framing_error(struct sb_session *s)
{
	struct sb_reply rp = {};
	rp.error = EINVAL;
	uint8_t out[SB_REPLY_HDRLEN];
	size_t n = sb_encode_reply(&rp, out, sizeof(out));
	hostif_bridge_send(s->s_id, out, n);
}

static bool grow_inbuf(struct sb_session *s, uint32_t need)
{
	if (need <= s->s_cap)
		return true;
	uint8_t *n = (uint8_t *)malloc(need, M_SYSBRIDGE, M_WAITOK);
	if (s->s_have > 0)
		bcopy(s->s_in, n, s->s_have);
	if (s->s_in != nullptr)
		free(s->s_in, M_SYSBRIDGE);
	s->s_in = n;
	s->s_cap = need;
	return true;
}

// Handles the whole frames received (*frames counts them); false to drop
// the client.
static bool handle_input(struct sb_session *s, uint32_t *want, uint32_t *frames)
{
	uint32_t done = 0;
	bool ok = true;
	*want = 0;
	*frames = 0;
	while (s->s_have - done >= 4) {
		uint32_t total;
		if (sb_frame_check(s->s_in + done, s->s_have - done, &total) == sb_frame_status::bad) {
			framing_error(s);
			ok = false;
			break;
		}
		if (s->s_have - done < total) {
			*want = total;
			break;
		}
		if (!handle_frame(s, s->s_in + done, total)) {
			ok = false;
			break;
		}
		done += total;
		s->s_last = ticks;
		s->s_served = true;
		(*frames)++;
	}
	if (done > 0 && ok) {
		s->s_have -= done;
		if (s->s_have > 0)
			bcopy(s->s_in + done, s->s_in, s->s_have);
	}
	if (ok && *want > s->s_cap)
		grow_inbuf(s, *want);
	return ok;
}

// Wakes the sessions named in who (a session that gave way looks at its
// ring when back, and needs no news); true when self is among them. With
// interrupts masked, so no session is freed in between.
static bool wake_named(struct sb_session *self, void *const *who, int n)
{
	bool mine = false;
	for (int i = 0; i < n; i++) {
		struct sb_session *w = (struct sb_session *)who[i];
		if (w == self)
			mine = true;
		else if (!w->s_yielding)
			session_news(w);
	}
	return mine;
}

// Gives the processor to the runnable threads and stays runnable itself.
static void give_way(struct sb_session *s)
{
	s->s_yielding = true;
	s->s_batch = 0;
	mtx_lock_spin(&sched_lock);
	// The session that gave way first mostly runs next: its client's
	// request is fetched during the switch, not after it (a sixth of
	// each call with two clients was that line's wait).
	struct sb_session *next = TAILQ_FIRST(&sb_yielders);
	if (next != nullptr && next->s_ring_line != nullptr)
		__builtin_prefetch(next->s_ring_line);
	TAILQ_INSERT_TAIL(&sb_yielders, s, s_ylink);
	sb_yielding++;
	mi_switch(SW_VOL, nullptr);
	sb_yielding--;
	TAILQ_REMOVE(&sb_yielders, s, s_ylink);
	mtx_unlock_spin(&sched_lock);
	s->s_yielding = false;
}

// Whether every thread waiting for the processor (idle class aside) is a
// drainer.
static bool only_drainers_runnable(void)
{
	bool only = true;
	mtx_lock_spin(&sched_lock);
	for (int q = 0; q < PRI_MIN_IDLE / RQ_PPQ && only; q++) {
		if ((runq.rq_status[q / RQB_BPW] & (1u << (q % RQB_BPW))) == 0)
			continue;
		struct kse *ke;
		TAILQ_FOREACH(ke, &runq.rq_queues[q], ke_procq) {
			void (*body)(void *) = ke->ke_thread->td_fork_func;
			size_t i = 0;
			while (i < nitems(sb_drainers) && sb_drainers[i] != body)
				i++;
			if (i == nitems(sb_drainers)) {
				only = false;
				break;
			}
		}
	}
	mtx_unlock_spin(&sched_lock);
	return only;
}

// Whether a session that has just answered a write may take its client's
// next write before the drainers run. What the drainers send is the same
// records in the same order, with the same markers and acknowledgements,
// only in one turn for several writes instead of one a write; so nothing a
// peer, daemon or test sees changes as long as none of them can look in
// between, and each of these lets the drainers run first:
// - any call but a write (a read of the writer's own socket, a wait for an
//   acknowledgement or a marker, a select, a close): handle_frame gives way
//   before it runs;
// - a write that sleeps (a full buffer, a lock): its sleep lets them run;
// - a client that does not send its next call within SB_BATCH_SPIN_NS
//   (idle, or busy elsewhere), another client's request, or any thread
//   runnable but the drainers (the stack, a timer, another session): the
//   session gives way at once, as it did after every call;
// - a run of SB_BATCH_CALLS writes or one that reaches the next tick: a
//   flood does not hold an engine's records back for longer.
static bool batch_may_grow(struct sb_session *s)
{
	if (!s->s_ring || !s->s_wrote)
		return false;
	if (s->s_batch == 0)
		s->s_batch_tick = ticks;
	else if (s->s_batch >= SB_BATCH_CALLS || ticks != s->s_batch_tick)
		return false;
	return only_drainers_runnable();
}

// With nothing else to run, a session watches the busy rings itself for a
// while instead of sleeping to be woken by the idle processor: a call then
// costs no switch, wake-up or time-out. Requests in other rings wake their
// sessions, all those waiting at once. A session that has just answered a
// call then stays runnable and gives way to them, instead of sleeping: each
// call of many busy clients costs one switch, not a wake-up and a sleep with
// its signal checks and its time-out set and stopped; by its next turn its
// client has mostly sent the next call. One back from giving way with
// nothing to answer watches the rings while only sessions that gave way
// wait for the processor, and sleeps otherwise or once another's request
// comes first. True when its own client's request may wait.
static bool session_spin(struct sb_session *s)
{
	if (sb_idle_spin_ns == 0)
		return false;
	bool served = s->s_served;
	s->s_served = false;
	void *who[16];
	int n;
	// Idle-class work (the page-zeroing thread) runs only when nothing
	// else does: the watch comes before it.
	if (sched_runnable_nonidle()) {
		if (!served) {
			// Its client was answered before theirs, so its next call
			// mostly comes first: with two clients a sixth of the calls
			// found it not yet there, and each such session slept and
			// was woken again, dearer than the call. Any other thread
			// runnable (a woken session, the stack's) is let run.
			if (sched_load() > 1 + sb_yielding)
				return false;
			uint32_t m = disable_interrupts(I32_bit);
			n = hostif_bridge_ring_wait(sb_idle_spin_ns, who, (int)nitems(who));
			bool mine = wake_named(s, who, n);
			restore_interrupts(m);
			return mine;
		}
		// A writer faster than the drainers: its next write first, so
		// their next turn serves both.
		if (batch_may_grow(s)) {
			uint32_t m = disable_interrupts(I32_bit);
			n = hostif_bridge_ring_wait(SB_BATCH_SPIN_NS, who, (int)nitems(who));
			bool mine = wake_named(s, who, n);
			restore_interrupts(m);
			if (mine && n == 1) {
				s->s_batch++;
				return true;
			}
		}
		// Sessions passing the processor among themselves must not hold
		// off the sleeping ones whose requests wait.
		uint32_t m = disable_interrupts(I32_bit);
		do {
			n = hostif_bridge_ring_ready(who, (int)nitems(who));
			wake_named(s, who, n);
		} while (n == (int)nitems(who));
		restore_interrupts(m);
		give_way(s);
		return true;
	}
	uint32_t m = disable_interrupts(I32_bit);
	n = hostif_bridge_ring_wait(sb_idle_spin_ns, who, (int)nitems(who));
	bool mine = wake_named(s, who, n);
	restore_interrupts(m);
	if (mine)
		return true;
	if (n > 0 && served) {
		give_way(s);
		return true;
	}
	return false;
}

static void ignore_signals(struct proc *p)
{
	// The client is on the other side of a socket: signals its calls
	// raise (SIGSYS for an absent call, say) have nobody to go to. A
	// stopped session must still be continued, so SIGCONT keeps its
	// default, as a process's ignore set never holds it.
	struct sigacts *ps = p->p_sigacts;
	mtx_lock(&ps->ps_mtx);
	for (int sig = 1; sig <= _SIG_MAXSIG; sig++)
		if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCONT)
			SIGADDSET(ps->ps_sigignore, sig);
	mtx_unlock(&ps->ps_mtx);
}

// A session the listener chose to give its slot to a new client ends with
// the close frame, once idle. One that took a descriptor meanwhile is kept
// (its slot is taken back, over the limit if need be): its descriptors are
// state the client counts on.
static bool session_shed(struct sb_session *s)
{
	s->s_files = session_holds_files();
	mtx_lock(&sb_list_mtx);
	bool shed = s->s_shed;
	if (shed && s->s_files) {
		s->s_shed = shed = false;
		sb_nsessions++;
	}
	int limit = sb_maxsessions;
	mtx_unlock(&sb_list_mtx);
	if (shed)
		send_close(s->s_id, SB_ECONNABORTED, (uint32_t)limit);
	return shed;
}

static void session_main(void *arg)
{
	struct sb_session *s = (struct sb_session *)arg;
	ignore_signals(s->s_proc);
	// A client names files from the root start-up mounts.
	vfs_mountroot_await();
	bool ok = session_space(s) == 0;
	if (!ok)
		printf("sysbridge%d: no user address space\n", s->s_unit);
	if (ok)
		grow_inbuf(s, SB_INBUF_MIN);
	hostif_bridge_own(s->s_id, s);
	s->s_last = ticks;
	while (ok) {
		unsigned gen = session_gen(s);
		uint32_t want, frames;
		ok = handle_input(s, &want, &frames);
		if (!ok)
			break;
		// Take only up to the end of a frame whose length is known. Right
		// after answering its ring's request with nothing left over, a
		// session does not ask: its client has had no time for the next
		// one, the look cost the host lock on every call, and any other
		// input comes with news or a look of the watch, which follow.
		uint32_t room = (want > 0 ? want : s->s_cap) - s->s_have;
		bool ask = !(frames > 0 && s->s_ring && s->s_have == 0 && sb_idle_spin_ns != 0);
		long n = ask ? hostif_bridge_recv(s->s_id, s->s_in + s->s_have, room) : 0;
		if (n < 0)
			break;
		if (n == 0) {
			if (session_spin(s) || !ask)
				continue;
			// No call in progress: a client that sends no whole call
			// for the idle time-out gives its slot back, unless it
			// keeps descriptors open (a daemon's sockets are state the
			// time-out must not throw away).
			if (session_shed(s))
				break;
			int timo = 0;
			// On the virtual clock a client's pause between calls can
			// be any length of kernel time (the clock jumps to the next
			// timer whenever the processor idles): no time-out there.
			int limit = hostif_clock_is_virtual() ? 0 : sb_idle_timeout;
			if (limit > 0 && s->s_files) {
				s->s_last = ticks;
				limit = 0;
			}
			if (limit > 0) {
				long left = (long)limit * hz - (long)(ticks - s->s_last);
				if (left <= 0) {
					send_close(s->s_id, SB_ETIMEDOUT, (uint32_t)limit);
					break;
				}
				timo = left > INT_MAX ? INT_MAX : (int)left;
			}
			// From here on the sessions giving way look at its ring.
			if (s->s_ring && hostif_bridge_park(s->s_id))
				continue;
			wait_session(s, gen, timo);
			session_check_kill();
			continue;
		}
		s->s_have += (uint32_t)n;
	}

	// The listener, its parent, reaps it and ends the session; the client
	// is gone or broke the stream, so no exit frame.
	s->s_dropped = true;
	exit1(curthread, 0);
}

// After the session's process was reaped: unless the driver ended it, the
// exit frame with the status its parent collected, then the close (the
// host writes what is queued first).
static void session_end(struct sb_session *s, int status)
{
	struct sb_exit ex = {s->s_seq, (uint32_t)status};
	uint8_t out[SB_EXIT_LEN];
	size_t n = sb_encode_exit(&ex, out, sizeof(out));
	if (!s->s_dropped && hostif_bridge_poll(s->s_id) >= 0)
		(void)hostif_bridge_send(s->s_id, out, n);
	hostif_bridge_close(s->s_id);
	if (sb_trace)
		printf("sysbridge%d: process %d ended, status %#x\n", s->s_unit, s->s_pid, (unsigned)status);
	if (s->s_in != nullptr)
		free(s->s_in, M_SYSBRIDGE);
	free(s, M_SYSBRIDGE);
}

// Reaps the sessions whose processes have exited. True while one is
// exiting but not yet a zombie: it is looked at again shortly.
static bool reap_sessions(void)
{
	struct thread *td = curthread;
	for (;;) {
		int status = 0;
		if (kern_wait(td, -1, &status, WNOHANG, nullptr) != 0 || td->td_retval[0] == 0)
			break;
		pid_t pid = (pid_t)td->td_retval[0];
		mtx_lock(&sb_list_mtx);
		struct sb_session *s;
		LIST_FOREACH(s, &sb_sessions, s_link)
			if (s->s_pid == pid)
				break;
		if (s != nullptr) {
			LIST_REMOVE(s, s_link);
			sb_units[s->s_unit] = 0;
			if (!s->s_shed)
				sb_nsessions--;
		}
		mtx_unlock(&sb_list_mtx);
		if (s != nullptr)
			session_end(s, status);
	}
	bool exiting = false;
	mtx_lock(&sb_list_mtx);
	struct sb_session *s;
	LIST_FOREACH(s, &sb_sessions, s_link) {
		PROC_LOCK(s->s_proc);
		exiting = exiting || (s->s_proc->p_flag & P_WEXIT) != 0;
		PROC_UNLOCK(s->s_proc);
	}
	mtx_unlock(&sb_list_mtx);
	return exiting;
}

// The idle processor watches the busy rings: a request in one wakes its
// session at once, without the doorbell and the interrupt. Interrupts are
// masked, so no thread runs (and no session is freed) in between.
static bool sysbridge_idle(void)
{
	void *who[16];
	int n = hostif_bridge_ring_wait(sb_idle_spin_ns, who, (int)nitems(who));
	wake_named(nullptr, who, n);
	return n > 0;
}

// A session's process began to exit: news for the listener.
static void sysbridge_proc_exit(void *, struct proc *p)
{
	if (sb_listener == nullptr || p->p_pptr != sb_listener)
		return;
	// A process sharing the space (a vfork child) may outlive the session,
	// whose record holds the watch.
	if (p->p_vmspace != nullptr)
		p->p_vmspace->vm_wwatch = nullptr;
	mtx_lock_spin(&sb_wait_mtx);
	sb_gen++;
	wakeup(&sb_gen);
	mtx_unlock_spin(&sb_wait_mtx);
}

// A free unit, the table doubling while under the limit; -1 when every
// slot the limit allows is taken. Called with sb_list_mtx held.
static int alloc_unit(void)
{
	if (sb_nsessions >= sb_maxsessions)
		return -1;
	for (int i = 0; i < sb_nunits; i++) {
		if (!sb_units[i]) {
			sb_units[i] = 1;
			return i;
		}
	}
	int n = sb_nunits == 0 ? SB_UNITS_MIN : 2 * sb_nunits;
	uint8_t *t = (uint8_t *)malloc((size_t)n, M_SYSBRIDGE, M_NOWAIT | M_ZERO);
	if (t == nullptr)
		return -1;
	if (sb_units != nullptr) {
		bcopy(sb_units, t, (size_t)sb_nunits);
		free(sb_units, M_SYSBRIDGE);
	}
	int unit = sb_nunits;
	sb_units = t;
	sb_nunits = n;
	sb_units[unit] = 1;
	return unit;
}

// With every slot taken, a slot for a new client: first one whose session
// is ending anyway (its process exits, or its client left and it is not
// stopped), else the slot of the session idle the longest, so idle sessions
// never shut a new client out. A session in a call, holding descriptors (a
// daemon's state), with input waiting or stopped is not idle. The slot is
// given up at once; the session's process ends on its own. Called with
// sb_list_mtx held; false when every session is busy.
static bool free_slot(void)
{
	struct sb_session *s, *ending = nullptr, *idle = nullptr;
	LIST_FOREACH(s, &sb_sessions, s_link) {
		if (s->s_shed)
			continue;
		int state = hostif_bridge_poll(s->s_id);
		PROC_LOCK(s->s_proc);
		bool exiting = (s->s_proc->p_flag & P_WEXIT) != 0;
		bool stopped = P_SHOULDSTOP(s->s_proc);
		PROC_UNLOCK(s->s_proc);
		if (exiting || (state < 0 && !stopped)) {
			ending = s;
			break;
		}
		if (stopped || state != 0 || s->s_busy || s->s_files)
			continue;
		// The list is newest first: a tie goes to the older session.
		if (idle == nullptr || s->s_last - idle->s_last <= 0)
			idle = s;
	}
	struct sb_session *victim = ending != nullptr ? ending : idle;
	if (victim == nullptr)
		return false;
	victim->s_shed = true;
	sb_nsessions--;
	if (victim == idle)
		session_news(victim);       // it ends at its next look
	return true;
}

// A session is the host user that connected: root is the superuser, any
// other user is itself, with its groups. The process has not run yet.
static void session_cred(struct proc *p, const struct hostif_bridge_cred *hc)
{
	struct uidinfo *uip = uifind((uid_t)hc->uid);
	struct ucred *nc = crget();
	PROC_LOCK(p);
	struct ucred *oc = p->p_ucred;
	crcopy(nc, oc);
	change_ruid(nc, uip);
	change_euid(nc, uip);
	change_svuid(nc, (uid_t)hc->uid);
	change_egid(nc, (gid_t)hc->gid);
	change_rgid(nc, (gid_t)hc->gid);
	change_svgid(nc, (gid_t)hc->gid);
	nc->cr_ngroups = 1;
	for (uint32_t i = 0; i < hc->ngroups && nc->cr_ngroups < NGROUPS; i++)
		nc->cr_groups[nc->cr_ngroups++] = (gid_t)hc->groups[i];
	p->p_ucred = nc;
	PROC_UNLOCK(p);
	uifree(uip);
	crfree(oc);
	cred_update_thread(FIRST_THREAD_IN_PROC(p));
}

// Sessions run their clients' calls, and the listener their connects:
// while one waits for the processor, a client's user process does, which
// livelock prevention keeps a share for. Before the process first runs.
static void sb_standin(struct proc *p)
{
	PROC_LOCK(p);
	p->p_standin = true;
	PROC_UNLOCK(p);
}

static void start_session(int id)
{
	struct hostif_bridge_cred cred;
	if (hostif_bridge_peer(id, &cred) != 0) {
		send_close(id, SB_EACCES, 0);
		hostif_bridge_close(id);
		return;
	}
	mtx_lock(&sb_list_mtx);
	int unit = sb_nsessions < sb_maxsessions || free_slot() ? alloc_unit() : -1;
	if (unit < 0) {
		int limit = sb_maxsessions;
		mtx_unlock(&sb_list_mtx);
		send_close(id, SB_EPROCLIM, (uint32_t)limit);
		hostif_bridge_close(id);
		return;
	}
	sb_nsessions++;
	mtx_unlock(&sb_list_mtx);

	struct sb_session *s = (struct sb_session *)malloc(sizeof(*s), M_SYSBRIDGE, M_WAITOK | M_ZERO);
	s->s_id = id;
	s->s_unit = unit;
	s->s_last = ticks;
	struct proc *p;
	int error = kthread_create(session_main, s, &p, RFSTOPPED, 0, "sysbridge%d", unit);
	if (error != 0) {
		mtx_lock(&sb_list_mtx);
		sb_units[unit] = 0;
		sb_nsessions--;
		mtx_unlock(&sb_list_mtx);
		free(s, M_SYSBRIDGE);
		send_close(id, SB_EPROCLIM, (uint32_t)sb_maxsessions);
		hostif_bridge_close(id);
		return;
	}
	s->s_proc = p;
	s->s_pid = p->p_pid;
	sb_standin(p);
	session_cred(p, &cred);
	// The listener is the parent: it collects the exit status.
	sx_xlock(&proctree_lock);
	PROC_LOCK(p);
	proc_reparent(p, curthread->td_proc);
	PROC_UNLOCK(p);
	sx_xunlock(&proctree_lock);
	mtx_lock(&sb_list_mtx);
	LIST_INSERT_HEAD(&sb_sessions, s, s_link);
	mtx_unlock(&sb_list_mtx);
	struct thread *td = FIRST_THREAD_IN_PROC(p);
	mtx_lock_spin(&sched_lock);
	setrunqueue(td, SRQ_BORING);
	mtx_unlock_spin(&sched_lock);
}

// A client that hangs up in the middle of a call: the call's sleep, if it
// can be interrupted, ends as a signal would end it. True while such a
// session is still inside its call.
static bool abort_orphaned_calls(void)
{
	bool pending = false;
	mtx_lock(&sb_list_mtx);
	struct sb_session *s;
	LIST_FOREACH(s, &sb_sessions, s_link) {
		if (!s->s_busy || hostif_bridge_poll(s->s_id) >= 0 || (s->s_proc->p_flag & P_WEXIT))
			continue;
		pending = true;
		struct thread *td = FIRST_THREAD_IN_PROC(s->s_proc);
		mtx_lock_spin(&sched_lock);
		if ((td->td_flags & TDF_SINTR) && TD_ON_SLEEPQ(td))
			sleepq_abort(td, EINTR);
		mtx_unlock_spin(&sched_lock);
	}
	mtx_unlock(&sb_list_mtx);
	return pending;
}

// Hands a client's news to its session only.
static void wake_client(int id)
{
	mtx_lock(&sb_list_mtx);
	struct sb_session *s;
	LIST_FOREACH(s, &sb_sessions, s_link)
		if (s->s_id == id)
			break;
	if (s != nullptr)
		session_news(s);
	mtx_unlock(&sb_list_mtx);
}

static void listener_main(void *)
{
	// It waits for its sessions itself (a kernel process's children
	// would go to init).
	struct proc *p = curthread->td_proc;
	PROC_LOCK(p);
	mtx_lock(&p->p_sigacts->ps_mtx);
	p->p_sigacts->ps_flag &= ~PS_NOCLDWAIT;
	mtx_unlock(&p->p_sigacts->ps_mtx);
	PROC_UNLOCK(p);
	ignore_signals(p);
	hostif_bridge_start();
	for (;;) {
		unsigned gen = news_gen();
		int id;
		bool pending = reap_sessions();
		while ((id = hostif_bridge_accept()) > 0)
			start_session(id);
		while ((id = hostif_bridge_news()) > 0)
			wake_client(id);
		// A call that keeps sleeping after the abort is looked at again.
		pending = abort_orphaned_calls() || pending;
		wait_news(gen, "sbaccept", pending ? hz / 10 + 1 : 0);
	}
}

static int sysbridge_probe(device_t dev)
{
	device_set_desc(dev, "System-call bridge");
	return 0;
}

static int sysbridge_attach(device_t dev)
{
	int rid = 0;
	struct resource *irq = bus_alloc_resource_any(dev, SYS_RES_IRQ, &rid, RF_ACTIVE);
	if (irq == nullptr) {
		device_printf(dev, "no interrupt\n");
		return ENXIO;
	}
	void *cookie;
	int error = bus_setup_intr(dev, irq, INTR_TYPE_MISC | INTR_MPSAFE, sysbridge_intr, &sb_gen, &cookie);
	if (error != 0) {
		printf("sysbridge: no interrupt (%d)\n", error);
		bus_release_resource(dev, SYS_RES_IRQ, rid, irq);
		return ENXIO;
	}
	EVENTHANDLER_REGISTER(process_exit, sysbridge_proc_exit, nullptr, EVENTHANDLER_PRI_ANY);
	sb_idle_spin_ns = hostif_clock_is_virtual() ? 0 : SB_IDLE_SPIN_NS;
	sched_idle_poll = sysbridge_idle;
	error = kthread_create(listener_main, nullptr, &sb_listener, RFSTOPPED, 0, "sysbridge");
	if (error != 0) {
		printf("sysbridge: cannot start the listener (%d)\n", error);
		return 0;
	}
	sb_standin(sb_listener);
	struct thread *td = FIRST_THREAD_IN_PROC(sb_listener);
	mtx_lock_spin(&sched_lock);
	setrunqueue(td, SRQ_BORING);
	mtx_unlock_spin(&sched_lock);
	return 0;
}

static struct kobj_method_entry sysbridge_methods[] = {
	KOBJMETHOD(device_probe, sysbridge_probe),
	KOBJMETHOD(device_attach, sysbridge_attach),
	KOBJMETHOD_END,
};
static driver_t sysbridge_driver = {"sysbridge", sysbridge_methods, 0, nullptr, 0, nullptr};
static devclass_t sysbridge_devclass;
DRIVER_MODULE(sysbridge, mbus, sysbridge_driver, sysbridge_devclass, nullptr, nullptr);

// The bridge's interrupt, on the internal bus of the hosted board.
static struct obio_device sysbridge_row = {"sysbridge", 0, 0, {HOSTIF_IRQ_SYSBRIDGE, -1}, {-1}, 0, 0, 0, {}};

// Once the kernel threads run: the listener is one.
static void sysbridge_configure(void *)
{
	if (hostif_bridge_present())
		mbus_attach_hosted(&sysbridge_row);
}
SYSINIT(sysbridge, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, sysbridge_configure, nullptr);

// Processes of bridge sessions that still exist, zombies included: the
// tests' way to see that a departed client left nothing behind.
static int sysctl_sysbridge_procs(SYSCTL_HANDLER_ARGS)
{
	int n = 0;
	struct proc *p;
	sx_slock(&allproc_lock);
	LIST_FOREACH(p, &allproc, p_list)
		if (strncmp(p->p_comm, "sysbridge", 9) == 0 && p->p_comm[9] >= '0' && p->p_comm[9] <= '9')
			n++;
	LIST_FOREACH(p, &zombproc, p_list)
		if (strncmp(p->p_comm, "sysbridge", 9) == 0 && p->p_comm[9] >= '0' && p->p_comm[9] <= '9')
			n++;
	sx_sunlock(&allproc_lock);
	return sysctl_handle_int(oidp, &n, 0, req);
}

// A new idle time-out holds for the sessions already waiting: each looks
// at its clock again.
static int sysctl_sysbridge_idle(SYSCTL_HANDLER_ARGS)
{
	int v = sb_idle_timeout;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	sb_idle_timeout = v < 0 ? 0 : v;
	mtx_lock(&sb_list_mtx);
	struct sb_session *s;
	LIST_FOREACH(s, &sb_sessions, s_link)
		session_news(s);
	mtx_unlock(&sb_list_mtx);
	return 0;
}

SYSCTL_NODE(_debug, OID_AUTO, sysbridge, CTLFLAG_RD, nullptr, "System-call bridge");
SYSCTL_INT(_debug_sysbridge, OID_AUTO, trace, CTLFLAG_RW, &sb_trace, 0,
    "Log every call on the console");
SYSCTL_INT(_debug_sysbridge, OID_AUTO, max_sessions, CTLFLAG_RW, &sb_maxsessions, 0,
    "Sessions served at once; clients over it are refused");
SYSCTL_PROC(_debug_sysbridge, OID_AUTO, idle_timeout, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_sysbridge_idle, "I", "Seconds a session may wait for a call before it is closed (0: never)");
SYSCTL_INT(_debug_sysbridge, OID_AUTO, sessions, CTLFLAG_RD, &sb_nsessions, 0, "Clients being served");
SYSCTL_PROC(_debug_sysbridge, OID_AUTO, procs, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_sysbridge_procs,
    "I", "Session processes, zombies included");
