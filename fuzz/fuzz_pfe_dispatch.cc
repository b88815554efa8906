// IF Management messages from a peer against the booted kernel: every
// input is a run of inner messages handed to the handler of major type 3
// as the peer dispatcher hands them, from an identified forwarding engine
// (slot 0) while devices on FPC 0 and FPC 1 and a unit exist. Each message
// sits in a buffer of exactly its length, so a read past the end is a
// sanitizer report; a crash, a panic or a device changed by a report from
// a peer that does not serve it is a finding. A device statistics read of
// the FPC 0 device and a unit statistics read of its unit are open and owed
// by the engine, so statistics replies (IFD stats, IFL stats) whose request
// id is 0 are taken as answers to them. Records whose subtype has its top
// bit set are peer-control messages instead (the subtype below it): engine
// statistics replies, answering a read of their kind that is kept open
// (asked for later) and owed by the engine when their request id is 0.
// Records whose subtype has the next bit (0x4000) are route messages
// (prefix statistics replies among them), and with 0x2000 system
// statistics replies (major type 46), answering the family's collection
// that is kept open when their request id is 0. A read of the device's
// queue, class and output-queue counters is open too, and one of its
// unit's VPLS family: their replies with request id 0 answer them. The
// device has a per-unit scheduler: its unit's read owes its unit queue
// slices too, and a unit queue slice naming unit 0 is that unit's. The FPC
// 0 device's unit is the member of the bundle unit ae0.0, whose read (its
// unit statistics and its "Ae get info") is open too; an "Ae get info"
// reply naming unit 0 is the bundle unit's, its blocks naming 0 the member's.
// A tunnel device (gr-0/1/0, a tunnel port of FPC 0) has its get-info read
// open: a "Tunnel get info" reply naming device 0 is the tunnel device's,
// and its request id 0 is the open read's. An Ethernet port (xe-0/0/3,
// made through the device request path) has its get-info, MAC statistics,
// MAC database and optics PM reads open: such a reply naming device 0 is
// the port's, and its request id 0 is the open read's. A health or HA
// report naming device 0 is the FPC 0 device's. A services device
// (sp-0/0/0, media type 102, a unit) is on FPC 0 of a platform with
// services cards: a data-unit, health or HA report naming device
// 0xffff0001 is its, with a services driver loaded for that report (whose
// hooks read what they are given), 0xffff0002 its without one.
//
// Input: records, each [length high][length low][subtype high][subtype low]
//   [status][body bytes ...] (the length counts subtype, status and body)
#include "fuzz/kfuzz_layout.h"
#include "platform/ztseries/sys/platform_props.h"
#include "fuzz/kfuzz_records.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/stats/if_pfe_ae_stats.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/stats/if_pfe_agg_stats.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/net/if/if_stats.h"

#include <initializer_list>
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_stat.h"
#include "sys/netpfe/ifmedia/if_pfe_tun.h"
#include "sys/netpfe/stats/if_pfe_macstats.h"
#include "sys/netpfe/stats/if_pfe_vcstats.h"
#include "sys/net/media/if_frame.h"
#include "sys/netpfe/stats/pfe_stats.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/cfg/rtsock_sysstats.h"
#include "sys/sys/sysctl.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "sys/mbuf.h"
#include "tests/sys/net/if_fixture.h"

