#ifndef _TESTS_SYS_NETDDOS_KT_DDOS_MSG_H_
#define _TESTS_SYS_NETDDOS_KT_DDOS_MSG_H_

// DDoS daemon messages (type 97) as the tests build, send and read them.
#include "schema/ddos.h"
#include "sys/netddos/ddos.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"

namespace ddostest {

using ifmsgtest::mem;

inline ddos_msg_rec *request(uint8_t op, uint16_t req, uint8_t scope = 0, uint8_t max = 0, uint8_t flags = 0)
{
	auto *m = ifmsgtest::new_rec<ddos_msg_rec>(RTS_TYPE_DDOS, op, (uint8_t)RTS_DDOS_VERSION);
	m->req_type = (uint8_t)req;
	m->scope = scope;
	m->max_count = max;
	m->req_flags = flags;
	return m;
}

inline ddos_protocol_params_rec *params(ddos_msg_rec *m, uint32_t n)
{
	auto *p = (ddos_protocol_params_rec *)mem((uint32_t)(sizeof(ddos_protocol_params_rec) * n));
	m->params.ptr.set(p);
	m->params.count = n;
	return p;
}

// One message of type 97 read and decoded; chain holds its memory.
struct reply {
	struct mbuf *chain = nullptr;
	ddos_msg_rec *m = nullptr;
	~reply() { m_freem(chain); }
	bool take(struct socket *so)
	{
		static uint8_t buf[32768];
		void *v;
		chain = ktidl::decode(buf, kt_rts_read(so, buf, sizeof(buf)), &v, RTS_TYPE_DDOS);
		m = static_cast<ddos_msg_rec *>(v);
		return chain != nullptr;
	}
};

inline int send(struct socket *so, ddos_msg_rec *m) { return ktidl::send(so, RTS_TYPE_DDOS, m); }

// The routing engine's policer of the protocol at 1000 a second, burst 1:
// two packets at once pass one and drop one, starting a violation.
inline bool violate_on_re(struct ddos_protocol_state *s)
{
	const uint16_t id = s->dps_policer->dp_proto_id;
	s->dps_policer->dp_rate = 1000;
	s->dps_policer->dp_burst = 1;
	ddos_setup_policer_rate(id);
	ddos_setup_policer_burst(id);
	const int64_t now = ddos_time_now();
	s->last_update = now;
	s->dps_credits = 0;
	return ddos_policer_kern(s, nullptr, now, 1000, 0) == 1 && ddos_policer_kern(s, nullptr, now, 1000, 0) == 0;
}

} // namespace ddostest

#endif
