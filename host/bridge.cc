// The system-call bridge's host side: a UNIX-domain stream socket, and a
// host thread that accepts its clients and moves their bytes between the
// sockets and per-client queues. The thread never runs kernel code: it
// raises the bridge's interrupt, and the kernel's driver takes the bytes
// through the hostif_bridge_* calls on its own time.
//
// A client may also ask for a shared-memory request ring: its requests are
// then copied out of the ring into its input queue (once, before anything
// looks at them), and the reply to such a request is written back into the
// ring, with a futex wake-up only when the client sleeps. The idle
// processor watches the busy rings for a while; a client whose request is
// not taken soon rings its doorbell (an event counter the thread polls),
// and the thread raises the interrupt as for socket input. While socket
// calls come, the watching processor also reads the socket that carried
// input last (under the same lock), so such a call does not wait for the
// thread's wake-up either.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/bridge.h"
#include "host/ether.h"
#include "sys/dev/sysbridge/sysbridge_wire.h"
#include "sys/sys/abi/sysabi.h"
#include "host/hostif.h"
#include "host/machine.h"
#include "host/sched_slice.h"

namespace {

// Input waiting for the kernel, per client: room for the largest request.
constexpr size_t IN_LIMIT = (2u << 20) + 4096;
// Replies not yet read by the client: above this, its input is held back
// until it reads them, so a client that never reads cannot fill the host.
constexpr size_t OUT_LIMIT = 4u << 20;
// Clients accepted but not yet taken by the kernel.
constexpr size_t ACCEPT_LIMIT = 64;

struct client {
	int id;                     // its slot and the slot's generation (see slot_take)
	// What the watch reads at every look first, in one line.
	bool ring_owed = false;     // the kernel owes the ring a reply
	bool closing = false;       // the kernel is done with it
	bool hup = false;           // the peer went away (or an I/O error)
	uint8_t *ring = nullptr;    // the request ring, SB_RING_SIZE bytes shared with the client
	uint32_t ring_seen = 0;     // sequence of the last request copied out
	uint32_t ring_named = 0;    // sequence last named to the idle processor
	void *cookie = nullptr;     // the kernel's, named by hostif_bridge_ring_idle
	int fd;
	std::vector<uint8_t> in;
	size_t in_off = 0;
	std::vector<uint8_t> out;
	size_t out_off = 0;
	bool in_eof = false;        // the peer sends no more
	bool held = false;          // input held back for unread replies
	bool taken = false;         // handed to the kernel
	bool news = false;          // on the news queue
	int ring_bell = -1;         // the doorbell the client writes
	uint64_t bell_due = 0;      // a doorbell held while the processor watches
	uint32_t bell_seq = 0;      // the request waiting when it rang
	bool parked = false;        // its session sleeps for its next request
	bool in_parked = false;     // on parked
	// Spinning for its answers (see spin_budget).
	bool spin_grant = false;    // it may spin
	bool spin_fresh = false;    // answered since the last sweep
	uint32_t spin_calls = 0;    // answers since the grant, while others wait for one
	uint32_t spin_word = 0;     // what its ring's SB_RING_SPIN says
	uint32_t calls_round = 0;   // the round of answers it was last counted in
	uint32_t calls_word = 0;    // what its ring's SB_RING_CALLS says
	// Its answers (see ring_put).
	uint32_t rep_cnt = 0;       // what its ring's SB_RING_REP_CNT says: the kernel alone writes it
	bool ways_known = false;    // SB_RING_CLIENT_WAYS was read, at its first request
	bool fenced = false;        // it fences its own sleep: its answers are put without a fence
	// Who connected: the peer's credentials when it connected.
	bool cred_known = false;
	struct hostif_bridge_cred cred = {};
};

// A spinning waiter's hint to the processor (ARMv5 has none).
static inline void spin_pause(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#else
	__asm__ __volatile__("" ::: "memory");
#endif
}

// The host thread that runs the kernel's processor (set when the bridge
// starts): it alone takes mtx by its fast side.
thread_local bool on_processor;

// The thread and the processor each hold the lock briefly: the other
// spins for it a while before sleeping on it, as such a sleep costs the
// sleeper a host wake-up and the holder a futex call to end it.
//
// The processor takes it several times a call, and each take was a locked
// instruction that waited for the stores before it, the answer just put in
// the ring among them, whose line the spinning client holds (a quarter of
// the processor thread's time with many clients). So, where the host has
// the barriers, the lock is asymmetric. The processor takes it with a
// plain store of its word and a look at the other side's. Any other thread
// (the bridge's, which takes it seldom) takes the mutex among its peers,
// stores its own word, makes every thread of the process pass a full
// memory barrier (membarrier, private and expedited) and then waits for
// the processor's word to clear. If the processor's barrier came before
// its store, its look after the store reads the other's word and it backs
// off until that clears; if after, its store was visible before the other
// side's look, which then waits. Each side's release of its word is what
// the other's look acquires.
struct bridge_mutex {
	static constexpr int SPINS = 512;
	std::mutex m;                   // among the other threads (every thread, without asym)
	std::atomic<int> fast{0};       // the processor holds it or is taking it
	std::atomic<int> slow{0};       // another thread holds it or waits for it
	bool asym = false;              // set before a second thread takes it

