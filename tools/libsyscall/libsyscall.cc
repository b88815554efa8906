// Client side of the system-call bridge: encodes calls, reads the replies
// and copies the out buffers back.
#include "tools/libsyscall/libsyscall.h"
#include "sys/sys/endian.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <ctime>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/sched_slice.h"
#include "sys/dev/sysbridge/sysbridge_wire.h"

// The ring's count of calls must reach past the slice rule's upper bound.
static_assert(SB_RING_CALLS_MAX > 2 * HOST_SHORT_SLICE_CPUS);

namespace libsyscall {

namespace {

bool write_all(int fd, const uint8_t *p, size_t len)
{
	while (len > 0) {
		ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= (size_t)n;
	}
	return true;
}

bool read_all(int fd, uint8_t *p, size_t len)
{
	while (len > 0) {
		ssize_t n = read(fd, p, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= (size_t)n;
	}
	return true;
}

uint64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

std::atomic<uint32_t> &word(uint8_t *ring, uint32_t off)
{
	return *reinterpret_cast<std::atomic<uint32_t> *>(ring + off);
}

// A request not taken from the ring this soon rings the doorbell: the
// kernel's processor is asleep or busy with another session. While the
// ring says the processor looks at the rings itself, only one that waits
// BELL_LATE_NS: many clients queued behind each other rang with a fifth of
// their calls, each a system call and a wake-up of the kernel's host thread.
constexpr uint64_t BELL_SPIN_NS = 5000;
constexpr uint64_t BELL_LATE_NS = 1000000;
// The reply is spun for this long before the client sleeps on the futex;
// after the first stretch the spin yields the host processor, in case the
// kernel's thread waits for it. A client whose last call took over
// BLOCKED_NS and slept in the kernel (a read waiting for news; the ring
// says so) spins only briefly: spinning clients would take the host
// processors the kernel needs. Judged by the spin alone, one
// call a little over it made every later one sleep, and each wake-up from
// the futex kept the next call over it too.
//
// Both are counted from when the request was taken: a request queued behind
// other sessions' calls is spun for up to QUEUED_SPIN_NS before it is taken.
// Counted from the send, many clients' waits in the queue went over the
// spin, each of them slept, and every reply then cost the kernel's one
// thread a futex wake-up, so the queue grew longer still.
constexpr uint64_t REPLY_SPIN_NS = 50000;
constexpr uint64_t BUSY_SPIN_NS = 3000;
constexpr uint64_t BLOCKED_NS = 200000;
constexpr uint64_t YIELD_AFTER_NS = 3000;
constexpr uint64_t SOCK_YIELD_NS = 30000;
// What one look at the socket reads at most: a small reply whole.
constexpr size_t RBUF_READ = 512;
constexpr uint64_t QUEUED_SPIN_NS = 2000000;
// A spin that lost its host processor for this long (the host has more
// threads to run than processors) makes the next CROWDED_CALLS calls spin
// briefly: many clients spinning on a crowded host took the processor from
// the kernel's one thread, and their calls waited for it.
constexpr uint64_t CROWDED_NS = 100000;
constexpr int CROWDED_CALLS = 16;
// A wait at the idle priority that lost its processor for IDLE_STARVED_NS,
// most of a host slice (the host has none to spare: other threads want
// them all), keeps the next IDLE_OFF_CALLS calls at the thread's own
// priority. Gaps of CROWDED_NS are common while many clients call.
constexpr uint64_t IDLE_STARVED_NS = 2000000;
constexpr int IDLE_OFF_CALLS = 4096;
// While the ring says the kernel's processor is running (it takes and
// answers requests without a doorbell) a client goes on spinning, giving
// its host processor away at each look, for up to this long after its
// request was taken, and sleeps on the futex once the processor may
// sleep. This holds for a client the kernel refused a spin too: 64
// clients on 15 host processors each rang the doorbell and slept when
// refused, and every call then cost an event write, the kernel's host
// thread's wake-up and a futex wake-up (0.4-0.6 million calls a second
// against 1.3 million for 16 clients). A client that yields stays
// runnable: its answer needs nobody to wake it.
constexpr uint64_t RUNNING_SPIN_NS = 200000;
// A queued request's taken word is looked at this often: the kernel
// writes it, and each look makes that write a cache miss.
constexpr uint64_t TAKEN_LOOK_NS = 4000;
// A sleeping client looks at the socket this often: a kernel that died
// leaves nobody to wake it.
constexpr long SLEEP_CHECK_NS = 20000000;
// A fenced client whose barrier failed sleeps this long at a time: the
// kernel may have missed its word.
constexpr long UNFENCED_NAP_NS = 100000;

// Whether this host makes the global expedited memory barriers a fenced
// client needs (SB_RING_ASLEEP); asked once.
bool barriers_work()
{
	static const bool yes = [] {
		long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
		return cmds > 0 && (cmds & MEMBARRIER_CMD_GLOBAL_EXPEDITED) != 0;
	}();
	return yes;
}

// A client the kernel refused a spin waits at the host's idle priority
// while it yields: it then runs only on a host processor nothing else
// wants, and never preempts the kernel's processor thread, its waker or
// the clients that may spin. 64 clients yielding on 15 host processors at
// the normal priority took those processors from the kernel's threads (a
// quarter of a 64-client run in sched_yield and the switches beneath it);
// sleeping on the futex instead cost a wake-up a call, more than the
// kernel's one waker could give (a third to two thirds of the calls a
// second). Only a thread
// of the normal or batch policy that the host lets back (CAP_SYS_NICE, or
// an RLIMIT_NICE that allows its nice value): leaving the idle policy is
// privileged, and a caller's thread must get its own back.
using sched_attrs = host_sched_attr;

bool may_leave_idle(int nice)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NICE, &rl) == 0 &&
	    (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= (rlim_t)(20 - nice)))
		return true;
	struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
	struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
	return syscall(SYS_capget, &hdr, data) == 0 && (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &
							   CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

// The calling thread to the idle policy; *before gets what it had.
bool idle_enter(sched_attrs *before)
{
#ifdef SYS_sched_setattr
	memset(before, 0, sizeof(*before));
	if (syscall(SYS_sched_getattr, 0, before, (unsigned)sizeof(*before), 0u) != 0)
		return false;
	if ((before->policy != SCHED_OTHER && before->policy != SCHED_BATCH) || !may_leave_idle(before->nice))
		return false;
	sched_attrs a = *before;
	a.size = sizeof(a);
	a.flags = 0;
	a.policy = SCHED_IDLE;
	return syscall(SYS_sched_setattr, 0, &a, 0u) == 0;
#else
	(void)before;
	return false;
#endif
}

// A thread the host did not give its own priority back: it tries no more.
thread_local bool idle_stuck = false;

bool idle_leave(sched_attrs *before)
{
#ifdef SYS_sched_setattr
	before->size = sizeof(*before);
	before->flags = 0;
	return syscall(SYS_sched_setattr, 0, before, 0u) == 0;
#else
	(void)before;
	return false;
#endif
}

// Socket calls spinning for their replies at once in this process.
std::atomic<int> sock_spinners{0};
// Threads of this process in a call at once, counted where the short slice
// is wanted (see conn::call).
std::atomic<int> callers{0};

struct caller_count {
	bool on;
	explicit caller_count(bool c) : on(c) {}
	~caller_count()
	{
		if (on)
			callers.fetch_sub(1, std::memory_order_relaxed);
	}
};

// The host processors the kernel may run on: its process is the socket's
// peer; this one's own when the host does not say.
int kernel_cpus(int fd)
{
	struct ucred uc = {};
	socklen_t len = sizeof(uc);
	int n = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) == 0 && len == sizeof(uc) && uc.pid > 0
	    ? host_sched_cpus(uc.pid)
	    : 0;
	return n > 0 ? n : host_sched_cpus(0);
}

// How many socket calls may spin at once: the kernel's processors less
// SB_SPIN_KEEP, and none on a small host, where a spinning client takes the
// processor the kernel needs.
int spin_room(int cpus) { return cpus > SB_SPIN_KEEP ? cpus - SB_SPIN_KEEP : 0; }

std::string close_reason(const sb_close &cl)
{
	if (cl.error == SB_EPROCLIM)
		return "the kernel refused the session: all " + std::to_string(cl.detail) +
		    " session slots are taken by busy sessions (in a call, holding descriptors or stopped)";
	if (cl.error == SB_ETIMEDOUT)
		return "the kernel closed the session after " + std::to_string(cl.detail) + " s without a call";
	if (cl.error == SB_ECONNABORTED)
		return "the kernel closed the idle session to serve a new client: all " + std::to_string(cl.detail) +
		    " session slots were in use";
	if (cl.error == SB_EACCES)
		return "the kernel refused the session: the host could not say which user connected";
	return std::string("the kernel closed the session: ") + strerror((int)cl.error);
}

// Why connect was refused: the socket admits its owner and its group.
std::string refusal(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return "";
	std::string group = std::to_string(st.st_gid);
	struct group gr, *found = nullptr;
	char buf[4096];
	if (getgrgid_r(st.st_gid, &gr, buf, sizeof(buf), &found) == 0 && found != nullptr)
		group = found->gr_name;
	return " (the kernel admits only its own host user and the members of the socket's group " + group + ")";
}

} // namespace

