#ifndef _TESTS_SYS_NETRTSOCK_KT_RTS_IDLMSG_H_
#define _TESTS_SYS_NETRTSOCK_KT_RTS_IDLMSG_H_

// Encoded routing-socket messages for kernel tests: a decoded member
// encoded (IDR) and written as a daemon writes it, and received bytes
// decoded back into a member of the expected type.
#include "schema/rtsmsg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace ktidl {

// The write's result.
inline int send(struct socket *so, uint32_t type, void *member)
{
	rts_msg_rec msg = {};
	msg.rts_msg_type = type;
	msg.member.set(member);
	static uint8_t buf[16384];   // room for a request of 1025 eight-byte entries
	uint32_t n = idr_encode_rts_msg_0(&msg, buf, sizeof(buf));
	if (n == 0 || n > sizeof(buf))
		panic("ktidl::send: %u", n);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, (int)n, buf);
	return kt_rts_send(so, m);
}

// n encoded bytes decoded; null unless the member is of one of the types
// (second 0: only the first). Release with m_freem.
inline struct mbuf *decode(const uint8_t *buf, int n, void **out, uint32_t type, uint32_t type2 = 0)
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
	if (t != type && (type2 == 0 || t != type2)) {
		m_freem(chain);
		return nullptr;
	}
	*out = rts_idl_head(chain)->msg.member.get();
	return chain;
}

} // namespace ktidl

#endif
