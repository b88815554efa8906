// PPPoE frames from a port: every input is a run of frames, each handed to
// the receive path of a port of the target's own (its unit 0, which carries
// the PPPoE family and one established session, id 0x1234 with the peer
// 02:00:00:00:00:09, LCP, IPCP, IPV6CP and MPLSCP open and inet, inet6
// and MPLS families, so that labelled session frames reach label input) or straight to the discovery input
// of that unit or to the session input of the session unit, or written
// back as the daemon's frame with a unit index taken from the record; the
// discovery and PPP queues are drained now and then, so that the packet
// limits and the run budgets meet full and empty queues. Anything must be
// consumed with nothing leaked; a crash, a panic or a sanitizer report is
// a finding.
//
// Input: records of [op][length][frame bytes...]; op bit 0: straight to
// the discovery input (with bit 3: to the session input), bit 1: drain the
// queues after it, bit 2: the daemon's frame (bit 3: to the port's unit,
// else to index op >> 4).
#include "fuzz/kfuzz_ether.h"
#include "fuzz/kfuzz_op_records.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "schema/info.h"
#include "schema/pppoe.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/systm.h"

namespace {

struct ifd_t *fz_dev, *fz_pp;
struct ether_dev fz_ed;
struct ifl_t *fz_sess;

// The session unit as the daemon and the module leave it.
void fz_session(struct ifl_t *under)
{
	fz_pp = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(fz_pp->ifd_name, "pp0", sizeof(fz_pp->ifd_name));
	fz_pp->ifd_media.ifm_type = PPPOE_MEDIA_TYPE;
	fz_pp->ifd_media.ifm_mtu = 1500;
	fz_pp->ifd_iflconfig = pppoe_iflconfig;
	fz_pp->ifd_iffconfig = pppoe_iffconfig;
	if (ifd_attach(fz_pp) != 0)
		panic("fuzz_pppoe_input: pp0");
	static char name[] = "ge-7/3/0";
	if_pfe_pppoe_options_rec o = {};
	o.underlying_ifd_name.ptr.set(reinterpret_cast<uint8_t *>(name));
	o.underlying_ifd_name.len = sizeof(name);
	o.underlying_unit = under->ifl_subunit;
	struct if_info_item it = { 132, &o, sizeof(o), sizeof(o) };
	struct ifd_req req = {};
	req.items = &it;
	req.nitems = 1;
	struct ifl_req lr = {};
	lr.unit = 1;
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	if (pppoe_iflconfig(fz_pp, nullptr, IFR_ADD, &arg) != 0)
		panic("fuzz_pppoe_input: session unit");
	fz_sess = arg.result;
	struct pppoe_ifl *p = pppoe_ifl_of(fz_sess);
	const uint8_t peer[6] = { 0x02, 0, 0, 0, 0, 0x09 };
	p->sess->session_id = 0x1234;
	memcpy(p->sess->peer_mac, peer, 6);
	p->sess->established = p->sess->active = 1;
	fz_sess->ifl_uppp->lcp_state = fz_sess->ifl_uppp->ncp_inet = UPPP_STATE_OPENED;
	fz_sess->ifl_uppp->ncp_mpls = UPPP_STATE_OPENED;
	fz_sess->ifl_flags &= ~0x1u;
	fz_sess->ifl_uppp->ncp_inet6 = UPPP_STATE_OPENED;
	static const uint8_t afs[] = { 2, 28, 37 };
	for (uint8_t af : afs) {
		struct iff_req mr = {};
		mr.af = af;
		struct iff_config_arg ma = { &mr, fz_sess, nullptr, nullptr };
		if (pppoe_iffconfig(fz_pp, nullptr, IFR_ADD, &ma) != 0 || ma.result == nullptr)
			panic("fuzz_pppoe_input: family %u", af);
		// the PPP support opened the family
		ma.result->iff_flags &= ~0x4ull;
	}
	struct iff_req fr = {};
	fr.af = PPPOE_UIFL_AF;
	struct iff_config_arg fa = { &fr, under, nullptr, nullptr };
	if (pppoe_uifl_iffconfig(under, nullptr, IFR_ADD, &fa) != 0)
		panic("fuzz_pppoe_input: family 69");
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	pppoe_init();
	struct ifd_t *d = kfuzz_ether_port("ge-7/3/0", &fz_ed, 0x21, M_TEMP);
	if (ether_ifattach(d, &fz_ed) != 0)
		panic("fuzz_pppoe_input: device");
	fz_dev = d;
	fz_session(ifl_find(d, 0));
	mtx_unlock(&Giant);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_dev == nullptr)
		fz_setup();
	mtx_lock(&Giant);
	struct ifl_t *unit = ifl_find(fz_dev, 0);
	const bool read = kfuzz_op_records(data, size, 16384, [&](uint8_t op, const uint8_t *p, size_t len) {
		struct mbuf *m = len != 0 ? m_devget((char *)p, (int)len, 0, 0, nullptr) : nullptr;
		if (m != nullptr) {
			if (op & 0x4) {
				m->m_pkthdr.fwdidx = (op & 0x8) && unit != nullptr ? unit->ifl_index : (uint32_t)(op >> 4);
				(void)pppoe_proto_output(m, nullptr);
			} else if ((op & 0x9) == 0x9) {
				m->m_pkthdr.rcvidx = fz_sess->ifl_index;
				(void)pppoe_input(fz_dev, m);
			} else if ((op & 0x1) && unit != nullptr) {
				m->m_pkthdr.rcvidx = unit->ifl_index;
				(void)pppoe_control_input(unit, m);
			} else {
				ether_input(fz_dev, m);
			}
		}
		if (op & 0x2) {
			pppoeintr(nullptr);
			sppp_softintr(nullptr);
		}
	}, 4);
	if (read) {
		pppoeintr(nullptr);
		while (sppp_intrq.q.ifq_head != nullptr)
			sppp_softintr(nullptr);
	}
	mtx_unlock(&Giant);
	return 0;
}