const char *strerror(int error)
{
	static char unknown[32];
	if (error == ETRANSPORT)
		return "No connection to the kernel";
	if (error == EEXITED)
		return "The session's process exited";
	if (error == 0)
		return "Undefined error: 0";
	if (const char *text = sysabi::errno_text(error))
		return text;
	snprintf(unknown, sizeof(unknown), "Unknown error: %d", error);
	return unknown;
}

std::string error_text(int error)
{
	const char *name = error == ETRANSPORT || error == EEXITED ? nullptr : sysabi::errno_name(error);
	return name != nullptr ? std::string(name) + " (" + strerror(error) + ")" : std::string(strerror(error));
}

conn::~conn() { close(); }

bool conn::connect(const std::string &path, std::string &err)
{
	close();
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
		err = "socket path too long: " + path;
		return false;
	}
	memcpy(sa.sun_path, path.c_str(), path.size() + 1);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		err = std::string("socket: ") + ::strerror(errno);
		return false;
	}
	if (::connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
		int e = errno;
		err = path + ": " + ::strerror(e);
		if (e == EACCES)
			err += refusal(path);
		::close(fd);
		return false;
	}
	fd_ = fd;
	kernel_cpus_ = kernel_cpus(fd);
	sock_room_ = spin_room(kernel_cpus_);
	close_error_ = 0;
	exited_ = false;
	exit_status_ = 0;
	return true;
}