	void lock()
	{
		if (asym && on_processor) {
			for (;;) {
				fast.store(1, std::memory_order_relaxed);
				// The other side's barrier stands for the fence; the
				// compiler must still keep the look after the store.
				std::atomic_signal_fence(std::memory_order_seq_cst);
				if (slow.load(std::memory_order_acquire) == 0)
					return;
				fast.store(0, std::memory_order_release);
				while (slow.load(std::memory_order_acquire) != 0)
					spin_pause();
			}
		}
		for (int i = 0; i < SPINS; i++) {
			if (m.try_lock())
				break;
			spin_pause();
			if (i == SPINS - 1)
				m.lock();
		}
		if (!asym)
			return;
		slow.store(1, std::memory_order_relaxed);
		syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
		for (unsigned i = 0; fast.load(std::memory_order_acquire) != 0; i++) {
			if (i < SPINS)
				spin_pause();
			else
				sched_yield();
		}
	}
	void unlock()
	{
		if (asym && on_processor) {
			fast.store(0, std::memory_order_release);
			return;
		}
		if (asym)
			slow.store(0, std::memory_order_release);
		m.unlock();
	}
};
bridge_mutex mtx;
// The idle processor holds mtx while it watches the rings; the thread says
// here that it wants it, and the watcher lets go until it has it.
std::atomic<bool> thread_wants{false};

struct thread_lock {
	thread_lock()
	{
		thread_wants.store(true);
		mtx.lock();
		thread_wants.store(false);
	}
	~thread_lock() { mtx.unlock(); }
};
std::map<int, std::unique_ptr<client>> clients;
// The clients by slot, so that an id is found without the table's search
// (with many clients the processor asked by id several times a call, each a
// walk of the tree). An id is its slot in the low bits and the slot's
// generation above: a slot given again names another id.
constexpr int SLOT_BITS = 16;
constexpr int SLOT_MAX = 1 << SLOT_BITS;
constexpr int SLOT_GEN_MAX = INT_MAX >> SLOT_BITS;
std::vector<client *> slot_tab;
std::vector<int> slot_gen;          // the generation the slot's next client takes
std::vector<int> slot_free;         // freed slots, given again before new ones
// A bit per slot, set while its ring may hold a request nobody has taken:
// the ring is open, its session named, no answer owed. The watch looks at
// those rings only, a word of bits at a time: it walked the whole client
// table at every spin, the tree's steps and every client's record.
std::vector<uint64_t> ring_armed;
// Clients whose sessions sleep for their next request (some may have
// woken since: a request taken ends a client's place here). A client
// leaves it before it is freed.
std::vector<client *> parked;
// Its size, changed under mtx: the processor alone adds to it, so while it
// reads 0 there is nothing to look at, and the look takes no lock (with
// every client busy, none is parked).
std::atomic<size_t> parked_n{0};
std::deque<int> accept_q;
std::deque<int> news_q;         // taken clients with news, each once
int listen_fd = -1;
int wake_fd = -1;
bool started;
std::string sock_path;
dev_t sock_dev;
ino_t sock_ino;
struct timespec sock_ctime;

// Host time when a ring last carried a request: the idle processor
// watches the rings only while they are busy.
uint64_t ring_busy_ns;
bool ring_took;                 // a request was taken since the idle look
// How long after a ring's last request the idle processor still watches.
constexpr uint64_t RING_HOT_NS = 20000000;
constexpr uint64_t RING_YIELD_NS = 20000;
// Looks at the rings before the watch reads the clock (see ring_watch):
// about half a microsecond, a client's turn-around between two calls.
constexpr unsigned RING_QUICK_LOOKS = 16;
// The last client answered spins on this thread's host processor
// (SB_RING_CLIENT_CPU): it cannot send its next request while the watch
// spins there, which made each call wait out RING_YIELD_NS (37 us a call).
bool watch_beside;
// More threads runnable than host processors (two processors, a TCP
// transfer's TAP threads and Linux's peers beside the kernel): the
// processor's thread, while it wanted a host processor, waited for one
// over a quarter of the time since the last look at the host's figures
// (at most every RING_CROWD_LOOK_NS, from a watch). A watch that spins and
// yields there takes the processor from the threads that would make the
// next request or frame come, so it spins only RING_CROWDED_SPIN_NS since
// the last request, yields no more, and the processor sleeps until a
// doorbell or an interrupt. With processors to spare nothing changes.
// The figures are the watching thread's own.
constexpr uint64_t RING_CROWD_LOOK_NS = 1000000;
constexpr uint64_t RING_CROWDED_SPIN_NS = 5000;
thread_local bool crowded;
thread_local uint64_t crowd_looked_ns;          // host time of the last look
thread_local uint64_t crowd_run_ns, crowd_wait_ns;   // the thread's figures then
// The looks since the last request (ring or socket) spin spin_ns in all,
// not spin_ns each: the timer's tick ends a look, and a look at every tick
// of a hot client that calls only now and then (a test polling a kernel
// every few milliseconds) kept a tenth of a host processor spinning.
uint64_t spun_ns;                // spent since spun_mark (under mtx)
uint64_t spun_mark;              // the last request's time it counts from
// False from the processor's first look at the rings until it stops
// watching them (it may sleep then): a doorbell meanwhile is only held, as
// the processor finds the request itself. Set under mtx; the thread reads
// it without, after the doorbell: the processor's last look, after it set
// the flag, sees every request whose doorbell found it clear.
std::atomic<bool> cpu_may_sleep{true};
// What the rings' SB_RING_WATCHED say: !cpu_may_sleep, written to every
// ring when it changes (under mtx). A client then rings the doorbell only
// when its request waits long: with many clients queued behind each other
// a spinning client's doorbell came with a fifth of the calls, each a
// system call of the client's and a wake-up of the host thread.
bool rings_watched;
// Host time when a client's socket last carried input. A socket client's
// call cost three host wake-ups (this thread's, the processor's, the
// client's): while socket calls come, the idle processor watches as it
// watches busy rings, and reads the socket that carried input last itself
// for a while after, so the call does not wait for this thread.
std::atomic<uint64_t> sock_busy_ns{0};
constexpr uint64_t SOCK_HOT_NS = 20000000;
constexpr uint64_t SOCK_SPIN_NS = 50000;
// That client (set under mtx, by the thread only).
int sock_last_id;
// That client while the thread leaves its input to the watching processor:
// a poll that also wanted it woke the thread at every call (a wake-up the
// client's send paid for), and the two raced for the bytes. Held from a
// watch that looks at the socket until the processor blocks (which wakes
// the thread), or until the socket has been quiet (no input, no reply) for
// SOCK_SPIN_NS, after which the processor no longer looks at it. Let go at
// every end of a watch (a tick, an interrupt), the thread took the next
// call itself, the interrupt it raised ended the next watch, and every call
// after it went the slow way: a fifth of a busy socket client's calls took
// over 50 us.
std::atomic<int> sock_held_id{0};
// The thread looks at a held socket again this long after it last found
// the hold on, unless the processor tells it sooner (it blocks, or its look
// finds the socket quiet): at every SOCK_SPIN_NS, a busy socket client's
// calls woke the thread ten thousand times a second.
constexpr uint64_t SOCK_HOLD_LOOK_NS = 1000000;
uint64_t sock_hold_seen;            // when the thread last found it on
// The processor told the thread the hold's socket went quiet.
std::atomic<bool> sock_hold_told{false};
// False from a watch that looks at the socket (see ring_watch) until the
// processor blocks: on the virtual clock, where it never watches, always
// true.
std::atomic<bool> cpu_blocked{true};
// The kernel's process is registered for the global expedited memory
// barriers a fenced client makes before it sleeps (SB_RING_ASLEEP): only
// then are its answers put without a fence. Set before the first client.
bool barriers_ours;
// How long a held doorbell waits for a processor kept busy elsewhere
// before it wakes the session as any other.
constexpr uint64_t BELL_HOLD_NS = 1000000;

uint64_t host_now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

size_t out_pending(const client &c) { return c.out.size() - c.out_off; }
size_t in_pending(const client &c) { return c.in.size() - c.in_off; }

// Input already taken goes once it is half the queue.
void in_compact(client &c)
{
	if (c.in_off > 0 && c.in_off >= c.in.size() / 2) {
		c.in.erase(c.in.begin(), c.in.begin() + (long)c.in_off);
		c.in_off = 0;
	}
}

void raise_irq() { host_set_device_irq(HOSTIF_IRQ_SYSBRIDGE, true); }

void wake_thread()
{
	uint64_t one = 1;
	ssize_t r = write(wake_fd, &one, sizeof(one));
	(void)r;
}

void post_news(int id, client &c)
{
	if (!c.news) {
		c.news = true;
		news_q.push_back(id);
	}
}

client *find_unlocked(int id)
{
	unsigned slot = (unsigned)id & (SLOT_MAX - 1);
	if (id <= 0 || slot >= slot_tab.size())
		return nullptr;
	client *c = slot_tab[slot];
	return c != nullptr && c->id == id ? c : nullptr;
}

// A slot and its id for a new client; false when every slot is taken.
bool slot_take(client *c)
{
	int slot;
	if (!slot_free.empty()) {
		slot = slot_free.back();
		slot_free.pop_back();
	} else if (slot_tab.size() < (size_t)SLOT_MAX) {
		slot = (int)slot_tab.size();
		slot_tab.push_back(nullptr);
		slot_gen.push_back(1);
		if (ring_armed.size() * 64 < slot_tab.size())
			ring_armed.push_back(0);
	} else {
		return false;
	}
	slot_tab[slot] = c;
	c->id = slot_gen[slot] << SLOT_BITS | slot;
	slot_gen[slot] = slot_gen[slot] == SLOT_GEN_MAX ? 1 : slot_gen[slot] + 1;
	return true;
}

void ring_disarm(unsigned slot) { ring_armed[slot / 64] &= ~(1ull << (slot % 64)); }

void slot_give(const client &c)
{
	unsigned slot = (unsigned)c.id & (SLOT_MAX - 1);
	ring_disarm(slot);
	slot_tab[slot] = nullptr;
	slot_free.push_back((int)slot);
}

// Whether the ring may hold a request nobody has taken (see ring_armed).
void ring_arm(const client &c)
{
	unsigned slot = (unsigned)c.id & (SLOT_MAX - 1);
	if (c.ring != nullptr && c.cookie != nullptr && !c.ring_owed && !c.closing && !c.hup)
		ring_armed[slot / 64] |= 1ull << (slot % 64);
	else
		ring_disarm(slot);
}

// The client found last: the processor asks for one client several times
// a call (its input, its answer's room, the answer). Under mtx only.
int found_id;
client *found;

client *find(int id)
{
	if (id != found_id || found == nullptr) {
		found = find_unlocked(id);
		found_id = id;
	}
	return found;
}

// A word of the ring. The client may write any word at any time: each is
// read once per use, and what it says is bounded before it is used.
std::atomic<uint32_t> &ring_word(const client &c, uint32_t off)
{
	return *reinterpret_cast<std::atomic<uint32_t> *>(c.ring + off);
}

// The sequence of a request waiting in the ring, 0 when none.
uint32_t ring_waiting(const client &c)
{
	if (c.ring == nullptr || c.ring_owed || c.closing || c.hup)
		return 0;
	uint32_t seq = ring_word(c, SB_RING_REQ_SEQ).load(std::memory_order_acquire);
	return seq != c.ring_seen ? seq : 0;
}

// Copies a waiting request out of the ring, once: the kernel only ever
// looks at the copy. Into buf when it holds the whole request and nothing
// is queued before it (the session's own buffer: a 64 KB request was
// copied twice on its way there), else into the input queue. A length over
// the ring's room is cut to it (the frame's own length word then tells the
// session it is short). The bytes copied into buf, or 0; true in *queued
// when it went to the queue.
size_t ring_take_into(client &c, uint8_t *buf, size_t room, bool *queued)
{
	*queued = false;
	uint32_t seq = ring_waiting(c);
	if (seq == 0)
		return 0;
	uint32_t len = ring_word(c, SB_RING_REQ_LEN).load(std::memory_order_relaxed);
	if (len > SB_RING_REQ_CAP)
		len = SB_RING_REQ_CAP;
	const uint8_t *p = c.ring + SB_RING_REQ;
	bool direct = buf != nullptr && in_pending(c) == 0 && len <= room;
	if (direct)
		sb_copy(buf, p, len);
	else if (in_pending(c) + len > IN_LIMIT)
		return 0;
	else
		c.in.insert(c.in.end(), p, p + len);
	c.ring_seen = seq;
	c.ring_owed = true;
	// Written before its first request's sequence, read once after it.
	if (!c.ways_known) {
		c.ways_known = true;
		c.fenced = barriers_ours &&
		    (ring_word(c, SB_RING_CLIENT_WAYS).load(std::memory_order_relaxed) & SB_RING_WAYS_FENCED) != 0;
	}
	ring_arm(c);
	c.parked = false;
	ring_word(c, SB_RING_TAKEN).store(seq, std::memory_order_release);
	ring_took = true;
	*queued = !direct;
	return direct ? len : 0;
}

bool ring_take(client &c)
{
	bool queued;
	ring_take_into(c, nullptr, 0, &queued);
	return queued;
}

// Sleeping clients are woken by a thread of their own, not by the
// processor: a futex wake-up of a thread on another host processor costs
// the waker microseconds, and with many clients asleep the processor's one
// thread spent most of its time waking them, which made every queue
// longer and put more clients to sleep. The processor only queues the
// futex's address (it alone queues, the waker alone takes); the waker
// stays up for a while after its last wake-up, so a steady stream of them
// costs the processor no system call.
void wake_futex(void *addr) { syscall(SYS_futex, addr, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

struct wake_queue {
	static constexpr uint32_t SIZE = 1024;
	void *addr[SIZE];
	std::atomic<uint32_t> head{0}, tail{0};     // taken, queued
	std::atomic<uint32_t> seq{0};               // the waker's futex
	std::atomic<int> sleeping{0};
	bool started = false;

	// On the processor's thread. The address is only ever handed to the
	// futex call: a ring unmapped meanwhile makes it fail, nothing more.
	void push(void *a)
	{
		uint32_t t = tail.load(std::memory_order_relaxed);
		if (!started || t - head.load(std::memory_order_acquire) == SIZE) {
			wake_futex(a);
			return;
		}
		addr[t % SIZE] = a;
		tail.store(t + 1, std::memory_order_release);
		seq.fetch_add(1);
		if (sleeping.load() != 0)
			syscall(SYS_futex, &seq, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
	}
};
wake_queue wakes;
// How long the waker looks for more work before it sleeps.
constexpr uint64_t WAKER_SPIN_NS = 20000;

void waker_thread()
{
	uint64_t idle_since = 0;
	for (;;) {
		uint32_t h = wakes.head.load(std::memory_order_relaxed);
		if (h != wakes.tail.load(std::memory_order_acquire)) {
			void *a = wakes.addr[h % wake_queue::SIZE];
			wakes.head.store(h + 1, std::memory_order_release);
			wake_futex(a);
			idle_since = 0;
			continue;
		}
		uint64_t now = host_now_ns();
		if (idle_since == 0)
			idle_since = now;
		if (now - idle_since < WAKER_SPIN_NS) {
			for (int i = 0; i < 32; i++)
				spin_pause();
			continue;
		}
		wakes.sleeping.store(1);
		uint32_t seen = wakes.seq.load();
		if (h == wakes.tail.load(std::memory_order_acquire))
			syscall(SYS_futex, &wakes.seq, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
		wakes.sleeping.store(0);
		idle_since = 0;
	}
}

// An answer decided under mtx and put in the ring once mtx is let go
// (ring_put). The answer's line is the one the client spins on: the
// stores into it wait for the line to come back from the client's host
// processor, and a locked instruction after them waits with them. Under
// mtx that was the reply counter's locked add and the lock's release, on
// every call (a third of the processor thread's time with many clients).
// Outside it, with plain stores, the line's transfer overlaps what the
// processor does next. Only the session owed the answer puts it, and its
// ring stays mapped until the session closes the client.
struct publication {
	uint8_t *ring = nullptr;        // nothing to put when null
	const void *bytes = nullptr;    // the reply, copied in first (null: built there)
	uint32_t nbytes = 0;
	uint32_t len = 0, zeros = 0, cnt = 0;
	bool slept = false;
	bool fenced = false;            // the client fences its own sleep
};

// Puts the answer: the reply, its words and last the counter. A client
// asleep on the counter is woken; the waker is told only when the client
// said it sleeps. A fenced client's barrier orders its word against the
// counter's store (SB_RING_ASLEEP), so nothing here waits for the line.
// Any other client stores SB_RING_WAITING and looks at the counter; the
// kernel stores the counter and looks at that word, each with a full
// fence between, so one of the two sees the other's store.
void ring_put(publication &p)
{
	uint8_t *r = p.ring;
	if (r == nullptr)
		return;
	p.ring = nullptr;
	if (p.bytes != nullptr)
		memcpy(r + SB_RING_REP, p.bytes, p.nbytes);
	auto w = [r](uint32_t off) -> std::atomic<uint32_t> & { return *reinterpret_cast<std::atomic<uint32_t> *>(r + off); };
	w(SB_RING_REP_ZEROS).store(p.zeros, std::memory_order_relaxed);
	w(SB_RING_REP_SLEPT).store(p.slept ? 1 : 0, std::memory_order_relaxed);
	w(SB_RING_REP_LEN).store(p.len, std::memory_order_relaxed);
	bool asleep;
	if (p.fenced) {
		w(SB_RING_REP_CNT).store(p.cnt, std::memory_order_release);
		// The client's barrier stands for the fence; the compiler must
		// still keep the look after the store.
		std::atomic_signal_fence(std::memory_order_seq_cst);
		asleep = w(SB_RING_ASLEEP).load(std::memory_order_relaxed) != 0;
	} else {
		w(SB_RING_REP_CNT).store(p.cnt, std::memory_order_seq_cst);
		asleep = w(SB_RING_WAITING).load(std::memory_order_seq_cst) != 0;
	}
	if (asleep)
		wakes.push(r + SB_RING_REP_CNT);
}

// An answer the placement's move must not wait for: put before the move.
publication *place_owed;

// Clients spinning for their answers take host processors: with more of
// them than the host had free, the processor's own thread waited for one,
// and every call with it (16 clients on 15 host processors made a sixth of
// one client's calls). So only as many clients as leave processors free
// spin (SB_RING_SPIN says so at each answer); the others sleep on the
// futex once their request is taken, and the waker wakes them. A grant
// passes to a waiting client after SPIN_TURN answers, and one whose client
// was not answered between two sweeps (it went quiet, or its call blocks)
// is taken back. Under mtx.
int spin_budget = 1;
int spin_granted;
uint64_t spin_sweep_ns;
uint32_t spin_answers;              // answers decided, a clock for the turns
uint32_t spin_refused_at;           // spin_answers at the last refusal
bool spin_refusing;                 // one was refused yet
constexpr uint64_t SPIN_SWEEP_NS = 200000;
constexpr uint32_t SPIN_TURN = 64;

// Ring clients calling at once: the clients answered in the last round of
// CALLS_ROUND answers. Each client's library sees only its own process's
// threads; the rings tell it all of them (SB_RING_CALLS), so that many
// clients of one thread each give up the short host slice as one client
// of many threads does. Counted by answers, not by calls in progress: a
// call asleep in the kernel (a daemon's poll) takes no host processor, and
// its client sleeps on its futex. Under mtx.
constexpr uint32_t CALLS_ROUND = 64;
uint32_t calls_round = 1;            // the round now, never 0
uint32_t calls_answers;              // answers in it
uint32_t calls_now;                  // clients answered in it
uint32_t calls_last = 1;             // clients answered in the last whole round

void calls_count(client &c)
{
	if (c.calls_round != calls_round) {
		c.calls_round = calls_round;
		calls_now++;
	}
	if (++calls_answers == CALLS_ROUND) {
		calls_last = calls_now;
		calls_now = calls_answers = 0;
		if (++calls_round == 0)
			calls_round = 1;
	}
	// Past SB_RING_CALLS_MAX the client's rule reads no difference, and
	// the word stays put on a line it reads at every call.
	uint32_t v = std::min(std::max(calls_last, 1u), SB_RING_CALLS_MAX);
	if (c.calls_word != v) {
		c.calls_word = v;
		ring_word(c, SB_RING_CALLS).store(v, std::memory_order_relaxed);
	}
}

// Written only when it changes: the client reads the line at every call.
void spin_say(client &c, uint32_t v)
{
	if (c.spin_word != v && c.ring != nullptr) {
		c.spin_word = v;
		ring_word(c, SB_RING_SPIN).store(v, std::memory_order_relaxed);
	}
}

void spin_drop(client &c)
{
	if (c.spin_grant) {
		c.spin_grant = false;
		spin_granted--;
	}
}

// Grants not used since the last sweep go back.
void spin_sweep(uint64_t now)
{
	spin_sweep_ns = now;
	for (auto &[id, cp] : clients) {
		client &c = *cp;
		if (!c.spin_grant)
			continue;
		if (c.spin_fresh) {
			c.spin_fresh = false;
			continue;
		}
		spin_drop(c);
		spin_say(c, SB_RING_SPIN_NO);
	}
}

// Whether the client answered now may spin for its next answer.
void spin_decide(client &c)
{
	uint32_t now_no = ++spin_answers;
	bool had = c.spin_grant;
	spin_drop(c);
	// Its turn ends while a client refused lately waits for a grant.
	bool waiting = spin_refusing && now_no - spin_refused_at < 4 * SPIN_TURN;
	bool over = had && waiting && ++c.spin_calls >= SPIN_TURN;
	if (!over && spin_granted >= spin_budget) {
		uint64_t now = host_now_ns();
		if (now - spin_sweep_ns >= SPIN_SWEEP_NS)
			spin_sweep(now);
	}
	if (!over && spin_granted < spin_budget) {
		if (!had)
			c.spin_calls = 0;
		c.spin_grant = c.spin_fresh = true;
		spin_granted++;
		spin_say(c, SB_RING_SPIN_YES);
		return;
	}
	c.spin_calls = 0;
	if (!over) {
		spin_refusing = true;
		spin_refused_at = now_no;
	}
	spin_say(c, SB_RING_SPIN_NO);
}

void say_watched(bool on)
{
	if (rings_watched == on)
		return;
	rings_watched = on;
	for (auto &[id, cp] : clients)
		if (cp->ring != nullptr)
			ring_word(*cp, SB_RING_WATCHED).store(on ? 1 : 0, std::memory_order_seq_cst);
}

// Where the processor's thread runs against the clients calling. A null
// call is mostly two cache-line round trips between the threads' host
// processors, and this host's processors are virtual: which pairs share a
// cache is not said, and moves every few seconds (a line bounced in 60 ns
// between some pairs and in 400 between the rest, a different grouping
// each scan). A call then took 0.45 us or 0.9-1.5 by where the host put
// the two. So while one or two clients call back to back, the answers are
// timed a window at a time. From its whole set of processors the thread
// then tries each in turn, pinned there for a short window, keeps the
// fastest if that beats the whole set by a quarter, and leaves it for the
// whole set again when that one slows by half (the host moved, or other
// work came); a round that finds nothing better waits PLACE_QUIET_NS
// before the next. Only on PLACE_MIN_CPUS or more: on two there is no pair
// to choose, and a pinned thread could not get away from other work
// there. The thread has its whole set back whenever more clients call or
// the watch stops for want of requests.
constexpr int PLACE_MIN_CPUS = 4;
constexpr uint32_t PLACE_MAX_CLIENTS = 2;
constexpr uint32_t PLACE_LOOK = 8;          // answers between looks at the other rings
constexpr uint32_t PLACE_WINDOW = 256;      // answers a window, with the whole set or held
constexpr uint32_t PLACE_TRY_WINDOW = 48;   // a processor tried
// Answers on a processor tried before its window starts. A move to a
// processor the host had halted waits for the host to run it again, and
// the thread's working set comes over line by line: timed from the move,
// every try of a round on an idle host took 2-4 us an answer (48 times the
// whole set's 0.6 us was over the bar at the first look), so each round
// found nothing and the thread stayed on its slow processor for 200 ms.
constexpr uint32_t PLACE_SETTLE = 32;
constexpr uint64_t PLACE_SETTLE_NS = 500000; // 10-260 us seen; past this the processor is busy
constexpr uint64_t PLACE_STALL_NS = 20000;  // not back-to-back calls (or a client's own processor)
constexpr uint64_t PLACE_QUIET_NS = 200000000;
// A round that found nothing better waits this long before the next,
// twice as long after each such round up to PLACE_QUIET_NS: the host
// regroups its processors every few seconds or less, and a fast pair not
// there at the first round was mostly there a round or two later, while
// 200 ms at once left a benchmark's whole half-second run on the slow one.
constexpr uint64_t PLACE_RETRY_NS = 10000000;
// At most one round a millisecond for a client on the thread's processor.
constexpr uint64_t PLACE_BESIDE_NS = 1000000;

struct placement {
	enum { UNKNOWN, OFF, FREE, TRY, HELD } state = UNKNOWN;
	cpu_set_t all;                  // the set the thread was given
	cpu_set_t pin;                  // the one processor it is on now
	std::vector<int> cpus;
	size_t at = 0;                  // tried or held, in cpus
	size_t tried = 0;
	int best = -1;
	uint64_t best_ns = 0, free_ns = 0, held_ns = 0;
	uint64_t window_ns = 0;         // when the window's first answer went
	uint32_t n = 0;                 // answers in the window
	uint64_t quiet_until = 0;
	uint64_t frames = 0;            // the controllers' frames at the last window's end
	bool pinned = false;            // wanted on one processor (want)
	bool apply = false;             // a move is owed (place_apply)
	bool on_pin = false;            // the thread is on pin
	bool back = false;              // moved to want, then given its whole set
	cpu_set_t want;
	int start_cpu = -1;             // where the round began
	int held_cpu = -1;              // the processor held, while its hold may be taken up again
	uint64_t held_since = 0;        // when the hold was taken or last kept by a round
	uint64_t fastest_ns = UINT64_MAX; // the fastest window timed anywhere
	bool round_held = false;        // the round looks at a hold again
	uint64_t retry_ns = PLACE_RETRY_NS; // the wait after a round that found nothing
	bool held_ok = false;           // the hold was timed fast since it was last taken
	uint64_t beside_ns = 0;         // the last round for a client on this processor
	bool calm = false;              // the last window's controllers moved no frames
	uint32_t settle = 0;            // answers left before a try's window starts
	uint64_t settle_ns = 0;         // when the try's move was made
	pthread_t owner;                // the processor's thread
};
placement place;

// The thread's given set, read again before each round: false when it is
// too small to choose from.
bool place_read_set()
{
	if (sched_getaffinity(0, sizeof(place.all), &place.all) != 0)
		return false;
	place.cpus.clear();
	for (int i = 0; i < CPU_SETSIZE; i++)
		if (CPU_ISSET(i, &place.all))
			place.cpus.push_back(i);
	return place.cpus.size() >= (size_t)PLACE_MIN_CPUS;
}

// Moves are made by place_apply, after an answer: its client is reading
// it then.
void place_pin(int cpu)
{
	place.pinned = true;
	place.back = false;
	place.apply = true;
	CPU_ZERO(&place.want);
	CPU_SET(cpu, &place.want);
}

void place_free()
{
	// A round given up goes to the fastest processor it timed (where its
	// whole set's window was timed, if none beat that), not left on the
	// last processor it tried.
	int back = place.best >= 0 && (size_t)place.best < place.cpus.size() ? place.cpus[(size_t)place.best] : place.start_cpu;
	if (place.state == placement::TRY && back >= 0 && back < CPU_SETSIZE && CPU_ISSET(back, &place.all)) {
		place.back = true;
		CPU_ZERO(&place.want);
		CPU_SET(back, &place.want);
	}
	// A hold given up for a pause or for other clients is taken up again
	// (place_window), unless it was not timed fast since it was last taken.
	if (place.state == placement::HELD && !place.held_ok)
		place.held_cpu = -1;
	if (place.state == placement::TRY || place.state == placement::HELD) {
		place.state = placement::FREE;
		place.pinned = false;
		place.apply = true;
	}
	place.n = 0;
}

// The move asked for, made only over the processor the thread was pinned
// to: a set someone else gave it meanwhile stays, and the placement waits
// a while. A pin the host refuses ends the placement for good.
void place_apply()
{
	if (!place.apply)
		return;
	if (place_owed != nullptr)
		ring_put(*place_owed);
	place.apply = false;
	place.n = 0;
	// The set is read again just before the move, off the pin too: one
	// given from outside after the round read it must not be written over
	// by the pin, nor by the whole set the round read when it lets go.
	cpu_set_t now;
	const cpu_set_t &ours = place.on_pin ? place.pin : place.all;
	if (sched_getaffinity(0, sizeof(now), &now) != 0 || !CPU_EQUAL(&now, &ours)) {
		// Someone else gave the thread its processors: theirs stay.
		place.on_pin = place.pinned = place.back = false;
		place.held_cpu = -1;
		if (place.state == placement::TRY || place.state == placement::HELD)
			place.state = placement::FREE;
		place.quiet_until = host_now_ns() + PLACE_QUIET_NS;
		return;
	}
	if (place.pinned || place.back) {
		bool back = place.back;
		place.back = false;
		if (sched_setaffinity(0, sizeof(place.want), &place.want) == 0) {
			place.pin = place.want;
			place.on_pin = true;
			if (!back) {
				if (place.state == placement::TRY) {
					place.settle = PLACE_SETTLE;
					place.settle_ns = host_now_ns();
				}
				return;
			}
		} else if (!back) {
			place.state = placement::OFF;
			place.pinned = false;
		}
	}
	if (place.on_pin) {
		place.on_pin = false;
		sched_setaffinity(0, sizeof(place.all), &place.all);
	}
}

// A round from the whole set, or (held) of a hold looked at again, whose
// pinned thread's set is not read.
void place_round(uint64_t now, bool held = false)
{
	if (!held && !place_read_set()) {
		place.quiet_until = now + PLACE_QUIET_NS;
		return;
	}
	place.round_held = held;
	place.tried = 0;
	place.best = -1;
	place.best_ns = place.free_ns;
	int cpu = sched_getcpu();
	place.start_cpu = cpu;
	place.at = 0;
	while (place.at < place.cpus.size() && place.cpus[place.at] != cpu)
		place.at++;
	place.at = place.at < place.cpus.size() ? place.at + 1 : 0;
	place.at %= place.cpus.size();
	place_pin(place.cpus[place.at]);
	place.state = placement::TRY;
}

// A window ended with m ns an answer.
void place_window(uint64_t m, uint64_t now)
{
	// Within a quarter of the fastest window timed before: a round could
	// only find the same, and each try costs its answers (the client's
	// own processor a yield each) and may move the client. Only a hold's
	// windows set the mark: the whole set's first windows, on a slow
	// processor, had set it, and so had the tries of a round that found
	// nothing (a client on a host processor with no near one then), and
	// every window after them was "fast": no round began again while the
	// host regrouped its processors, and the thread stayed slow for good.
	bool fast = m != UINT64_MAX && place.fastest_ns != UINT64_MAX && m - m / 4 <= place.fastest_ns;
	if (m < place.fastest_ns && place.state == placement::HELD)
		place.fastest_ns = m;
	switch (place.state) {
	case placement::FREE:
		place.free_ns = m;
		// A hold given up for a pause or for other clients, the thread still
		// on its processor: taken up again and judged by its next window as
		// any hold. This window began with the calls' restart and says
		// little, and a round against it would start from a fast figure
		// that no processor beats by a quarter.
		if (place.held_cpu >= 0 && place.held_cpu == sched_getcpu()) {
			place_pin(place.held_cpu);
			place.state = placement::HELD;
			place.held_ok = false;
			place.held_since = now;
			break;
		}
		place.held_cpu = -1;
		if (fast)
			place.quiet_until = std::max(place.quiet_until, now + PLACE_QUIET_NS);
		else if (now >= place.quiet_until)
			place_round(now);
		break;
	case placement::TRY:
		if (m < place.best_ns) {
			place.best = (int)place.at;
			place.best_ns = m;
		}
		if (++place.tried < place.cpus.size()) {
			place.at = (place.at + 1) % place.cpus.size();
			place_pin(place.cpus[place.at]);
			break;
		}
		if (place.best >= 0 && place.best_ns < place.free_ns - place.free_ns / 4) {
			place_pin(place.cpus[(size_t)place.best]);
			place.state = placement::HELD;
			place.held_ns = place.best_ns;
			place.fastest_ns = std::min(place.fastest_ns, place.best_ns);
			place.held_cpu = place.cpus[(size_t)place.best];
			place.held_ok = true;
			place.held_since = now;
			place.retry_ns = PLACE_RETRY_NS;
			break;
		}
		if (place.round_held && place.held_cpu >= 0) {
			// Nothing beats the hold by a quarter: kept.
			place_pin(place.held_cpu);
			place.state = placement::HELD;
			place.held_since = now;
			break;
		}
		place_free();
		place.quiet_until = now + place.retry_ns;
		place.retry_ns = std::min(2 * place.retry_ns, PLACE_QUIET_NS);
		break;
	case placement::HELD:
		if (m > place.held_ns + place.held_ns / 2) {
			// Slower by half, timed: the host moved something. A window
			// that stalled (a pause, or a client on this processor) says
			// nothing of the processor itself.
			if (m != UINT64_MAX)
				place.held_cpu = -1;
			place_free();
			place.quiet_until = 0;
		} else {
			place.held_ok = true;
			// A hold is looked at again now and then: the round that took
			// it may have found no fast pair then (a held 0.72 us a call
			// stayed while 0.37 was there later), and the host regroups.
			if (!fast && now - place.held_since >= PLACE_QUIET_NS) {
				place.free_ns = m;
				place_round(now, true);
			}
		}
		break;
	default:
		break;
	}
	place.n = 0;
}

// Other rings whose requests wait, up to PLACE_MAX_CLIENTS: the count of
// clients answered in a round does not say how many call (a session
// answers its own client's next call while others wait, so four and
// sixteen clients showed as one or two).
uint32_t place_others_waiting(const client &me)
{
	uint32_t n = 0;
	for (size_t w = 0; w < ring_armed.size(); w++)
		for (uint64_t bits = ring_armed[w]; bits != 0; bits &= bits - 1) {
			size_t slot = w * 64 + (size_t)__builtin_ctzll(bits);
			client *c = slot < slot_tab.size() ? slot_tab[slot] : nullptr;
			if (c != nullptr && c != &me && ring_waiting(*c) != 0 && ++n >= PLACE_MAX_CLIENTS)
				return n;
		}
	return n;
}

// Whether the Ethernet controllers moved frames since the last window.
// Calls that move frames (a datagram a call, an engine's acknowledgements)
// wait on the Ethernet threads' work, and a thread pinned beside its
// client took processors those threads wanted: UDP's round trip and
// datagrams in, and 10^5 route adds, were slower with the placement. The
// counters take two locks a controller: read once a window.
bool place_frames_moved()
{
	uint64_t n = 0;
	for (int u = 0, units = hostif_ether_count(); u < units; u++) {
		hostif_ether_counters k;
		if (hostif_ether_stats(u, &k) == 0)
			n += k.rx_frames + k.rx_drops + k.tx_frames + k.tx_drops;
	}
	if (n == place.frames)
		return false;
	place.frames = n;
	return true;
}

// An answer was put in c's ring (under mtx).
void place_answer(const client &c)
{
	if (place.state == placement::UNKNOWN) {
		// BRIDGE_PLACE=off leaves the thread where the host puts it, so
		// benchmarks can be timed with and without the placement.
		const char *e = getenv("BRIDGE_PLACE");
		bool off = e != nullptr && strcmp(e, "off") == 0;
		place.state = !off && place_read_set() ? placement::FREE : placement::OFF;
		place.owner = pthread_self();
	}
	// Only the thread that runs the processor is moved.
	if (place.state == placement::OFF || !pthread_equal(place.owner, pthread_self()))
		return;
	// The client says its spin gave away this thread's own processor: each
	// call waits for a yield (some 10-30 us), which the windows cannot time
	// (they take it for a pause). A round starts at once, its first try off
	// this processor, and any processor tried beats this one. Only after a
	// window without frames (see place_frames_moved).
	uint32_t client_cpu = ring_word(c, SB_RING_CLIENT_CPU).load(std::memory_order_relaxed);
	if (client_cpu != 0 && calls_last <= PLACE_MAX_CLIENTS &&
	    (place.state == placement::FREE || place.state == placement::HELD) && (int)client_cpu - 1 == sched_getcpu() &&
	    place.calm && host_now_ns() - place.beside_ns >= PLACE_BESIDE_NS) {
		place.beside_ns = host_now_ns();
		if (place.state == placement::HELD) {
			place.held_cpu = -1;
			place_free();
			place_apply();
		}
		place.free_ns = PLACE_STALL_NS;
		place_round(host_now_ns());
		if (place.apply)
			place_apply();
		return;
	}
	// Looked at every PLACE_LOOK answers: another client's request waits
	// then for each of two clients calling, for two more at once.
	if (calls_last > PLACE_MAX_CLIENTS ||
	    (place.n % PLACE_LOOK == PLACE_LOOK - 1 && place_others_waiting(c) >= PLACE_MAX_CLIENTS)) {
		place_free();
	} else if (place.settle > 0 && place.state == placement::TRY) {
		// Not timed yet, but a processor the thread cannot settle on
		// within PLACE_SETTLE_NS (busy, or a client's own) is given up as
		// a slow window.
		if (--place.settle % PLACE_LOOK == 0 && host_now_ns() - place.settle_ns > PLACE_SETTLE_NS) {
			place.settle = 0;
			place_window(UINT64_MAX, host_now_ns());
		}
		place.n = 0;
	} else if (place.n++ == 0) {
		place.window_ns = host_now_ns();
	} else if (place.n > (place.state == placement::TRY ? PLACE_TRY_WINDOW : PLACE_WINDOW)) {
		uint64_t now = host_now_ns(), m = (now - place.window_ns) / (place.n - 1);
		place.calm = !place_frames_moved();
		if (!place.calm) {
			place_free();                    // no placement while frames move
			place.quiet_until = now + PLACE_QUIET_NS;
		} else if (m < PLACE_STALL_NS)
			place_window(m, now);
		else if (place.state != placement::FREE)
			place_window(UINT64_MAX, now);  // a processor a client needs, or a busy one
		else
			place.n = 0;                     // the clients paused: nothing to judge by
	} else if (place.n % PLACE_LOOK == 0 && place.state != placement::FREE) {
		// A pinned window already over its bar need not be seen out: a
		// client moved to the held processor, or one being tried is busy
		// or a client's own, and each answer took several us.
		uint64_t now = host_now_ns(), el = now - place.window_ns;
		uint64_t bar = place.state == placement::TRY ? PLACE_TRY_WINDOW * place.free_ns
							     : PLACE_WINDOW * (place.held_ns + place.held_ns / 2);
		if (bar != 0 && el > bar)
			place_window(UINT64_MAX, now);
	}
	if (place.apply)
		place_apply();
}

// Decides an answer (a reply, or SB_RING_ON_SOCKET) for c's ring, under
// mtx: the spin grant, the count of clients calling, the placement. The
// caller puts it (ring_put), after mtx where it can. bytes: the reply's
// len bytes to copy in, null when it was built in the ring.
publication ring_publish(client &c, uint32_t len, uint32_t zeros = 0, bool slept = false, const void *bytes = nullptr)
{
	publication p;
	p.ring = c.ring;
	p.bytes = bytes;
	p.nbytes = bytes != nullptr ? len : 0;
	p.len = len;
	p.zeros = zeros;
	p.slept = slept;
	p.cnt = ++c.rep_cnt;
	p.fenced = c.fenced;
	calls_count(c);
	// A ring that closes (no cookie) takes no grant.
	if (c.cookie != nullptr)
		spin_decide(c);
	else
		spin_drop(c);
	ring_arm(c);
	place_owed = &p;
	place_answer(c);
	place_owed = nullptr;
	// The client said which processor its spin gave away: on this
	// thread's own, the watch after this answer yields at once.
	uint32_t cpu = ring_word(c, SB_RING_CLIENT_CPU).load(std::memory_order_relaxed);
	watch_beside = cpu != 0 && (int)(cpu - 1) == sched_getcpu();
	return p;
}

// The ring ends with the session: the client is sent to the socket, where
// the last frames and the end of the stream wait.
void ring_close(client &c)
{
	if (c.ring == nullptr || c.cookie == nullptr)
		return;
	c.cookie = nullptr;
	ring_arm(c);
	ring_word(c, SB_RING_STATE).store(SB_RING_CLOSED, std::memory_order_seq_cst);
	// Only a client that waits for an answer is woken; the others see
	// the state at their next call.
	bool waits = c.ring_owed || ring_word(c, SB_RING_REQ_SEQ).load(std::memory_order_seq_cst) != c.ring_seen;
	c.ring_owed = false;
	if (waits) {
		publication p = ring_publish(c, SB_RING_ON_SOCKET);
		ring_put(p);
	}
}

void ring_free(client &c)
{
	ring_disarm((unsigned)c.id & (SLOT_MAX - 1));
	spin_drop(c);
	if (c.ring != nullptr)
		munmap(c.ring, SB_RING_SIZE);
	if (c.ring_bell >= 0)
		close(c.ring_bell);
	c.ring = nullptr;
	c.ring_bell = -1;
}

// Closes a client's socket. Input it sent that nobody read is drained
// first: closing over unread bytes would reset the connection and could
// cost the peer the last reply.
void close_client(int fd)
{
	uint8_t buf[4096];
	while (read(fd, buf, sizeof(buf)) > 0)
		;
	close(fd);
}

// The peer's user, group and supplementary groups (as many as a session's
// credential holds); false when the host cannot say.
bool peer_cred(int fd, struct hostif_bridge_cred &out)
{
	struct ucred uc;
	socklen_t len = sizeof(uc);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 || len != sizeof(uc))
		return false;
	out = {};
	out.uid = uc.uid;
	out.gid = uc.gid;
	std::vector<gid_t> groups(64);
	for (;;) {
		len = (socklen_t)(groups.size() * sizeof(gid_t));
		if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0)
			break;
		// Too small: len says what it takes.
		if (errno != ERANGE || len / sizeof(gid_t) <= groups.size())
			return false;
		groups.resize(len / sizeof(gid_t));
	}
	for (size_t i = 0; i < len / sizeof(gid_t) && out.ngroups < HOSTIF_BRIDGE_NGROUPS; i++)
		out.groups[out.ngroups++] = groups[i];
	return true;
}

// Accepts what the listen backlog holds; true when a client was added.
bool do_accept()
{
	bool any = false;
	// A full queue leaves the rest in the listen backlog: a burst of clients
	// waits for a busy kernel instead of being turned away.
	while (accept_q.size() < ACCEPT_LIMIT) {
		int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0)
			return any;
		auto c = std::make_unique<client>();
		if (!slot_take(c.get())) {
			close(fd);                      // 65536 clients at once
			continue;
		}
		int id = c->id;
		c->fd = fd;
		c->cred_known = peer_cred(fd, c->cred);
		clients[id] = std::move(c);
		accept_q.push_back(id);
		any = true;
	}
	return any;
}

// Moves bytes of one client; true when the kernel has news.
bool do_io(int id, client &c, short revents)
{
	bool news = false;
	if ((revents & POLLIN) && !c.closing) {
		while (!c.hup && !c.in_eof && in_pending(c) < IN_LIMIT) {
			uint8_t buf[65536];
			size_t want = IN_LIMIT - in_pending(c);
			ssize_t n = read(c.fd, buf, want < sizeof(buf) ? want : sizeof(buf));
			if (n > 0) {
				in_compact(c);
				c.in.insert(c.in.end(), buf, buf + n);
				news = true;
				// A short read drained the socket: more raises POLLIN
				// again, so no read just to hear EAGAIN.
				if ((size_t)n < (want < sizeof(buf) ? want : sizeof(buf)))
					break;
				continue;
			}
			if (n < 0 && (errno == EINTR))
				continue;
			if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
				break;
			if (n == 0)
				c.in_eof = true;        // replies may still be read
			else
				c.hup = true;
			news = true;
		}
	}
	if ((revents & (POLLHUP | POLLERR)) && !(revents & POLLIN) && !c.hup) {
		c.hup = true;
		news = true;
	}
	if ((revents & POLLOUT) && out_pending(c) > 0) {
		for (;;) {
			ssize_t n = send(c.fd, c.out.data() + c.out_off, out_pending(c), MSG_NOSIGNAL);
			if (n > 0) {
				c.out_off += (size_t)n;
				if (out_pending(c) == 0) {
					c.out.clear();
					c.out_off = 0;
					break;
				}
				continue;
			}
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
				break;
			c.hup = true;
			c.out.clear();
			c.out_off = 0;
			news = true;
			break;
		}
	}
	if (c.held && out_pending(c) < OUT_LIMIT) {
		c.held = false;
		news = true;
	}
	(void)id;
	return news;
}

// Whether the processor watches client id's socket now: it reads the
// socket itself then (sock_look).
bool sock_watched(int id, uint64_t now)
{
	return id == sock_last_id && !cpu_blocked.load(std::memory_order_seq_cst) &&
	    now - sock_busy_ns.load(std::memory_order_relaxed) < SOCK_SPIN_NS;
}

// Doorbells while the processor watches the rings are only held (see
// cpu_may_sleep): that takes neither the lock nor the interrupt. So is the
// input of the socket the processor watches: the thread stops asking for it
// (*rebuild) until the hold ends. Only the thread changes the client table,
// so it may read it unlocked. True when every event was held so.
bool hold_bells(const std::vector<struct pollfd> &pfd, const std::vector<int> &ids, size_t nsock, bool *rebuild)
{
	for (size_t i = 0; i < 2; i++)
		if (pfd[i].revents != 0)
			return false;
	uint64_t now = host_now_ns();
	for (size_t i = 0; i < nsock; i++) {
		if (pfd[i + 2].revents == 0)
			continue;
		if (pfd[i + 2].revents != POLLIN)
			return false;
		// Stored before the look at the processor (host_bridge_cpu_sleeps).
		sock_hold_told.store(false);
		sock_held_id.store(ids[i]);
		if (!sock_watched(ids[i], now)) {
			sock_held_id.store(0);
			return false;
		}
		sock_hold_seen = now;
		*rebuild = true;
	}
	for (size_t i = nsock; i < ids.size(); i++) {
		if (!(pfd[i + 2].revents & POLLIN))
			continue;
		uint64_t v;
		ssize_t r = read(pfd[i + 2].fd, &v, sizeof(v));
		(void)r;
		if (cpu_may_sleep.load(std::memory_order_seq_cst))
			return false;
		client *c = find_unlocked(ids[i]);
		if (c != nullptr && c->bell_due == 0 && c->ring != nullptr) {
			c->bell_due = now + BELL_HOLD_NS;
			c->bell_seq = ring_word(*c, SB_RING_REQ_SEQ).load(std::memory_order_acquire);
		}
	}
	return true;
}

// A held socket's hold ends when the processor stops watching it; false
// when it has ended (the thread asks for the socket's input again).
bool sock_hold_on(uint64_t now)
{
	int id = sock_held_id.load();
	if (id == 0)
		return false;
	if (sock_watched(id, now)) {
		sock_hold_seen = now;
		sock_hold_told.store(false);
		return true;
	}
	sock_held_id.store(0);
	return false;
}

// Whether a held doorbell's time is up.
bool bell_ended(uint64_t now)
{
	for (auto &[id, cp] : clients)
		if (cp->bell_due != 0 && cp->bell_due <= now)
			return true;
	return false;
}

// Host time to the first held doorbell's or socket's end, -1 when none.
long long hold_timeout_ns()
{
	uint64_t due = 0;
	for (auto &[id, cp] : clients)
		if (cp->bell_due != 0 && (due == 0 || cp->bell_due < due))
			due = cp->bell_due;
	if (sock_held_id.load() != 0) {
		uint64_t end = sock_hold_seen + SOCK_HOLD_LOOK_NS;
		if (due == 0 || end < due)
			due = end;
	}
	if (due == 0)
		return -1;
	uint64_t now = host_now_ns();
	return due <= now ? 0 : (long long)(due - now);
}

void bridge_thread()
{
	std::vector<struct pollfd> pfd;
	std::vector<int> ids;
	size_t nsock = 0;           // ids after it are rings' doorbells
	bool again = false;         // the last watch saw held doorbells only
	for (;;) {
		if (!again) {
			pfd.clear();
			ids.clear();
			thread_lock g;
			// Clients the kernel is done with go once their output is out.
			for (auto it = clients.begin(); it != clients.end();) {
				client &c = *it->second;
				if (c.closing && (c.hup || out_pending(c) == 0)) {
					close_client(c.fd);
					ring_free(c);
					if (it->first == found_id)
						found = nullptr;
					if (c.in_parked) {
						parked.erase(std::find(parked.begin(), parked.end(), &c));
						parked_n.store(parked.size(), std::memory_order_relaxed);
					}
					slot_give(c);
					it = clients.erase(it);
				} else {
					++it;
				}
			}
			pfd.push_back({wake_fd, POLLIN, 0});
			pfd.push_back({listen_fd, (short)(accept_q.size() < ACCEPT_LIMIT ? POLLIN : 0), 0});
			for (auto &[id, cp] : clients) {
				client &c = *cp;
				short ev = 0;
				if (!c.hup && !c.closing && !c.in_eof && in_pending(c) < IN_LIMIT)
					ev |= id == sock_held_id.load() ? POLLRDHUP : POLLIN;
				if (!c.hup && out_pending(c) > 0)
					ev |= POLLOUT;
				if (c.hup)
					continue;
				pfd.push_back({c.fd, ev, 0});
				ids.push_back(id);
			}
			nsock = ids.size();
			for (auto &[id, cp] : clients) {
				if (cp->ring_bell >= 0 && cp->taken && !cp->hup && !cp->closing) {
					pfd.push_back({cp->ring_bell, POLLIN, 0});
					ids.push_back(id);
				}
			}
		}
		long long wait_ns = hold_timeout_ns();
		struct timespec ts = {(time_t)(wait_ns / 1000000000), (long)(wait_ns % 1000000000)};
		int n = ppoll(pfd.data(), pfd.size(), wait_ns < 0 ? nullptr : &ts, nullptr);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		bool held = sock_held_id.load() != 0;
		bool rebuild = false;
		again = n > 0 && hold_bells(pfd, ids, nsock, &rebuild);
		// A time-out for the held socket alone needs no look at the
		// clients; one for a held doorbell does.
		if (n == 0 && held && !bell_ended(host_now_ns()))
			again = true;
		// A hold that ended asks for the socket's input again.
		if (held && !sock_hold_on(host_now_ns()))
			again = false;
		if (again) {
			again = !rebuild;
			continue;
		}
		bool news = false;
		if (pfd[0].revents & POLLIN) {
			uint64_t v;
			ssize_t r = read(wake_fd, &v, sizeof(v));
			(void)r;
		}
		thread_lock g;
		if (pfd[1].revents & POLLIN)
			news |= do_accept();
		bool input = false;
		for (size_t i = 0; i < nsock; i++) {
			client *c = find(ids[i]);
			// A held socket's end of stream is read as any input.
			if (pfd[i + 2].revents & POLLRDHUP)
				pfd[i + 2].revents |= POLLIN;
			if (pfd[i + 2].revents & POLLIN) {
				input = true;
				sock_last_id = ids[i];
			}
			if (c != nullptr && pfd[i + 2].revents != 0 && do_io(ids[i], *c, pfd[i + 2].revents) &&
			    c->taken) {
				post_news(ids[i], *c);
				news = true;
			}
		}
		if (input)
			sock_busy_ns.store(host_now_ns(), std::memory_order_relaxed);
		// A doorbell: the client's request was not taken soon. The news
		// goes to its session like socket input, unless the processor is
		// watching the rings: it takes the request in its turn, and the
		// interrupt, the listener's and the session's wake-ups for every
		// call of many clients queued behind each other would only slow
		// it. Held so for a while: a processor kept busy elsewhere does
		// not look at the rings.
		uint64_t now = host_now_ns();
		bool sleeps = cpu_may_sleep.load();
		for (size_t i = nsock; i < ids.size(); i++) {
			client *c = find(ids[i]);
			if (c == nullptr || c->ring_bell < 0 || !(pfd[i + 2].revents & POLLIN))
				continue;
			uint64_t v;
			ssize_t r = read(c->ring_bell, &v, sizeof(v));
			(void)r;
			if (ring_waiting(*c) != 0 && c->bell_due == 0) {
				c->bell_due = sleeps ? now : now + BELL_HOLD_NS;
				c->bell_seq = ring_waiting(*c);
			}
		}
		for (auto &[id, cp] : clients) {
			client &c = *cp;
			if (c.bell_due == 0 || (!sleeps && c.bell_due > now))
				continue;
			uint32_t seq = ring_waiting(c);
			// The request that rang was taken and a later one waits: it
			// is held as long in its turn. Sessions passing the processor
			// among themselves take their requests without naming them.
			if (!sleeps && seq != 0 && seq != c.bell_seq) {
				c.bell_seq = seq;
				c.bell_due = now + BELL_HOLD_NS;
				continue;
			}
			c.bell_due = 0;
			if (seq != 0 && seq != c.ring_named && c.taken) {
				post_news(id, c);
				news = true;
			}
		}
		if (news)
			raise_irq();
	}
}

bool make_dirs(const std::string &dir)
{
	if (dir.empty())
		return true;
	struct stat st;
	if (stat(dir.c_str(), &st) == 0)
		return S_ISDIR(st.st_mode);
	size_t slash = dir.find_last_of('/');
	if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash)))
		return false;
	return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// A host group by name or number.
