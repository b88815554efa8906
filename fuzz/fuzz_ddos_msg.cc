// DDoS protection requests (routing-socket type 97) against the booted
// kernel: each input is the IDR image of a DDoS message, decoded as the
// kernel's codec decodes one, given the header of type 97 and the input's
// operation, and written to a routing socket as a daemon writes it. Policers
// and the global control stay from input to input, so sets, reads, walks
// with any continuation and deletes meet what earlier inputs left.
// Anything a daemon can write must come back as 0 or an errno with the
// request state cleared and nothing leaked; a crash, a panic or a
// sanitizer report is a finding.
//
// Input: [op][IDR image of ddos_msg]
//   op modulo 7 plus 1: the header's operation (add .. clear); the refresh
//   flag is taken off (a refresh would wait for the engines' time-out)
#include "schema/ddos.h"
#include "schema/rtsmsg.h"
#include "sys/mbuf.h"
#include "sys/netddos/ddos.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

struct socket *fz_so;

// A bump arena for the decoded record's arrays (below 4 GiB: the records
// hold pointers in 32-bit words), reset per input.
constexpr uint32_t ARENA = 256 * 1024;
uint8_t *fz_arena;
uint32_t fz_used;

void *fz_alloc(uint32_t n, void *)
{
	n = (n + 7) & ~7u;
	if (n > ARENA - fz_used)
		return nullptr;
	void *p = fz_arena + fz_used;
	fz_used += n;
	memset(p, 0, n);
	return p;
}

void fz_setup(void)
{
	if (socreate(PF_ROUTE, &fz_so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		panic("fuzz_ddos_msg: no routing socket");
	fz_arena = (uint8_t *)malloc(ARENA, M_TEMP, M_WAITOK | M_ZERO);
}

int fz_send(const uint8_t *msg, uint32_t size)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	if (!m_append(m, (int)size, msg))
		panic("fuzz_ddos_msg: no buffers");
	return fz_so->so_proto->pr_usrreqs->pru_send(fz_so, 0, m, nullptr, nullptr, curthread);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_setup();
	if (size < 2 || size > 16384)
		return 0;
	const uint8_t op = (uint8_t)(data[0] % 7 + 1);
	fz_used = 0;
	ddos_msg_rec rec = {};
	if (idr_decode_ddos_msg_0(&rec, data + 1, (uint32_t)(size - 1), fz_alloc, nullptr) < 0)
		return 0;
	rec.hdr.version = (uint8_t)RTS_DDOS_VERSION;
	rec.hdr.type = RTS_TYPE_DDOS;
	rec.hdr.op = op;
	rec.hdr.info = {};
	// A refresh waits up to its time-out for the start-up state's engine.
	rec.req_flags &= (uint8_t)~DDOS_RF_REFRESH;
	rts_msg_rec msg = {};
	msg.rts_msg_type = RTS_TYPE_DDOS;
	msg.member.set(&rec);
	static uint8_t buf[65536];
	uint32_t n = idr_encode_rts_msg_0(&msg, buf, sizeof(buf));
	if (n == 0 || n > sizeof(buf))
		return 0;
	routecb_t *rtcb = sotortcb(fz_so);
	uint32_t mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	int error = fz_send(buf, n);
	if (error < 0 || error > 200)
		panic("fuzz_ddos_msg: result %d", error);
	if (current_rtcb != nullptr || rtcb->rtcb_request != nullptr)
		panic("fuzz_ddos_msg: request state left behind");
	sbflush(&fz_so->so_rcv);
	if (mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters)
		panic("fuzz_ddos_msg: buffers leaked (%u/%u mbufs, %u/%u clusters)", mbufs, mbstat.m_mbufs, clusters,
		    mbstat.m_mclusts);
	return 0;
}