void conn::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
	rbuf_.clear();
	roff_ = 0;
	if (ring_ != nullptr)
		munmap(ring_, SB_RING_SIZE);
	ring_ = nullptr;
	if (bell_ >= 0)
		::close(bell_);
	bell_ = -1;
	ring_asked_ = false;
}

result conn::fail(const std::string &why, bool broken)
{
	terr_ = why;
	if (broken)
		close();
	return {ETRANSPORT, 0, 0};
}

bool conn::send_raw(const void *p, size_t len)
{
	return fd_ >= 0 && write_all(fd_, (const uint8_t *)p, len);
}

// The socket's answer is spun for as the ring's is (a sleep in read costs
// a host wake-up each call), briefly after a call that took long while the
// client spun the whole spin. Only once: a call after a brief spin is timed
// with the client's own wake-up from the read, which on a loaded host took
// longer than BLOCKED_NS by itself, and every later call slept as well. The
// spin reads what the socket holds at once: a small reply then costs one
// read, and bytes past it wait in rbuf_ for the next frame. Only as many
// socket calls spin at once as the host has processors to spare
// (spin_room), none when the ring's spin word says this client sleeps: the
// others block in the read at once.
bool conn::await_reply(std::vector<uint8_t> &frame)
{
	uint64_t start = now_ns(), spin = sock_brief_ ? BUSY_SPIN_NS : REPLY_SPIN_NS;
	bool told_no = ring_ != nullptr && word(ring_, SB_RING_SPIN).load(std::memory_order_relaxed) == SB_RING_SPIN_NO;
	bool spins = false, broken = false;
	if (!told_no && sock_room_ > 0) {
		spins = sock_spinners.fetch_add(1) < sock_room_;
		if (!spins)
			sock_spinners.fetch_sub(1);
	}
	sock_spun_ += spins ? 1 : 0;
	while (spins && rbuf_.size() - roff_ < 4) {
		if (roff_ > 0) {
			rbuf_.erase(rbuf_.begin(), rbuf_.begin() + (long)roff_);
			roff_ = 0;
		}
		size_t had = rbuf_.size();
		rbuf_.resize(had + RBUF_READ);
		ssize_t n = recv(fd_, rbuf_.data() + had, RBUF_READ, MSG_DONTWAIT);
		rbuf_.resize(had + (n > 0 ? (size_t)n : 0));
		if (n > 0)
			continue;
		if ((broken = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)))
			break;
		uint64_t t = now_ns() - start;
		if (t >= spin)
			break;              // the blocking read takes it from here
		if (t >= SOCK_YIELD_NS)
			sched_yield();
		else
			for (int i = 0; i < 32; i++)
				__builtin_ia32_pause();
	}
	if (spins)
		sock_spinners.fetch_sub(1);
	if (broken)
		return false;
	bool got = read_reply(frame);
	sock_brief_ = spins && !sock_brief_ && now_ns() - start > BLOCKED_NS;
	return got;
}