namespace {

constexpr uint32_t FZ_TYPE = 5, FZ_INDEX = 0;
constexpr uint16_t FZ_SYSSTATS = 46;

// The ids of the last engine statistics command and the last system
// statistics request the kernel sent.
uint16_t fz_cmd_id, fz_sys_id;

int fz_drop(struct pfe_peer_t *, struct mbuf *m)
{
	uint8_t head[32] = {};
	int n = m_length(m, nullptr);
	m_copydata(m, 0, n < (int)sizeof(head) ? n : (int)sizeof(head), head);
	// The frame's header, then the inner one (network order), then the body.
	static constexpr uint32_t heads[] = { 0, 8 };
	for (uint32_t at : heads) {
		uint16_t type = be16dec(head + at), subtype = be16dec(head + at + 2);
		if (type == IPC_MSG_TYPE_PEER_CTL && pfe_stats_is_reply((uint16_t)(subtype + 1)) && n >= (int)at + 10)
			fz_cmd_id = be16dec(head + at + 8);
		if (type == FZ_SYSSTATS && subtype < SYSSTATS_KINDS && n >= (int)at + 10)
			fz_sys_id = be16dec(head + at + 8);
	}
	m_freem(m);
	return 0;
}

struct ifd_t *fz_own, *fz_other;
struct ifl_t *fz_bundle, *fz_cbundle;
struct ifd_t *fz_tun, *fz_ge, *fz_svcs;

constexpr uint32_t FZ_SVCS_DRIVER = 0xffff0001, FZ_SVCS_NO_DRIVER = 0xffff0002;

// The services driver of the reports that name the services device with
// one: each hook reads the whole of what it is handed.
uint32_t fz_svcs_seen;
void fz_svcs_body(struct ifd_t *ifd, const uint8_t *body)
{
	fz_svcs_seen += ifd->ifd_index + (be32dec(body) ^ be32dec(body + 4));
}
const struct if_pfe_svcs_drv_apis fz_svcs_apis = {
	[](struct ifl_t *ifl, int up) { fz_svcs_seen += ifl->ifl_index + (uint32_t)up; },
	fz_svcs_body,
	fz_svcs_body,
	nullptr,
	nullptr,
};

// ae0.0 with the FPC 0 device's unit as its member at link 0.
// A device made as a daemon makes it: name, slot, port type.
struct ifd_t *fz_device(const char *name, uint8_t fpc, uint16_t porttype)
{
	uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x10 };
	struct ifd_attrs a = {};
	a.lladdr = sdl;
	a.media.ifm_fpc_slot = fpc;
	a.media.ifm_porttype = porttype;
	struct ifd_req r = {};
	strlcpy(r.name, name, sizeof(r.name));
	r.namelen = (uint32_t)strlen(name);
	r.attrs = &a;
	struct ifd_t *d = nullptr;
	return ifd_request(IFR_ADD, &r, &d) == 0 ? d : nullptr;
}

void fz_bundle_setup(void)
{
	struct if_req_ctx ctx = {};
	ctx.cred = curthread->td_ucred;
	ctx.scope_mask = 7;
	if_req_enter(&ctx);
	uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x10 };
	struct ifd_attrs a = {};
	a.lladdr = sdl;
	a.media.ifm_fpc_slot = 255;
	a.media.ifm_porttype = 29;
	struct ifd_t *ae = fz_device("ae0", 255, 29);
	if (ae == nullptr)
		panic("fuzz_pfe_dispatch: no bundle device");
	struct ifd_req u = {};
	u.index = ae->ifd_index;
	u.attrs = &a;
	struct ifl_req l = {};
	if (ifl_request(IFR_ADD, &u, &l, &fz_bundle) != 0 || if_pfe_agg_link_add(fz_bundle, 0, ifl_find(fz_own, 0)) != 0)
		panic("fuzz_pfe_dispatch: no bundle unit");
	// ci0.1, a container bundle unit (ATM media kind), read as the generic
	// bundles are.
	a.media.ifm_porttype = 108;
	a.media.ifm_link = 8;
	struct ifd_t *ci = nullptr;
	struct ifd_req cr = {};
	strlcpy(cr.name, "ci0", sizeof(cr.name));
	cr.namelen = 3;
	cr.attrs = &a;
	struct ifd_req cu = {};
	struct ifl_req cl = {};
	cl.unit = 1;
	if (ifd_request(IFR_ADD, &cr, &ci) != 0 || (cu.index = ci->ifd_index, cu.attrs = &a,
	    ifl_request(IFR_ADD, &cu, &cl, &fz_cbundle)) != 0 || if_pfe_ae_abs_get(fz_cbundle) == nullptr)
		panic("fuzz_pfe_dispatch: no container bundle unit");
	if ((fz_ge = fz_device("xe-0/0/3", 0, 0)) == nullptr || if_pfe_ge_stats_of(fz_ge) == nullptr)
		panic("fuzz_pfe_dispatch: no Ethernet port");
	// It has every queue-level block, which its reads carry beside their
	// baselines.
	if (if_pfe_ifd_qstats_setup(fz_ge, 8, 8, IF_QS_INGRESS | IF_QS_REMAINING | IF_QS_VOQ) != 0)
		panic("fuzz_pfe_dispatch: no Ethernet port queue counters");
	if_req_leave();
}