bool group_id(const std::string &group, gid_t *gid)
{
	char *end;
	errno = 0;
	unsigned long n = strtoul(group.c_str(), &end, 10);
	if (!group.empty() && *end == '\0' && errno == 0 && n < (gid_t)-1 && group[0] != '-') {
		*gid = (gid_t)n;
		return true;
	}
	struct group gr, *found = nullptr;
	std::vector<char> buf(16384);
	if (getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr)
		return false;
	*gid = found->gr_gid;
	return true;
}

} // namespace

std::string host_exe_dir(void)
{
	char exe[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	if (n <= 0)
		return ".";
	exe[n] = '\0';
	std::string dir(exe);
	size_t slash = dir.find_last_of('/');
	return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}

std::string host_bridge_default_path(void)
{
	return host_exe_dir() + "/run/syscall.sock";
}

bool host_bridge_open(const std::string &path, const std::string &group, std::string &err)
{
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
		err = "--syscall-socket: the path must have 1 to " + std::to_string(sizeof(sa.sun_path) - 1) +
		    " characters: " + path;
		return false;
	}
	memcpy(sa.sun_path, path.c_str(), path.size() + 1);
	size_t slash = path.find_last_of('/');
	if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash))) {
		err = "cannot create the directory of the system-call socket " + path + ": " + strerror(errno);
		return false;
	}

	struct stat st;
	if (lstat(path.c_str(), &st) == 0) {
		if (!S_ISSOCK(st.st_mode)) {
			err = "the system-call socket path exists and is not a socket: " + path;
			return false;
		}
		int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (probe >= 0 && connect(probe, (struct sockaddr *)&sa, sizeof(sa)) == 0) {
			close(probe);
			err = "another kernel is listening on the system-call socket " + path;
			return false;
		}
		if (probe >= 0)
			close(probe);
		unlink(path.c_str());                   // stale: nobody listens
	}

	// A client makes its calls as the host user it is (root as the
	// superuser), so who may connect is the file's to say: mode 0660, the
	// kernel's own user and the socket's group (and root). Other users are
	// refused by connect itself, with EACCES.
	gid_t gid = (gid_t)-1;
	if (!group.empty() && !group_id(group, &gid)) {
		err = "--syscall-socket-group: no such host group: " + group;
		return false;
	}
	// It is bound under a temporary name, given its group and renamed into
	// place once it listens: a client that sees the path can connect at
	// once, and only as the mode says.
	std::string tmp = path + "." + std::to_string(getpid());
	struct sockaddr_un tsa = sa;
	if (tmp.size() >= sizeof(tsa.sun_path))
		tmp = path;                             // no room for the suffix
	memcpy(tsa.sun_path, tmp.c_str(), tmp.size() + 1);
	unlink(tmp.c_str());
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	mode_t old_mask = umask(0117);
	int bound = fd < 0 ? -1 : bind(fd, (struct sockaddr *)&tsa, sizeof(tsa));
	umask(old_mask);
	if (fd < 0 || bound != 0 || listen(fd, 128) != 0 || chown(tmp.c_str(), (uid_t)-1, gid) != 0 ||
	    chmod(tmp.c_str(), 0660) != 0 || (tmp != path && rename(tmp.c_str(), path.c_str()) != 0)) {
		err = "cannot listen on the system-call socket " + path + ": " + strerror(errno);
		if (bound == 0)
			unlink(tmp.c_str());
		if (fd >= 0)
			close(fd);
		return false;
	}
	if (stat(path.c_str(), &st) == 0) {
		sock_dev = st.st_dev;
		sock_ino = st.st_ino;
		sock_ctime = st.st_ctim;
	}
	wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (wake_fd < 0) {
		err = std::string("cannot create the bridge's wake-up event: ") + strerror(errno);
		close(fd);
		unlink(path.c_str());
		return false;
	}
	listen_fd = fd;
	sock_path = path;
	atexit(host_bridge_cleanup);
	return true;
}

