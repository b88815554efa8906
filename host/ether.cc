// The simulated Ethernet controllers: per device a register model with a
// receive queue, a transmit queue and a receive-cause bit that drives one
// interrupt line (HOSTIF_IRQ_ETHER), and a host backend that carries the
// frames. A host thread fills the receive queues from the backends and
// raises the line while one holds frames; a transmit thread sends what the
// processor puts in the controllers' transmit rings, as a controller's DMA
// engine does, so the processor never waits on a host send. Neither thread
// runs kernel code.
//
// Backends:
// - wire: a UNIX datagram socket bound at a path, one frame per datagram.
//   Frames go to the fixed peer path, or (without one) to whoever sent the
//   last frame, so two kernels, or a kernel and a host program, share a
//   wire without privileges.
// - tap: a Linux TAP device, so Linux and its capture tools see the frames.
// - raw: an existing Linux interface (a veth end) through a packet socket
//   (host/ether_raw.cc).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/ether.h"
#include "host/ether_backend.h"
#include "host/hostif.h"
#include "host/machine.h"

namespace {

// Frames the controller accepts: at least an Ethernet header, at most a
// tagged full-size frame (no frame check sequence on these media).
constexpr size_t FRAME_MIN = 14;
constexpr size_t FRAME_MAX = 1518;
// Frames a receive queue holds before it drops.
constexpr size_t RXQ_LIMIT = 512;
// Slots of a transmit ring (a power of two), and how long the processor
// waits on a full ring that frees no slot before it drops the frame.
constexpr uint32_t TX_RING = 512;
constexpr uint64_t TX_FULL_WAIT_NS = 20000000;
// Frames the transmit thread hands the host in one call.
constexpr int TX_BATCH = 64;
// The transmit thread looks this long for more frames before it sleeps: a
// stream of frames then costs no wake-up each.
constexpr uint64_t TX_SPIN_NS = 30000;

struct tx_slot {
	uint32_t len;
	uint8_t data[FRAME_MAX];
};

enum class backend { wire, tap, raw };

struct ether_dev {
	std::string name;
	backend kind;
	int fd = -1;
	std::string path;               // wire: our bound path
	sockaddr_un peer{};             // wire: where frames go
	socklen_t peer_len = 0;         // 0: no peer yet
	bool peer_fixed = false;
	bool connected = false;         // wire with a fixed peer: connected to it (the thread's)
	uint8_t mac[6];
	// Frames lost and frames sent after their successor, for tests (the
	// thread's, with the held frames and the generator state); a TAP
	// device impairs both directions, its peer's kernel having no say.
	double loss = 0, reorder = 0;
	uint64_t rng = 0x9e3779b97f4a7c15ull;
	std::vector<uint8_t> held, held_rx;
	// Guarded by mtx.
	std::deque<std::vector<uint8_t>> rxq;
	// The transmit ring: the processor fills slots at tx_head, the transmit
	// thread sends from tx_tail and frees a slot once its frame is sent
	// (free-running counters; a slot is ring[counter % TX_RING]).
	std::unique_ptr<tx_slot[]> ring;
	std::atomic<uint32_t> tx_head{0}, tx_tail{0};
	std::atomic<bool> tx_holds{false};  // a frame held back for reordering
	hostif_ether_counters st{};
};

std::mutex mtx;                     // guards every queue, cause and counter
std::vector<std::unique_ptr<ether_dev>> devs;
uint32_t cause;                     // a bit per device with received frames (mtx)
int wake_fd = -1;                   // eventfd: wakes the receive thread (the wires are its again)
std::atomic<bool> started{false};
// 1 while the transmit thread sleeps (or is about to) on it.
std::atomic<uint32_t> tx_sleeps{0};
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
std::mutex rx_mtx;                       // one receiver of the wires at a time
std::atomic<bool> cpu_looks{false};
std::atomic<uint64_t> last_look_ns{0};
std::atomic<bool> thread_leaves_wires{false};
std::atomic<uint64_t> frames_ns{0};      // host_ether_frames_ns

uint64_t mono_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Caller holds mtx.
void update_line()
{
	host_set_device_irq(HOSTIF_IRQ_ETHER, cause != 0);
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

bool open_wire(ether_dev &d, const std::string &path, std::string &err)
{
	sockaddr_un sa;
	socklen_t len;
	if (!fill_unix_addr(path, sa, len, err))
		return false;
	int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (s < 0) {
		err = std::string("wire socket: ") + strerror(errno);
		return false;
	}
	if (bind(s, (const sockaddr *)&sa, len) != 0) {
		bool retry = false;
		struct stat stb;
		if (errno == EADDRINUSE && !path_is_live(sa, len) && lstat(path.c_str(), &stb) == 0 &&
		    S_ISSOCK(stb.st_mode))
			retry = unlink(path.c_str()) == 0;
		if (!retry || bind(s, (const sockaddr *)&sa, len) != 0) {
			err = "wire " + path + ": " + (retry || errno != EADDRINUSE ? strerror(errno) : "in use by a live kernel");
			close(s);
			return false;
		}
	}
	int sz = 4 << 20;
	setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
	setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
	d.fd = s;
	d.path = path;
	return true;
}

bool open_tap(ether_dev &d, const std::string &ifname, std::string &err)
{
	if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
		err = "tap: bad interface name: " + ifname;
		return false;
	}
	int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0) {
		err = std::string("tap: /dev/net/tun: ") + strerror(errno);
		return false;
	}
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
	memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
	if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
		err = "tap " + ifname + ": " + strerror(errno);
		close(fd);
		return false;
	}
	d.fd = fd;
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
	d.rxq.emplace_back(buf, buf + n);
	d.st.rx_frames++;
	if (!(cause & (1u << unit))) {
		cause |= 1u << unit;
		update_line();
	}
}

