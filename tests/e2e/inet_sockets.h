// IPv4 and IPv6 sockets of build/kernel driven through the system-call bridge as a
// daemon would drive them: the socket address in the system's layout and
// one helper per call.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "tools/libsyscall/libsyscall.h"

namespace inet_sockets {

using libsyscall::arg;
using namespace sysabi;

// sockaddr_in: length, family, port and address in network order.
struct sin4 {
	// The length byte comes before a one-byte family, unlike Linux's own sockaddr_in, so the
	// host's struct cannot stand in for this one.
	uint8_t len = 16, family = SYS_AF_INET;
	uint8_t port[2] = {};
	uint8_t addr[4] = {};
	uint8_t zero[8] = {};
};
// The calls below pass 16 as the address length, so padding or a new field must not change the
// size.
static_assert(sizeof(sin4) == 16);

inline sin4 sin_of(const char *addr, uint16_t port)
{
	sin4 s;
	// The high byte goes first whatever the host's byte order: port 8080 is 0x1f90 and is stored
	// as 0x1f, 0x90.
	s.port[0] = (uint8_t)(port >> 8);
	s.port[1] = (uint8_t)port;
	// inet_pton runs on the host and takes the host's AF_INET, while the family field carries the
	// kernel's SYS_AF_INET. Text it cannot parse leaves the address 0.0.0.0.
	inet_pton(AF_INET, addr, s.addr);
	return s;
}
inline uint16_t port_of(const sin4 &s) { return (uint16_t)(s.port[0] << 8 | s.port[1]); }
inline std::string addr_of(const sin4 &s)
{
	char b[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, s.addr, b, sizeof(b));
	return b;
}

// sockaddr_in6: length, family, port in network order, flow information,
// address, scope.
struct sin6 {
	uint8_t len = 28, family = SYS_AF_INET6;
	uint8_t port[2] = {};
	uint8_t flow[4] = {};
	uint8_t addr[16] = {};
	uint8_t scope[4] = {};
};
// The IPv6 calls below pass 28 as the address length and rely on this size.
static_assert(sizeof(sin6) == 28);

inline sin6 sin6_of(const char *addr, uint16_t port)
{
	sin6 s;
	s.port[0] = (uint8_t)(port >> 8);
	s.port[1] = (uint8_t)port;
	// As in sin_of, the family given here is the host's constant. Unparsable text leaves the
	// address as ::, and the flow and scope fields stay 0.
	inet_pton(AF_INET6, addr, s.addr);
	return s;
}
inline uint16_t port_of(const sin6 &s) { return (uint16_t)(s.port[0] << 8 | s.port[1]); }
inline std::string addr_of(const sin6 &s)
{
	char b[INET6_ADDRSTRLEN];
	inet_ntop(AF_INET6, s.addr, b, sizeof(b));
	return b;
}

// A socket; its descriptor, or -errno.
inline int so_socket(libsyscall::conn &c, int type, int proto, uint32_t family = SYS_AF_INET)
{
	libsyscall::result r =
	    c.call(CALL_socket, {arg::value_of(family), arg::value_of((uint32_t)type), arg::value_of((uint32_t)proto)});
	// Errors come back negated so that one int can hold both results: test for a value below 0
	// before using it as a descriptor.
	return r.error != 0 ? -r.error : (int)r.rv0;
}
// The address is untyped and its length defaults to that of a sin4, so binding a sin6 needs an
// explicit 28; with 16 the kernel would be handed only part of the address.
inline int so_bind(libsyscall::conn &c, int fd, const void *sa, uint32_t len = 16)
{
	return c.call(CALL_bind, {arg::value_of((uint32_t)fd), arg::in(sa, len), arg::value_of(len)}).error;
}
// The overload on the address type picks the matching length, so unlike so_bind it needs no length
// from the caller.
inline int so_connect(libsyscall::conn &c, int fd, const sin4 &sa)
{
	return c.call(CALL_connect, {arg::value_of((uint32_t)fd), arg::in(&sa, 16), arg::value_of(16)}).error;
}
inline int so_connect(libsyscall::conn &c, int fd, const sin6 &sa)
{
	return c.call(CALL_connect, {arg::value_of((uint32_t)fd), arg::in(&sa, 28), arg::value_of(28)}).error;
}
inline int so_setint(libsyscall::conn &c, int fd, int level, int name, int32_t v)
{
	return c.call(CALL_setsockopt, {arg::value_of((uint32_t)fd), arg::value_of((uint32_t)level),
	    arg::value_of((uint32_t)name), arg::in(&v, 4), arg::value_of(4)}).error;
}
// For options that are not a single integer: the vector's bytes go as they are, and its size is
// the option length.
inline int so_setbytes(libsyscall::conn &c, int fd, int level, int name, const std::vector<uint8_t> &v)
{
	return c.call(CALL_setsockopt, {arg::value_of((uint32_t)fd), arg::value_of((uint32_t)level),
	    arg::value_of((uint32_t)name), arg::in(v.data(), (uint32_t)v.size()), arg::value_of((uint32_t)v.size())}).error;
}
// An integer option; 0 with *v set, or the error.
inline int so_getint(libsyscall::conn &c, int fd, int level, int name, int32_t *v)
{
	// The length goes both ways: it tells the kernel how much room v has and is overwritten with
	// the size used, which is dropped here.
	uint32_t len = 4;
	return c.call(CALL_getsockopt, {arg::value_of((uint32_t)fd), arg::value_of((uint32_t)level),
	    arg::value_of((uint32_t)name), arg::out(v, 4), arg::inout(&len, 4)}).error;
}
inline int so_sendto(libsyscall::conn &c, int fd, const std::string &data, const sin4 *to)
{
	// Without an address, both the pointer and its length go as plain zeros, which is how a
	// program sends on a connected socket.
	if (to == nullptr)
		return c.call(CALL_sendto, {arg::value_of((uint32_t)fd), arg::in(data.data(), (uint32_t)data.size()),
		    arg::value_of((uint32_t)data.size()), arg::value_of(0), arg::value_of(0), arg::value_of(0)}).error;
	return c.call(CALL_sendto, {arg::value_of((uint32_t)fd), arg::in(data.data(), (uint32_t)data.size()),
	    arg::value_of((uint32_t)data.size()), arg::value_of(0), arg::in(to, 16), arg::value_of(16)}).error;
}
// An unaddressed send, whatever the family.
inline int so_sendto(libsyscall::conn &c, int fd, const std::string &data, std::nullptr_t)
{
	return so_sendto(c, fd, data, static_cast<const sin4 *>(nullptr));
}
inline int so_sendto(libsyscall::conn &c, int fd, const std::string &data, const sin6 *to)
{
	if (to == nullptr)
		return so_sendto(c, fd, data, nullptr);
	return c.call(CALL_sendto, {arg::value_of((uint32_t)fd), arg::in(data.data(), (uint32_t)data.size()),
	    arg::value_of((uint32_t)data.size()), arg::value_of(0), arg::in(to, 28), arg::value_of(28)}).error;
}
inline int so_getsockname(libsyscall::conn &c, int fd, sin6 &out)
{
	// The length starts as the room in out and comes back as the address's real length, which is
	// not checked here; the caller should pass the type that fits the socket's family.
	uint32_t len = 28;
	return c.call(CALL_getsockname, {arg::value_of((uint32_t)fd), arg::out(&out, 28), arg::inout(&len, 4)}).error;
}
inline int so_getsockname(libsyscall::conn &c, int fd, sin4 &out)
{
	uint32_t len = 16;
	return c.call(CALL_getsockname, {arg::value_of((uint32_t)fd), arg::out(&out, 16), arg::inout(&len, 4)}).error;
}
// Whether a datagram is waiting within ms.
inline bool so_readable(libsyscall::conn &c, int fd, int ms)
{
	// This is the layout of a pollfd, 8 bytes in all: the descriptor, the events asked for and the
	// events returned. Bit 1 is POLLIN.
	struct {
		int32_t fd;
		int16_t events, revents;
	} p = { fd, 1, 0 };
	libsyscall::result r = c.call(CALL_poll, {arg::inout(&p, 8), arg::value_of(1), arg::value_of((uint32_t)ms)});
	// The count alone is not enough, since poll also reports errors and hang-ups nobody asked for;
	// the socket counts as readable only when the input bit came back.
	return r.error == 0 && r.rv0 == 1 && (p.revents & 1);
}
// One datagram (without waiting: poll first); empty with *error set when
// none.
// (S: the socket address the family gives, sin6 for IPv6 sockets)
template <typename S = sin4>
inline std::string so_recvfrom(libsyscall::conn &c, int fd, std::type_identity_t<S> *from, int *error = nullptr)
{
	// A datagram longer than 2048 bytes does not fit and comes back cut to that length.
	std::vector<char> buf(2048);
	S f;
	uint32_t flen = sizeof(S);
	libsyscall::result r = c.call(CALL_recvfrom, {arg::value_of((uint32_t)fd), arg::out(buf.data(), 2048),
	    arg::value_of(2048), arg::value_of((uint32_t)SYS_MSG_DONTWAIT), arg::out(&f, sizeof(S)), arg::inout(&flen, 4)});
	if (error != nullptr)
		*error = r.error;
	// An empty datagram also gives an empty string, so only *error tells the two apart. On an
	// error *from is left untouched.
	if (r.error != 0)
		return "";
	if (from != nullptr)
		*from = f;
	// Building the string from the returned count keeps zero bytes inside the datagram.
	return std::string(buf.data(), r.rv0);
}
inline void so_close(libsyscall::conn &c, int fd) { c.call(CALL_close, {arg::value_of((uint32_t)fd)}); }
inline int so_shutdown(libsyscall::conn &c, int fd, int how)
{
	return c.call(CALL_shutdown, {arg::value_of((uint32_t)fd), arg::value_of((uint32_t)how)}).error;
}
// Writes all of data (blocking); 0 or the error.
inline int so_write_all(libsyscall::conn &c, int fd, const uint8_t *data, size_t n)
{
	while (n > 0) {
		// One call carries at most 32768 bytes: 100000 bytes go as three full chunks and one of
		// 1696.
		uint32_t chunk = (uint32_t)std::min<size_t>(n, 32768);
		libsyscall::result r =
		    c.call(CALL_write, {arg::value_of((uint32_t)fd), arg::in(data, chunk), arg::value_of(chunk)});
		// An error ends the loop at once; bytes from earlier rounds are already written, and their
		// count is not reported.
		if (r.error != 0)
			return r.error;
		// The position moves by what the kernel accepted, not by the chunk, so a short write is
		// continued from where it stopped.
		data += r.rv0;
		n -= r.rv0;
	}
	return 0;
}
// One blocking read of at most n bytes: the count, 0 at the end, or -errno.
inline int so_read(libsyscall::conn &c, int fd, uint8_t *buf, uint32_t n)
{
	// A read may return fewer than n bytes, so a caller that needs a fixed amount has to call this
	// again until it has them or gets 0.
	libsyscall::result r = c.call(CALL_read, {arg::value_of((uint32_t)fd), arg::out(buf, n), arg::value_of(n)});
	return r.error != 0 ? -r.error : (int)r.rv0;
}

} // namespace inet_sockets