void host_bridge_cleanup(void)
{
	if (sock_path.empty())
		return;
	// Only our own socket: another kernel may have replaced a stale one.
	struct stat st;
	if (stat(sock_path.c_str(), &st) == 0 && st.st_dev == sock_dev && st.st_ino == sock_ino &&
	    st.st_ctim.tv_sec == sock_ctime.tv_sec && st.st_ctim.tv_nsec == sock_ctime.tv_nsec)
		unlink(sock_path.c_str());
	sock_path.clear();
}

extern "C" {

int hostif_bridge_present(void) { return listen_fd >= 0; }

void hostif_bridge_start(void)
{
	// Called on the processor's thread, before any other thread takes
	// the lock: the bridge's thread starts below. Without the barrier's
	// registration every thread takes the mutex.
	// Nor on a kernel of HOST_SHORT_SLICE_CPUS host processors or fewer:
	// there the processor sleeps between requests while the host is
	// crowded, each doorbell costs the bridge's thread a take, and the
	// barrier's interrupt of every take made a TCP transfer's calls
	// slower (bulk in over 64 connections on two processors 2.26 -> 3.06
	// of Linux's time, five pairs).
	cpu_set_t given;
	if (listen_fd >= 0 && !started && !mtx.asym && sched_getaffinity(0, sizeof(given), &given) == 0 &&
	    CPU_COUNT(&given) > HOST_SHORT_SLICE_CPUS) {
		on_processor = true;
		mtx.asym = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
	}
	std::lock_guard<bridge_mutex> g(mtx);
	if (listen_fd < 0 || started)
		return;
	started = true;
	wakes.started = true;
	// A fenced client's barrier reaches this process's threads only once
	// it is registered; without it every answer keeps its fence.
	barriers_ours = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0, 0) == 0;
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof(set), &set) == 0)
		spin_budget = std::max(1, CPU_COUNT(&set) - SB_SPIN_KEEP);
	std::thread(waker_thread).detach();
	std::thread(bridge_thread).detach();
}

