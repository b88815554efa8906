// ISDN D-channel units: one unit per device, and the receive path that
// queues the device's frames for the "isdn" software interrupt, which
// hands them to the raw interface sockets bound to the unit.
#include "sys/net/media/if_isdn.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/netisr.h"
#include "sys/net/raw_if.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Unit configuration and frame reception meet in the device's unit. isdn_dc_iflconfig creates,
// changes or deletes it, and isdn_dc_input looks it up for each frame. A frame then crosses
// isdn_intrq carrying just the unit's index, which isdn_softintr resolves again before delivery.
// isdn_if_init has to run first: until it sets isdn_ready, received frames are freed.
MALLOC_DECLARE(M_IFLOGICAL);

struct l2_ctlq isdn_intrq;
int isdn_dch_max_intr_pkts = 50;

namespace {

constexpr uint32_t IFL_F_DOWN = 0x2;
constexpr uint32_t CHG_FLAGS = 0x1, CHG_LRID = 0x20, CHG_BW = 0x40;
constexpr uint32_t LINKPARAM_TYPE = 4, LINKPARAM_ENCAPS = 5;

bool isdn_ready;
struct netisr_handler isdn_nh;

void isdn_sysinit(void *) { isdn_if_init(); }

uint8_t linkparam(const struct ifl_req *lr, uint32_t at)
{
	// Offset 4 needs a length of at least 5. A missing octet reads as 0, which unit_add accepts as
	// "not specified".
	return lr->linkparams != nullptr && lr->linkparams_len > at ? lr->linkparams[at] : 0;
}

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	if (ifl_findnext(ifd, nullptr) != nullptr)
		return EEXIST;
	const uint8_t lt = linkparam(lr, LINKPARAM_TYPE), enc = linkparam(lr, LINKPARAM_ENCAPS);
	if (lt != 0 && lt != ISDN_DC_LINKTYPE) {
		log(LOG_ERR, "%s: Invalid link type %d\n", "isdn_dc_iflconfig", (int)lt);
		return EINVAL;
	}
	if (enc != 0 && enc != ISDN_DC_ENCAPS) {
		log(LOG_ERR, "%s: Invalid encapsulation %d\n", "isdn_dc_iflconfig", (int)enc);
		return EINVAL;
	}
	auto *ifl = static_cast<struct ifl_t *>(malloc(IFL_RECORD_SIZE, M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (ifl == nullptr)
		return ENOMEM;
	ifl->ifl_dev = ifd;
	ifl->ifl_subunit = lr->unit;
	ifl->ifl_flags = lr->ifl_flags;
	ifl->ifl_lrid = (uint8_t)lr->lrid;
	if (if_platform()->is_rep)
		ifl->ifl_index = lr->index;
	// A rate of 0 means the media speed. unit_change applies the same rule, so repeating a request
	// reports no bandwidth change while that speed stays the same.
	ifl->ifl_bandwidth = lr->rate != 0 ? lr->rate : ifd->ifd_media.ifm_speed;
	ifl->ifl_linktype = ISDN_DC_LINKTYPE;
	ifl->ifl_encaps = ISDN_DC_ENCAPS;
	if (ifl_attach(ifd, ifl, 0xffff, 0) != 0) {
		// The record was never handed over, so it is freed here; every attach error becomes
		// ENOMEM.
		free(ifl, M_IFLOGICAL);
		return ENOMEM;
	}
	arg->result = ifl;
	return 0;
}

int unit_change(struct ifd_t *ifd, struct ifl_t *ifl, const struct ifl_req *lr)
{
	uint32_t chg = 0;
	if (lr->ifl_flags != ifl->ifl_flags) {
		ifl->ifl_flags = lr->ifl_flags;
		chg |= CHG_FLAGS;
	}
	const uint32_t sender = if_req_sender();
	// From other senders a different lrid is ignored without an error. Only the low octet counts:
	// 0x105 compares as 5.
	if ((sender == 7 || sender == 12) && (uint8_t)lr->lrid != ifl->ifl_lrid) {
		ifl->ifl_lrid = (uint8_t)lr->lrid;
		chg |= CHG_LRID;
	}
	const uint64_t bw = lr->rate != 0 ? lr->rate : ifd->ifd_media.ifm_speed;
	if (bw != ifl->ifl_bandwidth) {
		ifl->ifl_bandwidth = bw;
		chg |= CHG_BW;
	}
	// Changes are gathered into one call: new flags and bandwidth give 0x1 | 0x40 = 0x41. An
	// identical request makes no call.
	if (chg != 0)
		ifl_change(ifl, chg);
	return 0;
}

} // namespace

void isdn_if_init(void)
{
	// A second call must not initialise a queue that may already hold frames.
	if (isdn_ready)
		return;
	isdn_ready = true;
	isdn_nh = netisr_legacy_handler("isdn", isdn_softintr, NETISR_ISDN, ISDN_Q_FRAMES, 0);
	l2_ctlq_init(&isdn_intrq, "isdn_intrq", NETISR_ISDN, &isdn_dch_max_intr_pkts, &isdn_nh);
	isdn_intrq.q.ifq_maxlen = ISDN_Q_OCTETS;
	isdn_intrq.q.ifq_maxpkts = ISDN_Q_FRAMES;
}

void isdn_dc_input(struct ifd_t *ifd, struct mbuf *m)
{
	struct ifl_t *ifl = ifd != nullptr ? ifl_findnext(ifd, nullptr) : nullptr;
	if (ifl == nullptr || (ifl->ifl_flags & IFL_F_DOWN) || !isdn_ready) {
		m_freem(m);
		return;
	}
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	// Read the length now: after the enqueue the frame belongs to the queue and may already be
	// freed.
	const uint32_t bytes = (uint32_t)m->m_pkthdr.len;
	// a full queue counts the drop and frees the frame
	if (l2_ctlq_enqueue(&isdn_intrq, m) == 0)
		ifl_count_traffic(ifl, false, bytes);
}

void isdn_softintr(struct mbuf *)
{
	l2_ctlq_run(&isdn_intrq, [](struct mbuf *m) {
		// The unit may have been deleted while the frame waited, so a stale index frees the frame
		// here.
		if (ifl_get_by_index(m->m_pkthdr.rcvidx) == nullptr || rawif_input_hook == nullptr)
			m_freem(m);
		else
			rawif_input_hook(m, ISDN_RAWIF_KIND);
	});
}

int isdn_dc_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	switch (op) {
	case IFR_ADD:
		if (ifd == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return unit_add(ifd, arg);
	case IFR_CHANGE:
		if (ifd == nullptr || ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return unit_change(ifd, ifl, arg->lreq);
	case IFR_DELETE:
		if (ifl == nullptr)
			return EINVAL;
		// A unit that still has a family is refused, so its record is not freed underneath it.
		if (ifl->ifl_family != nullptr)
			return EISCONN;
		// Detach comes before free, or the device would still lead to freed memory.
		ifl_detach(ifl, 0xffff, 0);
		free(ifl, M_IFLOGICAL);
		return 0;
	// Operations not handled here succeed without doing anything.
	default:
		return 0;
	}
}

SYSINIT(isdn_if_init, SI_SUB_L2PROTO, SI_ORDER_THIRD, isdn_sysinit, nullptr);

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, isdn, CTLFLAG_RW, nullptr, "ISDN");
SYSCTL_INT(_net_link_isdn, OID_AUTO, isdn_dch_max_intr_pkts, CTLFLAG_RW, &isdn_dch_max_intr_pkts, 0,
    "number of isdn packets processed at a stretch");
