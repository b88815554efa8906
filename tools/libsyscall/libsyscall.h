#ifndef _TOOLS_LIBSYSCALL_LIBSYSCALL_H_
#define _TOOLS_LIBSYSCALL_LIBSYSCALL_H_

// Client library of the system-call bridge: host programs connect to a
// running kernel's socket and make system calls in a kernel process of
// their own. Arguments are 32-bit words or buffers; a buffer argument is
// placed in that process's user memory and the call sees its user address.
// Calls go through a request ring shared with the kernel (the socket
// carries the handshake, calls too big for the ring, and the last frames).
//
//   libsyscall::conn c;
//   if (!c.connect(path, err)) ...
//   char buf[64];
//   libsyscall::result r = c.call(CALL___sysctl, {libsyscall::arg::in(oid, 8), libsyscall::arg::value(2),
//                                       libsyscall::arg::out(buf, 64), ...});
//   r.error: 0 or the system's error number; r.rv0, r.rv1: the return words.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "sys/sys/abi/sysabi.h"

struct sb_request;

namespace libsyscall {

// The system's numbers (not the host's): error numbers SYS_EPERM ...,
// call numbers CALL_getpid ..., the sysctl kinds.
using namespace sysabi;

// Not the system's: the connection failed or the kernel's reply was broken.
inline constexpr int ETRANSPORT = -1;
// Not the system's: the session's process ended (an exit call, a fatal
// signal) and the kernel closed the connection; exit_status() has the
// wait status word.
inline constexpr int EEXITED = -2;

// Text of a system error number, as the system's own tools print it.
const char *strerror(int error);
// The error's name and text, "EEXIST (File exists)"; the text alone for a
// number the system does not have.
std::string error_text(int error);

struct arg {
	enum kind_t { VALUE, IN, OUT, INOUT } kind;
	uint32_t value;
	void *buf;
	uint32_t len;

	static arg value_of(uint32_t v) { return {VALUE, v, nullptr, 0}; }
	static arg in(const void *p, uint32_t len) { return {IN, 0, const_cast<void *>(p), len}; }
	static arg out(void *p, uint32_t len) { return {OUT, 0, p, len}; }
	static arg inout(void *p, uint32_t len) { return {INOUT, 0, p, len}; }
};

struct result {
	int error;               // 0, a system error number, or ETRANSPORT
	uint32_t rv0, rv1;
};

class conn {
public:
	conn() = default;
	~conn();
	conn(const conn &) = delete;
	conn &operator=(const conn &) = delete;

	bool connect(const std::string &path, std::string &err);
	void close();
	bool connected() const { return fd_ >= 0; }
	int fd() const { return fd_; }
	// What went wrong when a call returned ETRANSPORT.
	const std::string &transport_error() const { return terr_; }
	// After EEXITED: the wait status word of the session's process
	// (exit(3) is 0x300, death by signal 9 is 9).
	bool exited() const { return exited_; }
	uint32_t exit_status() const { return exit_status_; }
	// After an ETRANSPORT because the bridge closed the connection with a
	// reason (the close frame): the system's error number, EPROCLIM when
	// every session slot was taken by a busy session, ECONNABORTED when
	// this idle session gave its slot to a new client, ETIMEDOUT after the
	// idle time-out; transport_error() says it in words. 0 otherwise.
	int close_error() const { return close_error_; }

	// One call: up to 8 arguments, out and in-out buffers filled from the
	// reply (even when the call failed, as the kernel left them). A call
	// over the bridge's limits is ETRANSPORT without being sent.
	result call(uint32_t number, std::initializer_list<arg> args);
	result call(uint32_t number, const std::vector<arg> &args);

	// Raw frames, for tests of the bridge itself: sends bytes as they are,
	// and reads one frame, a reply or the exit frame (false on end of
	// stream or a broken frame).
	bool send_raw(const void *p, size_t len);
	bool read_reply(std::vector<uint8_t> &frame);