void fz_setup(void)
{
	fz_own = iftest::new_ifd("ge-0/0/0", 0, 0);
	fz_other = iftest::new_ifd("ge-1/0/0", 0, 1);
	if (ifd_attach(fz_own) != 0 || ifd_attach(fz_other) != 0 ||
	    ifl_attach(fz_own, iftest::new_ifl(0), 0, 0) != 0 || ifl_attach(fz_other, iftest::new_ifl(0), 0, 0) != 0)
		panic("fuzz_pfe_dispatch: no devices");
	// The device has an engine record and every queue-level block, so
	// queue, class and output-queue slices are folded.
	if (if_pfe_ifd_attach(fz_own, nullptr) != 0 ||
	    if_pfe_ifd_qstats_setup(fz_own, 8, 8, IF_QS_INGRESS | IF_QS_REMAINING | IF_QS_VOQ) != 0)
		panic("fuzz_pfe_dispatch: no queue counters");
	// It has a per-unit scheduler, so its unit keeps queue counters of
	// its own and unit queue slices are folded.
	fz_own->ifd_media.ifm_nqueues = 8;
	fz_own->ifd_pfe->media_cfg.linkflags = 0x10;
	if (if_pfe_ifl_qstats_setup(ifl_find(fz_own, 0)) != 0 || ifl_find(fz_own, 0)->ifl_pfe->qstats == nullptr)
		panic("fuzz_pfe_dispatch: no unit queue counters");
	// It counts pre-classifier and MACsec traffic, so its replies' TLVs 334
	// and 347 are folded.
	if (if_pfe_ifd_precl_stats_alloc(fz_own->ifd_pfe, true) != 0 ||
	    if_pfe_ifd_macsec_stats_alloc(fz_own->ifd_pfe, true) != 0)
		panic("fuzz_pfe_dispatch: no pre-classifier or MACsec records");
	// Its unit carries a VPLS family, whose read is kept open too.
	if (iff_attach(ifl_find(fz_own, 0), iftest::new_iff(50)) != 0)
		panic("fuzz_pfe_dispatch: no family");
	// and a circuit, DLCI 16, shaped as Frame Relay units keep them.
	static struct dlci_node fz_dlci;
	ifvc_add(ifl_find(fz_own, 0), &fz_dlci.dn_vc, 16);
	fz_dlci.dn_vc.ifvc_vcdlci = 0x04010000;
	fz_bundle_setup();
	fz_tun = iftest::new_ifd("gr-0/1/0", TUN_PORTTYPE, 0);
	fz_tun->ifd_media.ifm_pic_slot = 1;
	const struct tun_pfe_loc loc = tun_pfe_loc_of(&fz_tun->ifd_media, 1);
	if (ifd_attach(fz_tun) != 0 || if_pfe_tun_ifd_start(IFR_ADD, &loc) != 0)
		panic("fuzz_pfe_dispatch: no tunnel device");
	if_pfe_tun_ifd_done(IFR_ADD, fz_tun, TUN_PFE_CHANGE_ADD);
	if (if_pfe_tun_ctx_of(fz_tun) == nullptr)
		panic("fuzz_pfe_dispatch: no tunnel context");
	fz_svcs = iftest::new_ifd("sp-0/0/0", 0, 0);
	if (ifd_attach(fz_svcs) != 0 || ifl_attach(fz_svcs, iftest::new_ifl(0), 0, 0) != 0)
		panic("fuzz_pfe_dispatch: no services device");
	fz_svcs->ifd_media.ifm_type = 102;
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, FZ_TYPE, FZ_INDEX, 0x10003, 1, 0, 0, 0);
	if (p == nullptr)
		panic("fuzz_pfe_dispatch: no peer record");
	p->pfe_type = FZ_TYPE;
	p->pfe_index = FZ_INDEX;
	p->pfe_slot = 0;
	p->pfe_xmit = fz_drop;
	// Attached, so that engine statistics reads find it.
	if (pfe_peer_attach(p, FZ_TYPE, FZ_INDEX) != 0)
		panic("fuzz_pfe_dispatch: peer not attached");
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	// The engine takes system statistics requests, which are on.
	for (uint32_t k = 0; k < SYSSTATS_KINDS; k++)
		p->pfe_rcv.pfe_rcv_modes[FZ_SYSSTATS][k] = 4;
	// Services cards on the platform, and no services driver loaded but
	// for the reports that name the services device with one: the others
	// take the path that logs its absence.
	if (wpf != nullptr && wpf->funcs != nullptr)
		wpf->funcs->flags |= 0x1;
	u_int on = 1;
	if (kernel_sysctlbyname(curthread, "net.sysstats_enable", nullptr, nullptr, &on, sizeof(on), nullptr, 0) != 0)
		panic("fuzz_pfe_dispatch: no system statistics");
}

