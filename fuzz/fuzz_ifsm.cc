// Statistics and alarm requests against the booted kernel: every input is
// one plain message of type 15, 16, 70 or 20 written to a routing socket
// through the
// send path, to the kernel's own handlers, over a device "sm-0/0/0" with
// unit 0 and a family 50 whose statistics slot answers, with statistics
// TLVs and a variable family block of the length the input chooses, and
// MAC operations whose database gives as many entries as the block length
// modulo 20 says (more than a reply holds among them).
// Anything a daemon can write must come back as 0 or an errno with the
// request state cleared and nothing leaked; a crash, a panic or a
// sanitizer report is a finding.
//
// Input: [mode][block length: 2, little-endian][message bytes]
//   mode bits 0-1: the type (15, 16, 70, 20); bit 5: the message's own
//   type byte instead (MAC statistics 52, MAC database 51, device types
//   17, route statistics 4, message statistics 26 among them); bit 2: the length field stays as the input has it;
//   bit 3: the device type's forwarding engines answer later; bit 4: the
//   first buffer holds the 24-byte header only; bit 6: the family is a VPLS
//   family as the kernel reads it: the engine and a line-card chassis'
//   routing engine are asked, and the reply carries the family's extension
#include "fuzz/kfuzz_state.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/if/rtsock_ifsm.h"
#include "sys/netbridge/vpls.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/ifreq_fixture.h"

