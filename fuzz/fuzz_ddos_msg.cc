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
#include "fuzz/kfuzz_ddos.h"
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

void fz_setup(void)
{
	if (socreate(PF_ROUTE, &fz_so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		panic("fuzz_ddos_msg: no routing socket");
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
	static uint8_t buf[65536];
	uint32_t n = kfuzz_ddos_encode((uint8_t)(data[0] % 7 + 1), data + 1, (uint32_t)(size - 1), buf, sizeof(buf));
	if (n == 0)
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
