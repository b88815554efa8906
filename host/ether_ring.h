#ifndef _HOST_ETHER_RING_H_
#define _HOST_ETHER_RING_H_

// A wire's receive ring: shared memory named next to the wire's socket (its
// path with ".ring" added) into which the kernel at the other end of a wire with
// a fixed peer writes frames instead of sending them as datagrams. Each
// frame over the socket cost both kernels a host system call and most of
// their processors' time; a frame in the ring costs a copy, and a reader
// watching its wires takes it without a call. The socket still carries the
// frames of peers without a ring (host programs, hubs) and, for a reader
// whose thread sleeps on it, an empty datagram after a frame was written
// here: the wake-up.
//
// One reader (a kernel, or the engine simulator) reads a ring (it made it)
// and one kernel writes it (it claimed it). Neither trusts what the other
// wrote: every length is bounded before use, and a ring that holds nonsense
// is emptied and counted.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ether_ring {

constexpr uint32_t MAGIC = 0x474e5257;          // "WRNG", written last
constexpr uint32_t VERSION = 1;
constexpr uint32_t DATA_SIZE = 1u << 20;        // a power of two
// A record's length that says the rest of the ring up to its end is skipped
// (a record never wraps).
constexpr uint32_t SKIP = 0xffffffffu;
// The largest frame a record may hold.
constexpr uint32_t FRAME_LIMIT = 65536;

// The ring's head, one cache line a writer: the writer's tail and the
// reader's head are not on the same line.
struct head {
	std::atomic<uint32_t> magic;
	uint32_t version;
	uint32_t size;                      // data bytes, DATA_SIZE
	std::atomic<int32_t> reader_pid;    // 0 once the reader has gone
	uint8_t pad0[48];
	std::atomic<uint64_t> tail;         // writer: bytes written, whole records
	uint8_t pad1[56];
	std::atomic<uint64_t> taken;        // reader: bytes read
	uint8_t pad2[56];
	std::atomic<uint32_t> asleep;       // reader: 1 while its thread sleeps on the socket
	uint8_t pad3[60];
	std::atomic<int32_t> writer_pid;    // the kernel writing it, 0 when none
	uint8_t pad4[4096 - 260];
};
static_assert(offsetof(head, tail) == 64 && offsetof(head, taken) == 128 && offsetof(head, asleep) == 192 &&
    offsetof(head, writer_pid) == 256 && sizeof(head) == 4096, "ring head layout");
// Ring words are shared between processes, so they must be lock-free
// atomics; a processor without 64-bit ones (ARMv5) has no rings, and its
// wires carry every frame over the socket.
constexpr bool USABLE = std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free;

// A record: the frame's length and four zero bytes, then the frame, padded
// to a multiple of 8 bytes.
struct record {
	uint32_t len;
	uint32_t zero;
};
static_assert(sizeof(record) == 8, "ring record layout");

constexpr size_t MAP_SIZE = sizeof(head) + DATA_SIZE;

inline uint8_t *data_of(head *h) { return reinterpret_cast<uint8_t *>(h) + sizeof(head); }

// Makes the ring of the wire bound at path, whole, under its name (any
// earlier one is replaced): shared memory sealed at its size, which *fd
// holds (the name links to it while the descriptor is open); the reader is
// this process. Null and *err on failure.
head *create(const std::string &path, int *fd, std::string &err);
// Maps the ring of the peer whose socket is at path and claims it for this
// process: null when there is none, it is not whole, its reader has gone,
// or another live kernel writes it.
head *open_peer(const std::string &path);
// Whether the ring's reader is still there.
bool reader_alive(const head *h);
void unmap(head *h);

enum class put_status { ok, full, broken };
// Writes one frame (the writer's side).
put_status put(head *h, const void *frame, uint32_t len);
// The same for a frame in pieces (len bytes in all), copied into the
// record one after the other.
struct piece {
	const void *base;
	size_t len;
};
put_status putv(head *h, const piece *pieces, int n, uint32_t len);
// After a put: while the reader says its thread sleeps on its socket, an
// empty datagram on fd (connected to that socket) wakes it (*sent says
// so). False when the reader's socket has gone.
bool wake(head *h, int fd, bool *sent = nullptr);

// Hands every whole record in the ring to take, in order (the reader's
// side); *taken is the reader's own count of bytes read, which the ring's
// copy follows. The frames handed over. A ring holding a record that is
// not whole or not bounded is emptied, and *broken says so.
size_t drain(head *h, uint64_t *taken, void (*take)(void *ctx, const uint8_t *frame, uint32_t len), void *ctx,
    bool *broken);
// Whether a record waits (the reader's side).
inline bool pending(const head *h, uint64_t taken) { return h->tail.load(std::memory_order_acquire) != taken; }

} // namespace ether_ring

#endif
