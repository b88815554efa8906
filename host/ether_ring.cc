// The wires' shared receive rings (see ether_ring.h).
#include "host/ether_ring.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ether_ring {

namespace {

std::string ring_path(const std::string &path) { return path + ".ring"; }

constexpr uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t(7); }

constexpr int SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

bool pid_alive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Populated when mapped: a fresh ring otherwise costs each side a page
// fault every 4 KB of its first pass, in the middle of a stream.
head *map_fd(int fd)
{
	void *p = mmap(nullptr, MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
	return p == MAP_FAILED ? nullptr : static_cast<head *>(p);
}

} // namespace

head *create(const std::string &path, int *fd_out, std::string &err)
{
	if (!USABLE) {
		err = "no lock-free 64-bit atomics for a shared ring";
		return nullptr;
	}
	// Shared memory sealed at its size: neither side can shrink it under
	// the other (a mapping past a file's end faults). The name beside the
	// socket is a link to it; made whole first, the link then renamed into
	// place, so a writer that finds the ring finds it ready.
	int fd = memfd_create("wire-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	if (fd < 0) {
		err = std::string("wire ring: ") + strerror(errno);
		return nullptr;
	}
	head *h = ftruncate(fd, (off_t)MAP_SIZE) == 0 && fcntl(fd, F_ADD_SEALS, SEALS) == 0 ? map_fd(fd) : nullptr;
	if (h == nullptr) {
		err = std::string("wire ring: ") + strerror(errno);
		close(fd);
		return nullptr;
	}
	h->version = VERSION;
	h->size = DATA_SIZE;
	h->reader_pid.store(getpid(), std::memory_order_relaxed);
	h->tail.store(0, std::memory_order_relaxed);
	h->taken.store(0, std::memory_order_relaxed);
	h->asleep.store(0, std::memory_order_relaxed);
	h->writer_pid.store(0, std::memory_order_relaxed);
	h->magic.store(MAGIC, std::memory_order_release);
	std::string tmp = ring_path(path) + "." + std::to_string(getpid());
	std::string target = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
	unlink(tmp.c_str());
	if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), ring_path(path).c_str()) != 0) {
		err = "wire ring " + ring_path(path) + ": " + strerror(errno);
		unlink(tmp.c_str());
		unmap(h);
		close(fd);
		return nullptr;
	}
	*fd_out = fd;
	return h;
}

head *open_peer(const std::string &path)
{
	if (!USABLE)
		return nullptr;
	int fd = open(ring_path(path).c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	// Only a ring of our own user's, of the size we make and sealed at it:
	// frames written there are ours to hand over, and it cannot shrink
	// under the mapping.
	struct stat st;
	int seals = fcntl(fd, F_GET_SEALS);
	head *h = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
		st.st_size == (off_t)MAP_SIZE && seals >= 0 && (seals & SEALS) == SEALS
	    ? map_fd(fd)
	    : nullptr;
	close(fd);
	if (h == nullptr)
		return nullptr;
	if (h->magic.load(std::memory_order_acquire) != MAGIC || h->version != VERSION ||
	    h->size != DATA_SIZE || !reader_alive(h)) {
		unmap(h);
		return nullptr;
	}
	// One writer: a ring claimed by a kernel that has gone is taken over.
	int32_t me = getpid();
	for (;;) {
		int32_t w = h->writer_pid.load();
		if (w == me)
			break;
		if (w != 0 && pid_alive(w)) {
			unmap(h);
			return nullptr;
		}
		if (h->writer_pid.compare_exchange_strong(w, me))
			break;
	}
	return h;
}

bool reader_alive(const head *h) { return pid_alive(h->reader_pid.load()); }

void unmap(head *h)
{
	if (h != nullptr)
		munmap(h, MAP_SIZE);
}

put_status put(head *h, const void *frame, uint32_t len)
{
	piece one = {frame, len};
	return putv(h, &one, 1, len);
}

put_status putv(head *h, const piece *pieces, int n, uint32_t len)
{
	uint64_t sum = 0;
	for (int i = 0; i < n; i++)
		sum += pieces[i].len;
	if (len == 0 || len > FRAME_LIMIT || sum != len)
		return put_status::broken;
	uint64_t need = sizeof(record) + round8(len);
	uint64_t tail = h->tail.load(std::memory_order_relaxed);
	uint64_t taken = h->taken.load(std::memory_order_acquire);
	if ((tail & 7) != 0 || tail - taken > DATA_SIZE)
		return put_status::broken;
	uint64_t off = tail % DATA_SIZE, to_end = DATA_SIZE - off;
	uint64_t skip = to_end < need ? to_end : 0;
	if (DATA_SIZE - (tail - taken) < skip + need)
		return put_status::full;
	uint8_t *data = data_of(h);
	if (skip != 0) {
		record r = {SKIP, 0};
		memcpy(data + off, &r, sizeof(r));
		off = 0;
	}
	record r = {len, 0};
	memcpy(data + off, &r, sizeof(r));
	uint8_t *to = data + off + sizeof(r);
	for (int i = 0; i < n; i++) {
		memcpy(to, pieces[i].base, pieces[i].len);
		to += pieces[i].len;
	}
	h->tail.store(tail + skip + need, std::memory_order_release);
	return put_status::ok;
}

bool wake(head *h, int fd, bool *sent)
{
	if (sent != nullptr)
		*sent = false;
	// The reader stores asleep before its last look at the ring: one of
	// the two sees the other. Only the reader's thread clears it, once
	// awake: its processor may read the wake-up off the socket first.
	std::atomic_thread_fence(std::memory_order_seq_cst);
	if (h->asleep.load(std::memory_order_relaxed) == 0)
		return true;
	ssize_t n = send(fd, nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (sent != nullptr)
		*sent = n >= 0;
	return n >= 0 || (errno != ECONNREFUSED && errno != ENOTCONN);
}

size_t drain(head *h, uint64_t *taken, void (*take)(void *ctx, const uint8_t *frame, uint32_t len), void *ctx,
    bool *broken)
{
	*broken = false;
	uint64_t tail = h->tail.load(std::memory_order_acquire), at = *taken;
	const uint8_t *data = data_of(h);
	size_t n = 0;
	if ((tail & 7) != 0 || tail - at > DATA_SIZE)
		*broken = true;
	while (!*broken && at != tail) {
		uint64_t off = at % DATA_SIZE, to_end = DATA_SIZE - off;
		record r;
		memcpy(&r, data + off, sizeof(r));
		if (r.len == SKIP) {
			at += to_end;
			if (tail - at > DATA_SIZE)
				*broken = true;
			continue;
		}
		uint64_t need = sizeof(record) + round8(r.len);
		if (r.len == 0 || r.len > FRAME_LIMIT || need > to_end || need > tail - at) {
			*broken = true;
			break;
		}
		take(ctx, data + off + sizeof(r), r.len);
		n++;
		at += need;
	}
	if (*broken)
		at = tail;
	*taken = at;
	h->taken.store(at, std::memory_order_release);
	return n;
}

} // namespace ether_ring