	// Calls go through a shared-memory request ring, asked for at the
	// first call (the socket stays for what does not fit, and for the
	// session's last frames). use_ring(false) before the first call keeps
	// every call on the socket; ring_active() says whether one is in use.
	void use_ring(bool on) { ring_wanted_ = on; }
	bool ring_active() const { return ring_ != nullptr; }
	// The ring's memory, for tests of the bridge itself (null without one).
	uint8_t *ring_memory() const { return ring_; }
	int ring_doorbell() const { return bell_; }
	// Socket calls that spun for their replies before reading.
	int socket_spins() const { return sock_spun_; }
	// Ring calls refused a spin that waited at the host's idle priority.
	int ring_idle_waits() const { return ring_idles_; }
	// Whether the client fences its own sleep (SB_RING_ASLEEP), and the
	// short sleeps of a fenced client whose barrier failed.
	// ring_fence(false) before the first call makes it wait as an older
	// client does, leaving the fence to the kernel (for tests).
	void ring_fence(bool on) { fence_wanted_ = on; }
	bool ring_fenced() const { return fenced_; }
	int ring_naps() const { return ring_naps_; }

private:
	int fd_ = -1;
	uint32_t seq_ = 0;
	std::string terr_;
	bool exited_ = false;
	uint32_t exit_status_ = 0;
	int close_error_ = 0;
	uint8_t *ring_ = nullptr;
	int bell_ = -1;
	bool ring_wanted_ = true;
	bool ring_asked_ = false;
	uint64_t last_ns_ = 0;      // how long the last ring call waited
	bool last_slept_ = false;   // the kernel said the last ring call slept there
	int crowded_calls_ = 0;     // calls left to spin briefly on a crowded host
	uint32_t cpu_told_ = 0;     // what the ring's SB_RING_CLIENT_CPU says
	bool sock_brief_ = false;   // the next socket call spins briefly
	int sock_room_ = 0;         // socket calls of this process that may spin at once
	int kernel_cpus_ = 0;       // host processors the kernel may run on
	int sock_spun_ = 0;         // socket calls that spun for their replies
	int ring_idles_ = 0;        // ring calls that waited at the idle priority
	bool fence_wanted_ = true;
	bool fenced_ = false;       // it fences its own sleep (SB_RING_ASLEEP)
	int ring_naps_ = 0;         // short sleeps after a failed barrier
	int idle_off_calls_ = 0;    // calls left at the thread's own priority on a crowded host
	std::vector<uint8_t> rbuf_; // read from the socket, not yet taken
	size_t roff_ = 0;
	std::vector<uint8_t> frame_, reply_;
	result call(uint32_t number, const arg *args, size_t nargs);
	// A call that could not be made; broken: the connection is dropped.
	result fail(const std::string &why, bool broken);
	// Asks for the ring; false with *r set when the connection ended.
	bool open_ring(result *r);
	// Reads one frame and the descriptors sent with its first bytes.
	bool read_frame_fds(std::vector<uint8_t> &frame, int *fds, int *nfds);
	// One request through the ring; false when it must go by the socket
	// (the ring is closed). *reply gets the answer, from wherever it came,
	// except a reply left in the ring: *view and *view_len then say where.
	bool ring_call(const ::sb_request &rq, size_t n, std::vector<uint8_t> &reply, uint32_t *zeros, bool *got,
	    const uint8_t **view, size_t *view_len);
	// The close and exit frames, the kernel's last words: true with *r set.
	bool last_words(const std::vector<uint8_t> &reply, result *r);
	bool await_reply(std::vector<uint8_t> &frame);
	bool frame_after(const uint8_t *head, std::vector<uint8_t> &frame);
	bool take(uint8_t *p, size_t len);
};

// __sysctl(name, namelen, old, oldlenp, new, newlen) on the connection.
// old may be null (a size query); *oldlen is the buffer size in and the
// value's size out. The system's error number, or ETRANSPORT.
int sysctl(conn &c, const std::vector<int> &oid, void *old, size_t *oldlen, const void *newp, size_t newlen);
// The number path of a node's dotted name (the tree's lookup node {0,3}).
int sysctl_name2oid(conn &c, const std::string &name, std::vector<int> &oid);

// A tool's "--socket PATH" or "--socket=PATH" at argv[*i]: 1 when taken
// (path set, *i past it), -1 when PATH is missing, 0 for another argument.
int socket_option(int argc, char **argv, int *i, std::string &path);

// The socket a tool uses by default: ../run/syscall.sock relative to the
// tool's own executable (build/tools/x finds build/run/syscall.sock).
std::string default_socket_path();

// A tool's command line: --socket, -h/--help, grouped one-letter flags
// (letters[k] sets *flags[k]) and, where operands is given, operands.
// -1 to go on; otherwise the exit status, with the usage text printed.
int tool_options(int argc, char **argv, std::string &path, const char *tool, const char *letters,
    bool *const flags[], std::vector<std::string> *operands, void (*usage)(FILE *));

} // namespace libsyscall

#endif