// The open reads: [0] the device's, [1] its unit's, [2] its queue-level
// counters', [3] its unit's VPLS family's, [4] the bundle unit's; a read
// that ended is replaced by a new one; [5] the read of DLCI 16 on it; [6]
// the tunnel device's get-info read; [7] the Ethernet port's reads; [8] the
// container bundle unit's.
struct pfestat_req *fz_reads[9];
const struct pfestat_ops fz_q_ops = {};

void fz_reads_open(int slot)
{
	for (struct pfestat_req *&r : fz_reads)
		if (r != nullptr && (r->flags & PFESTAT_F_STATES) != 0) {
			pfestat_req_destroy(r);
			r = nullptr;
		}
	struct pfestat_mask owed = pfestat_mask_for_peers();
	pfestat_mask_set(&owed, (uint32_t)slot);
	struct pfestat_info info = { 0, 0, 0, 0 };
	if (fz_reads[0] == nullptr &&
	    (fz_reads[0] = pfestat_req_create(sizeof(struct ifd_stats_req), &info, &ifd_stats_ops)) != nullptr) {
		auto *r = reinterpret_cast<struct ifd_stats_req *>(fz_reads[0]);
		r->ifd_index = fz_own->ifd_index;
		r->ifd_gen = fz_own->ifd_gen;
		pfestat_req_expect(fz_reads[0], IPC_MSG_TYPE_IFM, IF_MSG_IFD_STATS, 0, owed);
	}
	struct ifl_t *ifl = ifl_find(fz_own, 0);
	if (fz_reads[1] == nullptr && ifl != nullptr &&
	    (fz_reads[1] = pfestat_req_create(sizeof(struct ifl_stats_req), &info, &ifl_stats_ops)) != nullptr) {
		auto *r = reinterpret_cast<struct ifl_stats_req *>(fz_reads[1]);
		r->ifl_index = ifl->ifl_index;
		r->ifl_gen = ifl->ifl_gen;
		pfestat_req_expect(fz_reads[1], IPC_MSG_TYPE_IFM, IF_MSG_IFL_STATS, ifl->ifl_index, owed);
		pfestat_req_expect(fz_reads[1], IPC_MSG_TYPE_IFM, IF_MSG_IFL_L2_POLICER_STATS, ifl->ifl_index, owed);
		pfestat_req_expect(fz_reads[1], IPC_MSG_TYPE_IFM, IF_MSG_IFL_QUEUE_STATS, ifl->ifl_index, owed);
		pfestat_req_expect(fz_reads[1], IPC_MSG_TYPE_IFM, IF_MSG_IFL_INGRESS_QUEUE_STATS, ifl->ifl_index, owed);
	}
	if (fz_reads[3] == nullptr && ifl != nullptr &&
	    (fz_reads[3] = pfestat_req_create(sizeof(struct iff_stats_req), &info, &iff_stats_ops)) != nullptr) {
		auto *r = reinterpret_cast<struct iff_stats_req *>(fz_reads[3]);
		r->ifl_index = ifl->ifl_index;
		r->ifl_gen = ifl->ifl_gen;
		r->af = 50;
		pfestat_req_expect(fz_reads[3], IPC_MSG_TYPE_IFM, IF_MSG_IFF_VPLS_STATS, 0, owed);
	}
	if (fz_reads[5] == nullptr && ifl != nullptr &&
	    (fz_reads[5] = pfestat_req_create(sizeof(struct ifvc_stats_req), &info, &ifvc_stats_ops)) != nullptr) {
		auto *r = reinterpret_cast<struct ifvc_stats_req *>(fz_reads[5]);
		r->ifl_index = ifl->ifl_index;
		r->ifl_gen = ifl->ifl_gen;
		r->ident = 16;
		pfestat_req_expect(fz_reads[5], IPC_MSG_TYPE_IFM, IF_MSG_IFVC_STATS, 0, owed);
	}
	if (fz_reads[4] == nullptr &&
	    (fz_reads[4] = pfestat_req_create(ae_ifl_stats_req_size, &info, &ae_ifl_stats_ops)) != nullptr) {
		auto *r = reinterpret_cast<struct ifl_stats_req *>(fz_reads[4]);
		r->ifl_index = fz_bundle->ifl_index;
		r->ifl_gen = fz_bundle->ifl_gen;
		pfestat_req_expect(fz_reads[4], IPC_MSG_TYPE_IFM, IF_MSG_AGG_GET_INFO, fz_bundle->ifl_index, owed);
		pfestat_req_expect(fz_reads[4], IPC_MSG_TYPE_IFM, IF_MSG_IFL_STATS, fz_bundle->ifl_index, owed);
	}
	if (fz_reads[8] == nullptr &&
	    (fz_reads[8] = pfestat_req_create(ae_ifl_stats_req_size, &info, &ae_ifl_stats_ops)) != nullptr) {
		auto *r = reinterpret_cast<struct ae_ifl_stats_req *>(fz_reads[8]);
		r->ifl.ifl_index = fz_cbundle->ifl_index;
		r->ifl.ifl_gen = fz_cbundle->ifl_gen;
		r->generic = 1;
		pfestat_req_expect(fz_reads[8], IPC_MSG_TYPE_IFM, IF_MSG_AGG_GET_INFO, fz_cbundle->ifl_index, owed);
	}
	struct pfestat_info tun = { 0, 0, 0, IF_MSG_TUN_GET_INFO };
	if (fz_reads[6] == nullptr &&
	    (fz_reads[6] = pfestat_req_create(sizeof(struct pfestat_req), &tun, &fz_q_ops)) != nullptr)
		pfestat_req_expect(fz_reads[6], IPC_MSG_TYPE_IFM, IF_MSG_TUN_GET_INFO, 0, owed);
	struct pfestat_info ge = { 0, 0, 0, IF_MSG_GE_GET_INFO };
	if (fz_reads[7] == nullptr &&
	    (fz_reads[7] = pfestat_req_create(sizeof(struct pfestat_req), &ge, &fz_q_ops)) != nullptr) {
		static const uint16_t ge_owed[] = { IF_MSG_GE_GET_INFO, IF_MSG_GE_MAC_STATS, IF_MSG_GE_MAC_DB,
			IF_MSG_GE_OPTICS_PM };
		for (uint16_t st : ge_owed)
			pfestat_req_expect(fz_reads[7], IPC_MSG_TYPE_IFM, st, 0, owed);
	}
	if (fz_reads[2] == nullptr &&
	    (fz_reads[2] = pfestat_req_create(sizeof(struct pfestat_req), &info, &fz_q_ops)) != nullptr) {
		const struct {
			uint16_t subtype;
			uint32_t key;
		} owes[] = { { IF_MSG_IFD_BCHIP_STATS, 0 }, { IF_MSG_IFD_QUEUE_STATS, 1 }, { IF_MSG_IFD_QUEUE_STATS, 2 },
			{ IF_MSG_IFD_INGRESS_QUEUE_STATS, 1 }, { IF_MSG_IFD_CHASSIS_QUEUE_STATS, 1 },
			{ IF_MSG_IFD_FC_STATS, 1 }, { IF_MSG_IFD_VOQ_STATS, 1 } };
		for (const auto &o : owes)
			pfestat_req_expect(fz_reads[2], IPC_MSG_TYPE_IFM, o.subtype, o.key, owed);
	}
}