// len bytes of the stream: first what rbuf_ holds, then the socket's.
bool conn::take(uint8_t *p, size_t len)
{
	size_t have = rbuf_.size() - roff_, n = have < len ? have : len;
	if (n > 0)
		memcpy(p, rbuf_.data() + roff_, n);
	roff_ += n;
	if (roff_ == rbuf_.size()) {
		rbuf_.clear();
		roff_ = 0;
	}
	return n == len || read_all(fd_, p + n, len - n);
}

bool conn::read_reply(std::vector<uint8_t> &frame)
{
	if (fd_ < 0)
		return false;
	uint8_t head[4];
	return take(head, 4) && frame_after(head, frame);
}

// The rest of a frame whose length word was read.
bool conn::frame_after(const uint8_t *head, std::vector<uint8_t> &frame)
{
	uint32_t total;
	if (sb_frame_check(head, 4, &total) != sb_frame_status::ok)
		return false;
	frame.resize(total);
	memcpy(frame.data(), head, 4);
	return take(frame.data() + 4, total - 4);
}

bool conn::read_frame_fds(std::vector<uint8_t> &frame, int *fds, int *nfds)
{
	*nfds = 0;
	uint8_t head[4];
	if (rbuf_.size() > roff_)
		return read_reply(frame);
	alignas(struct cmsghdr) char ctl[CMSG_SPACE(2 * sizeof(int))];
	struct iovec iov = {head, sizeof(head)};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = ctl;
	msg.msg_controllen = sizeof(ctl);
	ssize_t n;
	do
		n = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
	while (n < 0 && errno == EINTR);
	for (struct cmsghdr *cm = CMSG_FIRSTHDR(&msg); n >= 0 && cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
		if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
			continue;
		size_t k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (size_t i = 0; i < k; i++) {
			int fd;
			memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
			if (*nfds < 2)
				fds[(*nfds)++] = fd;
			else
				::close(fd);
		}
	}
	uint32_t total;
	if (n != (ssize_t)sizeof(head) || sb_frame_check(head, 4, &total) != sb_frame_status::ok)
		return false;
	frame.resize(total);
	memcpy(frame.data(), head, 4);
	return take(frame.data() + 4, total - 4);
}

bool conn::last_words(const std::vector<uint8_t> &reply, result *r)
{
	uint16_t kind = sb_frame_kind(reply.data(), reply.size());
	if (kind == SB_KIND_CLOSE) {
		sb_close cl;
		if (!sb_decode_close(reply.data(), reply.size(), &cl)) {
			*r = fail("a malformed close frame", true);
			return true;
		}
		close_error_ = (int)cl.error;
		*r = fail(close_reason(cl), true);
		return true;
	}
	if (kind == SB_KIND_EXIT) {
		sb_exit ex;
		if (!sb_decode_exit(reply.data(), reply.size(), &ex)) {
			*r = fail("a malformed exit frame", true);
			return true;
		}
		exited_ = true;
		exit_status_ = ex.status;
		terr_ = "the session's process exited";
		close();
		*r = {EEXITED, 0, 0};
		return true;
	}
	return false;
}

