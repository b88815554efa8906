// ISO frames from the wire and PDUs from the daemons: every input is one
// of three. Mode 0: an 802.3 frame received by an Ethernet port whose unit
// has an ISO family with an address (49 00 01 02 03 04 05 06 07 08), a
// neighbour's route (39 00 01 02 03 04 05 06/64 to MAC 02:00:5e:00:53:07)
// and a reject route (39 00 01 02 03 04 05 07/64), the ES-IS queue and the
// CLNP queue then run dry, with two IS-IS, one ES-IS and one raw CLNP
// socket (error reports asked for) open: CLNP input, echo answers, error
// reports, forwarding and reassembly all run on the frame. Mode 1: one frame without its link header through the
// network-layer header check and, for an ES-IS PDU, the light checks (at
// most one counter may grow, a kept frame holds its whole header in its
// first mbuf). Mode 2: a daemon's send on the IS-IS socket, the input's
// first 76 bytes the link-level destination record. Anything must be
// consumed with nothing leaked; a delivered frame is its source record
// followed by data.
//
// Input: [mode byte][split byte][bytes...].
#include "fuzz/kfuzz_ether.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/esis.h"
#include "sys/netiso/iso.h"
#include "sys/netiso/iso_var.h"
#include "schema/ifa.h"
#include "sys/proc.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

struct ether_dev fz_ed;
struct ifd_t *fz_dev;
struct socket *fz_so[4];

const uint8_t fz_addr[10] = { 0x49, 0, 1, 2, 3, 4, 5, 6, 7, 8 };
const uint8_t fz_far[8] = { 0x39, 0, 1, 2, 3, 4, 5, 6 }, fz_rej[8] = { 0x39, 0, 1, 2, 3, 4, 5, 7 };

// The family's address, a neighbour's route and a reject route.
void fz_routes(struct iff_t *iff)
{
	uint8_t bytes[12] = {};
	memcpy(bytes, fz_addr, sizeof(fz_addr));
	ifa_msg_rec msg = {};
	msg.local.plen = 80;
	msg.local.addr.ptr.set(bytes);
	msg.local.addr.len = sizeof(bytes);
	struct ifa_req req = {};
	req.addr = &msg;
	struct ifa_op_arg arg = { &req, nullptr };
	if (iso_ifarequest(iff, &arg, IFR_ADD) != 0)
		panic("fuzz_esis_input: address");
	struct rtb *rtb = rt_table_get(AF_ISO_FAMILY, iff->iff_rtbid);
	const uint8_t gw[18] = { 18, ISO_SDL_AF_SNPA, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x02, 0x00, 0x5e, 0x00, 0x53, 0x07 };
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args a = { rtb, RNH_UNICAST, 0, 0, gw, 0, iff->iff_ifl->ifl_index, 0, nullptr, nullptr, &nh };
	if (rtb == nullptr || iff->iff_procs->slot[IFFP_NHREQUEST](iff, &a, 0) != 0 || nh == nullptr ||
	    rt_add(rtb, 64, fz_far, 0, RTT_USER, 0, 0, nh, nullptr) == nullptr ||
	    rt_add(rtb, 64, fz_rej, 0, RTT_USER, 0, 0, rtb->rtb_reject_nh, nullptr) == nullptr)
		panic("fuzz_esis_input: routes");
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	fz_dev = kfuzz_ether_port("ge-7/3/0", &fz_ed, 0x21, M_TEMP);
	if (ether_ifattach(fz_dev, &fz_ed) != 0)
		panic("fuzz_esis_input: device");
	struct ifl_t *ifl = ifl_findnext(fz_dev, nullptr);
	struct iff_t *iff = nullptr;
	if (ifl == nullptr || iso_ether_iffconfig(ifl, nullptr, IFR_ADD, 0, 0, 0, &iff) != 0)
		panic("fuzz_esis_input: family");
	const int protos[4] = { ISOPROTO_ISIS, ISOPROTO_ISIS, ISOPROTO_ESIS, ISOPROTO_RAW };
	for (int i = 0; i < 4; i++)
		if (socreate(AF_ISO, &fz_so[i], i == 3 ? SOCK_RAW : SOCK_DGRAM, protos[i], curthread->td_ucred, curthread) != 0)
			panic("fuzz_esis_input: socket");
	uint16_t f = 0x1000;
	struct sockopt opt = { SOPT_SET, ISOPROTO_CLNP, 1, &f, sizeof(f), nullptr };
	if (rclnp_ctloutput(fz_so[3], &opt) != 0)
		panic("fuzz_esis_input: raw socket option");
	fz_routes(iff);
	mtx_unlock(&Giant);
}