// Where a queue-level reply keeps its request id (0: not one).
uint32_t fz_q_id_at(uint16_t subtype)
{
	switch (subtype) {
	case IF_MSG_IFD_BCHIP_STATS: return offsetof(struct if_msg_ifd_bchip_stats, req_id);
	case IF_MSG_IFD_QUEUE_STATS:
	case IF_MSG_IFD_INGRESS_QUEUE_STATS:
	case IF_MSG_IFD_CHASSIS_QUEUE_STATS:
	case IF_MSG_IFL_QUEUE_STATS:
	case IF_MSG_IFL_INGRESS_QUEUE_STATS: return offsetof(struct if_msg_ifd_q_stats, req_id);
	case IF_MSG_IFD_FC_STATS: return offsetof(struct if_msg_ifd_fc_stats, req_id);
	case IF_MSG_IFD_VOQ_STATS: return offsetof(struct if_msg_ifd_voq_stats, req_id);
	case IF_MSG_IFF_VPLS_STATS: return offsetof(struct if_msg_iff_stats_reply, req_id);
	case IF_MSG_IFVC_STATS: return offsetof(struct if_msg_ifvc_stats_reply, req_id);
	case IF_MSG_IFL_L2_POLICER_STATS: return offsetof(struct if_msg_ifl_pol_stats_reply, req_id);
	case IF_MSG_AGG_GET_INFO: return offsetof(struct if_msg_agg_ifl_stats_reply, req_id);
	default: return 0;
	}
}