// A wire's frames come a batch to a system call; a short batch means the
// socket is empty, so no call is spent learning that. True when any came.
bool receive_wire(size_t unit)
{
	constexpr int BATCH = 32;
	static uint8_t bufs[BATCH][FRAME_MAX + 1];
	static sockaddr_un from[BATCH];
	mmsghdr msgs[BATCH];
	iovec iov[BATCH];
	ether_dev &d = *devs[unit];
	bool any = false;
	for (;;) {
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
		if (!any)
			frames_ns.store(mono_ns(), std::memory_order_relaxed);
		any = true;
		for (int i = 0; i < got; i++) {
			// MSG_TRUNC: the length on the wire, so an oversized one is refused.
			ssize_t n = (ssize_t)msgs[i].msg_len;
			if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 && n <= (ssize_t)FRAME_MAX)
				n = (ssize_t)FRAME_MAX + 1;
			queue_frame(unit, bufs[i], n, &from[i], msgs[i].msg_hdr.msg_namelen);
		}
		if (got < BATCH)
			return any;
	}
}

// A uniform draw in [0, 1) from the device's xorshift generator.
double draw(ether_dev &d)
{
	d.rng ^= d.rng << 13;
	d.rng ^= d.rng >> 7;
	d.rng ^= d.rng << 17;
	return (double)(d.rng >> 11) / 9007199254740992.0;
}

// Takes every frame waiting on the backend into the receive queue; true
// when any came.
bool receive_all(size_t unit)
{
	ether_dev &d = *devs[unit];
	if (d.kind == backend::wire) {
		std::lock_guard<std::mutex> g(rx_mtx);
		return receive_wire(unit);
	}
	uint8_t buf[FRAME_MAX + 1];
	bool any = false;
	for (;;) {
		ssize_t n = d.kind == backend::raw ? ether_raw_recv(d.fd, buf, sizeof(buf)) : read(d.fd, buf, sizeof(buf));
		if (n < 0)
			break;
		any = true;
		if (d.loss > 0 && draw(d) < d.loss) {
			std::lock_guard<std::mutex> g(mtx);
			d.st.rx_drops++;
			continue;
		}
		if (d.reorder > 0 && d.held_rx.empty() && n > 0 && draw(d) < d.reorder) {
			d.held_rx.assign(buf, buf + n);
			continue;
		}
		queue_frame(unit, buf, n, nullptr, 0);
		if (!d.held_rx.empty()) {
			queue_frame(unit, d.held_rx.data(), (ssize_t)d.held_rx.size(), nullptr, 0);
			d.held_rx.clear();
		}
	}
	if (!d.held_rx.empty()) {
		queue_frame(unit, d.held_rx.data(), (ssize_t)d.held_rx.size(), nullptr, 0);
		d.held_rx.clear();
	}
	return any;
}