void fz_drain_sockets(void)
{
	for (struct socket *so : fz_so) {
		const int alen = so == fz_so[3] ? ISO_SOCKADDR_SIZE : ISO_SDL_SIZE;
		for (struct mbuf *r = so->so_rcv.sb_mb; r != nullptr; r = r->m_nextpkt)
			if (r->m_type != MT_SONAME || r->m_len != alen || r->m_next == nullptr)
				panic("fuzz_esis_input: delivered record");
		sbflush(&so->so_rcv);
	}
}

struct mbuf *fz_chain(const uint8_t *p, int len, int split)
{
	const int head = split > 0 && split < len ? split : len;
	struct mbuf *m = head > 0 ? m_devget((char *)p, head, 0, 0, nullptr) : nullptr;
	if (m != nullptr && head < len && !m_append(m, len - head, p + head)) {
		m_freem(m);
		m = nullptr;
	}
	return m;
}

void fz_header_checks(struct mbuf *m)
{
	uint32_t before[ESIS_STAT_COUNT];
	memcpy(before, esis_stat, sizeof(before));
	if (esis_check_frame(&m) == 0) {
		if (m->m_len < mtod(m, const uint8_t *)[1])
			panic("fuzz_esis_input: header not pulled up");
		if (mtod(m, const uint8_t *)[0] == ESIS_NLPID)
			esis_check(m);
		m_freem(m);
	} else if (m != nullptr) {
		panic("fuzz_esis_input: dropped frame kept");
	}
	int grew = 0;
	for (int i = 0; i < ESIS_STAT_COUNT; i++)
		grew += (int)(esis_stat[i] - before[i]);
	if (grew > 1)
		panic("fuzz_esis_input: counters");
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_dev == nullptr)
		fz_setup();
	if (size < 3 || size > 9000)
		return 0;
	const int mode = data[0] % 3, split = data[1];
	data += 2;
	size -= 2;
	mtx_lock(&Giant);
	if (mode == 0) {
		if (struct mbuf *m = fz_chain(data, (int)size, split)) {
			m->m_pkthdr.rcvidx = 0;
			ether_input(fz_dev, m);
		}
		esisintr(nullptr);
		// what CLNP input queued, and what its answers sent to this system
		for (int i = 0; i < 4; i++)
			clnlintr(nullptr);
	} else if (mode == 1) {
		if (struct mbuf *m = fz_chain(data, (int)size, split))
			fz_header_checks(m);
	} else if (size > ISO_SDL_SIZE) {
		struct iso_sdl dst;
		memcpy(&dst, data, sizeof(dst));
		if (dst.sdl_index == 0xffffffffu)
			dst.sdl_index = ifl_findnext(fz_dev, nullptr)->ifl_index;
		if (struct mbuf *m = fz_chain(data + ISO_SDL_SIZE, (int)size - ISO_SDL_SIZE, split))
			(void)sosend(fz_so[0], reinterpret_cast<struct sockaddr *>(&dst), nullptr, m, nullptr, 0, curthread);
	}
	fz_drain_sockets();
	clnp_slowtimo();
	if (clnp_frag_lists() > 64)
		clnp_drain();
	mtx_unlock(&Giant);
	return 0;
}
