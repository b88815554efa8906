#ifndef _TESTS_SYS_NETRTSOCK_KT_NHMSG_H_
#define _TESTS_SYS_NETRTSOCK_KT_NHMSG_H_

// Next-hop messages for kernel tests: requests built as decoded records and
// encoded as a daemon sends them, and replies decoded back.
#include "schema/info.h"
#include "schema/rnhmsg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/malloc.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace ktnh {

inline constexpr uint8_t GW1[8] = { 8, 2, 0, 0, 10, 0, 0, 1 };
inline constexpr uint8_t GW2[8] = { 8, 2, 0, 0, 10, 0, 0, 2 };

// A request record; the caller fills what the case needs, then send().
struct req {
	rnh_msg_rec *m;
	sockaddr_idl_rec gw;
	uint8_t gwbytes[16];
};

inline void req_init(req *r, uint8_t op, uint32_t index, uint32_t ifl, const uint8_t *gw = GW1,
    uint8_t type = 2)
{
	r->m = (rnh_msg_rec *)malloc(sizeof(rnh_msg_rec), M_TEMP, M_WAITOK | M_ZERO);
	rnh_msg_rec *m = r->m;
	m->hdr.version = 109;
	m->hdr.type = 10;
	m->hdr.op = op;
	m->hdr.seq = 77;
	m->hdr.msglen = 716;
	m->hdr.recsize = 716;
	m->nh_index.index = index;
	m->ifl_index.index = ifl;
	m->af = 2;
	m->nh_type = type;
	m->nh_info.sel = 0;
	memset(&r->gw, 0, sizeof(r->gw));
	if (gw != nullptr) {
		memcpy(r->gwbytes, gw, gw[0]);
		r->gw.sa.set(r->gwbytes);
		m->gw_addrs.ptr.set(&r->gw);
		m->gw_addrs.count = 1;
	}
}

// Encodes the request (IDR) and writes it on the socket; the write's result.
inline int send(struct socket *so, req *r)
{
	int e = ktidl::send(so, 10, r->m);
	free(r->m, M_TEMP);
	r->m = nullptr;
	return e;
}

// A next-hop message of n encoded bytes decoded, or null; release with
// m_freem.
inline struct mbuf *decode(const uint8_t *buf, int n, rnh_msg_rec **out)
{
	void *m;
	struct mbuf *chain = ktidl::decode(buf, n, &m, 10);
	*out = static_cast<rnh_msg_rec *>(m);
	return chain;
}

// The next record of the socket decoded, or null.
inline struct mbuf *recv(struct socket *so, rnh_msg_rec **out)
{
	static uint8_t buf[4096];
	return decode(buf, kt_rts_recv(so, buf, sizeof(buf)), out);
}

// The item of the type in a decoded message's header, or null.
template <typename M> inline const rts_msg_info_rec *item(const M *m, uint32_t type)
{
	for (uint32_t i = 0; i < m->hdr.info.count; i++) {
		const rts_msg_info_rec *it = m->hdr.info.ptr.get()[i].get();
		if (it != nullptr && it->sel == type)
			return it;
	}
	return nullptr;
}

} // namespace ktnh

#endif