// Sends one frame. A frame the medium does not take now (no peer, a full
// peer, a down TAP device) is dropped as a wire would.
void transmit_one(ether_dev &d, const uint8_t *f, size_t len)
{
	sockaddr_un peer;
	socklen_t plen;
	{
		std::lock_guard<std::mutex> g(mtx);
		peer = d.peer;
		plen = d.peer_len;
	}
	ssize_t n;
	if (d.kind == backend::wire && d.peer_fixed && !d.connected)
		d.connected = connect(d.fd, (const sockaddr *)&peer, plen) == 0;
	if (d.kind == backend::wire && d.peer_fixed && d.connected) {
		// A connected wire waits for room at the peer, as a link
		// with flow control does, but not forever.
		n = send(d.fd, f, len, MSG_NOSIGNAL);
		if (n < 0 && (errno == ECONNREFUSED || errno == ENOTCONN))
			d.connected = false;     // the peer restarted: connect again
		for (int tries = 0; n < 0 && errno == EAGAIN && tries < 100; tries++) {
			pollfd p = { d.fd, POLLOUT, 0 };
			poll(&p, 1, 1);
			n = send(d.fd, f, len, MSG_NOSIGNAL);
		}
	} else if (d.kind == backend::wire && d.peer_fixed) {
		n = -1;                      // no peer on the wire yet
	} else if (d.kind == backend::wire) {
		n = plen == 0 ? -1 : sendto(d.fd, f, len, MSG_NOSIGNAL, (const sockaddr *)&peer, plen);
	} else if (d.kind == backend::raw) {
		n = ether_raw_send(d.fd, f, len);
	} else {
		n = write(d.fd, f, len);
	}
	std::lock_guard<std::mutex> g(mtx);
	if (n == (ssize_t)len)
		d.st.tx_frames++;
	else
		d.st.tx_drops++;
}

// Frames on their way to the medium, in order.
struct tx_batch {
	const uint8_t *f[TX_BATCH];
	size_t len[TX_BATCH];
	int n = 0;
};

// Sends a batch: a wire takes it in one call (to the fixed peer or, without
// one, to whoever sent last), a frame it refuses and any other backend's
// go one at a time.
void transmit_batch(ether_dev &d, tx_batch &b)
{
	int i = 0;
	if (d.kind == backend::wire && d.peer_fixed && !d.connected && b.n > 0) {
		std::lock_guard<std::mutex> g(mtx);
		d.connected = connect(d.fd, (const sockaddr *)&d.peer, d.peer_len) == 0;
	}
	bool batched = d.kind == backend::wire && (d.connected || !d.peer_fixed);
	while (i < b.n) {
		if (batched) {
			sockaddr_un peer;
			socklen_t plen;
			{
				std::lock_guard<std::mutex> g(mtx);
				peer = d.peer;
				plen = d.peer_len;
			}
			mmsghdr msgs[TX_BATCH];
			iovec iov[TX_BATCH];
			int k = 0;
			for (int j = i; j < b.n; j++, k++) {
				iov[k] = {const_cast<uint8_t *>(b.f[j]), b.len[j]};
				msgs[k] = {};
				if (!d.peer_fixed) {
					msgs[k].msg_hdr.msg_name = &peer;
					msgs[k].msg_hdr.msg_namelen = plen;
				}
				msgs[k].msg_hdr.msg_iov = &iov[k];
				msgs[k].msg_hdr.msg_iovlen = 1;
			}
			int sent = d.peer_fixed || plen != 0 ? sendmmsg(d.fd, msgs, (unsigned)k, MSG_NOSIGNAL) : 0;
			if (sent > 0) {
				std::lock_guard<std::mutex> g(mtx);
				d.st.tx_frames += (uint64_t)sent;
				i += sent;
			}
			if (i == b.n)
				break;
		}
		// Refused now (no room, no peer): this one waits or is dropped
		// as a single frame would be.
		transmit_one(d, b.f[i], b.len[i]);
		i++;
	}
	b.n = 0;
}

void batch_add(ether_dev &d, tx_batch &b, const uint8_t *f, size_t len)
{
	if (b.n == TX_BATCH)
		transmit_batch(d, b);
	b.f[b.n] = f;
	b.len[b.n] = len;
	b.n++;
}

