#ifndef _TESTS_SYS_NETRTSOCK_KT_RTMSG_H_
#define _TESTS_SYS_NETRTSOCK_KT_RTMSG_H_

// Route messages for kernel tests: requests built as decoded records and
// encoded as a daemon sends them, and replies decoded back.
#include "schema/info.h"
#include "schema/rtmsg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/malloc.h"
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

inline int send_member(struct socket *so, uint32_t type, void *member)
{
	rts_msg_rec msg = {};
	msg.rts_msg_type = type;
	msg.member.set(member);
	static uint8_t buf[4096];
	uint32_t n = idr_encode_rts_msg_0(&msg, buf, sizeof(buf));
	if (n == 0 || n > sizeof(buf))
		panic("ktrt::send: %u", n);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, (int)n, buf);
	return kt_rts_send(so, m);
}

// Encodes the request (IDR) and writes it on the socket; the write's result.
inline int send(struct socket *so, req *r)
{
	int e = send_member(so, 2, r->m);
	free(r->m, M_TEMP);
	r->m = nullptr;
	return e;
}

// A route message of n encoded bytes decoded, or null; release with m_freem.
inline struct mbuf *decode(const uint8_t *buf, int n, rt_msg_rec **out)
{
	*out = nullptr;
	if (n <= 0)
		return nullptr;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, n, buf);
	struct mbuf *chain = nullptr;
	int32_t res = 0;
	int error = rts_decode_rts_msg(m, &chain, &res);
	m_freem(m);
	if (error != 0 || chain == nullptr)
		return nullptr;
	uint32_t t = rts_idl_head(chain)->msg.rts_msg_type;
	if (t != 2 && t != 3) {
		m_freem(chain);
		return nullptr;
	}
	*out = (rt_msg_rec *)rts_idl_head(chain)->msg.member.get();
	return chain;
}

inline struct mbuf *recv(struct socket *so, rt_msg_rec **out)
{
	static uint8_t buf[4096];
	return decode(buf, kt_rts_recv(so, buf, sizeof(buf)), out);
}

} // namespace ktrt

#endif