namespace {

struct socket *fz_so;
uint8_t fz_block[8192];
uint32_t fz_block_len;
bool fz_pending;

uint8_t *fz_give(struct ifd_t *, uint32_t *len)
{
	*len = fz_block_len;
	return fz_block;
}
uint8_t *fz_give_l(struct ifl_t *, uint32_t *len)
{
	*len = fz_block_len;
	return fz_block;
}
void fz_keep(uint8_t *) {}

int fz_statsop(struct ifd_t *, int, struct ifl_t *, uint8_t, struct ifallstats *) { return fz_pending ? EAGAIN : -1; }

int fz_family(struct iff_t *, void *buf, uint32_t op)
{
	if (op != RTM_GET && op != RTM_GETNEXT)
		return EINVAL;
	auto *fs = static_cast<struct iff_allstats *>(buf);
	fs->var = fz_block;
	fs->var_len = (uint16_t)fz_block_len;
	return 0;
}

int fz_macstats(struct ifd_t *, int, struct ifl_t *, uint8_t, void *buf)
{
	memset(buf, 0xa5, RTS_MACSM_COUNTER_LEN);
	return fz_pending ? EAGAIN : 0;
}

int fz_macdb(struct ifd_t *, int, struct ifl_t *, uint8_t, void *query)
{
	static_cast<struct ifd_macdb_holder *>(query)->count = fz_block_len % 20;
	return fz_pending ? EAGAIN : 0;
}

int fz_macdbclear(struct ifd_t *, struct ifl_t *, uint32_t, uint32_t, uint32_t, int) { return 0; }
int fz_macstatsclear(struct ifd_t *, struct ifl_t *, int) { return 0; }

struct iff_procs_t fz_procs;

int fz_drop(struct pfe_peer_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

// A line-card chassis' routing engine that takes every statistics relay
// and never closes one.
void fz_lcc_re(void)
{
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, PFE_PEER_TYPE_LCC_RE, 1, 0x301, 1, 0, 0, 0);
	if (p == nullptr)
		panic("fuzz_ifsm: no routing engine");
	p->pfe_type = PFE_PEER_TYPE_LCC_RE;
	p->pfe_index = 1;
	p->pfe_class = PFE_PEER_CLASS_RE;
	p->pfe_xmit = fz_drop;
	static const uint16_t relays[] = { 136, 137, 143, 144, 203, 228 };
	for (uint16_t st : relays)
		p->pfe_rcv.pfe_rcv_modes_ifm[st] = 4;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
}

void fz_setup(void)
{
	if (socreate(PF_ROUTE, &fz_so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		panic("fuzz_ifsm: no routing socket");
	struct if_stats_ops ops = { fz_give, fz_give_l, fz_keep, fz_keep, nullptr };
	if_stats_ops_register(&ops);
	ifreqtest::register_types();
	struct if_req_ctx ctx = {};
	ctx.cred = curthread->td_ucred;
	ctx.scope_mask = 7;
	if_req_enter(&ctx);
	struct ifd_t *d = iftest::new_ifd("sm-0/0/0");
	struct ifl_t *l = iftest::new_ifl(0);
	struct iff_t *iff = iftest::new_iff(50);
	fz_procs.slot[IFFP_STATS] = fz_family;
	iff->iff_procs = &fz_procs;
	if (ifd_attach(d) != 0 || ifl_attach(d, l, IFL_PFE_ID_UNKNOWN, 0) != 0 || iff_attach(l, iff) != 0)
		panic("fuzz_ifsm: no device");
	if_req_leave();
	d->ifd_statsop = fz_statsop;
	d->ifd_macstatsop = fz_macstats;
	d->ifd_macdbop = fz_macdb;
	d->ifd_macdbclear = fz_macdbclear;
	d->ifd_macstatsclear = fz_macstatsclear;
	mtx_lock(&Giant);
	fz_lcc_re();
	mtx_unlock(&Giant);
	// A read the engines leave unanswered ends at the next tick.
	pfestat_timo_lifetime = 0;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_setup();
	if (size < 3 + RTS_HDRLEN || size > 4096)
		return 0;
	uint8_t mode = data[0];
	fz_block_len = le16dec(data + 1) % sizeof(fz_block);
	fz_pending = (mode & 8) != 0;
	fz_procs.slot[IFFP_STATS] = (mode & 0x40) ? vpls_iff_generic_stats : fz_family;
	data += 3;
	size -= 3;
	static uint8_t msg[4096];
	memcpy(msg, data, size);
	static const uint8_t types[] = { RTS_TYPE_IFDS, RTS_TYPE_IFLS, RTS_TYPE_IFFS, RTS_TYPE_IFDALM };
	if ((mode & 0x20) == 0)
		msg[RTS_HDR_TYPE] = types[mode & 3];
	if ((mode & 4) == 0)
		le32enc(msg + RTS_HDR_LEN, (uint32_t)size);
	// Not an encoded envelope.
	le32enc(msg + RTS_HDR_RESERVED, 0);

	routecb_t *rtcb = sotortcb(fz_so);
	// What earlier inputs left queued to the engine goes out first, or an
	// engine request here flushes it and the count drops.
	mtx_lock(&Giant);
	if (kfuzz_engine() != nullptr)
		(void)peer_flush(kfuzz_engine());
	mtx_unlock(&Giant);
	uint32_t mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	size_t first = (mode & 0x10) ? RTS_HDRLEN : size;
	if (!m_append(m, (int)first, msg))
		panic("fuzz_ifsm: no buffers");
	if (first < size) {
		struct mbuf *tail = m_get(M_WAITOK, MT_DATA);
		tail->m_len = 0;
		if (!m_append(tail, (int)(size - first), msg + first))
			panic("fuzz_ifsm: no buffers");
		m->m_next = tail;
		m->m_pkthdr.len = (int32_t)size;
	}
	int error = fz_so->so_proto->pr_usrreqs->pru_send(fz_so, 0, m, nullptr, nullptr, curthread);
	if (error < 0 || error > 200)
		panic("fuzz_ifsm: result %d", error);
	if (current_rtcb != nullptr || rtcb->rtcb_pfestati != nullptr || rtcb->rtcb_request != nullptr)
		panic("fuzz_ifsm: request state left behind");
	sbflush(&fz_so->so_rcv);
	if (mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters)
		panic("fuzz_ifsm: buffers leaked (%u/%u mbufs, %u/%u clusters)", mbufs, mbstat.m_mbufs, clusters,
		    mbstat.m_mclusts);
	return 0;
}
