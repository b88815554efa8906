// IPv4 sockets of build/kernel driven through the system-call bridge as a
// daemon would drive them: the socket address in the system's layout and
// one helper per call.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/libsyscall/libsyscall.h"

namespace inet_sockets {

using libsyscall::arg;
using namespace sysabi;

// sockaddr_in: length, family, port and address in network order.
struct sin4 {
	uint8_t len = 16, family = 2;
	uint8_t port[2] = {};
	uint8_t addr[4] = {};
	uint8_t zero[8] = {};
};
static_assert(sizeof(sin4) == 16);

inline sin4 sin_of(const char *addr, uint16_t port)
{
	sin4 s;
	s.port[0] = (uint8_t)(port >> 8);
	s.port[1] = (uint8_t)port;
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

// A socket; its descriptor, or -errno.
inline int so_socket(libsyscall::conn &c, int type, int proto)
{
	libsyscall::result r =
	    c.call(CALL_socket, {arg::value_of(SYS_AF_INET), arg::value_of((uint32_t)type), arg::value_of((uint32_t)proto)});
	return r.error != 0 ? -r.error : (int)r.rv0;
}
inline int so_bind(libsyscall::conn &c, int fd, const void *sa, uint32_t len = 16)
{
	return c.call(CALL_bind, {arg::value_of((uint32_t)fd), arg::in(sa, len), arg::value_of(len)}).error;
}
inline int so_connect(libsyscall::conn &c, int fd, const sin4 &sa)
{
	return c.call(CALL_connect, {arg::value_of((uint32_t)fd), arg::in(&sa, 16), arg::value_of(16)}).error;
}
inline int so_setint(libsyscall::conn &c, int fd, int level, int name, int32_t v)
{
	return c.call(CALL_setsockopt, {arg::value_of((uint32_t)fd), arg::value_of((uint32_t)level),
	    arg::value_of((uint32_t)name), arg::in(&v, 4), arg::value_of(4)}).error;
}
// An integer option; 0 with *v set, or the error.
inline int so_getint(libsyscall::conn &c, int fd, int level, int name, int32_t *v)
{
	uint32_t len = 4;
	return c.call(CALL_getsockopt, {arg::value_of((uint32_t)fd), arg::value_of((uint32_t)level),
	    arg::value_of((uint32_t)name), arg::out(v, 4), arg::inout(&len, 4)}).error;
}
inline int so_sendto(libsyscall::conn &c, int fd, const std::string &data, const sin4 *to)
{
	if (to == nullptr)
		return c.call(CALL_sendto, {arg::value_of((uint32_t)fd), arg::in(data.data(), (uint32_t)data.size()),
		    arg::value_of((uint32_t)data.size()), arg::value_of(0), arg::value_of(0), arg::value_of(0)}).error;
	return c.call(CALL_sendto, {arg::value_of((uint32_t)fd), arg::in(data.data(), (uint32_t)data.size()),
	    arg::value_of((uint32_t)data.size()), arg::value_of(0), arg::in(to, 16), arg::value_of(16)}).error;
}
inline int so_getsockname(libsyscall::conn &c, int fd, sin4 &out)
{
	uint32_t len = 16;
	return c.call(CALL_getsockname, {arg::value_of((uint32_t)fd), arg::out(&out, 16), arg::inout(&len, 4)}).error;
}
// Whether a datagram is waiting within ms.
inline bool so_readable(libsyscall::conn &c, int fd, int ms)
{
	struct {
		int32_t fd;
		int16_t events, revents;
	} p = { fd, 1, 0 };
	libsyscall::result r = c.call(CALL_poll, {arg::inout(&p, 8), arg::value_of(1), arg::value_of((uint32_t)ms)});
	return r.error == 0 && r.rv0 == 1 && (p.revents & 1);
}
// One datagram (without waiting: poll first); empty with *error set when
// none.
inline std::string so_recvfrom(libsyscall::conn &c, int fd, sin4 *from, int *error = nullptr)
{
	std::vector<char> buf(2048);
	sin4 f;
	uint32_t flen = 16;
	libsyscall::result r = c.call(CALL_recvfrom, {arg::value_of((uint32_t)fd), arg::out(buf.data(), 2048),
	    arg::value_of(2048), arg::value_of((uint32_t)SYS_MSG_DONTWAIT), arg::out(&f, 16), arg::inout(&flen, 4)});
	if (error != nullptr)
		*error = r.error;
	if (r.error != 0)
		return "";
	if (from != nullptr)
		*from = f;
	return std::string(buf.data(), r.rv0);
}
inline void so_close(libsyscall::conn &c, int fd) { c.call(CALL_close, {arg::value_of((uint32_t)fd)}); }

} // namespace inet_sockets