// Sends what the ring holds (a batch at most) and frees its slots; true
// when it had frames. Loss and reordering are the medium's, applied here
// in ring order.
bool transmit_ring(ether_dev &d)
{
	uint32_t t = d.tx_tail.load(std::memory_order_relaxed);
	uint32_t h = d.tx_head.load(std::memory_order_acquire);
	if (t == h) {
		if (!d.held.empty()) {
			transmit_one(d, d.held.data(), d.held.size());
			d.held.clear();
			d.tx_holds.store(false);
		}
		return false;
	}
	uint32_t n = std::min<uint32_t>(h - t, TX_BATCH);
	tx_batch b;
	for (uint32_t k = 0; k < n; k++) {
		const tx_slot &s = d.ring[(t + k) % TX_RING];
		if (d.loss > 0 && draw(d) < d.loss) {
			std::lock_guard<std::mutex> g(mtx);
			d.st.tx_drops++;
			continue;
		}
		if (d.reorder > 0 && d.held.empty() && draw(d) < d.reorder) {
			d.held.assign(s.data, s.data + s.len);   // goes out after the next frame
			d.tx_holds.store(true);
			continue;
		}
		batch_add(d, b, s.data, s.len);
		if (!d.held.empty()) {
			transmit_batch(d, b);
			transmit_one(d, d.held.data(), d.held.size());
			d.held.clear();
			d.tx_holds.store(false);
		}
	}
	transmit_batch(d, b);
	d.tx_tail.store(t + n, std::memory_order_release);
	return true;
}

bool tx_pending()
{
	for (auto &d : devs)
		if (d->tx_tail.load() != d->tx_head.load() || d->tx_holds.load())
			return true;
	return false;
}

// The transmit thread: sends while the rings hold frames, looks a little
// longer, then sleeps until the processor fills a slot of an empty ring.
void tx_thread_main()
{
	uint64_t last = mono_ns();
	for (;;) {
		bool any = false;
		for (auto &d : devs)
			any |= transmit_ring(*d);
		if (any) {
			last = 0;
			continue;
		}
		uint64_t now = mono_ns();
		if (last == 0)
			last = now;
		if (now - last < TX_SPIN_NS) {
			sched_yield();
			continue;
		}
		tx_sleeps.store(1);
		if (tx_pending()) {
			tx_sleeps.store(0);
			continue;
		}
		tx_sleeps.wait(1);
		last = 0;
	}
}

