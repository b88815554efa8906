// The backup routing engine's receipt of the master's DDoS objects (type 44,
// subtypes 2, 4, 11, 13) against the booted kernel: each input becomes one
// peer record from the master, taken apart by the backup's mirror and
// written, as it writes every object message, into a routing socket with
// the backup's rights. Policers, the global control and states stay from
// input to input. A crash, a panic, a leak or a sanitizer report is a
// finding.
//
// Input: [mode][op][IDR image of ddos_msg], or with mode bit 7 [mode][body]
//   mode bits 0-1: the subtype (2, 4, 11, 13); bit 7: the rest is the body
//   as the master's record carries it (an encoded routing-socket message),
//   else op modulo 7 plus 1 and the image are made into one, as the master
//   encodes it
#include "fuzz/kfuzz_ddos.h"
#include "schema/ddos.h"
#include "schema/rtsmsg.h"
#include "sys/mbuf.h"
#include "sys/netddos/ddos.h"
#include "sys/netpfe/mirror/re_mirror.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "tests/sys/netpfe/mirror/kt_re_record.h"

namespace {

constexpr uint16_t SUBTYPES[4] = { RE_MSG_DDOS_GLBCTRL, RE_MSG_DDOS_GSTATES, RE_MSG_DDOS_POLICER,
	RE_MSG_DDOS_PSTATES };
constexpr uint32_t MAX_BODY = 16384;

struct socket *fz_so;

void fz_setup(void)
{
	if (socreate(PF_ROUTE, &fz_so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		panic("fuzz_ddos_mirror: no routing socket");
	uint8_t perms[4];
	le32enc(perms, 15);   // the backup's reads and writes on a replica
	if (so_setsockopt(fz_so, AF_ROUTE, ROUTE_SLAVE_PERMS, perms, sizeof(perms)) != 0)
		panic("fuzz_ddos_mirror: no backup rights");
}

int fz_apply(void *, const uint8_t *body, uint32_t len)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	if (!m_append(m, (int)len, body))
		panic("fuzz_ddos_mirror: no buffers");
	int error = fz_so->so_proto->pr_usrreqs->pru_send(fz_so, 0, m, nullptr, nullptr, curthread);
	if (error < 0 || error > 200)
		panic("fuzz_ddos_mirror: result %d", error);
	sbflush(&fz_so->so_rcv);
	return error;
}

int fz_send(void *, const uint8_t *, uint32_t) { return 0; }

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_setup();
	if (size < 2 || size > MAX_BODY)
		return 0;
	static uint8_t rec[PFE_IPC_FRAME_HDR_LEN + RE_IPC_HDR_LEN + 4 * MAX_BODY];
	uint8_t *body = rec + PFE_IPC_FRAME_HDR_LEN + RE_IPC_HDR_LEN;
	const uint32_t room = (uint32_t)(sizeof(rec) - PFE_IPC_FRAME_HDR_LEN - RE_IPC_HDR_LEN);
	uint32_t n;
	if (data[0] & 0x80) {
		n = (uint32_t)(size - 1);
		memcpy(body, data + 1, n);
	} else {
		n = kfuzz_ddos_encode((uint8_t)(data[1] % 7 + 1), data + 2, (uint32_t)(size - 2), body, room);
		if (n == 0)
			return 0;
	}
	if (n + RE_IPC_HDR_LEN > 0xffff)
		return 0;
	// One whole message in one record, as the master frames it.
	const uint32_t len = kt_re_record(rec, RE_MSG_TYPE_DDOS, SUBTYPES[data[0] & 3], nullptr, n);
	struct re_mirror_state st = {};
	st.index = 1;
	st.apply = fz_apply;
	st.send = fz_send;
	routecb_t *rtcb = sotortcb(fz_so);
	uint32_t mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	if (re_mirror_input(&st, rec, len) != 0)
		panic("fuzz_ddos_mirror: a well-framed record refused");
	re_mirror_reset(&st);
	re_mirror_forget_all();
	if (current_rtcb != nullptr || rtcb->rtcb_request != nullptr)
		panic("fuzz_ddos_mirror: request state left behind");
	if (mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters)
		panic("fuzz_ddos_mirror: buffers leaked (%u/%u mbufs, %u/%u clusters)", mbufs, mbstat.m_mbufs, clusters,
		    mbstat.m_mclusts);
	return 0;
}