bool conn::open_ring(result *r)
{
	ring_asked_ = true;
	uint32_t seq = ++seq_;
	uint8_t f[SB_EXIT_LEN];
	size_t n = sb_encode_ring(seq, f, sizeof(f));
	bool sent = write_all(fd_, f, n);
	std::vector<uint8_t> reply;
	int fds[2], nfds = 0;
	bool got = read_frame_fds(reply, fds, &nfds);
	void *m = MAP_FAILED;
	sb_reply rp;
	if (got && !last_words(reply, r) && sb_decode_reply(reply.data(), reply.size(), &rp) && rp.seq == seq &&
	    rp.error == 0 && rp.rv0 == SB_RING_SIZE && nfds == 2) {
		struct stat st;
		if (fstat(fds[0], &st) == 0 && st.st_size >= (off_t)SB_RING_SIZE)
			m = mmap(nullptr, SB_RING_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
	}
	if (nfds > 0)
		::close(fds[0]);
	if (m != MAP_FAILED) {
		ring_ = (uint8_t *)m;
		cpu_told_ = 0;
		bell_ = fds[1];
		// Before the first request: the kernel reads it once, after that
		// request's sequence.
		fenced_ = fence_wanted_ && barriers_work();
		word(ring_, SB_RING_CLIENT_WAYS).store(fenced_ ? SB_RING_WAYS_FENCED : 0, std::memory_order_relaxed);
	} else if (nfds > 1) {
		::close(fds[1]);
	}
	if (got && sb_frame_kind(reply.data(), reply.size()) != SB_KIND_REPLY)
		return false;                   // last_words set *r
	if (!got) {
		*r = fail(sent ? "no reply from the kernel" : "the kernel closed the connection", true);
		return false;
	}
	return true;                            // with or without a ring, the socket serves
}

// The reply's trailing zeros, which the ring leaves out, are not added to
// reply either (*zeros counts them): the copy to the caller's buffers puts
// them there, so a 64 KB read of a short message is not zeroed twice.
bool conn::ring_call(const sb_request &rq, size_t n, std::vector<uint8_t> &reply, uint32_t *zeros, bool *got,
    const uint8_t **view, size_t *view_len)
{
	uint8_t *ring = ring_;
	uint32_t seq = rq.seq;
	if (word(ring, SB_RING_STATE).load(std::memory_order_relaxed) != SB_RING_OPEN)
		return false;
	uint32_t cnt = word(ring, SB_RING_REP_CNT).load(std::memory_order_acquire);
	// Encoded in the ring itself: a 64 KB segment was copied into the
	// frame and then again into the ring.
	sb_encode_request(&rq, ring + SB_RING_REQ, n);
	word(ring, SB_RING_REQ_LEN).store((uint32_t)n, std::memory_order_relaxed);
	// Released, not a locked exchange: only the look at SB_RING_WATCHED
	// below needs the store ordered before a load, and it comes with its
	// own fence past the doorbell's time, which few calls reach.
	word(ring, SB_RING_REQ_SEQ).store(seq, std::memory_order_release);

	auto answered = [&] { return word(ring, SB_RING_REP_CNT).load(std::memory_order_acquire) != cnt; };
	// The clock is first read at the first look, 16 pauses in, and the
	// times count from there: an answer that comes sooner costs no clock
	// read (three a call were a twentieth of a busy client's time).
	uint64_t start = 0;
	bool blocks = last_ns_ > BLOCKED_NS && last_slept_;
	uint64_t spin = blocks || crowded_calls_ > 0 ? BUSY_SPIN_NS : REPLY_SPIN_NS;
	if (crowded_calls_ > 0)
		crowded_calls_--;
	if (idle_off_calls_ > 0)
		idle_off_calls_--;
	// Where the kernel has more host processors than the short slice's
	// and the host has lately had some to spare: on a small or saturated
	// host a thread at the idle priority waits for every other one.
	auto idle_room = [&] { return kernel_cpus_ > HOST_SHORT_SLICE_CPUS && idle_off_calls_ == 0 && !idle_stuck; };
	bool rung = false, seen = false, yielded = false, idle = false;
	sched_attrs before;
	// When the request was seen taken (from the send), 0 until then: it
	// is first looked at when the doorbell could ring, and the spin counts
	// from there.
	uint64_t taken = 0, looked = 0, last_t = 0;
	for (uint64_t spins = 1; !answered(); spins++) {
		if ((spins & 15) == 0) {
			uint64_t now = now_ns();
			if (start == 0)
				start = now;
			uint64_t t = now - start;
			// The kernel says more clients spin than the host has
			// processors free for them: this one's spin is brief, and
			// it sleeps then unless the processor is running (see
			// RUNNING_SPIN_NS). Looked at here too: a grant may be
			// taken back.
			bool refused = word(ring, SB_RING_SPIN).load(std::memory_order_relaxed) == SB_RING_SPIN_NO;
			// The spin lost its host processor for long: more threads
			// want to run than there are processors, the kernel's among
			// them. The next calls spin briefly and sleep.
			if (t - last_t > CROWDED_NS)
				crowded_calls_ = CROWDED_CALLS;
			// Starved at the idle priority: the host has no processor
			// to spare, and the wait would be every other thread's.
			if (idle && t - last_t > IDLE_STARVED_NS) {
				idle = false;
				idle_off_calls_ = IDLE_OFF_CALLS;
				if (!idle_leave(&before))
					idle_stuck = true;
			}
			last_t = t;
			if (taken == 0 && t >= (refused ? BUSY_SPIN_NS : BELL_SPIN_NS) &&
			    (!seen || t - looked >= TAKEN_LOOK_NS)) {
				looked = t;
				seen = true;
				// A client about to sleep rings in any case: the
				// doorbell is its way in should the processor stop
				// watching while it sleeps. One that waits while the
				// processor watches neither rings nor sleeps.
				bool watched = false;
				if (t < BELL_LATE_NS) {
					std::atomic_thread_fence(std::memory_order_seq_cst);
					watched = word(ring, SB_RING_WATCHED).load(std::memory_order_relaxed) != 0;
				}
				if (word(ring, SB_RING_TAKEN).load(std::memory_order_acquire) == seq) {
					taken = t;
				} else if (!rung && !watched) {
					uint64_t one = 1;
					ssize_t r = write(bell_, &one, sizeof(one));
					(void)r;
					rung = true;
				}
			}
			if (taken == 0 ? t >= QUEUED_SPIN_NS || (refused && rung)
				       : t - taken >= (refused ? BUSY_SPIN_NS : spin)) {
				// A request the doorbell had to bring in found the
				// processor not watching: it may sleep again. So may
				// one whose last call blocked in the kernel (a read
				// waiting for news): its spin would likely be lost.
				if (taken == 0 || rung || blocks || t - taken >= RUNNING_SPIN_NS ||
				    word(ring, SB_RING_WATCHED).load(std::memory_order_relaxed) == 0)
					break;
			}
			if (t >= YIELD_AFTER_NS) {
				if (!yielded) {
					yielded = true;
					int cpu = sched_getcpu();
					uint32_t v = cpu >= 0 ? (uint32_t)cpu + 1 : 0;
					if (v != cpu_told_) {
						cpu_told_ = v;
						word(ring, SB_RING_CLIENT_CPU).store(v, std::memory_order_relaxed);
					}
				}
				if (refused && !idle && idle_room() && (idle = idle_enter(&before)))
					ring_idles_++;
				sched_yield();
			}
		}
		__builtin_ia32_pause();
	}
	// Back to its own priority before anything else, the futex's sleep
	// included: a woken thread at the idle priority waits for every other.
	if (idle && !idle_leave(&before))
		idle_stuck = true;
	if (!yielded && cpu_told_ != 0) {
		cpu_told_ = 0;
		word(ring, SB_RING_CLIENT_CPU).store(0, std::memory_order_relaxed);
	}
	// Asleep on the reply counter, looking at the socket now and then: a
	// kernel that is gone wakes nobody. A fenced client's barrier makes
	// the kernel's threads see its word before it looks at the counter
	// (SB_RING_ASLEEP); a barrier that failed leaves the kernel's look
	// unordered, so the sleep is short then.
	bool slept = false;
	while (!answered()) {
		slept = true;
		long nap = SLEEP_CHECK_NS;
		word(ring, SB_RING_WAITING).store(1, std::memory_order_seq_cst);
		if (fenced_) {
			word(ring, SB_RING_ASLEEP).store(1, std::memory_order_relaxed);
			if (syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, 0) != 0)
				nap = UNFENCED_NAP_NS;
		}
		if (!answered()) {
			struct timespec ts = {0, nap};
			syscall(SYS_futex, ring + SB_RING_REP_CNT, FUTEX_WAIT, cnt, &ts, nullptr, 0);
			if (nap != SLEEP_CHECK_NS)
				ring_naps_++;
		}
		word(ring, SB_RING_WAITING).store(0, std::memory_order_relaxed);
		if (fenced_)
			word(ring, SB_RING_ASLEEP).store(0, std::memory_order_relaxed);
		if (answered())
			break;
		struct pollfd p = {fd_, POLLIN, 0};
		if (rbuf_.size() > roff_ || poll(&p, 1, 0) > 0) {
			*got = read_reply(reply);
			return true;
		}
	}
	// The time in the kernel, not in the queue before it, and whether the
	// call slept there: a wait that was only this client's own wake-up (a
	// loaded host's, hundreds of microseconds) must not make it spin less
	// next time, or every later call would sleep and wait as long.
	// An answer found spinning is timed by the last look (at most 16
	// pauses before it): a clock read less on every call.
	last_ns_ = start == 0 ? 0 : (slept ? now_ns() - start : last_t) - taken;
	uint32_t len = word(ring, SB_RING_REP_LEN).load(std::memory_order_acquire);
	last_slept_ = word(ring, SB_RING_REP_SLEPT).load(std::memory_order_relaxed) != 0;
	if (len == SB_RING_ON_SOCKET) {
		*got = read_reply(reply);
		return true;
	}
	// The zeros that end the reply are not in the ring.
	uint32_t z = word(ring, SB_RING_REP_ZEROS).load(std::memory_order_relaxed);
	uint32_t total;
	*got = len >= 4 && len <= SB_RING_REP_CAP && z <= SB_MAXFRAME - len &&
	    sb_frame_check(ring + SB_RING_REP, len, &total) == sb_frame_status::ok && total == len + z;
	if (*got) {
		const uint8_t *rep = ring + SB_RING_REP;
		// A reply is read where it lies: the kernel writes the ring again
		// only for the next request, and a 64 KB reply was copied twice on
		// its way to the caller. The decoded segments may point past its
		// bytes into the zeros, which may run past the ring; only
		// segment bytes are left to the copy. The head and its
		// descriptors, and any frame but a reply, are copied with their
		// zeros.
		bool head = len >= SB_REPLY_HDRLEN && sb_frame_kind(rep, len) == SB_KIND_REPLY &&
		    len >= SB_REPLY_HDRLEN + 8 * (size_t)rep[24];
		if (head) {
			*view = rep;
			*view_len = len;
			*zeros = z;
		} else {
			reply.assign(rep, rep + len);
			reply.resize((size_t)len + z, 0);
		}
	}
	return true;
}