void thread_main()
{
	std::vector<pollfd> pfd(devs.size() + 1);
	for (;;) {
		// The wires are the processor's while it looks (see LOOK_FRESH_NS).
		bool leave = false;
		if (cpu_looks.load()) {
			thread_leaves_wires.store(true);
			leave = cpu_looks.load() && mono_ns() - last_look_ns.load() < LOOK_FRESH_NS;
			if (!leave)
				thread_leaves_wires.store(false);
		}
		for (size_t i = 0; i < devs.size(); i++)
			pfd[i] = { leave && devs[i]->kind == backend::wire ? -1 : devs[i]->fd, POLLIN, 0 };
		pfd[devs.size()] = { wake_fd, POLLIN, 0 };
		struct timespec fresh = {0, (long)LOOK_FRESH_NS};
		int n = ppoll(pfd.data(), pfd.size(), leave ? &fresh : nullptr, nullptr);
		thread_leaves_wires.store(false);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		if (pfd[devs.size()].revents & POLLIN) {
			uint64_t v;
			(void)!read(wake_fd, &v, sizeof(v));
		}
		for (size_t i = 0; i < devs.size(); i++) {
			if ((pfd[i].revents & POLLIN) || (leave && devs[i]->kind == backend::wire))
				receive_all(i);
		}
	}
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
	for (size_t i = 1; i < parts.size(); i++) {
		if (parts[i].rfind("peer=", 0) == 0) {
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
			d->rng = n * 0x9e3779b97f4a7c15ull + 1;   // never 0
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
		if (!open_tap(*d, b.substr(4), err))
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
	if (!mac_given)
		default_mac(d->name + "|" + b, d->mac);
	d->ring.reset(new tx_slot[TX_RING]);
	devs.push_back(std::move(d));
	return true;
}

bool host_ether_idle_look(uint64_t now_ns)
{
	if (!started.load(std::memory_order_relaxed) || now_ns - last_look_ns.load(std::memory_order_relaxed) < look_gap_ns)
		return false;
	last_look_ns.store(now_ns, std::memory_order_relaxed);
	if (!cpu_looks.load(std::memory_order_relaxed))
		cpu_looks.store(true);
	// The thread may be receiving: its frames are as good.
	if (!rx_mtx.try_lock())
		return false;
	bool any = false;
	for (size_t i = 0; i < devs.size(); i++)
		if (devs[i]->kind == backend::wire)
			any |= receive_wire(i);
	rx_mtx.unlock();
	look_gap_ns = any ? LOOK_GAP_MIN_NS : std::min(2 * look_gap_ns, LOOK_GAP_MAX_NS);
	return any;
}

uint64_t host_ether_frames_ns(void) { return frames_ns.load(std::memory_order_relaxed); }

void host_ether_cpu_sleeps(void)
{
	if (!cpu_looks.load(std::memory_order_relaxed))
		return;
	cpu_looks.store(false);
	if (thread_leaves_wires.load() && wake_fd >= 0) {
		uint64_t one = 1;
		(void)!write(wake_fd, &one, sizeof(one));
	}
}

namespace {

// Waits until the transmit thread has sent what the rings hold, as long as
// it makes progress (a full peer takes it up to 100 ms a frame).
void tx_flush()
{
	if (!started.load())
		return;
	uint64_t since = mono_ns();
	uint32_t seen = 0;
	while (tx_pending()) {
		uint32_t sent = 0;
		for (auto &d : devs)
			sent += d->tx_tail.load();
		uint64_t now = mono_ns();
		if (sent != seen) {
			seen = sent;
			since = now;
		} else if (now - since > 200000000ull) {
			return;
		}
		sched_yield();
	}
}

} // namespace

void host_ether_cleanup(void)
{
	// Frames the kernel sent before it stopped still reach the medium.
	tx_flush();
	for (auto &d : devs)
		if (d->kind == backend::wire && !d->path.empty())
			unlink(d->path.c_str());
}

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

void hostif_ether_start(void)
{
	if (devs.empty() || started.exchange(true))
		return;
	wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	std::thread(thread_main).detach();
	std::thread(tx_thread_main).detach();
}

uint32_t hostif_ether_cause(void)
{
	std::lock_guard<std::mutex> g(mtx);
	return cause;
}

long hostif_ether_recv(int unit, void *buf, size_t len)
{
	ether_dev *d = dev_at(unit);
	if (d == nullptr)
		return -1;
	std::lock_guard<std::mutex> g(mtx);
	if (d->rxq.empty())
		return 0;
	std::vector<uint8_t> &f = d->rxq.front();
	size_t n = f.size() < len ? f.size() : len;
	memcpy(buf, f.data(), n);
	d->rxq.pop_front();
	if (d->rxq.empty()) {
		cause &= ~(1u << unit);
		update_line();
	}
	return (long)n;
}

int hostif_ether_send(int unit, const void *buf, size_t len)
{
	ether_dev *d = dev_at(unit);
	if (d == nullptr || len < FRAME_MIN || len > FRAME_MAX)
		return -1;
	// Only the processor fills slots. A full ring has the transmit thread
	// busy sending: wait for a slot while it frees them, as a driver would,
	// and drop once it has freed none for a while (a peer without room).
	uint32_t h = d->tx_head.load(std::memory_order_relaxed);
	uint32_t t = d->tx_tail.load(std::memory_order_acquire);
	uint32_t seen = t;
	for (uint64_t since = 0; h - t >= TX_RING; t = d->tx_tail.load(std::memory_order_acquire)) {
		uint64_t now = mono_ns();
		if (since == 0 || t != seen) {
			since = now;
			seen = t;
		} else if (now - since > TX_FULL_WAIT_NS) {
			std::lock_guard<std::mutex> g(mtx);
			d->st.tx_drops++;
			return -1;
		}
		sched_yield();
	}
	tx_slot &s = d->ring[h % TX_RING];
	memcpy(s.data, buf, len);
	s.len = (uint32_t)len;
	d->tx_head.store(h + 1);
	// Seen after the slot (both sequentially consistent), so a thread going
	// to sleep either sees the frame or is woken.
	if (tx_sleeps.load() != 0 && tx_sleeps.exchange(0) != 0)
		tx_sleeps.notify_one();
	return 0;
}

int hostif_ether_stats(int unit, struct hostif_ether_counters *out)
{
	ether_dev *d = dev_at(unit);
	if (d == nullptr)
		return -1;
	// The counters of frames handed over are those of frames sent.
	tx_flush();
	std::lock_guard<std::mutex> g(mtx);
	*out = d->st;
	return 0;
}

}