void hostif_bridge_ack(void) { host_set_device_irq(HOSTIF_IRQ_SYSBRIDGE, false); }

int hostif_bridge_accept(void)
{
	std::lock_guard<bridge_mutex> g(mtx);
	while (!accept_q.empty()) {
		int id = accept_q.front();
		accept_q.pop_front();
		client *c = find(id);
		if (c == nullptr)
			continue;
		c->taken = true;
		if (!accept_q.empty())
			raise_irq();                        // the rest wait for the next look
		wake_thread();                          // room in the accept queue again
		return id;
	}
	return -1;
}

int hostif_bridge_poll(int id)
{
	std::lock_guard<bridge_mutex> g(mtx);
	client *c = find(id);
	if (c == nullptr || c->hup || c->closing)
		return -1;
	if (in_pending(*c) == 0 && ring_waiting(*c) != 0 && out_pending(*c) < OUT_LIMIT)
		return 1;
	if (in_pending(*c) == 0)
		return c->in_eof ? -1 : 0;
	if (out_pending(*c) >= OUT_LIMIT) {
		c->held = true;
		return 0;
	}
	return 1;
}

long hostif_bridge_recv(int id, void *buf, size_t len)
{
	std::lock_guard<bridge_mutex> g(mtx);
	client *c = find(id);
	if (c == nullptr || c->hup || c->closing)
		return -1;
	if (out_pending(*c) >= OUT_LIMIT) {
		c->held = true;
		return 0;
	}
	bool queued;
	if (size_t direct = ring_take_into(*c, (uint8_t *)buf, len < LONG_MAX ? len : LONG_MAX, &queued))
		return (long)direct;
	size_t n = in_pending(*c);
	if (n == 0 && c->in_eof)
		return -1;
	if (n > len)
		n = len;
	if (n > LONG_MAX)
		n = LONG_MAX;
	bool was_full = in_pending(*c) >= IN_LIMIT;
	if (n > 0)
		memcpy(buf, c->in.data() + c->in_off, n);
	c->in_off += n;
	if (c->in_off == c->in.size()) {
		c->in.clear();
		c->in_off = 0;
	}
	if (was_full && n > 0)
		wake_thread();                          // read from the socket again
	return (long)n;
}