result conn::call(uint32_t number, std::initializer_list<arg> args)
{
	return call(number, args.begin(), args.size());
}

result conn::call(uint32_t number, const std::vector<arg> &args)
{
	return call(number, args.data(), args.size());
}

result conn::call(uint32_t number, const arg *args, size_t nargs)
{
	if (fd_ < 0)
		return fail("not connected", false);
	// A calling thread waits for the kernel's answer at every call: on a
	// crowded host each wait cost it a slice of whatever ran beside it
	// (see host/sched_slice.h).
	//
	// Not while more of this process's threads call at once than the
	// kernel has host processors: those spin and yield beside the kernel's
	// processor, and at the short slice each of them took it every 0.1 ms
	// (64 clients on two host processors made half the calls they made
	// without it), nor while the ring says as many calls are in the kernel
	// from all its clients. Changed only when that changes, with some slack.
	static thread_local int slice = 0;      // 0 not set, 1 short, 2 the host's default
	bool counted = host_sched_slice_wanted(kernel_cpus_);
	caller_count counting(counted);
	if (counted) {
		int n = callers.fetch_add(1, std::memory_order_relaxed) + 1;
		// The kernel counts every client's calls: many processes of one
		// calling thread each are as many threads beside its processor.
		if (ring_ != nullptr)
			n = std::max(n, (int)word(ring_, SB_RING_CALLS).load(std::memory_order_relaxed));
		int want = n > 2 * kernel_cpus_ ? 2 : n <= kernel_cpus_ ? 1 : slice != 0 ? slice : 1;
		if (want != slice) {
			host_sched_set_slice(want == 1 ? HOST_SHORT_SLICE_NS : 0);
			slice = want;
		}
	}
	if (nargs > SB_MAXARGS)
		return fail("more than 8 arguments", false);
	sb_request rq = {};
	rq.seq = ++seq_;
	rq.number = number;
	rq.nargs = (uint8_t)nargs;
	int bufarg[SB_MAXBUFS];
	for (size_t i = 0; i < nargs; i++) {
		const arg &a = args[i];
		if (a.kind == arg::VALUE) {
			rq.argkind[i] = SB_ARG_VALUE;
			rq.argval[i] = a.value;
			continue;
		}
		if (rq.nbufs == SB_MAXBUFS)
			return fail("more than 8 buffers", false);
		sb_buffer &b = rq.buf[rq.nbufs];
		b.dir = a.kind == arg::IN ? SB_BUF_IN : a.kind == arg::OUT ? SB_BUF_OUT : SB_BUF_INOUT;
		b.len = a.len;
		b.data = (b.dir & SB_BUF_IN) ? (const uint8_t *)a.buf : nullptr;
		bufarg[rq.nbufs] = (int)i;
		rq.argkind[i] = SB_ARG_BUFFER;
		rq.argval[i] = rq.nbufs++;
	}
	size_t n = sb_request_size(&rq);
	if (n == 0)
		return fail("buffers over the bridge's limit", false);
	// The frame and reply buffers are the connection's, kept from call to
	// call: a call allocates nothing once they are big enough.
	std::vector<uint8_t> &frame = frame_, &reply = reply_;
	result last;
	if (ring_wanted_ && !ring_asked_ && !open_ring(&last))
		return last;
	// A reply larger than the ring's answer room still goes by the ring:
	// the kernel puts it there when its bytes before the trailing zeros
	// fit (a 128 KB read of a short message), else on the socket, and the
	// ring says which. Sent by the socket, every such read paid the host
	// thread's wake-up and the client's own.
	bool sent = true, got = false;
	uint32_t zeros = 0;
	const uint8_t *view = nullptr;
	size_t view_len = 0;
	if (ring_ == nullptr || n > SB_RING_REQ_CAP ||
	    !ring_call(rq, n, reply, &zeros, &got, &view, &view_len)) {
		frame.resize(n);
		sb_encode_request(&rq, frame.data(), n);
		// A session that ended before this call may have left its exit
		// frame behind: it is still read when the send finds the
		// connection closed.
		sent = write_all(fd_, frame.data(), n);
		got = sent ? await_reply(reply) : read_reply(reply);
	}
	if (!got)
		return fail(sent ? "no reply from the kernel" : "the kernel closed the connection", true);
	if (view == nullptr && last_words(reply, &last))
		return last;
	if (!sent)
		return fail("the kernel closed the connection", true);
	const uint8_t *rb = view != nullptr ? view : reply.data();
	size_t rn = view != nullptr ? view_len : reply.size();
	sb_reply rp;
	// The decoder reads only the head and descriptors, which are in the
	// reply's bytes.
	if (!sb_decode_reply(rb, rn + zeros, &rp))
		return fail("a malformed reply", true);
	if (rp.seq != rq.seq)
		return fail("a reply to another call", true);
	const uint8_t *have = rb + rn;
	for (unsigned i = 0; i < rp.nbufs; i++) {
		unsigned idx = rp.index[i];
		if (idx >= rq.nbufs || !(rq.buf[idx].dir & SB_BUF_OUT))
			return fail("a reply with a buffer that was not asked for", true);
		const arg &a = args[bufarg[idx]];
		uint32_t n = rp.len[i] < a.len ? rp.len[i] : a.len;
		// Bytes past what the ring carried are the reply's zeros.
		size_t in = rp.data[i] >= have ? 0 : (size_t)(have - rp.data[i]);
		if (in > n)
			in = n;
		if (in > 0)
			sb_copy((uint8_t *)a.buf, rp.data[i], in);
		if (n > in)
			memset((uint8_t *)a.buf + in, 0, n - in);
	}
	return {(int)rp.error, rp.rv0, rp.rv1};
}

