#ifndef _TESTS_E2E_RTS_RESOLVE_ROUTE_H_
#define _TESTS_E2E_RTS_RESOLVE_ROUTE_H_

// A daemon's IPv4 resolve route, written on a routing socket of its own:
// the socket owns the route while it stays open.
#include <cstring>
#include <vector>

#include "schema/rtmsg.h"
#include "schema/rtsmsg.h"
#include "tests/host/codec/low_arena.h"
#include "tools/libsyscall/libsyscall.h"

namespace rtsresolve {

// A routing socket of the inet family, or -1.
inline int daemon_socket(libsyscall::conn &c)
{
	using libsyscall::arg;
	libsyscall::result r = c.call(sysabi::CALL_socket,
	    {arg::value_of(sysabi::SYS_AF_ROUTE), arg::value_of(sysabi::SYS_SOCK_SEQPACKET), arg::value_of(sysabi::SYS_AF_INET)});
	return r.error == 0 ? (int)r.rv0 : -1;
}

// One encoded request of a member record of the given type; the write's
// error, -1 when it does not encode.
inline int write_member(libsyscall::conn &c, uint32_t fd, uint32_t type, void *member)
{
	using libsyscall::arg;
	rts_msg_rec msg = {};
	msg.rts_msg_type = type;
	msg.member.set(member);
	std::vector<uint8_t> buf(4096);
	uint32_t n = idr_encode_rts_msg_0(&msg, buf.data(), (uint32_t)buf.size());
	if (n == 0 || n > buf.size())
		return -1;
	return c.call(sysabi::CALL_write, {arg::value_of(fd), arg::in(buf.data(), n), arg::value_of(n)}).error;
}

// net/plen resolving over unit ifl: host routes of 32 bits, queue limit,
// hold time in seconds. The write's error.
inline int add_resolve_route(libsyscall::conn &c, low_arena &arena, uint32_t fd, uint32_t ifl, uint32_t net,
    uint16_t plen, uint8_t hold_max, uint8_t hold_time)
{
	using libsyscall::arg;
	auto *m = (rt_msg_rec *)arena.alloc(sizeof(rt_msg_rec));
	memset(m, 0, sizeof(*m));
	m->hdr.version = 104;
	m->hdr.type = sysabi::RTS_TYPE_RT;
	m->hdr.op = sysabi::RTM_ADD;
	m->hdr.seq = 901;
	m->hdr.msglen = m->hdr.recsize = 228;
	m->af = sysabi::SYS_AF_INET;
	m->rt_type = 1;
	m->nh_type = 7;
	m->out_idx.index.index = ifl;
	auto *p = (uint8_t *)arena.alloc(4);
	for (int i = 0; i < 4; i++)
		p[i] = (uint8_t)(net >> (24 - 8 * i));
	m->dest.plen = plen;
	m->dest.addr.ptr.set(p);
	m->dest.addr.len = 4;
	m->nh_info.sel = 2;
	m->nh_info.u.rtr_parameters.plen = 32;
	m->nh_info.u.rtr_parameters.hold_max = hold_max;
	m->nh_info.u.rtr_parameters.hold_time = hold_time;
	m->nh_info_len = 4;
	return write_member(c, fd, 2, m);
}

} // namespace rtsresolve

#endif