int hostif_bridge_send(int id, const void *buf, size_t len) { return hostif_bridge_answer(id, buf, len, 0); }

int hostif_bridge_answer(int id, const void *buf, size_t len, int slept)
{
	std::unique_lock<bridge_mutex> g(mtx);
	client *c = find(id);
	if (c == nullptr || c->hup || c->closing)
		return -1;
	const uint8_t *p = (const uint8_t *)buf;
	// The answer to a request from the ring goes back there, unless it
	// does not fit or socket output is queued before it: then the ring
	// sends the client to the socket.
	if (c->ring_owed) {
		c->ring_owed = false;
		if (out_pending(*c) == 0 && len <= SB_RING_REP_CAP) {
			publication pub = ring_publish(*c, (uint32_t)len, 0, slept != 0, p);
			g.unlock();
			ring_put(pub);
			return 0;
		}
		publication pub = ring_publish(*c, SB_RING_ON_SOCKET, 0, slept != 0);
		ring_put(pub);
	}
	// Nothing queued before it: the reply goes straight out, without a
	// round through the bridge thread; what the socket cannot take waits.
	// The watched socket's next call comes only after its reply: the watch
	// counts from that too (from the input alone, a call that took long
	// ended it, and its client's next call waited for the thread).
	if (id == sock_last_id)
		sock_busy_ns.store(host_now_ns(), std::memory_order_relaxed);
	while (out_pending(*c) == 0 && len > 0) {
		ssize_t n = send(c->fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n > 0) {
			p += n;
			len -= (size_t)n;
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			break;
		c->hup = true;
		wake_thread();
		return -1;
	}
	if (len == 0)
		return 0;
	c->out.insert(c->out.end(), p, p + len);
	wake_thread();
	return 0;
}

// Only the session writes there, and the ring stays mapped until the
// session closes the client.
void *hostif_bridge_reply_room(int id, size_t len)
{
	std::lock_guard<bridge_mutex> g(mtx);
	client *c = find(id);
	if (c == nullptr || c->hup || c->closing || !c->ring_owed || out_pending(*c) != 0 || len > SB_RING_REP_CAP)
		return nullptr;
	return c->ring + SB_RING_REP;
}

int hostif_bridge_reply_done(int id, size_t len, size_t zeros, int slept)
{
	std::unique_lock<bridge_mutex> g(mtx);
	client *c = find(id);
	// Only the bytes before the zeros are in the ring: the zeros may run
	// past its room, up to a whole frame (a 128 KB read's buffer).
	if (c == nullptr || c->hup || c->closing || !c->ring_owed || len > SB_RING_REP_CAP || zeros > SB_MAXFRAME - len)
		return -1;
	c->ring_owed = false;
	publication pub = ring_publish(*c, (uint32_t)len, (uint32_t)zeros, slept != 0);
	g.unlock();
	ring_put(pub);
	return 0;
}

// The next client with news since it was last named, -1 when none.
int hostif_bridge_news(void)
{
	std::lock_guard<bridge_mutex> g(mtx);
	while (!news_q.empty()) {
		int id = news_q.front();
		news_q.pop_front();
		client *c = find(id);
		if (c == nullptr)
			continue;
		c->news = false;
		return id;
	}
	return -1;
}

int hostif_bridge_peer(int id, struct hostif_bridge_cred *cred)
{
	std::lock_guard<bridge_mutex> g(mtx);
	client *c = find(id);
	if (c == nullptr || !c->cred_known)
		return -1;
	*cred = c->cred;
	return 0;
}

// The slot whose ring was named last: the next look starts after it.
unsigned ring_named_last = SLOT_MAX - 1;

// Whether the armed ring in slot holds a request not yet named to the
// processor: its cookie then, else nullptr. A ring found unable to hold one
// (its client hung up) is disarmed on the way.
void *ring_named(unsigned slot)
{
	if (slot >= slot_tab.size() || slot_tab[slot] == nullptr) {
		ring_disarm(slot);
		return nullptr;
	}
	client &c = *slot_tab[slot];
	uint32_t seq = ring_waiting(c);
	if (seq == 0 || c.cookie == nullptr) {
		if (c.hup || c.closing || c.cookie == nullptr)
			ring_disarm(slot);
		return nullptr;
	}
	if (seq == c.ring_named)
		return nullptr;
	c.ring_named = seq;
	ring_named_last = slot;
	return c.cookie;
}

// Up to max - n cookies of sessions whose rings hold a request not yet
// named, into who from n on; the count. The armed rings are looked at in
// turn from the one after the slot named last, each once: from the first
// each time, the clients first in the table took the processor whenever
// they had a request, and those after them waited until their clients gave
// up spinning and slept. At most looks rings are looked at.
int ring_gather(void **who, int n, int max, size_t looks)
{
	size_t nw = ring_armed.size();
	if (nw == 0 || n >= max)
		return n;
	// No division here: the look runs at every spin of the watch.
	size_t from = ring_named_last + 1;
	if (from >= nw * 64)
		from = 0;
	size_t w = from / 64;
	unsigned b0 = (unsigned)(from % 64);
	// The first word's bits from `from` on, the words after it, and last
	// the first word's bits below `from`.
	for (size_t k = 0; k <= nw && n < max; k++) {
		uint64_t bits = ring_armed[w];
		if (k == 0)
			bits &= ~0ull << b0;
		else if (k == nw)
			bits &= b0 == 0 ? 0 : ~(~0ull << b0);
		while (bits != 0 && n < max && looks > 0) {
			unsigned b = (unsigned)__builtin_ctzll(bits);
			bits &= bits - 1;
			looks--;
			if (void *cookie = ring_named((unsigned)(w * 64 + b)))
				who[n++] = cookie;
		}
		if (looks == 0)
			break;
		if (++w == nw)
			w = 0;
	}
	return n;
}

// The kernel's cookie of a session whose ring holds a request not yet
// named to the processor, nullptr when none.
void *ring_next()
{
	void *who;
	return ring_gather(&who, 0, 1, SIZE_MAX) == 1 ? who : nullptr;
}

// Up to max - n more, into who from n on: of the rings after the one named
// last, as many as it may name, each looked at once. One ring_next after
// another ended with a look at every ring that found nothing, a second
// round of the table (with 64 clients a sixth of the processor's time was
// these looks); a look at every other ring after each one named was still
// half of the processor thread's time with 64 client processes on two host
// processors, their requests coming one by one (the loads of the rings'
// sequence words, each at the start of its own page). The next look
// starts after the last one named, as ever.
int ring_collect(void **who, int n, int max)
{
	return ring_gather(who, n, max, max > n ? (size_t)(max - n) : 0);
}

void hostif_bridge_close(int id)
{
	std::lock_guard<bridge_mutex> g(mtx);
	client *c = find(id);
	if (c == nullptr)
		return;
	// The thread closes it once its output is out; nothing reads a
	// closing client's socket, so nothing is read or lost in between.
	c->closing = true;
	ring_close(*c);
	c->cookie = nullptr;
	ring_arm(*c);
	wake_thread();
}

}