// A statistics reply with request id 0 answers the open read of its kind.
void fz_aim(uint8_t *body, uint32_t len, uint16_t subtype)
{
	if (subtype == IF_MSG_GE_GET_INFO || subtype == IF_MSG_GE_MAC_STATS || subtype == IF_MSG_GE_MAC_DB ||
	    subtype == IF_MSG_GE_OPTICS_PM || subtype == IF_MSG_GE_OPTICS_EXT) {
		if (len >= 4 && be32dec(body) == 0)
			be32enc(body, fz_ge->ifd_index);
		const uint32_t at = subtype == IF_MSG_GE_GET_INFO ? offsetof(struct if_msg_ge_info_reply, req_id) : 4;
		if (subtype != IF_MSG_GE_OPTICS_EXT && len >= at + 2 && fz_reads[7] != nullptr && be16dec(body + at) == 0)
			be16enc(body + at, fz_reads[7]->id);
		return;
	}
	// A health or HA report naming device 0 is the FPC 0 device's: its
	// index is the kernel's to give, and the handlers start past it.
	bool svcs_report = subtype == IF_MSG_IFD_HEALTH_STATUS || subtype == IF_MSG_IFD_HA_STATUS ||
	    subtype == IF_MSG_IFD_DATA_IFLS_UP || subtype == IF_MSG_IFD_DATA_IFLS_DOWN;
	if (svcs_report && len >= 4 && (be32dec(body) == FZ_SVCS_DRIVER || be32dec(body) == FZ_SVCS_NO_DRIVER)) {
		if (be32dec(body) == FZ_SVCS_DRIVER)
			(void)if_pfe_drv_svcs_set_apis(&fz_svcs_apis);
		be32enc(body, fz_svcs->ifd_index);
		return;
	}
	if ((subtype == IF_MSG_IFD_HEALTH_STATUS || subtype == IF_MSG_IFD_HA_STATUS) && len >= 4 && be32dec(body) == 0) {
		be32enc(body, fz_own->ifd_index);
		return;
	}
	// An alarm naming device 0 is the Ethernet port's.
	if ((subtype == IF_MSG_IFD_ALARM_ASSERT || subtype == IF_MSG_IFD_ALARM_CLEAR) && len >= 4 && be32dec(body) == 0) {
		be32enc(body, fz_ge->ifd_index);
		return;
	}
	if (subtype == IF_MSG_TUN_GET_INFO) {
		if (len >= 4 && be32dec(body) == 0)
			be32enc(body, fz_tun->ifd_index);
		if (len >= offsetof(struct if_msg_tun_get_info_reply, req_id) + 2 && fz_reads[6] != nullptr &&
		    be16dec(body + offsetof(struct if_msg_tun_get_info_reply, req_id)) == 0)
			be16enc(body + offsetof(struct if_msg_tun_get_info_reply, req_id), fz_reads[6]->id);
		return;
	}
	uint32_t at = subtype == IF_MSG_IFD_STATS ? offsetof(struct if_msg_ifd_stats_reply, req_id)
	    : subtype == IF_MSG_IFL_STATS	  ? offsetof(struct if_msg_ifl_stats_reply, req_id)
						  : fz_q_id_at(subtype);
	// A unit reply names its unit: the bundle unit's answers the bundle's read.
	bool bundle = subtype == IF_MSG_AGG_GET_INFO ||
	    (subtype == IF_MSG_IFL_STATS && len >= 4 && be32dec(body) == fz_bundle->ifl_index);
	struct pfestat_req *r = fz_reads[bundle ? 4 : subtype == IF_MSG_IFD_STATS ? 0 :
	    subtype == IF_MSG_IFL_STATS || subtype == IF_MSG_IFL_L2_POLICER_STATS || subtype == IF_MSG_IFL_QUEUE_STATS ||
		subtype == IF_MSG_IFL_INGRESS_QUEUE_STATS ? 1 : subtype == IF_MSG_IFF_VPLS_STATS ? 3 :
	    subtype == IF_MSG_IFVC_STATS ? 5 : 2];
	// A bundle reply naming unit 0 is the bundle unit's, and its blocks
	// naming unit 0 are the member's; one naming unit 1 is the container
	// bundle unit's.
	if (subtype == IF_MSG_AGG_GET_INFO && len >= 4 && be32dec(body) == 1) {
		be32enc(body, fz_cbundle->ifl_index);
		r = fz_reads[8];
	}
	if (subtype == IF_MSG_AGG_GET_INFO && len >= sizeof(struct if_msg_agg_ifl_stats_reply)) {
		auto *m = reinterpret_cast<struct if_msg_agg_ifl_stats_reply *>(body);
		if (be32dec(&m->w0) == 0)
			be32enc(&m->w0, fz_bundle->ifl_index);
		for (struct if_msg_agg_link_stats &e : m->link)
			if (be32dec(&e.ifl_index) == 0)
				be32enc(&e.ifl_index, ifl_find(fz_own, 0)->ifl_index);
	} else if (subtype == IF_MSG_AGG_GET_INFO && len >= 4 && be32dec(body) == 0)
		be32enc(body, fz_bundle->ifl_index);
	// A unit queue reply naming unit 0 is the device's unit's.
	if ((subtype == IF_MSG_IFL_QUEUE_STATS || subtype == IF_MSG_IFL_INGRESS_QUEUE_STATS) && len >= 8 &&
	    be32dec(body + offsetof(struct if_msg_ifd_q_stats, unit)) == 0)
		be32enc(body + offsetof(struct if_msg_ifd_q_stats, unit), ifl_find(fz_own, 0)->ifl_index);
	if (at == 0 || len < at + 2 || r == nullptr || be16dec(body + at) != 0)
		return;
	be16enc(body + at, r->id);
}