int sysctl(conn &c, const std::vector<int> &oid, void *old, size_t *oldlen, const void *newp, size_t newlen)
{
	std::vector<uint8_t> name(oid.size() * 4);
	for (size_t i = 0; i < oid.size(); i++)
		le32enc(&name[4 * i], (uint32_t)oid[i]);
	uint8_t lenw[4];
	le32enc(lenw, oldlen != nullptr ? (uint32_t)*oldlen : 0);
	std::vector<arg> args = {arg::in(name.data(), (uint32_t)name.size()), arg::value_of((uint32_t)oid.size())};
	args.push_back(old != nullptr ? arg::out(old, (uint32_t)*oldlen) : arg::value_of(0));
	args.push_back(oldlen != nullptr ? arg::inout(lenw, 4) : arg::value_of(0));
	args.push_back(newp != nullptr ? arg::in(newp, (uint32_t)newlen) : arg::value_of(0));
	args.push_back(arg::value_of((uint32_t)newlen));
	result r = c.call(CALL___sysctl, args);
	if (r.error != ETRANSPORT && oldlen != nullptr)
		*oldlen = le32dec(lenw);
	return r.error;
}

int sysctl_name2oid(conn &c, const std::string &name, std::vector<int> &oid)
{
	uint8_t buf[CTL_MAXNAME * 4];
	size_t len = sizeof(buf);
	int error = sysctl(c, {0, 3}, buf, &len, name.data(), name.size());
	if (error != 0)
		return error;
	oid.clear();
	for (size_t i = 0; i + 4 <= len && i < sizeof(buf); i += 4)
		oid.push_back((int)le32dec(buf + i));
	return oid.empty() ? SYS_ENOENT : 0;
}