extern "C" {

int hostif_bridge_ring_open(int id, uint32_t seq, void *cookie)
{
	std::lock_guard<bridge_mutex> g(mtx);
	client *c = find(id);
	if (c == nullptr || c->hup || c->closing)
		return (int)sysabi::SYS_EPIPE;
	// One ring per client; the descriptors must travel with the reply's
	// first byte, so nothing may be queued before it.
	if (c->ring != nullptr || out_pending(*c) > 0)
		return (int)sysabi::SYS_EBUSY;
	// Made here and sealed at its size: the client cannot shrink the
	// memory under the kernel's feet.
	int mfd = memfd_create("sysbridge-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	if (mfd < 0)
		return (int)sysabi::SYS_ENOMEM;
	void *m = MAP_FAILED;
	if (ftruncate(mfd, SB_RING_SIZE) == 0 &&
	    fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
		m = mmap(nullptr, SB_RING_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
	int bell = m == MAP_FAILED ? -1 : eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (bell < 0) {
		if (m != MAP_FAILED)
			munmap(m, SB_RING_SIZE);
		close(mfd);
		return (int)sysabi::SYS_ENOMEM;
	}
	c->ring = (uint8_t *)m;
	c->ring_bell = bell;
	c->cookie = cookie;
	ring_word(*c, SB_RING_STATE).store(SB_RING_OPEN, std::memory_order_relaxed);
	ring_word(*c, SB_RING_WATCHED).store(rings_watched ? 1 : 0, std::memory_order_relaxed);

	sb_reply rp = {};
	rp.seq = seq;
	rp.rv0 = SB_RING_SIZE;
	uint8_t f[SB_REPLY_HDRLEN];
	size_t n = sb_encode_reply(&rp, f, sizeof(f));
	int fds[2] = {mfd, bell};
	alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(fds))] = {};
	struct iovec iov = {f, n};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = ctl;
	msg.msg_controllen = sizeof(ctl);
	struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_RIGHTS;
	cm->cmsg_len = CMSG_LEN(sizeof(fds));
	memcpy(CMSG_DATA(cm), fds, sizeof(fds));
	ssize_t sent;
	do
		sent = sendmsg(c->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
	while (sent < 0 && errno == EINTR);
	close(mfd);                                 // the mapping keeps the memory
	if (sent <= 0) {
		ring_free(*c);
		c->cookie = nullptr;
		return (int)sysabi::SYS_EBUSY;
	}
	// What the socket could not take yet follows in order.
	if ((size_t)sent < n)
		c->out.insert(c->out.end(), f + sent, f + n);
	ring_arm(*c);
	wake_thread();                              // the doorbell joins the thread's watch
	return 0;
}

const void *hostif_bridge_ring_line(int id)
{
	std::lock_guard<bridge_mutex> g(mtx);
	client *c = find(id);
	return c != nullptr && c->ring != nullptr ? c->ring + SB_RING_REQ_SEQ : nullptr;
}

void hostif_bridge_own(int id, void *cookie)
{
	std::lock_guard<bridge_mutex> g(mtx);
	client *c = find(id);
	if (c != nullptr && !c->closing && c->cookie == nullptr) {
		c->cookie = cookie;
		ring_arm(*c);
	}
}

namespace {

// What a client's socket holds, read straight into its input queue (no
// buffer on the stack: this runs on a kernel thread's). End of stream and
// errors are left to the thread's poll. True when bytes came.
bool sock_take(client &c)
{
	if (c.hup || c.closing || c.in_eof || !c.taken || c.held || in_pending(c) >= IN_LIMIT)
		return false;
	in_compact(c);
	size_t want = IN_LIMIT - in_pending(c), had = c.in.size();
	if (want > 4096)
		want = 4096;
	c.in.resize(had + want);
	ssize_t n = recv(c.fd, c.in.data() + had, want, MSG_DONTWAIT);
	c.in.resize(had + (n > 0 ? (size_t)n : 0));
	return n > 0;
}

// The watching processor's look at the socket that carried input last,
// while it is recent. When bytes came: the session's cookie, which the
// processor wakes itself (no interrupt, no listener in between), or,
// without one, &sock_look after the news went the interrupt's way.
void *sock_look(uint64_t now)
{
	if (now - sock_busy_ns.load(std::memory_order_relaxed) >= SOCK_SPIN_NS) {
		// The thread takes the quiet socket back now, not at its next look.
		if (sock_held_id.load() != 0 && !sock_hold_told.exchange(true))
			wake_thread();
		return nullptr;
	}
	client *c = find(sock_last_id);
	if (c == nullptr || !sock_take(*c))
		return nullptr;
	sock_busy_ns.store(now, std::memory_order_relaxed);
	if (c->cookie != nullptr)
		return c->cookie;
	post_news(sock_last_id, *c);
	raise_irq();
	return (void *)&sock_look;
}

} // namespace


int hostif_bridge_park(int id)
{
	std::lock_guard<bridge_mutex> g(mtx);
	client *c = find(id);
	if (c == nullptr || c->ring == nullptr || c->cookie == nullptr)
		return 0;
	// Taken here, as the session's next read would: one that cannot be
	// taken yet (unread replies, a full queue) leaves the session to sleep
	// until the news that it can.
	if (out_pending(*c) < OUT_LIMIT && ring_take(*c))
		return 1;
	c->parked = true;
	if (!c->in_parked) {
		c->in_parked = true;
		parked.push_back(c);
		parked_n.store(parked.size(), std::memory_order_relaxed);
	}
	return 0;
}

// Only the parked clients are looked at: the others' sessions are running
// or runnable and look at their rings themselves. With every client busy,
// a look over all rings on every call was a sixth of the processor's time.
// At most READY_LOOKS of them a look, in turn from where the last one
// ended: with 64 clients, a look at every parked ring on every call was
// again a sixth of it (each ring's request line a cache miss).
constexpr size_t READY_LOOKS = 8;
size_t parked_at;                   // where the next look starts

int hostif_bridge_ring_ready(void **who, int max)
{
	// Sessions passing the processor among themselves look at the rings
	// (their own when back, the parked ones here), as the watching idle
	// processor does, and the rings say so: a client queued behind
	// sixteen others rang the doorbell with nearly every call, and each
	// was an interrupt and a wake-up on the processor, taken from the
	// calls. The idle processor's watch, which comes before any sleep,
	// says otherwise again and looks once more.
	if (cpu_may_sleep.load(std::memory_order_relaxed)) {
		std::lock_guard<bridge_mutex> g(mtx);
		cpu_may_sleep.store(false, std::memory_order_relaxed);
		say_watched(true);
	}
	if (parked_n.load(std::memory_order_relaxed) == 0)
		return 0;
	std::lock_guard<bridge_mutex> g(mtx);
	int n = 0;
	size_t i = parked_at;
	// The rings' request lines are fetched together, not one miss after
	// another.
	for (size_t k = 0, j = i; k < std::min(parked.size(), READY_LOOKS); k++, j++) {
		if (j >= parked.size())
			j = 0;
		if (parked[j]->ring != nullptr)
			__builtin_prefetch(parked[j]->ring + SB_RING_REQ_SEQ);
	}
	for (size_t looks = std::min(parked.size(), READY_LOOKS); looks > 0 && !parked.empty() && n < max; looks--) {
		if (i >= parked.size())
			i = 0;
		client *c = parked[i];
		bool asleep = c->parked && c->cookie != nullptr;
		uint32_t seq = asleep ? ring_waiting(*c) : 0;
		if (asleep && seq == 0) {
			i++;
			continue;
		}
		// Its session is woken now, or was, or is gone: its place ends.
		if (asleep && seq != c->ring_named) {
			c->ring_named = seq;
			who[n++] = c->cookie;
		}
		c->parked = c->in_parked = false;
		parked[i] = parked.back();
		parked.pop_back();
		parked_n.store(parked.size(), std::memory_order_relaxed);
	}
	parked_at = i;
	return n;
}

namespace {

// Whether the host's processors are crowded, looked at again when the
// last look is RING_CROWD_LOOK_NS old.
void crowd_look(uint64_t now)
{
	if (now - crowd_looked_ns < RING_CROWD_LOOK_NS)
		return;
	uint64_t run, wait;
	if (!host_sched_thread_times(run, wait))
		return;
	uint64_t dr = run - crowd_run_ns, dw = wait - crowd_wait_ns;
	crowded = crowd_looked_ns != 0 && dw * 4 > dr + dw;
	crowd_looked_ns = now;
	crowd_run_ns = run;
	crowd_wait_ns = wait;
}

// The watch itself, under the lock g holds (let go and taken again while
// it spins).
void *ring_watch(uint64_t spin_ns, std::unique_lock<bridge_mutex> &g)
{
	// The frames of the call just answered, or of the interrupts taken
	// (written here without the lock when few: a write is Linux's input).
	// The lock is let go only when some wait: every call passes here.
	if (host_ether_tx_due()) {
		g.unlock();
		host_ether_doorbell_idle();
		g.lock();
	}
	cpu_may_sleep.store(false, std::memory_order_relaxed);
	say_watched(true);
	// Right after a take the rings are busy by definition (their busy
	// time is now), so the first looks need no clock: a client calling
	// back to back mostly sends within them, and the clock read was a
	// tenth of its null call. ring_took stays, so the watch that does read
	// the clock takes its busy time from there. Not beside the client
	// (its request waits for the yield) nor with a spin of nothing asked.
	if (ring_took && spin_ns > 0 && !watch_beside) {
		for (unsigned k = 0; k < RING_QUICK_LOOKS && !thread_wants.load(std::memory_order_relaxed); k++) {
			if (void *who = ring_next())
				return who;
			spin_pause();
		}
	}
	uint64_t start = host_now_ns();
	if (ring_took) {
		ring_took = false;
		ring_busy_ns = start;
	}
	uint64_t sock_ns = sock_busy_ns.load(std::memory_order_relaxed);
	// Frames coming keep it watching too: a processor that slept between
	// them cost each of them the Ethernet thread's wake-up and its own.
	uint64_t frame_ns = host_ether_frames_ns();
	bool hot = start - ring_busy_ns < RING_HOT_NS || start - sock_ns < SOCK_HOT_NS || start - frame_ns < RING_HOT_NS;
	uint64_t mark = std::max(std::max(ring_busy_ns, sock_ns), frame_ns);
	if (mark != spun_mark) {
		spun_mark = mark;
		spun_ns = 0;
	}
	crowd_look(start);
	if (crowded)
		spin_ns = std::min(spin_ns, RING_CROWDED_SPIN_NS);
	if (spun_ns >= spin_ns)
		hot = false;
	else
		spin_ns -= spun_ns;
	if (hot)
		cpu_blocked.store(false, std::memory_order_relaxed);
	uint64_t yielded = 0;
	bool quiet = !hot;              // the watch ends for want of requests
	for (unsigned spins = 0;; spins++) {
		if (void *who = ring_next())
			return who;
		if (!hot)
			break;
		if (thread_wants.load(std::memory_order_relaxed)) {
			g.unlock();
			while (thread_wants.load())
				spin_pause();
			g.lock();
		}
		if (spins % 8 != 7) {
			spin_pause();
			continue;
		}
		uint64_t now = host_now_ns(), t = now - start;
		if (void *who = sock_look(now)) {
			if (who != (void *)&sock_look)
				return who;
			break;
		}
		// The wires are read without the lock: the thread may want it.
		g.unlock();
		bool frames = host_ether_idle_look(now);
		g.lock();
		if (frames || hostif_irq_line() || t >= spin_ns) {
			quiet = t >= spin_ns;
			break;
		}
		// Now and then the host processor is offered to others: a client
		// on the same one could not send meanwhile. Not at every look:
		// on a loaded host each yield gave the processor away for a
		// hundred microseconds or more, and the next request waited.
		if (!crowded && (watch_beside || t - yielded >= RING_YIELD_NS)) {
			yielded = t;
			g.unlock();
			sched_yield();
			g.lock();
		}
	}
	if (hot)
		spun_ns += host_now_ns() - start;
	// A tick or frames end a watch too: the placement stays for those.
	if (quiet && place.state != placement::UNKNOWN && pthread_equal(place.owner, pthread_self())) {
		place_free();
		if (place.apply) {
			g.unlock();
			place_apply();
			g.lock();
		}
	}
	// The processor may sleep now: doorbells wake it from here on. One
	// more look under the lock, for a request whose doorbell was held
	// while the lock was let go.
	cpu_may_sleep.store(true, std::memory_order_seq_cst);
	// A client that read the word before this store has its request seen
	// by the look below; one that reads it after rings the doorbell.
	say_watched(false);
	std::atomic_thread_fence(std::memory_order_seq_cst);
	void *who = ring_next();
	if (who != nullptr) {
		cpu_may_sleep.store(false, std::memory_order_relaxed);
		say_watched(true);
	}
	return who;
}

} // namespace

void *hostif_bridge_ring_idle(uint64_t spin_ns)
{
	std::unique_lock<bridge_mutex> g(mtx);
	return ring_watch(spin_ns, g);
}

int hostif_bridge_ring_wait(uint64_t spin_ns, void **who, int max)
{
	std::unique_lock<bridge_mutex> g(mtx);
	if (max <= 0 || (who[0] = ring_watch(spin_ns, g)) == nullptr)
		return 0;
	return ring_collect(who, 1, max);
}

}

// A socket held for the processor goes back to the thread. The thread
// stores the hold before it looks at cpu_blocked: one of the two sees the
// other.
void host_bridge_cpu_sleeps(void)
{
	if (!cpu_blocked.exchange(true) && sock_held_id.load() != 0)
		wake_thread();
}