// An engine statistics read of the reply's kind, asked for later so that
// it stays open; its id, or 0 when none could be opened.
routecb_t fz_rtcb;
struct pfestat_info fz_info = { PFESTAT_CF_ASYNC, 0, RTS_TYPE_PFESM, 0 };
uint16_t fz_engine_read, fz_engine_kind;

uint16_t fz_engine_open(uint16_t subtype)
{
	const struct pfestats_kind *k = pfestats_kind_of_reply(subtype);
	if (k == nullptr)
		return 0;
	struct pfestat_req *r = fz_engine_read != 0 ? pfestat_req_lookup(fz_engine_read) : nullptr;
	if (r != nullptr && (r->flags & PFESTAT_F_STATES) == 0) {
		if (fz_engine_kind == k->kind)
			return fz_engine_read;
		// One read open at a time: no clock ends reads here.
		pfestat_req_abort(r);
	}
	routecb_t *saved = current_rtcb;
	fz_rtcb.rtcb_pfestati = &fz_info;
	current_rtcb = &fz_rtcb;
	fz_cmd_id = 0;
	struct pfestats_reply *rep = nullptr;
	uint8_t data[8] = {};
	int error = pfestats_request(PFESTATS_OP_GET, 0, PFESTATS_WHO_REMOTE, k->kind, FZ_INDEX, FZ_TYPE, 0, &rep, data,
	    sizeof(data));
	current_rtcb = saved;
	pfestats_reply_free(rep);
	fz_engine_kind = k->kind;
	fz_engine_read = error == EAGAIN ? fz_cmd_id : 0;
	return fz_engine_read;
}

// A peer-control record: an engine statistics reply whose id is 0 answers
// the open read.
void fz_engine_reply(uint8_t *msg, uint32_t body, int slot)
{
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = IPC_MSG_TYPE_PEER_CTL;
	h->subtype &= 0x7fff;
	const struct pfestats_kind *k = pfestats_kind_of_reply(h->subtype);
	if (k == nullptr)
		return;
	uint16_t id = fz_engine_open(h->subtype);
	uint8_t *b = msg + PFE_IPC_HDR_LEN;
	if (id != 0 && body >= k->id_at + 2u && be16dec(b + k->id_at) == 0)
		be16enc(b + k->id_at, id);
	(void)pfe_stats_msg_handler(msg, slot);
}

