// The simulated Ethernet controllers: per device a register model with a
// receive queue, a transmit queue and a receive-cause bit that drives one
// interrupt line (HOSTIF_IRQ_ETHER), and a host backend that carries the
// frames. A host thread moves frames between the backends and the queues;
// it never runs kernel code, it only raises the line while a receive queue
// holds frames.
//
// Backends:
// - wire: a UNIX datagram socket bound at a path, one frame per datagram.
//   Frames go to the fixed peer path, or (without one) to whoever sent the
//   last frame, so two kernels, or a kernel and a host program, share a
//   wire without privileges. Between two kernels with fixed peers the
//   frames go through the receiver's shared ring instead (ether_ring.h).
// - tap: a Linux TAP device, so Linux and its capture tools see the frames.
// - raw: an existing Linux interface (a veth end) through a packet socket
//   (host/ether_raw.cc).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/if_tun.h>
#include <memory>
#include <mutex>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/ether.h"
#include "host/sched_slice.h"
#include "host/ether_backend.h"
#include "host/ether_impair.h"
#include "host/ether_ring.h"
#include "host/ether_tcp.h"
#include "host/hostif.h"
#include "host/machine.h"

static void wake_tx_thread(unsigned qi);
static void kick_tx_thread(unsigned qi);

namespace {

using namespace ether_tcp;

// Frames the controller accepts: at least an Ethernet header, at most a
// tagged full-size frame (no frame check sequence on these media).
constexpr size_t FRAME_MIN = 14;
constexpr size_t FRAME_MAX = 1518;
// Frames a queue holds before it drops.
constexpr size_t RXQ_LIMIT = HOSTIF_ETHER_RXQ;
constexpr size_t TXQ_LIMIT = 512;
// A sender finding the transmit queue full waits this long for the thread
// to take frames, as a driver waits for room in its ring, before it drops:
// a burst of many connections overran the queue, and each frame dropped
// cost its connection a retransmission, often after a timeout.
constexpr auto TXQ_FULL_WAIT = std::chrono::milliseconds(50);
// A full receive queue leaves a TAP's or raw port's frames where they are
// (Linux's queue drops and counts what overflows); the thread reads again
// once the processor has taken the queue down to this.
constexpr size_t RXQ_RESUME = HOSTIF_ETHER_RXQ_RESUME;
constexpr size_t RXQ_HELD = HOSTIF_ETHER_RXQ_HELD;
static_assert(RXQ_HELD <= RXQ_RESUME, "a held queue is read again once taken");
// Frames a device moves a round of the thread in each direction, so that
// a busy receive side never holds up the transmit side (or another
// device), and a wire's socket batches a round.
constexpr size_t RX_ROUND = 64;
constexpr size_t TX_ROUND = 64;
constexpr int WIRE_BATCHES = 4;
// A TAP's transmit queues (Linux's multi-queue TAP: a descriptor a queue),
// each written by a thread of its own: Linux's receive path runs inside
// each write, for a bulk receiver's acknowledgement its sender's next
// transmission too, and over many connections one writer was busy with
// it all the time. One where the kernel runs on few host processors (the
// writers would take the processor's), else one for every TXQ_CPUS.
constexpr unsigned TXQ_MAX = HOSTIF_ETHER_TXQ_MAX;
constexpr int TXQ_CPUS = 3;

enum class backend { wire, tap, raw };

// Asks for the lines of a buffer the next frame is copied into, for
// writing: the transmit thread read it last, and the copy otherwise waits
// on taking each line back from its processor.
inline void prefetch_for_write(const uint8_t *p, size_t n)
{
#if defined(__x86_64__)
	for (size_t i = 0; i < n; i += 64)
		__asm__ volatile("prefetchw %0" : : "m"(p[i]));
#else
	for (size_t i = 0; i < n; i += 64)
		__builtin_prefetch(p + i, 1);
#endif
}

// One of a device's transmit queues: a ring of one sender (the processor)
// and one taker at a time (the queue's transmit thread's round, or the
// idle processor's under tx_run), frames [txq_tail, txq_head). A frame
// costs no lock: with txq_mtx taken a frame, the two threads met on it in
// most frames of a bulk transfer (a third of the sending processor's time
// went to the hand-off, futex calls and all). A TAP with several queues
// has a descriptor and a thread a queue, and a flow's frames all take one
// (flow_queue), so that they keep their order.
struct tx_queue {
	int fd = -1;                    // the backend queue it writes to
	std::mutex txq_mtx;
	std::condition_variable tx_room;  // a full txq has room again, or the thread stopped
	std::atomic<int> tx_waiters{0};   // senders waiting for that (changed under txq_mtx)
	std::vector<uint8_t> txq[TXQ_LIMIT];
	alignas(64) std::atomic<uint64_t> txq_head{0};   // the sender's
	uint64_t txq_tail_seen = 0;                      // the sender's last look at txq_tail
	alignas(64) std::atomic<uint64_t> txq_tail{0};   // the taker's
	std::vector<std::vector<uint8_t>> tx_spare;      // txq_mtx: buffers given back
	// From here on the taker's, on lines apart from the sender's fields.
	alignas(64) bool tx_busy = false;  // the taker holds frames taken from txq
	std::vector<uint8_t> batch[TX_ROUND];  // taken from txq, being sent
	// One taker at a time, the thread or the idle processor
	// (host_ether_doorbell_idle), so that frames keep their order.
	std::mutex tx_run;
	uint64_t tx_frames = 0, tx_drops = 0;  // txq_mtx
	// The queue's thread has stopped: frames for it are refused, and
	// those left in the ring count as dropped. Read by the sender at every
	// frame, so on a line of their own: beside the counters and tx_run,
	// which the taker writes every round, the look missed on most frames.
	alignas(64) std::atomic<bool> stopped{false};
	std::atomic<bool> hold{false};  // its thread leaves it (host_ether_tx_hold)
};

struct ether_dev {
	std::string name;
	backend kind;
	std::string host_name;          // the TAP's or interface's name, the wire's path (for messages)
	int fd = -1;                    // the backend (a TAP's first queue)
	std::vector<int> rx_fds;        // what the receive side reads: every queue of a TAP
	size_t rx_at = 0;               // the queue a round reads first (under rx_mtx)
	std::string path;               // wire: our bound path
	sockaddr_un peer{};             // wire: where frames go
	socklen_t peer_len = 0;         // 0: no peer yet
	bool peer_fixed = false;
	bool connected = false;         // wire with a fixed peer: connected to it (the thread's)
	uint8_t mac[6];
	bool on_mge = false;            // the management controller's medium
	// Frames lost and frames sent after their successor, for tests (the
	// thread's, with the held frames and the generator state); a TAP
	// device impairs both directions, its peer's kernel having no say.
	double loss = 0, reorder = 0;
	uint64_t rng = 0x9e3779b97f4a7c15ull;
	std::vector<uint8_t> held, held_rx;
	// The queues with the frames' buffers given back, kept for the next
	// frames (a host allocation a frame, released by the other thread,
	// was 6 % of the processor's time in a bulk transfer): the receive
	// side's under mtx, the transmit side's spares under each queue's
	// txq_mtx. The processor queueing frames and the sender taking them
	// then never wait on the receive path or on another device (the one
	// lock was a tenth of a bulk sender's time).
	std::deque<std::vector<uint8_t>> rxq;
	std::vector<std::vector<uint8_t>> rx_spare;
	// Linux's large TCP frames go up whole, up to rx_large bytes, when the
	// controller's driver asked (0: cut into segments here). rx_gso holds
	// the segment size of each large frame in rxq, in order, should the
	// driver have it cut after all; their buffers come back to rx_large_spare
	// (all under mtx).
	std::atomic<size_t> rx_large{0};
	std::deque<uint16_t> rx_gso;
	std::vector<std::vector<uint8_t>> rx_large_spare;
	std::atomic<bool> large_told{false};  // a bad large frame was logged
	// The transmit queues: one, or a TAP's several (a wire's, a raw
	// port's and an impaired TAP's are always one).
	std::unique_ptr<tx_queue> txq[TXQ_MAX];
	unsigned ntxq = 1;
	// The sender's own buffers (the processor's: only it queues frames):
	// a frame is copied into one before it is queued, and a round's worth
	// comes back from the queues' tx_spare under one hold of each txq_mtx.
	// No lock: any locked instruction after the copy waited for its stores
	// to reach a buffer the transmit thread had last read (a tenth of a
	// bulk sender's time at a mutex's release).
	alignas(64) std::vector<std::vector<uint8_t>> fill_spare;
	ether_tcp::fragment_trail frag_trail;  // the processor's, as fill_spare
	// The wire is connected and unimpaired: a sender finding the thread
	// with nothing to send writes its frame itself, saving the thread's
	// wake-up, and keeps the order as nothing is queued or in its hands
	// (the thread's, under the queue's txq_mtx).
	alignas(64) bool direct = false;
	bool rx_stalled = false;        // the backend's frames wait for room in rxq
	// The driver holds the receive interrupt for full sockets (mtx): the
	// backend's frames beyond a run's worth wait with it meanwhile, so the
	// queue holds no more than the driver takes before it may hold again.
	bool rx_capped = false;
	// The backend's descriptors that failed for good (a TAP deleted under
	// the kernel: Linux reports an error at every poll of it, and a poll
	// that kept it spun): a bit an entry of rx_fds, set by the thread,
	// which polls them no more; the processor's looks read none of them.
	std::atomic<uint32_t> gone{0};
	std::atomic<bool> error_told{false};  // a socket's pending error was logged
	// raw: the socket reported an error, so its interface may be gone;
	// until it is bound to an interface of the name that is up, the
	// thread looks every RAW_WATCH_NS (the thread's).
	bool raw_watch = false;
	uint64_t raw_watched_ns = 0;
	// A TAP's refusal (down) was logged, or it never took a frame yet (a
	// TAP not yet up at the start is no news), until a write gets through.
	std::atomic<bool> down_told{true};
	bool offload = false;           // tap: Linux may send large TCP frames
	hostif_ether_counters st{};     // rx_* under mtx; tx_* are the queues'
	// wire: the ring the peer writes our frames to, and what we read of it
	// (under rx_mtx), with the ring file's identity for the clean-up.
	ether_ring::head *rx_ring = nullptr;
	int rx_ring_fd = -1;
	uint64_t rx_taken = 0;
	uint64_t sock_look_ns = 0;      // the processor's last read of the socket (under rx_mtx)
	// TAP or raw port: until when the looking processor leaves its frames
	// to the thread (host mono ns, set under rx_mtx), after a look found a
	// stream (a read each of its most, or a large TCP run): the thread
	// takes a stream's frames beside the processor's work on them, where a
	// lone answer's hand-off through it was most of the answer's way in.
	// Kept off the transmit thread's lines, which every look would read.
	std::atomic<uint64_t> cpu_rx_off_ns{0};
	dev_t rx_ring_dev = 0;          // of the ring's name, a link
	ino_t rx_ring_ino = 0;
	// wire with a fixed peer: the peer's ring, while connected to a peer
	// that has one (under tx_mtx, as is the time of its reader's last
	// check); tx_lost tells the thread its reader went.
	std::mutex tx_mtx;
	ether_ring::head *tx_ring = nullptr;
	uint64_t tx_checked_ns = 0;
	std::atomic<bool> tx_lost{false};
};

// Guards the receive queues, cause and the receive counters; taken
// before a device's txq_mtx where both are held.
std::mutex mtx;
// Never destroyed: the port threads may still run while the process exits.
std::vector<std::unique_ptr<ether_dev>> &devs = *new std::vector<std::unique_ptr<ether_dev>>;
uint32_t cause;                     // a bit per device with received frames (mtx)
uint32_t rx_masked;                 // devices whose receive interrupt is off (mtx)
// Devices whose frames raise a line of their own controller's (the
// management port's): their cause bit raises routed_irq, not the shared line.
uint32_t routed;                    // (mtx)
int routed_irq[HOSTIF_ETHER_MAX];
int wake_fd = -1;                   // eventfd: transmit work for the thread
// An unimpaired TAP's or raw port's frames go out from a thread of their
// own (tx_main): Linux's receive path runs in each write, and a bulk
// transfer's writes (a run or an acknowledgement a write) took most of the
// one thread, which then read Linux's frames late. Impaired devices keep
// both directions on the one thread, which draws both from one generator.
bool tx_thread_on;                  // set before the threads start
// A transmit thread's wake-up: whether it polls (the same hand-shake as the
// main thread's) and a count it sleeps on, bumped by every wake-up. Thread q
// takes queue q of every device that has one. A futex, not an eventfd the
// thread polls: the thread waits on nothing else, and the eventfd's write,
// poll and read were a tenth of a bulk sender's transmit thread on two host
// processors.
struct tx_waker {
	alignas(64) std::atomic<bool> polls{false};
	std::atomic<uint32_t> seq{0};
};
tx_waker tx_wakers[TXQ_MAX];
unsigned tx_threads;                // set before the threads start
// Sleeping transmit threads a woken one wakes in turn: the processor wakes
// one a doorbell (with a thread a queue, its eventfd writes for every
// sleeping one were 8 % of a bulk receiver's processor time).
std::atomic<uint32_t> tx_pass{0};
std::atomic<bool> tx_stop{false};   // the transmit threads stop (host_ether_cleanup)
bool main_rings;                    // an impaired TAP or raw port: the doorbell is the main thread's too
// The thread is about to sleep or sleeps in its poll: only then does a
// sender wake it (a write and a futex wake-up a frame cost the processor
// a tenth of a bulk transfer's time while the thread was busy anyway).
std::atomic<bool> thread_polls{false};
std::atomic<bool> started{false};
// A TAP's or raw port's frames queued with no wake-up of the thread yet:
// the processor rings once it waits or sleeps (host_ether_doorbell), so
// that a system call's or an interrupt run's frames go out together, as
// runs of a connection a write, and a frame costs no wake-up of its own.
// A full round wakes the thread at once; the clock's interrupt window
// rings at the latest a tick later.
// A bit a transmit queue number (the processor's alone to set).
std::atomic<uint32_t> tx_due{0};
static_assert(TXQ_MAX <= 32, "a bit a queue");
constexpr size_t TX_DOORBELL_AT = TX_ROUND / 2;
// On few host processors the busy processor's interrupt windows ring only
// for frames queued this long ago: a window comes between most segments,
// so each rang for the one or two frames queued since, and the woken
// thread took the processor's host processor from it (two context
// switches a frame or two). Its waits and a round's worth still ring at
// once.
constexpr uint64_t TX_BUSY_LATE_NS = 50000;
bool few_cpus;                          // set before the threads start
uint64_t tx_due_ns;                     // the processor's: when tx_due was set
// At most this many frames an idle processor writes itself rather than
// waking the transmit thread.
constexpr size_t TX_IDLE_DIRECT = 2;
// A stream of sends, not a round trip: the processor's last look at frames
// due was this recent and no frame came in since. Its frames are left to
// the doorbell (on few host processors a batch a wake-up of the transmit
// thread), which writes them beside the client's next calls: the
// processor's own write, Linux's input of the datagram and its sink's
// wake-up, was most of its time a datagram, each call waiting on it.
constexpr uint64_t TX_STREAM_NS = 100000;
std::atomic<uint64_t> tx_idle_seen_ns{0};  // its last look at frames due
// At most this many frames a looking processor reads off a TAP or raw port
// a look; a look that reads them all leaves the port to the thread.
constexpr size_t RX_IDLE_READS = 4;
// While the processor watches the system-call rings it also takes the
// wires' frames itself (host_ether_idle_look): a frame then costs neither
// a wake-up of the thread nor the hand-off through it, and the thread
// leaves the wires out of its poll meanwhile, so that a peer's write has
// no sleeper to wake. It still looks every LOOK_FRESH_NS itself, and takes
// the wires back once the processor has not looked for that long (it is
// busy elsewhere) or says it goes to sleep.
constexpr uint64_t LOOK_FRESH_NS = 500000;
// A look is a host call: the gap between looks doubles while they find
// nothing (a processor busy with calls waits less on them) and is short
// again once frames come.
constexpr uint64_t LOOK_GAP_MIN_NS = 2000, LOOK_GAP_MAX_NS = 32000;
uint64_t look_gap_ns = LOOK_GAP_MIN_NS;  // the processor's
// A frame sent keeps the gap short for a while: its answer, Linux's echo or
// acknowledgement, comes within tens of microseconds, and a gap grown to
// its longest while the processor waited for it added up to that to each
// round trip.
constexpr uint64_t LOOK_ANSWER_NS = 200000;
std::atomic<bool> sent_since_look{false};
uint64_t answer_until_ns;                 // the processor's
std::mutex rx_mtx;                       // one receiver of a device at a time
std::atomic<bool> cpu_looks{false};
std::atomic<uint64_t> last_look_ns{0};
std::atomic<bool> thread_leaves_wires{false};
std::atomic<uint64_t> frames_ns{0};      // host_ether_frames_ns
// How often a writer looks whether its peer's ring still has a reader: a
// kernel killed and started again on the same wire makes a new ring, and
// frames written to the old one went nowhere.
constexpr uint64_t RING_CHECK_NS = 2000000;

uint64_t mono_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// The host's tick-grained clock: enough for checks every few
// milliseconds, and no clock-source read a frame.
uint64_t coarse_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Queues a frame's copy in a buffer of the spares when there are any
// (caller holds mtx).
void queue_copy(std::deque<std::vector<uint8_t>> &q, std::vector<std::vector<uint8_t>> &spare,
    const hostif_ether_piece *piece, int n, size_t total)
{
	if (spare.empty()) {
		q.emplace_back().reserve(FRAME_MAX);
	} else {
		q.push_back(std::move(spare.back()));
		spare.pop_back();
	}
	std::vector<uint8_t> &f = q.back();
	f.resize(total);
	size_t at = 0;
	for (int i = 0; i < n; i++) {
		memcpy(f.data() + at, piece[i].base, piece[i].len);
		at += piece[i].len;
	}
}

void queue_copy(std::deque<std::vector<uint8_t>> &q, std::vector<std::vector<uint8_t>> &spare, const uint8_t *p,
    size_t n)
{
	hostif_ether_piece one = {p, n};
	queue_copy(q, spare, &one, 1, n);
}

// Keeps a sent or read frame's buffer for the next (caller holds mtx).
void give_back(std::vector<std::vector<uint8_t>> &spare, std::vector<uint8_t> &f, size_t keep)
{
	if (spare.size() < keep && f.capacity() >= FRAME_MAX && f.capacity() < 2 * FRAME_MAX)
		spare.push_back(std::move(f));
	f.clear();
}

// Caller holds mtx.
void update_line()
{
	uint32_t live = cause & ~rx_masked;
	host_set_device_irq(HOSTIF_IRQ_ETHER, (live & ~routed) != 0);
	for (uint32_t r = routed; r != 0; r &= r - 1) {
		int u = __builtin_ctz(r);
		host_set_device_irq(routed_irq[u], (live >> u) & 1);
	}
}

bool parse_mac(const std::string &s, uint8_t mac[6])
{
	unsigned v[6];
	char tail;
	if (sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
		return false;
	for (int i = 0; i < 6; i++)
		mac[i] = (uint8_t)v[i];
	return (mac[0] & 1) == 0;           // a station address, not a group one
}

// A locally administered address that stays the same for the same device
// and backend, so restarted kernels keep their neighbours' view.
void default_mac(const std::string &key, uint8_t mac[6])
{
	uint32_t h = 2166136261u;
	for (unsigned char c : key)
		h = (h ^ c) * 16777619u;
	mac[0] = 0x02;
	mac[1] = 0x00;
	mac[2] = (uint8_t)(h >> 24);
	mac[3] = (uint8_t)(h >> 16);
	mac[4] = (uint8_t)(h >> 8);
	mac[5] = (uint8_t)h;
}

bool fill_unix_addr(const std::string &path, sockaddr_un &sa, socklen_t &len, std::string &err)
{
	if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
		err = "wire path empty or too long: " + path;
		return false;
	}
	memset(&sa, 0, sizeof(sa));
	sa.sun_family = AF_UNIX;
	memcpy(sa.sun_path, path.c_str(), path.size());
	len = (socklen_t)(offsetof(sockaddr_un, sun_path) + path.size() + 1);
	return true;
}

// A socket file nobody receives on is stale and is replaced.
bool path_is_live(const sockaddr_un &sa, socklen_t len)
{
	int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return false;
	bool live = connect(s, (const sockaddr *)&sa, len) == 0;
	close(s);
	return live;
}

// Removes the name of the wire's own ring, unless another kernel's ring
// has taken it since.
void ring_unname(const ether_dev &d, const std::string &path)
{
	std::string ring = path + ".ring";
	struct stat st;
	if (lstat(ring.c_str(), &st) == 0 && st.st_dev == d.rx_ring_dev && st.st_ino == d.rx_ring_ino)
		unlink(ring.c_str());
}

bool open_wire(ether_dev &d, const std::string &path, std::string &err)
{
	sockaddr_un sa;
	socklen_t len;
	if (!fill_unix_addr(path, sa, len, err))
		return false;
	// A live kernel's wire is left alone, its ring too. The ring is made
	// before the socket is bound: a peer that can connect finds it.
	struct stat lst;
	if (lstat(path.c_str(), &lst) == 0 && S_ISSOCK(lst.st_mode) && path_is_live(sa, len)) {
		err = "wire " + path + ": in use by a live kernel";
		return false;
	}
	std::string ring_err;
	d.rx_ring = ether_ring::create(path, &d.rx_ring_fd, ring_err);
	struct stat rst;
	if (d.rx_ring != nullptr && lstat((path + ".ring").c_str(), &rst) == 0) {
		d.rx_ring_dev = rst.st_dev;
		d.rx_ring_ino = rst.st_ino;
	}
	auto fail = [&d, &path](int fd) {
		if (fd >= 0)
			close(fd);
		if (d.rx_ring != nullptr) {
			ring_unname(d, path);
			ether_ring::unmap(d.rx_ring);
			close(d.rx_ring_fd);
			d.rx_ring = nullptr;
			d.rx_ring_fd = -1;
		}
		return false;
	};
	int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (s < 0) {
		err = std::string("wire socket: ") + strerror(errno);
		return fail(-1);
	}
	if (bind(s, (const sockaddr *)&sa, len) != 0) {
		bool retry = false;
		struct stat stb;
		if (errno == EADDRINUSE && !path_is_live(sa, len) && lstat(path.c_str(), &stb) == 0 &&
		    S_ISSOCK(stb.st_mode))
			retry = unlink(path.c_str()) == 0;
		if (!retry || bind(s, (const sockaddr *)&sa, len) != 0) {
			err = "wire " + path + ": " + (retry || errno != EADDRINUSE ? strerror(errno) : "in use by a live kernel");
			return fail(s);
		}
	}
	int sz = 4 << 20;
	setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
	setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
	d.fd = s;
	d.path = path;
	return true;
}

// One queue of the TAP: its descriptor, or -1 with errno (*no_tun when
// the clone device itself could not be opened).
int tap_queue_open(const std::string &ifname, bool multi, bool *no_tun)
{
	int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
	*no_tun = fd < 0;
	if (fd < 0)
		return -1;
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	// The virtio-net header lets a run of one connection's segments go to
	// Linux as one large frame a write (tap_write_run).
	ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR | (multi ? IFF_MULTI_QUEUE : 0);
	memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
	int hdr = (int)sizeof(virtio_net_hdr);
	if (ioctl(fd, TUNSETIFF, &ifr) != 0 || ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

// Opens the TAP with up to want queues: one where it was made single-queue
// beforehand (Linux then refuses a multi-queue open) or Linux gives no
// more.
bool open_tap(ether_dev &d, const std::string &ifname, unsigned want, std::string &err)
{
	if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
		err = "tap: bad interface name: " + ifname;
		return false;
	}
	bool multi = want > 1, no_tun;
	int fd = tap_queue_open(ifname, multi, &no_tun);
	if (fd < 0 && multi && errno == EINVAL) {
		multi = false;
		fd = tap_queue_open(ifname, false, &no_tun);
	}
	if (fd < 0) {
		err = (no_tun ? std::string("tap: /dev/net/tun: ") : "tap " + ifname + ": ") + strerror(errno);
		return false;
	}
	d.fd = fd;
	d.rx_fds.push_back(fd);
	while (multi && d.rx_fds.size() < want) {
		int q = tap_queue_open(ifname, true, &no_tun);
		if (q < 0)
			break;
		d.rx_fds.push_back(q);
	}
	d.ntxq = (unsigned)d.rx_fds.size();
	// Unimpaired, Linux may hand over a run of its TCP segments as one
	// frame, and leave checksums to us (tap_offload_round): its queue
	// then holds a window's worth, and a read takes dozens of segments.
	if (d.loss == 0 && d.reorder == 0)
		d.offload = ioctl(fd, TUNSETOFFLOAD, (unsigned long)(TUN_F_CSUM | TUN_F_TSO4)) == 0;
	return true;
}

void count_rx_drop(ether_dev &d, bool bad)
{
	std::lock_guard<std::mutex> g(mtx);
	if (bad)
		d.st.rx_errors++;
	else
		d.st.rx_drops++;
}

const char *backend_word(const ether_dev &d)
{
	return d.kind == backend::tap ? "tap" : d.kind == backend::raw ? "raw" : "wire";
}

void count_host_error(ether_dev &d)
{
	std::lock_guard<std::mutex> g(mtx);
	d.st.host_errors++;
}

// A descriptor of the device's backend polled with an error or a hang-up
// (the thread's). A socket's pending error is taken, which clears it,
// counted and logged once. Anything else (a TAP deleted under the kernel,
// which Linux reports at every poll of it) is the descriptor gone for
// good: counted and logged once for the device, and polled no more, so
// that the thread does not spin on it and the other ports go on.
void backend_failed(size_t unit, size_t k, short ev)
{
	ether_dev &d = *devs[unit];
	if (d.kind != backend::tap && (ev & (POLLHUP | POLLNVAL)) == 0) {
		int err = 0;
		socklen_t len = sizeof(err);
		if (getsockopt(d.rx_fds[k], SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
			if (d.kind == backend::raw)
				d.raw_watch = true;
			count_host_error(d);
			if (!d.error_told.exchange(true))
				fprintf(stderr, "kernel: ether %s: %s %s: %s\n", d.name.c_str(), backend_word(d),
				    d.host_name.c_str(), strerror(err));
			return;
		}
	}
	if (d.gone.fetch_or(1u << k) != 0)
		return;                     // told with the device's first queue
	count_host_error(d);
	const char *why = (ev & POLLNVAL) != 0 ? "its descriptor is closed"
	    : d.kind == backend::tap       ? "the device is gone"
	    : (ev & POLLHUP) != 0          ? "hung up"
	                                   : "an error that does not clear";
	fprintf(stderr, "kernel: ether %s: %s %s: %s; the port moves no more frames\n", d.name.c_str(), backend_word(d),
	    d.host_name.c_str(), why);
}

// How often the thread looks for a raw port's interface while watching.
constexpr uint64_t RAW_WATCH_NS = 250'000'000;

// Raw ports being watched (the thread's): one whose interface is there and
// up again is bound to it, told once, and its loss told again next time.
// True while any is still watched.
bool raw_watch_pass(uint64_t now_ns)
{
	bool any = false;
	for (auto &dp : devs) {
		ether_dev &d = *dp;
		if (!d.raw_watch)
			continue;
		if (now_ns - d.raw_watched_ns >= RAW_WATCH_NS) {
			d.raw_watched_ns = now_ns;
			int idx = ether_raw_rebind(d.fd, d.host_name);
			if (idx != 0) {
				if (idx > 0)
					fprintf(stderr, "kernel: ether %s: raw %s: bound again (index %d); the port moves frames\n",
					    d.name.c_str(), d.host_name.c_str(), idx);
				d.raw_watch = false;
				d.error_told.store(false);
				continue;
			}
		}
		any = true;
	}
	return any;
}

// What a write to a TAP came to: a TAP taken down refuses frames (EIO)
// until it is up again, which is logged and counted once a time; its
// frames count as dropped.
void tap_written(ether_dev &d, bool ok, int err)
{
	if (ok) {
		if (d.down_told.load(std::memory_order_relaxed))
			d.down_told.store(false, std::memory_order_relaxed);
		return;
	}
	if (err != EIO || d.down_told.exchange(true))
		return;
	count_host_error(d);
	fprintf(stderr, "kernel: ether %s: tap %s is down: frames sent to it are dropped\n", d.name.c_str(),
	    d.host_name.c_str());
}

// Queues one received frame of n bytes (the length it had on the medium).
void queue_frame(size_t unit, const uint8_t *buf, ssize_t n, const sockaddr_un *from, socklen_t flen)
{
	ether_dev &d = *devs[unit];
	if ((size_t)n < FRAME_MIN || (size_t)n > FRAME_MAX) {
		count_rx_drop(d, true);
		return;
	}
	std::lock_guard<std::mutex> g(mtx);
	if (from != nullptr && !d.peer_fixed && flen > offsetof(sockaddr_un, sun_path)) {
		d.peer = *from;
		d.peer_len = flen;
	}
	if (d.rxq.size() >= RXQ_LIMIT) {
		d.st.rx_drops++;
		return;
	}
	queue_copy(d.rxq, d.rx_spare, buf, (size_t)n);
	d.st.rx_frames++;
	if (!(cause & (1u << unit))) {
		cause |= 1u << unit;
		update_line();
	}
}

struct ring_taker {
	size_t unit;
};

void take_ring_frame(void *ctx, const uint8_t *frame, uint32_t len)
{
	queue_frame(static_cast<ring_taker *>(ctx)->unit, frame, (ssize_t)len, nullptr, 0);
}

// What the wire's ring holds (rx_mtx held). True when any came.
bool receive_ring(size_t unit)
{
	ether_dev &d = *devs[unit];
	if (d.rx_ring == nullptr || !ether_ring::pending(d.rx_ring, d.rx_taken))
		return false;
	ring_taker t = {unit};
	bool broken;
	size_t n = ether_ring::drain(d.rx_ring, &d.rx_taken, take_ring_frame, &t, &broken);
	if (broken)
		count_rx_drop(d, true);
	if (n > 0)
		frames_ns.store(mono_ns(), std::memory_order_relaxed);
	return n > 0;
}

// Whether the wire's peer writes its frames into our ring: connected (no
// one else can send to the socket) and a writer has claimed the ring (a
// writer that lets it go says so).
bool peer_writes_ring(const ether_dev &d)
{
	return d.peer_fixed && d.rx_ring != nullptr && d.rx_ring->writer_pid.load(std::memory_order_relaxed) != 0;
}

// Whether a frame waits in one of the wires' rings (read without rx_mtx:
// the ring's copy of what was read).
bool ring_frames_wait()
{
	for (auto &d : devs)
		if (d->rx_ring != nullptr &&
		    ether_ring::pending(d->rx_ring, d->rx_ring->taken.load(std::memory_order_relaxed)))
			return true;
	return false;
}

// A wire's frames come a batch to a system call; a short batch means the
// socket is empty, so no call is spent learning that. The ring's come
// first, then the socket's, at most WIRE_BATCHES batches. True when any
// came.
bool receive_wire(size_t unit)
{
	bool ring = receive_ring(unit);
	constexpr int BATCH = 32;
	static uint8_t bufs[BATCH][FRAME_MAX + 1];
	static sockaddr_un from[BATCH];
	mmsghdr msgs[BATCH];
	iovec iov[BATCH];
	ether_dev &d = *devs[unit];
	bool any = ring;
	for (int round = 0; round < WIRE_BATCHES; round++) {
		for (int i = 0; i < BATCH; i++) {
			iov[i] = {bufs[i], sizeof(bufs[i])};
			msgs[i] = {};
			msgs[i].msg_hdr.msg_name = &from[i];
			msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
			msgs[i].msg_hdr.msg_iov = &iov[i];
			msgs[i].msg_hdr.msg_iovlen = 1;
		}
		int got = recvmmsg(d.fd, msgs, BATCH, MSG_TRUNC | MSG_DONTWAIT, nullptr);
		if (got <= 0)
			return any;
		for (int i = 0; i < got; i++) {
			// MSG_TRUNC: the length on the wire, so an oversized one is refused.
			ssize_t n = (ssize_t)msgs[i].msg_len;
			// An empty datagram is a ring writer's wake-up, not a frame:
			// what it wrote was read above, or is read at the next look.
			if (n == 0) {
				any |= receive_ring(unit);
				continue;
			}
			if (!any)
				frames_ns.store(mono_ns(), std::memory_order_relaxed);
			any = true;
			if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 && n <= (ssize_t)FRAME_MAX)
				n = (ssize_t)FRAME_MAX + 1;
			queue_frame(unit, bufs[i], n, &from[i], msgs[i].msg_hdr.msg_namelen);
		}
		if (got < BATCH)
			return any;
	}
	return any;
}

// The device's frames go out from the transmit thread.
bool tx_own(const ether_dev &d)
{
	return tx_thread_on && d.kind != backend::wire && d.loss == 0 && d.reorder == 0;
}

// A uniform draw in [0, 1) from the device's xorshift generator.
ether_fate fate(ether_dev &d, bool can_hold) { return ether_impair_fate(d.loss, d.reorder, d.rng, can_hold); }

// TAP frames carry the virtio-net header. Linux's frames come whole (no
// offload is asked of it), but a checksum it left to the device is
// completed here, as the device would.
long tap_read(int fd, uint8_t *buf, size_t len)
{
	virtio_net_hdr h;
	iovec iov[2] = {{&h, sizeof(h)}, {buf, len}};
	ssize_t n = readv(fd, iov, 2);
	if (n < 0)
		return -1;
	if ((size_t)n < sizeof(h))
		return 0;                   // refused as a runt
	n -= (ssize_t)sizeof(h);
	if (h.gso_type != VIRTIO_NET_HDR_GSO_NONE)
		return (long)FRAME_MAX + 1;  // refused as oversized
	if ((h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && !complete_csum(h, buf, std::min((size_t)n, len)))
		return 0;
	return (long)n;
}

// Writes batch[i..i+k) to the TAP as one frame Linux takes whole (the
// checksum and, where it forwards it, the segmenting left to Linux).
bool tap_write_run(int fd, std::vector<uint8_t> *batch, size_t i, size_t k)
{
	virtio_net_hdr h = {};
	if (k == 1) {
		iovec iov[2] = {{&h, sizeof(h)}, {batch[i].data(), batch[i].size()}};
		return writev(fd, iov, 2) == (ssize_t)(sizeof(h) + batch[i].size());
	}
	uint8_t head[14 + 60 + 60];
	size_t hl = ether_tcp::run_header(batch, i, k, h, head);
	iovec iov[2 + TX_ROUND];
	iov[0] = {&h, sizeof(h)};
	iov[1] = {head, hl};
	size_t want = sizeof(h) + hl;
	for (size_t j = 0; j < k; j++) {
		std::vector<uint8_t> &f = batch[i + j];
		iov[2 + j] = {f.data() + hl, f.size() - hl};
		want += f.size() - hl;
	}
	return writev(fd, iov, (int)(2 + k)) == (ssize_t)want;
}

// Frames read off a TAP or raw port in one round, queued under one lock.
struct rx_round {
	uint8_t bufs[RX_ROUND][FRAME_MAX + 1];
	const uint8_t *frame[RX_ROUND + 1];
	ssize_t len[RX_ROUND + 1];
	size_t n = 0;
	uint64_t lost = 0;              // taken by the impairment
};

// Queues a round's frames (mtx taken once). A frame the queue has no room
// for is dropped and counted, as before any room check.
void queue_round(ether_dev &d, size_t unit, const rx_round &r)
{
	std::lock_guard<std::mutex> g(mtx);
	d.st.rx_drops += r.lost;
	bool any = false;
	for (size_t i = 0; i < r.n; i++) {
		if ((size_t)r.len[i] < FRAME_MIN || (size_t)r.len[i] > FRAME_MAX) {
			d.st.rx_errors++;
			continue;
		}
		if (d.rxq.size() >= RXQ_LIMIT) {
			d.st.rx_drops++;
			continue;
		}
		queue_copy(d.rxq, d.rx_spare, r.frame[i], (size_t)r.len[i]);
		d.st.rx_frames++;
		any = true;
	}
	if (any && !(cause & (1u << unit))) {
		cause |= 1u << unit;
		update_line();
	}
}

// A port's next frame, read from its queues in turn, each found empty left
// for the rest of the round (rx_mtx held): what read gave, or -1 once
// every queue is empty. A flow's frames come on one queue, in order.
template <typename Read> ssize_t port_next(ether_dev &d, uint32_t &empty, Read read)
{
	size_t nf = d.rx_fds.size();
	uint32_t all = (uint32_t)((1ull << nf) - 1);
	while (empty != all) {
		size_t k = d.rx_at;
		d.rx_at = k + 1 == nf ? 0 : k + 1;
		if (empty & (1u << k))
			continue;
		ssize_t n = read(d.rx_fds[k]);
		if (n >= 0)
			return n;
		empty |= 1u << k;
	}
	return -1;
}

// The port's queues with nothing to read, from one look at them all: a
// read of each empty one was a host call of its own, a look of the idle
// processor's each. A queue gone for good counts as empty.
uint32_t port_empty(const ether_dev &d)
{
	size_t nf = d.rx_fds.size();
	uint32_t gone = d.gone.load(std::memory_order_relaxed);
	if (nf < 2)
		return gone;
	pollfd p[TXQ_MAX];
	for (size_t k = 0; k < nf; k++)
		p[k] = {(gone >> k & 1) != 0 ? -1 : d.rx_fds[k], POLLIN, 0};
	if (poll(p, (nfds_t)nf, 0) < 0)
		return gone;
	uint32_t empty = 0;
	for (size_t k = 0; k < nf; k++)
		if (p[k].revents == 0)
			empty |= 1u << k;
	return empty;
}

// Frames one large frame may become beyond the receive queue's limit.
constexpr size_t GSO_SLACK = 128;

// An offloading TAP's round (the thread's): the frames read and cut, in
// buffers of the pool, which the processor's spares refill as the round is
// queued (a host allocation a segment, freed by the processor, was a
// tenth of the thread's own time in a bulk transfer). A large frame that
// goes up whole keeps its segment size in gso (0 for any other frame).
struct offload_round {
	std::vector<std::vector<uint8_t>> frames, pool, large_pool;
	std::vector<uint16_t> gso;
	std::vector<uint8_t> big;       // the next read's buffer
	std::vector<uint8_t> tail;      // what a read puts past big's length
	uint8_t *take(size_t len)
	{
		if (pool.empty()) {
			frames.emplace_back().reserve(FRAME_MAX);
		} else {
			frames.push_back(std::move(pool.back()));
			pool.pop_back();
		}
		gso.push_back(0);
		frames.back().resize(len);
		return frames.back().data();
	}
	static uint8_t *take_cb(void *ctx, size_t len) { return static_cast<offload_round *>(ctx)->take(len); }
};

// Large frames' buffers kept for the next (a window's worth in the queue).
constexpr size_t LARGE_SPARE = 16;

// A large frame refused: counted with the bad frames, the first reason logged.
void large_refused(ether_dev &d, const char *why)
{
	if (!d.large_told.exchange(true))
		fprintf(stderr, "kernel: ether %s: tap %s: a large frame dropped: %s (further ones counted as bad)\n",
		    d.name.c_str(), d.host_name.c_str(), why);
}

// A round of an offloading TAP's frames into the receive queue: large TCP
// frames go up whole where the driver takes them, else are cut into
// segments; checksums left to the device completed. Reads while the queue
// has room. True when any came.
bool tap_offload_round(ether_dev &d, size_t unit, size_t room, size_t reads, bool *stream)
{
	constexpr size_t BIG = 65536 + sizeof(ether_header);
	static offload_round r;
	r.frames.clear();
	r.gso.clear();
	uint64_t bad = 0;
	bool any = false;
	size_t k = 0, large = d.rx_large.load(std::memory_order_relaxed);
	uint32_t empty = port_empty(d);
	if (r.tail.size() != BIG)
		r.tail.resize(BIG);
	for (; k < reads && r.frames.size() < room; k++) {
		// Read into a large frame's buffer, which goes up as it is when
		// the frame does (a 64 KB copy a frame less for the thread). A
		// buffer given back keeps its last frame's length and the read
		// goes past it into the tail: growing it to the largest frame
		// zeroed that much of it at every read (a run is most often a
		// fraction of it), where only a longer frame's excess is copied.
		if (r.big.empty()) {
			if (!r.large_pool.empty()) {
				r.big = std::move(r.large_pool.back());
				r.large_pool.pop_back();
			} else {
				r.big.resize(BIG);
			}
		}
		if (r.big.capacity() < BIG)
			r.big.reserve(BIG);
		size_t have = std::min(r.big.size(), BIG);
		virtio_net_hdr h;
		iovec iov[3] = {{&h, sizeof(h)}, {r.big.data(), have}, {r.tail.data(), BIG - have}};
		ssize_t n = port_next(d, empty, [&iov](int fd) { return readv(fd, iov, 3); });
		if (n < 0)
			break;
		any = true;
		n -= (ssize_t)sizeof(h);
		if (n > (ssize_t)have) {
			r.big.resize((size_t)n);
			memcpy(r.big.data() + have, r.tail.data(), (size_t)n - have);
		}
		uint8_t *big = r.big.data();
		if (n < 0) {
			bad++;
		} else if (h.gso_type == VIRTIO_NET_HDR_GSO_TCPV4) {
			*stream = true;
			if (const char *why = tcp4_large_fault(h, big, (size_t)n, FRAME_MAX)) {
				large_refused(d, why);
				bad++;
			} else if ((size_t)n <= large) {
				// One segment up, its checksum made whole once.
				if (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)
					complete_csum(h, big, (size_t)n);
				r.big.resize((size_t)n);
				r.frames.push_back(std::move(r.big));
				r.gso.push_back(h.gso_size);
				r.big.clear();
			} else if (!tcp4_segment(big, (size_t)n, h.gso_size, FRAME_MAX, offload_round::take_cb, &r)) {
				// Each segment's checksum is made whole; the large
				// frame's would be thrown away.
				bad++;
			}
		} else if (h.gso_type != VIRTIO_NET_HDR_GSO_NONE || (size_t)n < FRAME_MIN || (size_t)n > FRAME_MAX ||
		           ((h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && !complete_csum(h, big, (size_t)n))) {
			bad++;
		} else {
			memcpy(r.take((size_t)n), big, (size_t)n);
		}
	}
	if (k == reads)
		*stream = true;
	std::lock_guard<std::mutex> g(mtx);
	d.st.rx_errors += bad;
	bool queued = false;
	for (size_t i = 0; i < r.frames.size(); i++) {
		std::vector<uint8_t> &f = r.frames[i];
		bool whole = r.gso[i] != 0;
		if (d.rxq.size() >= RXQ_LIMIT + GSO_SLACK) {
			d.st.rx_drops++;
			(whole ? r.large_pool : r.pool).push_back(std::move(f));
			continue;
		}
		d.rxq.push_back(std::move(f));
		if (whole)
			d.rx_gso.push_back(r.gso[i]);
		d.st.rx_frames++;
		queued = true;
	}
	while (r.pool.size() < RXQ_LIMIT && !d.rx_spare.empty()) {
		r.pool.push_back(std::move(d.rx_spare.back()));
		d.rx_spare.pop_back();
	}
	while (r.large_pool.size() < LARGE_SPARE && !d.rx_large_spare.empty()) {
		r.large_pool.push_back(std::move(d.rx_large_spare.back()));
		d.rx_large_spare.pop_back();
	}
	if (queued && !(cause & (1u << unit))) {
		cause |= 1u << unit;
		update_line();
	}
	return any;
}

// A TAP's or raw port's round (rx_mtx held): at most reads frames waiting
// on the backend into the receive queue, and none while the queue is full:
// they stay with the backend. True when any came; *stream when it read
// its most or a large TCP run. The stall is the thread's to mark (the
// processor's look takes nothing from a stalled port): the processor
// wakes the thread only when it clears a mark, so a look clearing one
// would leave the thread asleep without the port in its poll.
bool receive_port(size_t unit, size_t reads, bool *stream, bool thread)
{
	ether_dev &d = *devs[unit];
	size_t room;
	{
		// Only the holder of rx_mtx adds frames: the room can only grow
		// meanwhile.
		std::lock_guard<std::mutex> g(mtx);
		size_t limit = d.rx_capped ? RXQ_HELD : RXQ_LIMIT;
		room = limit - std::min(d.rxq.size(), limit);
		if (!thread && (d.rx_stalled || room == 0))
			return false;
		if (thread)
			d.rx_stalled = room == 0;
	}
	if (d.offload)
		return tap_offload_round(d, unit, room, reads, stream);
	static rx_round r;
	r.n = 0;
	r.lost = 0;
	std::vector<uint8_t> released;  // a held frame that goes out in this round
	bool any = false;
	size_t k = 0;
	uint32_t empty = port_empty(d);
	for (; k < std::min(room, reads); k++) {
		uint8_t *buf = r.bufs[k];
		bool raw = d.kind == backend::raw;
		ssize_t n = port_next(d, empty, [buf, raw](int fd) -> ssize_t {
			return raw ? ether_raw_recv(fd, buf, FRAME_MAX + 1) : tap_read(fd, buf, FRAME_MAX + 1);
		});
		if (n < 0)
			break;
		any = true;
		ether_fate f = fate(d, d.held_rx.empty() && released.empty() && n > 0);
		if (f == ether_fate::lose) {
			r.lost++;
			continue;
		}
		if (f == ether_fate::hold) {
			d.held_rx.assign(buf, buf + n);
			continue;
		}
		r.frame[r.n] = buf;
		r.len[r.n++] = n;
		if (!d.held_rx.empty()) {
			released = std::move(d.held_rx);
			d.held_rx.clear();
			r.frame[r.n] = released.data();
			r.len[r.n++] = (ssize_t)released.size();
		}
	}
	if (!d.held_rx.empty()) {
		released = std::move(d.held_rx);
		d.held_rx.clear();
		r.frame[r.n] = released.data();
		r.len[r.n++] = (ssize_t)released.size();
	}
	if (r.n > 0 || r.lost > 0)
		queue_round(d, unit, r);
	if (k == reads)
		*stream = true;
	return any;
}

// Takes what waits on the device's backend (the thread's).
bool receive_all(size_t unit)
{
	std::lock_guard<std::mutex> g(rx_mtx);
	if (devs[unit]->kind == backend::wire)
		return receive_wire(unit);
	bool stream = false;
	bool any = receive_port(unit, RX_ROUND, &stream, true);
	// A port's frames keep the processor watching as a wire's do, whoever
	// reads them: a stream handed to the thread still comes to the processor.
	if (any)
		frames_ns.store(mono_ns(), std::memory_order_relaxed);
	return any;
}

// Whether the looking processor reads the device itself: a wire, or an
// unimpaired TAP or raw port (an impaired one's generator is the thread's)
// whose stream did not go to the thread lately.
bool cpu_reads(const ether_dev &d, uint64_t now_ns)
{
	if (d.kind == backend::wire)
		return true;
	return d.loss == 0 && d.reorder == 0 && now_ns >= d.cpu_rx_off_ns.load(std::memory_order_relaxed);
}

// The peer's ring, on a wire that has just connected (the thread's): a peer
// without one (a host program, a hub) takes datagrams.
void ring_attach(ether_dev &d, const sockaddr_un &peer)
{
	std::lock_guard<std::mutex> g(d.tx_mtx);
	ether_ring::unmap(d.tx_ring);
	d.tx_ring = ether_ring::open_peer(std::string(peer.sun_path, strnlen(peer.sun_path, sizeof(peer.sun_path))));
	d.tx_checked_ns = coarse_ns();
	d.tx_lost.store(false);
}

enum class ring_sent { none, ok, full, lost };

// Lets the peer's ring go: its reader has gone (tx_mtx held). The thread
// connects again, to the kernel that took the wire's path since, if any.
void ring_detach(ether_dev &d)
{
	if (d.tx_ring == nullptr)
		return;
	int32_t me = getpid();
	d.tx_ring->writer_pid.compare_exchange_strong(me, 0);
	ether_ring::unmap(d.tx_ring);
	d.tx_ring = nullptr;
	d.tx_lost.store(true);
}

// A frame into the peer's ring, when the wire has one (tx_mtx held): none
// when it has not, full when the ring has no room now, lost when its reader
// has gone (the frame with it, as into a dead peer's socket).
ring_sent ring_send_locked(ether_dev &d, const ether_ring::piece *pieces, int n, size_t len)
{
	if (d.tx_ring == nullptr)
		return ring_sent::none;
	uint64_t now = coarse_ns();
	if (now - d.tx_checked_ns >= RING_CHECK_NS) {
		d.tx_checked_ns = now;
		if (!ether_ring::reader_alive(d.tx_ring)) {
			ring_detach(d);
			return ring_sent::lost;
		}
	}
	ether_ring::put_status st = ether_ring::putv(d.tx_ring, pieces, n, (uint32_t)len);
	if (st == ether_ring::put_status::full)
		return ring_sent::full;
	if (st == ether_ring::put_status::broken) {
		ring_detach(d);
		return ring_sent::lost;
	}
	if (!ether_ring::wake(d.tx_ring, d.fd))
		ring_detach(d);
	return ring_sent::ok;
}

ring_sent ring_send(ether_dev &d, const ether_ring::piece *pieces, int n, size_t len)
{
	std::lock_guard<std::mutex> g(d.tx_mtx);
	return ring_send_locked(d, pieces, n, len);
}

ring_sent ring_send(ether_dev &d, const void *f, size_t len)
{
	ether_ring::piece one = {f, len};
	return ring_send(d, &one, 1, len);
}

// Frames in the transmit queue, as far as the caller can tell.
size_t txq_count(const tx_queue &q)
{
	// Sequentially consistent: a thread says it polls, then looks, and a
	// sender queues, then looks whether it must wake it.
	return (size_t)(q.txq_head.load(std::memory_order_seq_cst) - q.txq_tail.load(std::memory_order_seq_cst));
}

// Sends one frame; false when the medium did not take it (no peer, a full
// peer, a down TAP device): it is dropped as a wire would drop it.
bool transmit_one(ether_dev &d, std::vector<uint8_t> &f, const sockaddr_un &peer, socklen_t plen);

// Sends at most a round of what the device's transmit queue qi holds,
// taken under one lock and counted under one. True when frames may be
// left.
bool transmit_all(size_t unit, unsigned qi)
{
	ether_dev &d = *devs[unit];
	tx_queue &q = *d.txq[qi];
	std::vector<uint8_t> *batch = q.batch;
	size_t n = 0, taken;
	sockaddr_un peer{};
	socklen_t plen;
	bool more;
	{
		// A wire's sender may write a frame itself while the thread holds
		// none (hostif_ether_send): the take and tx_busy change together.
		std::unique_lock<std::mutex> g(q.txq_mtx, std::defer_lock);
		if (d.kind == backend::wire)
			g.lock();
		uint64_t t = q.txq_tail.load(std::memory_order_relaxed);
		uint64_t h = q.txq_head.load(std::memory_order_acquire);
		n = (size_t)std::min<uint64_t>(h - t, TX_ROUND);
		for (size_t j = 0; j < n; j++)
			batch[j] = std::move(q.txq[(t + j) % TXQ_LIMIT]);
		q.txq_tail.store(t + n, std::memory_order_seq_cst);
		more = h - t > n;
		taken = n;
		q.tx_busy = n > 0 || !d.held.empty();
		if (g.owns_lock())
			g.unlock();
		// Seen after the tail moved, or the waiter sees the tail.
		if (n > 0 && q.tx_waiters.load(std::memory_order_seq_cst) > 0) {
			std::lock_guard<std::mutex> w(q.txq_mtx);
			q.tx_room.notify_all();
		}
	}
	if (d.kind == backend::wire) {
		// A wire's peer is learnt from what it receives.
		std::lock_guard<std::mutex> g(mtx);
		peer = d.peer;
		plen = d.peer_len;
	} else {
		plen = 0;
	}
	uint64_t sent = 0, dropped = 0;
	auto out = [&](std::vector<uint8_t> &f) {
		if (transmit_one(d, f, peer, plen))
			sent++;
		else
			dropped++;
	};
	if (d.kind == backend::tap && d.loss == 0 && d.reorder == 0) {
		// One write a run of a connection's segments: Linux's receive
		// path runs in the write, once for the run.
		bool ok = true;
		int err = 0;
		for (size_t i = 0, k; i < n; i += k) {
			k = tcp_run(batch, i, n);
			if (tap_write_run(q.fd, batch, i, k)) {
				sent += k;
			} else {
				dropped += k;
				ok = false;
				err = errno;
			}
		}
		if (n > 0)
			tap_written(d, ok, err);
		n = 0;
	}
	for (size_t i = 0; i < n; i++) {
		std::vector<uint8_t> &f = batch[i];
		ether_fate fa = fate(d, d.held.empty());
		if (fa == ether_fate::lose) {
			dropped++;
			continue;
		}
		if (fa == ether_fate::hold) {
			d.held = std::move(f);        // goes out after the next frame
			continue;
		}
		out(f);
		if (!d.held.empty()) {
			out(d.held);
			d.held.clear();
		}
	}
	if (!more && !d.held.empty()) {
		out(d.held);
		d.held.clear();
	}
	std::lock_guard<std::mutex> g(q.txq_mtx);
	for (size_t i = 0; i < taken; i++)
		give_back(q.tx_spare, batch[i], TXQ_LIMIT);
	q.tx_frames += sent;
	q.tx_drops += dropped;
	d.direct = d.kind == backend::wire && d.peer_fixed && d.connected && d.loss == 0 && d.reorder == 0;
	bool left = txq_count(q) > 0;
	q.tx_busy = left || !d.held.empty();
	return left;
}

bool transmit_one(ether_dev &d, std::vector<uint8_t> &f, const sockaddr_un &peer, socklen_t plen)
{
	ssize_t n;
	if (d.kind == backend::wire && d.peer_fixed && d.tx_lost.exchange(false))
		d.connected = false;
	if (d.kind == backend::wire && d.peer_fixed && !d.connected) {
		d.connected = connect(d.fd, (const sockaddr *)&peer, plen) == 0;
		if (d.connected)
			ring_attach(d, peer);
	}
	ring_sent rs = ring_sent::none;
	if (d.kind == backend::wire && d.peer_fixed && d.connected) {
		// A full ring is waited for as a full socket is.
		rs = ring_send(d, f.data(), f.size());
		for (int tries = 0; rs == ring_sent::full && tries < 100; tries++) {
			poll(nullptr, 0, 1);
			rs = ring_send(d, f.data(), f.size());
		}
		if (rs == ring_sent::lost) {
			d.tx_lost.store(false);
			d.connected = false;     // the peer went: connect again
		}
	}
	if (rs != ring_sent::none) {
		n = rs == ring_sent::ok ? (ssize_t)f.size() : -1;
	} else if (d.kind == backend::wire && d.peer_fixed && d.connected) {
		// A connected wire waits for room at the peer, as a link
		// with flow control does, but not forever.
		n = send(d.fd, f.data(), f.size(), MSG_NOSIGNAL);
		if (n < 0 && (errno == ECONNREFUSED || errno == ENOTCONN))
			d.connected = false;     // the peer restarted: connect again
		for (int tries = 0; n < 0 && errno == EAGAIN && tries < 100; tries++) {
			pollfd p = { d.fd, POLLOUT, 0 };
			poll(&p, 1, 1);
			n = send(d.fd, f.data(), f.size(), MSG_NOSIGNAL);
		}
	} else if (d.kind == backend::wire && d.peer_fixed) {
		n = -1;                      // no peer on the wire yet
	} else if (d.kind == backend::wire) {
		n = plen == 0 ? -1 : sendto(d.fd, f.data(), f.size(), MSG_NOSIGNAL, (const sockaddr *)&peer, plen);
	} else if (d.kind == backend::raw) {
		n = ether_raw_send(d.fd, f.data(), f.size());
	} else {
		bool ok = tap_write_run(d.fd, &f, 0, 1);
		tap_written(d, ok, errno);
		return ok;
	}
	return n == (ssize_t)f.size();
}

// The controllers' threads wait for this before their first look at the
// devices: how many transmit threads there are, and so each device's
// queues, is known once every one has started or failed to.
std::mutex start_mtx;
std::condition_variable start_cv;
bool threads_go;                    // start_mtx

void wait_for_go()
{
	std::unique_lock<std::mutex> g(start_mtx);
	start_cv.wait(g, [] { return threads_go; });
}

// For tests: thread starts allowed before the rest fail (host_ether_thread_starts).
std::atomic<int> starts_left{-1};

// Starts fn(arg) on a detached host thread named name: 0, or the error
// when the host gives none. Not std::thread: its exception would have to
// unwind through the processor's frames, which cannot be unwound (the
// kernel aborted).
int start_thread(void (*fn)(unsigned), unsigned arg, const char *name)
{
	if (starts_left.load() == 0)
		return EAGAIN;
	if (starts_left.load() > 0)
		starts_left--;
	struct start {
		void (*fn)(unsigned);
		unsigned arg;
		const char *name;
	};
	auto *st = new (std::nothrow) start{fn, arg, name};
	if (st == nullptr)
		return ENOMEM;
	pthread_attr_t a;
	pthread_attr_init(&a);
	pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
	pthread_t t;
	int e = pthread_create(&t, &a, [](void *p) -> void * {
		start mine = *static_cast<start *>(p);
		delete static_cast<start *>(p);
		pthread_setname_np(pthread_self(), mine.name);
		mine.fn(mine.arg);
		return nullptr;
	}, st);
	pthread_attr_destroy(&a);
	if (e != 0)
		delete st;
	return e;
}

void thread_main()
{
	wait_for_go();
	size_t nfds = 0;
	for (auto &d : devs)
		nfds += d->rx_fds.size();
	std::vector<pollfd> pfd(nfds + 1);
	bool tx_left = false;           // a round left frames to send
	for (;;) {
		// The wires are the processor's while it looks (see LOOK_FRESH_NS).
		bool leave = false;
		if (cpu_looks.load()) {
			thread_leaves_wires.store(true);
			leave = cpu_looks.load() && mono_ns() - last_look_ns.load() < LOOK_FRESH_NS;
			if (!leave)
				thread_leaves_wires.store(false);
		}
		// Said before the queues are looked at: a frame queued after the
		// look comes with a wake-up.
		thread_polls.store(true, std::memory_order_seq_cst);
		uint64_t now_ns = mono_ns();
		bool left_out[HOSTIF_ETHER_MAX] = {};
		{
			// A device whose receive queue is full is not read until the
			// processor makes room (hostif_ether_recv wakes the thread).
			std::lock_guard<std::mutex> g(mtx);
			size_t at = 0;
			for (size_t i = 0; i < devs.size(); i++) {
				left_out[i] = leave && cpu_reads(*devs[i], now_ns);
				uint32_t gone = devs[i]->gone.load(std::memory_order_relaxed);
				for (size_t k = 0; k < devs[i]->rx_fds.size(); k++)
					pfd[at++] = { left_out[i] || (gone >> k & 1) != 0 ? -1 : devs[i]->rx_fds[k],
						(short)(devs[i]->rx_stalled ? 0 : POLLIN), 0 };
				if (!tx_own(*devs[i]))
					tx_left |= txq_count(*devs[i]->txq[0]) > 0;
			}
		}
		pfd[nfds] = { wake_fd, POLLIN, 0 };
		// A ring's writer wakes the thread only while the ring says it
		// sleeps (not while the processor looks); said before the last
		// look at the ring, so a frame written after the look comes
		// with a wake-up.
		bool ring_waits = false;
		for (auto &d : devs) {
			if (d->rx_ring == nullptr)
				continue;
			d->rx_ring->asleep.store(leave ? 0 : 1, std::memory_order_seq_cst);
			ring_waits |= !leave && ether_ring::pending(d->rx_ring, d->rx_ring->taken.load(std::memory_order_seq_cst));
		}
		struct timespec fresh = {0, (long)LOOK_FRESH_NS}, now = {0, 0}, watch = {0, (long)RAW_WATCH_NS};
		bool watching = raw_watch_pass(now_ns);
		int n = ppoll(pfd.data(), pfd.size(),
		    ring_waits || tx_left ? &now : leave ? &fresh : watching ? &watch : nullptr, nullptr);
		thread_polls.store(false, std::memory_order_relaxed);
		thread_leaves_wires.store(false);
		for (auto &d : devs)
			if (d->rx_ring != nullptr)
				d->rx_ring->asleep.store(0, std::memory_order_relaxed);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		if (pfd[nfds].revents & POLLIN) {
			uint64_t v;
			(void)!read(wake_fd, &v, sizeof(v));
		}
		tx_left = false;
		size_t at = 0;
		for (size_t i = 0; i < devs.size(); i++) {
			bool in = false;
			for (size_t k = 0; k < devs[i]->rx_fds.size(); k++, at++) {
				short ev = pfd[at].revents;
				if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0)
					backend_failed(i, k, ev);
				in |= (ev & POLLIN) != 0;
			}
			if (in || left_out[i] || ring_waits)
				receive_all(i);
			if (!tx_own(*devs[i]))
				tx_left |= transmit_all(i, 0);
		}
	}
}

// Marks the thread's queues stopped: frames for them are refused from now
// on, and a sender waiting for room is told.
void tx_queues_stop(unsigned qi)
{
	for (auto &d : devs) {
		if (!tx_own(*d) || qi >= d->ntxq)
			continue;
		tx_queue &q = *d->txq[qi];
		std::lock_guard<std::mutex> g(q.txq_mtx);
		q.stopped.store(true, std::memory_order_seq_cst);
		q.tx_room.notify_all();
	}
}

// Wakes the threads the processor left to this one.
void pass_wakes()
{
	if (tx_pass.load(std::memory_order_relaxed) == 0)
		return;
	uint32_t due = tx_pass.exchange(0);
	for (unsigned qi = 0; due != 0 && qi < tx_threads; qi++, due >>= 1)
		if (due & 1)
			wake_tx_thread(qi);
}

// Transmit thread qi: rounds of its queue of each device while frames are
// left, else a sleep until a sender wakes it (the same hand-shake as the
// main thread's, on its own flag and count). It stops after the round in
// hand once told to (tx_stop).
void tx_main(unsigned qi)
{
	wait_for_go();
	tx_waker &w = tx_wakers[qi];
	bool left = false;
	while (!tx_stop.load()) {
		pass_wakes();
		// Read before it says it polls: a wake-up after this finds the
		// sleep below over at once.
		uint32_t seen = w.seq.load(std::memory_order_seq_cst);
		w.polls.store(true, std::memory_order_seq_cst);
		bool held = false;
		for (auto &d : devs) {
			if (!tx_own(*d) || qi >= d->ntxq)
				continue;
			tx_queue &q = *d->txq[qi];
			if (q.hold.load(std::memory_order_relaxed))
				held = true;
			else if (!left)
				left = txq_count(q) > 0;
		}
		if (!left && !tx_stop.load()) {
			// A held queue is looked at again now and then.
			struct timespec ms = {0, 1000000};
			syscall(SYS_futex, &w.seq, FUTEX_WAIT_PRIVATE, seen, held ? &ms : nullptr, nullptr, 0);
		}
		w.polls.store(false, std::memory_order_relaxed);
		pass_wakes();
		left = false;
		for (size_t i = 0; i < devs.size(); i++) {
			ether_dev &d = *devs[i];
			if (!tx_own(d) || qi >= d.ntxq || d.txq[qi]->hold.load(std::memory_order_relaxed))
				continue;
			std::lock_guard<std::mutex> run(d.txq[qi]->tx_run);
			left |= transmit_all(i, qi);
		}
	}
	w.polls.store(false, std::memory_order_relaxed);
	tx_queues_stop(qi);
}

// A TAP's transmit queues where none are asked for: one on few host
// processors, else one for every TXQ_CPUS of them.
unsigned default_queues()
{
	int cpus = host_sched_cpus(0);
	if (cpus <= 0 || host_sched_slice_wanted(cpus))
		return 1;
	return std::clamp<unsigned>((unsigned)cpus / TXQ_CPUS, 1, TXQ_MAX);
}

ether_dev *dev_at(int unit)
{
	if (unit < 0 || (size_t)unit >= devs.size())
		return nullptr;
	return devs[(size_t)unit].get();
}

} // namespace

bool host_ether_add(const std::string &spec, std::string &err)
{
	if (devs.size() >= (size_t)HOSTIF_ETHER_MAX) {
		err = "--ether: at most " + std::to_string(HOSTIF_ETHER_MAX) + " devices";
		return false;
	}
	size_t eq = spec.find('=');
	if (eq == std::string::npos || eq == 0 || eq >= HOSTIF_ETHER_NAMELEN) {
		err = "--ether: expected NAME=wire:PATH, NAME=tap:IFNAME or NAME=raw:IFNAME, got: " + spec;
		return false;
	}
	auto d = std::make_unique<ether_dev>();
	d->name = spec.substr(0, eq);
	for (auto &o : devs)
		if (o->name == d->name) {
			err = "--ether: device " + d->name + " given twice";
			return false;
		}
	// The backend, then comma-separated settings.
	std::vector<std::string> parts;
	std::string rest = spec.substr(eq + 1);
	for (size_t p = 0;;) {
		size_t c = rest.find(',', p);
		parts.push_back(rest.substr(p, c == std::string::npos ? std::string::npos : c - p));
		if (c == std::string::npos)
			break;
		p = c + 1;
	}
	std::string peer;
	bool mac_given = false;
	unsigned queues = 0;            // 0: as the host's processors allow
	for (size_t i = 1; i < parts.size(); i++) {
		if (parts[i].rfind("queues=", 0) == 0) {
			std::string v = parts[i].substr(7);
			char *end = nullptr;
			unsigned long n = strtoul(v.c_str(), &end, 10);
			if (v.empty() || *end != 0 || n < 1 || n > TXQ_MAX) {
				err = "--ether: queues wants a number from 1 to " + std::to_string(TXQ_MAX) + ": " + v;
				return false;
			}
			queues = (unsigned)n;
		} else if (parts[i].rfind("peer=", 0) == 0) {
			peer = parts[i].substr(5);
		} else if (parts[i].rfind("loss=", 0) == 0 || parts[i].rfind("reorder=", 0) == 0) {
			size_t k = parts[i].find('=');
			std::string v = parts[i].substr(k + 1);
			char *end = nullptr;
			double p = strtod(v.c_str(), &end);
			if (v.empty() || *end != 0 || !(p >= 0 && p < 1)) {
				err = "--ether: " + parts[i].substr(0, k) + " wants a probability from 0 to below 1: " + v;
				return false;
			}
			(k == 4 ? d->loss : d->reorder) = p;
		} else if (parts[i].rfind("seed=", 0) == 0) {
			std::string v = parts[i].substr(5);
			char *end = nullptr;
			unsigned long long n = strtoull(v.c_str(), &end, 10);
			if (v.empty() || *end != 0) {
				err = "--ether: seed wants a number: " + v;
				return false;
			}
			d->rng = ether_impair_seed(n);
		} else if (parts[i] == "mge") {
			// The controller's interface is me0, the management port.
			if (d->name != "me0") {
				err = "--ether: only me0 takes the mge setting, not " + d->name;
				return false;
			}
			for (auto &o : devs)
				if (o->on_mge) {
					err = "--ether: the management controller takes one device, " + o->name + " has it";
					return false;
				}
			d->on_mge = true;
		} else if (parts[i].rfind("mac=", 0) == 0) {
			if (!parse_mac(parts[i].substr(4), d->mac)) {
				err = "--ether: not a station MAC address: " + parts[i].substr(4);
				return false;
			}
			mac_given = true;
		} else {
			err = "--ether: unknown setting: " + parts[i];
			return false;
		}
	}
	const std::string &b = parts[0];
	bool impaired = d->loss != 0 || d->reorder != 0;
	if (queues > 1 && (b.rfind("tap:", 0) != 0 || impaired)) {
		// An impaired port's generator draws for its frames in order.
		err = "--ether: several queues are for an unimpaired tap";
		return false;
	}
	if (b.rfind("wire:", 0) == 0) {
		d->kind = backend::wire;
		if (!peer.empty()) {
			if (!fill_unix_addr(peer, d->peer, d->peer_len, err))
				return false;
			d->peer_fixed = true;
		}
		if (!open_wire(*d, b.substr(5), err))
			return false;
	} else if (b.rfind("tap:", 0) == 0) {
		d->kind = backend::tap;
		if (!peer.empty()) {
			err = "--ether: peer= is a wire setting";
			return false;
		}
		if (!open_tap(*d, b.substr(4), impaired ? 1 : queues != 0 ? queues : default_queues(), err))
			return false;
	} else if (b.rfind("raw:", 0) == 0) {
		d->kind = backend::raw;
		if (!peer.empty()) {
			err = "--ether: peer= is a wire setting";
			return false;
		}
		if (!ether_raw_open(b.substr(4), d->fd, err))
			return false;
	} else {
		err = "--ether: unknown backend (wire:, tap: or raw:): " + b;
		return false;
	}
	d->host_name = b.substr(b.find(':') + 1);
	if (!mac_given)
		default_mac(d->name + "|" + b, d->mac);
	if (d->rx_fds.empty())
		d->rx_fds.push_back(d->fd);
	for (unsigned q = 0; q < d->ntxq; q++) {
		d->txq[q] = std::make_unique<tx_queue>();
		d->txq[q]->fd = d->rx_fds[q];
	}
	devs.push_back(std::move(d));
	return true;
}

bool host_ether_idle_look(uint64_t now_ns)
{
	if (!started.load(std::memory_order_relaxed))
		return false;
	// A ring is looked at every time (memory, no host call); the sockets
	// at the gap.
	if (now_ns - last_look_ns.load(std::memory_order_relaxed) < look_gap_ns) {
		if (!ring_frames_wait() || !rx_mtx.try_lock())
			return false;
		bool any = false;
		for (size_t i = 0; i < devs.size(); i++)
			any |= receive_ring(i);
		rx_mtx.unlock();
		return any;
	}
	last_look_ns.store(now_ns, std::memory_order_relaxed);
	if (!cpu_looks.load(std::memory_order_relaxed))
		cpu_looks.store(true);
	// The thread may be receiving: its frames are as good.
	if (!rx_mtx.try_lock())
		return false;
	bool any = false, back_off = false;
	for (size_t i = 0; i < devs.size(); i++) {
		ether_dev &d = *devs[i];
		if (d.kind != backend::wire) {
			// A TAP's or raw port's frames: Linux's answer to a call
			// then costs neither the thread's wake-up nor the hand-off
			// through it. A stream goes to the thread, which reads it
			// beside the processor's work.
			if (!cpu_reads(d, now_ns))
				continue;
			bool stream = false;
			if (receive_port(i, RX_IDLE_READS, &stream, false)) {
				any = true;
				frames_ns.store(now_ns, std::memory_order_relaxed);
			}
			if (stream) {
				d.cpu_rx_off_ns.store(now_ns + LOOK_FRESH_NS, std::memory_order_relaxed);
				back_off = true;
			}
			continue;
		}
		// A connected peer writing into our ring sends nothing else here
		// but the wake-ups a sleeping thread needs: its frames are all in
		// the ring. The socket is still read every LOOK_FRESH_NS, as the
		// thread would, for what a peer sent before it claimed the ring.
		if (peer_writes_ring(d) && now_ns - d.sock_look_ns < LOOK_FRESH_NS) {
			any |= receive_ring(i);
			continue;
		}
		d.sock_look_ns = now_ns;
		any |= receive_wire(i);
	}
	rx_mtx.unlock();
	// The thread polls a port again that the processor leaves it.
	if (back_off && thread_leaves_wires.load() && wake_fd >= 0) {
		uint64_t one = 1;
		(void)!write(wake_fd, &one, sizeof(one));
	}
	if (sent_since_look.load(std::memory_order_relaxed)) {
		sent_since_look.store(false, std::memory_order_relaxed);
		answer_until_ns = now_ns + LOOK_ANSWER_NS;
	}
	look_gap_ns = any || now_ns < answer_until_ns ? LOOK_GAP_MIN_NS : std::min(2 * look_gap_ns, LOOK_GAP_MAX_NS);
	return any;
}

uint64_t host_ether_frames_ns(void) { return frames_ns.load(std::memory_order_relaxed); }

static void ring_doorbell();

void host_ether_cpu_sleeps(void)
{
	ring_doorbell();
	if (!cpu_looks.load(std::memory_order_relaxed))
		return;
	cpu_looks.store(false);
	if (thread_leaves_wires.load() && wake_fd >= 0) {
		uint64_t one = 1;
		(void)!write(wake_fd, &one, sizeof(one));
	}
}

void host_ether_cleanup(void)
{
	host_ether_tx_stop();
	for (auto &d : devs) {
		if (d->kind != backend::wire || d->path.empty())
			continue;
		unlink(d->path.c_str());
		// Writers stop at once; the file goes only if it is still ours.
		if (d->rx_ring != nullptr) {
			d->rx_ring->reader_pid.store(0);
			ring_unname(*d, d->path);
		}
		std::lock_guard<std::mutex> g(d->tx_mtx);
		ring_detach(*d);
	}
}

static void wake_thread()
{
	// One wake-up a poll: the frames queued meanwhile are seen with the
	// first. The queue's head, stored before, is seen by a thread that
	// said it polls before its look at the queue, or it is woken.
	std::atomic_thread_fence(std::memory_order_seq_cst);
	if (thread_polls.load(std::memory_order_relaxed) && thread_polls.exchange(false, std::memory_order_seq_cst) &&
	    wake_fd >= 0) {
		uint64_t one = 1;
		(void)!write(wake_fd, &one, sizeof(one));
	}
}

// Ends transmit thread qi's sleep, or the one it is about to begin.
static void kick_tx_thread(unsigned qi)
{
	tx_waker &w = tx_wakers[qi];
	w.seq.fetch_add(1, std::memory_order_seq_cst);
	syscall(SYS_futex, &w.seq, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

static void wake_tx_thread(unsigned qi)
{
	tx_waker &w = tx_wakers[qi];
	std::atomic_thread_fence(std::memory_order_seq_cst);
	if (qi < tx_threads && w.polls.load(std::memory_order_relaxed) &&
	    w.polls.exchange(false, std::memory_order_seq_cst))
		kick_tx_thread(qi);
}

// Wakes the thread that sends the device's queue qi.
static void wake_sender(const ether_dev &d, unsigned qi)
{
	if (tx_own(d))
		wake_tx_thread(qi);
	else
		wake_thread();
}

// Whether that thread polls.
static bool sender_polls(const ether_dev &d, unsigned qi)
{
	return (tx_own(d) ? tx_wakers[qi].polls : thread_polls).load(std::memory_order_relaxed);
}

// Takes a round's worth of the buffers the threads gave back (the
// sender's).
static void refill_spares(ether_dev &d)
{
	for (unsigned qi = 0; qi < d.ntxq && d.fill_spare.size() < TX_ROUND; qi++) {
		tx_queue &q = *d.txq[qi];
		std::lock_guard<std::mutex> g(q.txq_mtx);
		while (d.fill_spare.size() < TX_ROUND && !q.tx_spare.empty()) {
			d.fill_spare.push_back(std::move(q.tx_spare.back()));
			q.tx_spare.pop_back();
		}
	}
}

// Queues a frame for its flow's queue, waking the queue's thread if it
// polls (a wire's at once, a TAP's or raw port's at the doorbell or with
// a round's worth).
static int queue_out(ether_dev &d, const hostif_ether_piece *piece, int n, size_t len)
{
	// The processor alone sends (so frames keep their order).
	if (d.fill_spare.empty())
		refill_spares(d);
	std::vector<uint8_t> f;
	if (d.fill_spare.empty()) {
		f.reserve(FRAME_MAX);
	} else {
		f = std::move(d.fill_spare.back());
		d.fill_spare.pop_back();
	}
	f.resize(len);
	if (!sent_since_look.load(std::memory_order_relaxed))
		sent_since_look.store(true, std::memory_order_relaxed);
	size_t at = 0;
	for (int i = 0; i < n; i++) {
		memcpy(f.data() + at, piece[i].base, piece[i].len);
		at += piece[i].len;
	}
	unsigned qi = flow_queue(f.data(), len, d.ntxq, d.frag_trail);
	tx_queue &q = *d.txq[qi];
	if (q.stopped.load(std::memory_order_relaxed)) {
		// Nobody would send it: refused, as a stopped controller's ring.
		std::lock_guard<std::mutex> g(q.txq_mtx);
		q.tx_drops++;
		d.fill_spare.push_back(std::move(f));
		return -1;
	}
	uint64_t h = q.txq_head.load(std::memory_order_relaxed);
	if (h - q.txq_tail_seen >= TXQ_LIMIT)
		q.txq_tail_seen = q.txq_tail.load(std::memory_order_acquire);
	if (h - q.txq_tail_seen >= TXQ_LIMIT) {
		// The queue's thread has a full queue to send: it is awake, or is
		// woken below before the wait. Another queue's frames wait
		// meanwhile only as the processor does.
		std::unique_lock<std::mutex> g(q.txq_mtx);
		wake_sender(d, qi);
		q.tx_waiters.fetch_add(1, std::memory_order_seq_cst);
		bool room = q.tx_room.wait_for(g, TXQ_FULL_WAIT, [&q, h] {
			return h - q.txq_tail.load(std::memory_order_seq_cst) < TXQ_LIMIT || q.stopped.load();
		});
		q.tx_waiters.fetch_sub(1, std::memory_order_relaxed);
		if (!room || q.stopped.load()) {
			q.tx_drops++;
			d.fill_spare.push_back(std::move(f));
			return -1;
		}
		q.txq_tail_seen = q.txq_tail.load(std::memory_order_acquire);
	}
	q.txq[h % TXQ_LIMIT] = std::move(f);
	// The next frame is most likely this one's size (a bulk sender's
	// segments, a bulk receiver's acknowledgements): only those lines are
	// asked for. The whole buffer a pure acknowledgement took 24 lines
	// from the transmit thread's processor for the one or two it writes.
	if (!d.fill_spare.empty() && d.fill_spare.back().capacity() >= FRAME_MAX)
		prefetch_for_write(d.fill_spare.back().data(), len);
	// A release store: a fence here waited a frame for the copy's stores
	// to reach the cache. The wake-ups' fence orders it before their look
	// at the thread's flag.
	q.txq_head.store(h + 1, std::memory_order_release);
	if (d.kind == backend::wire) {
		wake_sender(d, qi);
		return 0;
	}
	// A round's worth wakes a thread seen polling at once (a fence, so not
	// a frame while the thread sends); the doorbell wakes it in any case.
	uint32_t due = tx_due.load(std::memory_order_relaxed);
	if (!(due & (1u << qi))) {
		if (few_cpus && due == 0)
			tx_due_ns = mono_ns();
		tx_due.store(due | 1u << qi, std::memory_order_relaxed);
	}
	if (h + 1 - q.txq_tail_seen >= TX_DOORBELL_AT)
		q.txq_tail_seen = q.txq_tail.load(std::memory_order_acquire);
	if (h + 1 - q.txq_tail_seen >= TX_DOORBELL_AT && sender_polls(d, qi))
		wake_sender(d, qi);
	return 0;
}

// Wakes the transmit threads of the queues in due that sleep: one, which
// wakes the others (pass_wakes) before its own round.
static void wake_due(uint32_t due)
{
	std::atomic_thread_fence(std::memory_order_seq_cst);
	uint32_t asleep = 0;
	for (unsigned qi = 0; due != 0 && qi < tx_threads; qi++, due >>= 1)
		if ((due & 1) && tx_wakers[qi].polls.load(std::memory_order_relaxed))
			asleep |= 1u << qi;
	if (asleep == 0)
		return;
	unsigned first = (unsigned)__builtin_ctz(asleep);
	if (asleep != 1u << first)
		tx_pass.fetch_or(asleep & ~(1u << first), std::memory_order_seq_cst);
	wake_tx_thread(first);
}

// Only TAPs and raw ports wait for the doorbell; an impaired one's frames
// are the main thread's.
static void ring_doorbell()
{
	uint32_t due = tx_due.load(std::memory_order_relaxed);
	if (due != 0 && (due = tx_due.exchange(0)) != 0) {
		wake_due(due);
		if (main_rings)
			wake_thread();
	}
}

void host_ether_doorbell(void)
{
	if (few_cpus && tx_due.load(std::memory_order_relaxed) != 0 && mono_ns() - tx_due_ns < TX_BUSY_LATE_NS)
		return;
	ring_doorbell();
}

bool host_ether_tx_due(void) { return tx_due.load(std::memory_order_relaxed) != 0; }

void host_ether_doorbell_idle(void)
{
	if (tx_due.load(std::memory_order_relaxed) == 0)
		return;
	uint64_t now = mono_ns(), seen = tx_idle_seen_ns.load(std::memory_order_relaxed);
	tx_idle_seen_ns.store(now, std::memory_order_relaxed);
	if (now - seen < TX_STREAM_NS && frames_ns.load(std::memory_order_relaxed) < seen) {
		host_ether_doorbell();
		return;
	}
	if (tx_due.exchange(0) == 0)
		return;
	// A lone datagram or answer: the thread's wake-up was most of its way
	// out, and the processor has nothing else to do. Not pure
	// acknowledgements: nobody waits on one for an answer, and a write is
	// Linux's input, for a bulk sender's acknowledgement its next
	// transmission too (a tenth of a receiving processor's time, with
	// the frames and the client's next call waiting on it).
	uint32_t left = 0;
	for (size_t i = 0; i < devs.size(); i++) {
		ether_dev &d = *devs[i];
		if (!tx_own(d))
			continue;
		for (unsigned qi = 0; qi < d.ntxq; qi++) {
			tx_queue &q = *d.txq[qi];
			size_t queued = txq_count(q);
			// A busy thread takes them anyway.
			if (queued == 0 || !tx_wakers[qi].polls.load(std::memory_order_relaxed))
				continue;
			// The queue's frames are looked at only as their taker: the
			// thread may be taking them.
			std::unique_lock<std::mutex> run(q.tx_run, std::try_to_lock);
			bool acks = true;
			if (run.owns_lock()) {
				uint64_t t = q.txq_tail.load(std::memory_order_relaxed);
				queued = txq_count(q);
				for (size_t k = 0; k < queued && k <= TX_IDLE_DIRECT && acks; k++) {
					const std::vector<uint8_t> &f = q.txq[(t + k) % TXQ_LIMIT];
					acks = tcp_pure_ack(f.data(), f.size());
				}
			}
			if (queued > TX_IDLE_DIRECT || acks || !run.owns_lock() || q.hold.load() || q.stopped.load() ||
			    !tx_wakers[qi].polls.load(std::memory_order_seq_cst) || transmit_all(i, qi))
				left |= 1u << qi;
		}
	}
	wake_due(left);
	if (main_rings)
		wake_thread();
}

unsigned host_ether_tx_queues(int unit)
{
	ether_dev *d = dev_at(unit);
	return d == nullptr ? 0 : d->ntxq;
}

void host_ether_tx_hold(int unit, unsigned qi, bool on)
{
	ether_dev *d = dev_at(unit);
	if (d == nullptr || qi >= d->ntxq)
		return;
	d->txq[qi]->hold.store(on);
	if (!on && tx_own(*d))
		kick_tx_thread(qi);
}

void host_ether_tx_stop(void)
{
	if (tx_stop.exchange(true))
		return;
	for (unsigned qi = 0; qi < tx_threads; qi++)
		kick_tx_thread(qi);
}

void host_ether_thread_starts(int n) { starts_left.store(n); }

extern "C" {

int hostif_ether_count(void) { return (int)devs.size(); }

int hostif_ether_info(int unit, char *name, size_t namelen, uint8_t *mac)
{
	ether_dev *d = dev_at(unit);
	if (d == nullptr || namelen == 0)
		return -1;
	snprintf(name, namelen, "%s", d->name.c_str());
	memcpy(mac, d->mac, 6);
	return 0;
}

int hostif_ether_start(void)
{
	if (devs.empty() || started.exchange(true))
		return 0;
	few_cpus = host_sched_slice_wanted(host_sched_cpus(0));
	int e = 0;
	wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (wake_fd < 0)
		e = errno;
	else
		e = start_thread([](unsigned) { thread_main(); }, 0, "ether");
	if (e != 0) {
		// Nobody would move a frame: every queue refuses them, as a
		// stopped controller's, and the processor looks at no port.
		fprintf(stderr, "kernel: ether: the Ethernet thread did not start (%s): no port moves frames\n", strerror(e));
		for (auto &d : devs)
			d->txq[0]->stopped.store(true);
		for (auto &d : devs)
			d->ntxq = 1;
		started.store(false);
		return e;
	}
	// A transmit thread that does not start leaves its queues to the
	// threads before it, and without any the Ethernet thread sends every
	// port's frames, as an impaired port's.
	unsigned want = 0;
	for (auto &d : devs)
		if (d->kind != backend::wire && d->loss == 0 && d->reorder == 0)
			want = std::max(want, d->ntxq);
	for (want = std::min(want, TXQ_MAX); tx_threads < want; tx_threads++) {
		if ((e = start_thread(tx_main, tx_threads, "ether-tx")) != 0) {
			fprintf(stderr, "kernel: ether: transmit thread %u did not start (%s): %s\n", tx_threads, strerror(e),
			    tx_threads == 0 ? "the Ethernet thread sends the ports' frames" : "the ports keep fewer queues");
			break;
		}
	}
	tx_thread_on = tx_threads > 0;
	// A device has as many transmit queues as threads to send them; the
	// receive side still reads every queue Linux was given.
	for (auto &d : devs) {
		main_rings |= d->kind != backend::wire && !tx_own(*d);
		d->ntxq = tx_own(*d) ? std::min(d->ntxq, tx_threads) : 1;
	}
	{
		std::lock_guard<std::mutex> g(start_mtx);
		threads_go = true;
	}
	start_cv.notify_all();
	return 0;
}

void host_ether_route_irq(int unit, int irq)
{
	if (unit < 0 || unit >= HOSTIF_ETHER_MAX)
		return;
	std::lock_guard<std::mutex> g(mtx);
	routed |= 1u << unit;
	routed_irq[unit] = irq;
	update_line();
}

void host_ether_one_txq(int unit)
{
	ether_dev *d = dev_at(unit);
	// Before the threads start, which own the queues from then on.
	if (d != nullptr && !started.load())
		d->ntxq = 1;
}

int host_ether_mge_unit(void)
{
	for (size_t i = 0; i < devs.size() && i < (size_t)HOSTIF_ETHER_MAX; i++)
		if (devs[i]->on_mge)
			return (int)i;
	return -1;
}

int hostif_ether_on_mge(int unit)
{
	ether_dev *d = dev_at(unit);
	return d != nullptr && d->on_mge ? 1 : 0;
}

bool host_ether_carrier(int unit)
{
	ether_dev *d = dev_at(unit);
	if (d == nullptr || d->kind != backend::tap || unit >= HOSTIF_ETHER_MAX)
		return true;
	// A TAP's link is Linux's side of it being up, once it has been: a
	// peer sets its side up after the kernel starts, and until then the
	// port counts as linked. Not knowing is up too.
	static bool seen_up[HOSTIF_ETHER_MAX];
	static int sock = -1;
	if (sock < 0 && (sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) < 0)
		return true;
	struct ifreq ifr = {};
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", d->host_name.c_str());
	if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0)
		return true;
	bool up = (ifr.ifr_flags & IFF_UP) != 0;
	if (up)
		seen_up[unit] = true;
	return up || !seen_up[unit];
}

uint32_t hostif_ether_cause(void)
{
	std::lock_guard<std::mutex> g(mtx);
	return cause & ~rx_masked;
}

void hostif_ether_rx_intr(int unit, int on)
{
	if (unit < 0 || (size_t)unit >= devs.size() || unit >= HOSTIF_ETHER_MAX)
		return;
	std::lock_guard<std::mutex> g(mtx);
	if (on)
		rx_masked &= ~(1u << unit);
	else
		rx_masked |= 1u << unit;
	update_line();
}

long hostif_ether_rx_cap(int unit, int on)
{
	if (unit < 0 || (size_t)unit >= devs.size() || unit >= HOSTIF_ETHER_MAX)
		return -1;
	std::lock_guard<std::mutex> g(mtx);
	ether_dev *d = devs[(size_t)unit].get();
	// A wire's frames have nowhere to wait: its full queue drops them.
	if (d->kind == backend::wire)
		return -1;
	d->rx_capped = on != 0;
	// Stalled at the cap: room again for the thread.
	if (!on && d->rx_stalled && d->rxq.size() < RXQ_LIMIT) {
		d->rx_stalled = false;
		uint64_t one = 1;
		(void)!write(wake_fd, &one, sizeof(one));
	}
	return (long)d->rxq.size();
}

// The receive queue lost frames from its head (caller holds mtx): the
// line and a stalled reader follow.
static void rx_taken(ether_dev *d, int unit)
{
	if (d->rxq.empty()) {
		cause &= ~(1u << unit);
		update_line();
	}
	if (d->rx_stalled && d->rxq.size() <= RXQ_RESUME) {
		d->rx_stalled = false;
		uint64_t one = 1;
		(void)!write(wake_fd, &one, sizeof(one));
	}
}

// The large frame at the head of the receive queue (caller holds mtx) cut
// into its segments in its place: their number, or 0 when it was no sound
// segment (dropped, counted as bad). The checksum was made whole over the
// large frame; each segment's own is made here.
static int cut_head(ether_dev *d)
{
	std::vector<uint8_t> f = std::move(d->rxq.front());
	uint16_t seg = d->rx_gso.empty() ? 0 : d->rx_gso.front();
	d->rxq.pop_front();
	if (!d->rx_gso.empty())
		d->rx_gso.pop_front();
	std::vector<std::vector<uint8_t>> cut;
	if (!tcp4_segment(f.data(), f.size(), seg, FRAME_MAX, cut)) {
		d->st.rx_errors++;
		return 0;
	}
	d->st.rx_frames += cut.size() - 1;
	for (size_t i = cut.size(); i-- > 0;)
		d->rxq.push_front(std::move(cut[i]));
	if (d->rx_large_spare.size() < LARGE_SPARE)
		d->rx_large_spare.push_back(std::move(f));
	return (int)cut.size();
}

int hostif_ether_recvl(int unit, void *const *buf, size_t len, long *got, int n, long *large)
{
	ether_dev *d = dev_at(unit);
	if (large != nullptr)
		*large = 0;
	if (d == nullptr || n < 0)
		return -1;
	std::lock_guard<std::mutex> g(mtx);
	int k = 0;
	bool cut = false;
	for (; k < n && !d->rxq.empty(); k++) {
		std::vector<uint8_t> &f = d->rxq.front();
		if (f.size() > FRAME_MAX) {
			// Linux's large frame, left at the head for the driver; one
			// that does not take them has it cut here.
			if (large == nullptr) {
				cut_head(d);
				cut = true;
				k--;
				continue;
			}
			*large = (long)f.size();
			memcpy(buf[k], f.data(), std::min(len, (size_t)HOSTIF_ETHER_LARGE_HEAD));
			break;
		}
		size_t c = f.size() < len ? f.size() : len;
		memcpy(buf[k], f.data(), c);
		got[k] = (long)c;
		give_back(d->rx_spare, f, RXQ_LIMIT);
		d->rxq.pop_front();
	}
	if (k == 0 && !cut)
		return 0;
	rx_taken(d, unit);
	return k;
}

int hostif_ether_recvv(int unit, void *const *buf, size_t len, long *got, int n)
{
	return hostif_ether_recvl(unit, buf, len, got, n, nullptr);
}

void hostif_ether_rx_large(int unit, size_t len)
{
	ether_dev *d = dev_at(unit);
	if (d != nullptr)
		d->rx_large.store(len > FRAME_MAX ? len : 0, std::memory_order_relaxed);
}

long hostif_ether_recv_large(int unit, const struct hostif_ether_buf *piece, int n)
{
	ether_dev *d = dev_at(unit);
	if (d == nullptr || n <= 0)
		return -1;
	std::lock_guard<std::mutex> g(mtx);
	if (d->rxq.empty() || d->rxq.front().size() <= FRAME_MAX)
		return -1;
	std::vector<uint8_t> &f = d->rxq.front();
	size_t room = 0;
	for (int i = 0; i < n; i++)
		room += piece[i].len;
	if (room < f.size())
		return -1;
	size_t at = 0;
	for (int i = 0; i < n && at < f.size(); i++) {
		size_t c = std::min(piece[i].len, f.size() - at);
		memcpy(piece[i].base, f.data() + at, c);
		at += c;
	}
	long len = (long)f.size();
	if (d->rx_large_spare.size() < LARGE_SPARE)
		d->rx_large_spare.push_back(std::move(f));
	d->rxq.pop_front();
	if (!d->rx_gso.empty())
		d->rx_gso.pop_front();
	rx_taken(d, unit);
	return len;
}

int hostif_ether_rx_cut(int unit)
{
	ether_dev *d = dev_at(unit);
	if (d == nullptr)
		return -1;
	std::lock_guard<std::mutex> g(mtx);
	if (d->rxq.empty() || d->rxq.front().size() <= FRAME_MAX)
		return -1;
	int n = cut_head(d);
	if (n == 0)
		rx_taken(d, unit);
	return n;
}

long hostif_ether_recv(int unit, void *buf, size_t len)
{
	long got = 0;
	int k = hostif_ether_recvv(unit, &buf, len, &got, 1);
	return k < 0 ? -1 : k == 0 ? 0 : got;
}

// A frame of len bytes in pieces: a wire writes it at once when the
// thread holds none of its frames, straight from the pieces into the
// peer's ring (or from one buffer to its socket); anything else is queued.
static int send_pieces(ether_dev &d, const hostif_ether_piece *piece, int n, size_t len)
{
	// Only the processor queues frames, so a thread with none queued or in
	// hand gets none while the frame is written here, and the lock is not
	// held across the host call (the thread's receive path waited on it).
	bool direct = false;
	tx_queue &q = *d.txq[0];
	if (d.kind == backend::wire) {
		std::lock_guard<std::mutex> g(q.txq_mtx);
		direct = d.direct && txq_count(q) == 0 && !q.tx_busy;
	}
	if (direct) {
		// Into the peer's ring when it has one; a full one, or one whose
		// reader went, leaves the frame to the thread, as a full or gone
		// peer's socket does. A socket takes the frame from one buffer.
		uint8_t frame[FRAME_MAX];
		auto flat = [&]() -> const void * {
			if (n == 1)
				return piece[0].base;
			size_t at = 0;
			for (int i = 0; i < n; i++) {
				memcpy(frame + at, piece[i].base, piece[i].len);
				at += piece[i].len;
			}
			return frame;
		};
		constexpr int MOST = 8;
		ether_ring::piece pieces[MOST];
		int np = n;
		if (n > MOST) {
			pieces[0] = {flat(), len};
			np = 1;
		} else {
			for (int i = 0; i < n; i++)
				pieces[i] = {piece[i].base, piece[i].len};
		}
		ring_sent rs = ring_send(d, pieces, np, len);
		ssize_t sent = -1;
		if (rs == ring_sent::none) {
			sent = send(d.fd, np == 1 ? pieces[0].base : flat(), len, MSG_DONTWAIT | MSG_NOSIGNAL);
		} else if (rs == ring_sent::ok) {
			sent = (ssize_t)len;
		}
		int e = errno;
		std::lock_guard<std::mutex> g(q.txq_mtx);
		if (sent == (ssize_t)len) {
			q.tx_frames++;
			return 0;
		}
		// No room at the peer, or it went: the thread waits or connects
		// again.
		if (rs == ring_sent::lost || (rs == ring_sent::none && sent < 0 && (e == ECONNREFUSED || e == ENOTCONN)))
			d.direct = false;
	}
	return queue_out(d, piece, n, len);
}

int hostif_ether_sendv(int unit, const hostif_ether_piece *piece, int n)
{
	ether_dev *d = dev_at(unit);
	size_t len = 0;
	for (int i = 0; i < n; i++) {
		if (piece[i].len > FRAME_MAX)
			return -1;
		len += piece[i].len;
	}
	if (d == nullptr || n < 0 || len < FRAME_MIN || len > FRAME_MAX)
		return -1;
	if (d->kind != backend::wire)
		return queue_out(*d, piece, n, len);
	return send_pieces(*d, piece, n, len);
}

int hostif_ether_send(int unit, const void *buf, size_t len)
{
	ether_dev *d = dev_at(unit);
	if (d == nullptr || len < FRAME_MIN || len > FRAME_MAX)
		return -1;
	hostif_ether_piece one = {buf, len};
	return send_pieces(*d, &one, 1, len);
}

int hostif_ether_stats(int unit, struct hostif_ether_counters *out)
{
	ether_dev *d = dev_at(unit);
	if (d == nullptr)
		return -1;
	std::lock_guard<std::mutex> g(mtx);
	*out = d->st;
	for (unsigned qi = 0; qi < d->ntxq; qi++) {
		tx_queue &q = *d->txq[qi];
		std::lock_guard<std::mutex> t(q.txq_mtx);
		out->tx_frames += q.tx_frames;
		out->tx_drops += q.tx_drops;
		// What a stopped queue's thread left will not go out.
		if (q.stopped.load())
			out->tx_drops += q.txq_head.load() - q.txq_tail.load();
	}
	return 0;
}

}