int socket_option(int argc, char **argv, int *i, std::string &path)
{
	std::string a = argv[*i];
	if (a.rfind("--socket=", 0) == 0) {
		path = a.substr(9);
		return 1;
	}
	if (a != "--socket")
		return 0;
	if (*i + 1 >= argc)
		return -1;
	path = argv[++*i];
	return 1;
}

int tool_options(int argc, char **argv, std::string &path, const char *tool, const char *letters,
    bool *const flags[], std::vector<std::string> *operands, void (*usage)(FILE *))
{
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		int sock = socket_option(argc, argv, &i, path);
		if (sock < 0) {
			usage(stderr);
			return 2;
		}
		if (sock > 0)
			continue;
		if (a == "--help" || a == "-h") {
			usage(stdout);
			return 0;
		}
		if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
			for (size_t k = 1; k < a.size(); k++) {
				const char *at = strchr(letters, a[k]);
				if (at == nullptr || a[k] == '\0') {
					fprintf(stderr, "%s: unknown option -%c\n", tool, a[k]);
					usage(stderr);
					return 2;
				}
				*flags[at - letters] = true;
			}
		} else if (operands != nullptr) {
			operands->push_back(a);
		} else {
			usage(stderr);
			return 2;
		}
	}
	return -1;
}

std::string default_socket_path()
{
	char exe[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	if (n <= 0)
		return "../run/syscall.sock";
	exe[n] = '\0';
	std::string dir(exe);
	size_t slash = dir.find_last_of('/');
	dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
	return dir + "/../run/syscall.sock";
}

} // namespace libsyscall