// A system statistics record: a reply whose id is 0 answers the family's
// open collection (one opened when none is).
void fz_sys_reply(uint8_t *msg, uint32_t body, int slot)
{
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = FZ_SYSSTATS;
	h->subtype &= 0x1fff;
	if (h->subtype < SYSSTATS_KINDS && sysst_data != nullptr && LIST_EMPTY(&sysst_data->kind[h->subtype].waiters)) {
		routecb_t *saved = current_rtcb;
		current_rtcb = &fz_rtcb;
		fz_sys_id = 0;
		(void)sysstats_get_remotestats(4, (uint8_t)h->subtype, 0, 0, 0);
		current_rtcb = saved;
	}
	uint8_t *b = msg + PFE_IPC_HDR_LEN;
	if (body >= 2 && be16dec(b) == 0)
		be16enc(b, fz_sys_id);
	(void)sysstats_pfe_msg_handler(msg, slot);
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size > 65536)
		return 0;
	mtx_lock(&Giant);
	if (fz_own == nullptr)
		fz_setup();
	struct pfe_peer_t *p = pfe_listener_find_by_type(FZ_TYPE, FZ_INDEX, 0);
	if (p == nullptr)
		panic("fuzz_pfe_dispatch: peer gone");
	int slot = peer_index(p);
	uint32_t other_flags = fz_other->ifd_flags;
	uint16_t other_devflags = fz_other->ifd_devflags;
	fz_reads_open(slot);
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		if (len < 3)
			continue;
		uint32_t body = (uint32_t)len - 3;
		auto *msg = static_cast<uint8_t *>(malloc(PFE_IPC_HDR_LEN + body, M_TEMP, M_WAITOK));
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
		h->type = IPC_MSG_TYPE_IFM;
		h->subtype = (uint16_t)(rec[0] << 8 | rec[1]);
		h->length = (uint16_t)body;
		h->flags = IPC_FLAGS_ACK;
		h->status = rec[2];
		memcpy(msg + PFE_IPC_HDR_LEN, rec + 3, body);
		if (h->subtype & 0x8000) {
			fz_engine_reply(msg, body, slot);
			free(msg, M_TEMP);
			continue;
		}
		if (h->subtype & 0x2000) {
			fz_sys_reply(msg, body, slot);
			free(msg, M_TEMP);
			continue;
		}
		if (h->subtype & 0x4000) {
			h->type = PFE_MSG_TYPE_RT;
			h->subtype &= 0x3fff;
			(void)rt_pfe_prefix_msg_handler(msg, slot);
			free(msg, M_TEMP);
			continue;
		}
		fz_aim(msg + PFE_IPC_HDR_LEN, body, h->subtype);
		(void)if_pfe_ifm_msg_handler(msg, slot);
		(void)if_pfe_drv_svcs_set_apis(nullptr);
		free(msg, M_TEMP);
		if (fz_other->ifd_flags != other_flags || fz_other->ifd_devflags != other_devflags)
			panic("fuzz_pfe_dispatch: a report from slot 0 changed FPC 1's device");
	}
	// The Ethernet port's record and counters as the replies left them,
	// read, cleared and read again: every TLV within the buffer sized for it.
	for (int op : { IFR_GET, IFR_CLEAR, IFR_GET }) {
		if (op == IFR_CLEAR) {
			(void)if_pfe_ge_stat(fz_ge, IFR_CLEAR, nullptr, IFSTAT_ALL, nullptr);
			continue;
		}
		const uint32_t n = if_pfe_ge_stat_buffer_len(fz_ge);
		auto *buf = static_cast<uint8_t *>(malloc(n + 1, M_TEMP, M_WAITOK | M_ZERO));
		struct ifallstats st = {};
		st.tlv = buf;
		st.tlv_len = n;
		(void)if_pfe_ge_stat_pack(fz_ge, &st);
		if (st.tlv_len > n)
			panic("fuzz_pfe_dispatch: the port's TLVs overran their buffer");
		free(buf, M_TEMP);
	}
	mtx_unlock(&Giant);
	return 0;
}
