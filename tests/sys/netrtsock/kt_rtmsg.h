#ifndef _TESTS_SYS_NETRTSOCK_KT_RTMSG_H_
#define _TESTS_SYS_NETRTSOCK_KT_RTMSG_H_

// Route messages for kernel tests: requests built as decoded records and
// encoded as a daemon sends them, and replies decoded back.
#include "schema/info.h"
#include "schema/rtmsg.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/malloc.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace ktrt {

// A route request; the caller fills what the case needs, then send().
struct req {
	rt_msg_rec *m;
	sockaddr_idl_rec gw;
	uint8_t gwbytes[16];
	uint8_t prefix[16];
};

// A unicast route to a/plen (IPv4, a in host order) through gw on the unit.
inline void req_init(req *r, uint8_t op, uint32_t a, uint16_t plen, uint32_t ifl, const uint8_t *gw)
{
	r->m = (rt_msg_rec *)malloc(sizeof(rt_msg_rec), M_TEMP, M_WAITOK | M_ZERO);
	rt_msg_rec *m = r->m;
	m->hdr.version = 104;
	m->hdr.type = 2;
	m->hdr.op = op;
	m->hdr.seq = 55;
	m->hdr.msglen = 228;
	m->hdr.recsize = 228;
	m->af = 2;
	m->table_id = 0;
	m->rt_type = 1;
	m->nh_type = 2;
	m->out_idx.index.index = ifl;
	m->nh_info.sel = 0;
	memset(r->prefix, 0, sizeof(r->prefix));
	r->prefix[0] = (uint8_t)(a >> 24);
	r->prefix[1] = (uint8_t)(a >> 16);
	r->prefix[2] = (uint8_t)(a >> 8);
	r->prefix[3] = (uint8_t)a;
	m->dest.plen = plen;
	m->dest.addr.ptr.set(r->prefix);
	m->dest.addr.len = 4;
	memset(&r->gw, 0, sizeof(r->gw));
	if (gw != nullptr) {
		memcpy(r->gwbytes, gw, gw[0] ? gw[0] : 2);
		r->gw.sa.set(r->gwbytes);
		m->gw_addrs.ptr.set(&r->gw);
		m->gw_addrs.count = 1;
	}
}

// A daemon's resolve route of a/plen over the unit: host routes of 32 bits,
// two packets held each for 30 seconds.
inline void req_resolve_init(req *r, uint8_t op, uint32_t a, uint16_t plen, uint32_t ifl)
{
	req_init(r, op, a, plen, ifl, nullptr);
	r->m->nh_type = RNH_RESOLVE;
	r->m->nh_info.sel = 2;
	r->m->nh_info_len = 4;
	r->m->nh_info.u.rtr_parameters.plen = 32;
	r->m->nh_info.u.rtr_parameters.hold_max = 2;
	r->m->nh_info.u.rtr_parameters.hold_time = 30;
}

inline int send_member(struct socket *so, uint32_t type, void *member)
{
	return ktidl::send(so, type, member);
}

// Encodes the request (IDR) and writes it on the socket; the write's result.
inline int send(struct socket *so, req *r)
{
	int e = send_member(so, 2, r->m);
	free(r->m, M_TEMP);
	r->m = nullptr;
	return e;
}

// A route message (type 2 or 3) of n encoded bytes decoded, or null;
// release with m_freem.
inline struct mbuf *decode(const uint8_t *buf, int n, rt_msg_rec **out)
{
	void *m;
	struct mbuf *chain = ktidl::decode(buf, n, &m, 2, 3);
	*out = static_cast<rt_msg_rec *>(m);
	return chain;
}

inline struct mbuf *recv(struct socket *so, rt_msg_rec **out)
{
	static uint8_t buf[4096];
	return decode(buf, kt_rts_recv(so, buf, sizeof(buf)), out);
}

} // namespace ktrt

#endif
