// Multilink input and reporting: frames the engines reassembled reach the
// bundle unit and go to the stacks by protocol; control protocols go to
// the PPP code of the member link that runs them for the bundle; a member
// link's own input hands its data frames to its bundle. The bundle display
// logs a bundle's slots for an operator.
//
// No bundle here runs in cross-connect mode (no cross-connect family is
// configurable on a bundle), so every frame takes the protocol path. The
// ISO queue is the upper layer's: its overflow is counted there.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/netisr.h"
#include "sys/net/route/route.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

inline constexpr uint32_t IFD_LINK_DOWN = 0x8;

enum class mlp { none, inet, inet6, mpls, control, iso };

struct classified {
	mlp kind;
	int strip;
};

// The protocol of a bundle frame by its leading bytes (PPP numbers,
// possibly with the high octet compressed away, or the Frame Relay
// control byte and NLPID).
classified classify(const uint8_t *h, int len)
{
	if (len < 1)
		return { mlp::none, 0 };
	// The two-octet forms first: the Frame Relay ones start with the odd
	// control byte 03.
	const uint16_t w = len >= 2 ? uint16_t(h[0] << 8 | h[1]) : 0;
	if (len == 1 || ((h[0] & 1) && h[0] != 0x03)) {
		switch (h[0]) {
		case 0x21: return { mlp::inet, 1 };
		case 0x57: return { mlp::inet6, 1 };
		case 0x23: return { mlp::iso, 1 };
		default: return { mlp::none, 0 };
		}
	}
	switch (w) {
	case 0x0021:
	case 0x03cc: return { mlp::inet, 2 };
	case 0x0057:
	case 0x038e: return { mlp::inet6, 2 };
	case 0x0281:
	case 0x0283: return { mlp::mpls, 2 };
	case 0x8021:
	case 0x8057:
	case 0x8023:
	case 0x8281: return { mlp::control, 0 };
	case 0x0023:
	case 0x0300: return { mlp::iso, 2 };
	case 0x0381:
	case 0x0382:
	case 0x0383: return { mlp::iso, 1 };
	case 0xfefe: return { mlp::iso, 3 };
	default: return { mlp::none, 0 };
	}
}

const char *dname(const struct ifl_t *l)
{
	return l != nullptr && l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : "NONE";
}

// The control protocols of an MLPPP bundle run on the first member whose
// LCP is open.
int ml_control_input(struct ifl_t *bundle, struct mbuf *m)
{
	struct ml_bundle *b = ml_bundle_of(bundle);
	for (const auto &s : b->slots) {
		struct ifl_t *l = s.ifl_index != 0 ? ifl_get_by_index(s.ifl_index) : nullptr;
		struct uppp_ifl *u = uppp_ifl_of(l);
		if (!is_mlppp_link_ifl(l) || u == nullptr || u->lcp_state != UPPP_STATE_OPENED)
			continue;
		m->m_pkthdr.rcvidx = l->ifl_index;
		if (l2_ctlq_enqueue(&sppp_intrq, m) != 0)
			sppp_q_drops++;
		return 0;
	}
	m_freem(m);
	return 0;
}

} // namespace

int ml_input_proto(const uint8_t *h, int len, int *strip)
{
	classified c = classify(h, len);
	*strip = c.strip;
	switch (c.kind) {
	case mlp::inet: return AF_INET_FAMILY;
	case mlp::inet6: return AF_INET6_FAMILY;
	case mlp::mpls: return AF_MPLS_FAMILY;
	case mlp::iso: return UPPP_AF_ISO;
	case mlp::control: return ML_PROTO_CONTROL;
	default: return 0;
	}
}

uint64_t ml_in_errors(const struct ifl_t *bundle)
{
	const struct ml_bundle *b = ml_bundle_of(bundle);
	return b != nullptr ? b->in_errors : 0;
}

int (*ml_ccc_input)(struct ifl_t *bundle, struct mbuf *m);

uint8_t ml_ifl_cc_mode(const struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return ML_CC_MODE_NONE;
	switch (ifl->ifl_encaps) {
	case 28: case 29: case 48:
		if (const struct ml_bundle *b = ml_bundle_of(ifl))
			return b->cc_mode;
		return ML_CC_MODE_NONE;
	default:
		return ML_CC_MODE_NONE;
	}
}

int ml_input(struct ifd_t *ifd, struct ifl_t *bundle, struct mbuf *m)
{
	if (m == nullptr)
		return 0;
	if (bundle == nullptr || ml_bundle_of(bundle) == nullptr || bundle->ifl_index == 0) {
		m_freem(m);
		return 0;
	}
	m->m_pkthdr.rcvidx = bundle->ifl_index;
	if (ml_ccc_input != nullptr && ml_ifl_cc_mode(bundle) != ML_CC_MODE_NONE)
		return ml_ccc_input(bundle, m);
	uint8_t h[2] = {};
	const int len = m->m_pkthdr.len;
	m_copydata(m, 0, len < 2 ? len : 2, h);
	int strip;
	const int af = ml_input_proto(h, len, &strip);
	if (af == 0 || len <= strip) {
		m_freem(m);
		return 0;
	}
	if (af == ML_PROTO_CONTROL)
		return ml_control_input(bundle, m);
	if (iff_find(bundle, uint8_t(af)) == nullptr) {
		bundle->ifl_ml->in_errors++;
		m_freem(m);
		return EPROTONOSUPPORT;
	}
	if (ifd != nullptr && (ifd->ifd_flags & IFD_LINK_DOWN)) {
		m_freem(m);
		return 0;
	}
	m_adj(m, strip);
	switch (af) {
	case AF_INET_FAMILY: (void)ip_recv_input(m); return 0;
	case AF_INET6_FAMILY: (void)ip6_recv_input(m); return 0;
	default: break;
	}
	// MPLS and ISO are the upper layers', through their hooks.
	void (*up)(struct mbuf *) = af == AF_MPLS_FAMILY ? sppp_input_hooks.tag_input : sppp_input_hooks.iso_input;
	if (up == nullptr) {
		m_freem(m);
		return 0;
	}
	up(m);
	return 0;
}

// A member link's input: control protocols stay with the link, data goes
// to its bundle.
int mlppp_bl_input(struct ifd_t *ifd, struct mbuf *m)
{
	if (m == nullptr)
		return 0;
	uint8_t h[4] = {};
	const int len = m->m_pkthdr.len;
	m_copydata(m, 0, len < 4 ? len : 4, h);
	int acf = len >= 2 && h[0] == 0xff && h[1] == 0x03 ? 2 : 0;
	if (len <= acf) {
		m_freem(m);
		return 0;
	}
	uint16_t proto = (h[acf] & 1) || len == acf + 1 ? h[acf] : uint16_t(h[acf] << 8 | h[acf + 1]);
	if (proto & 0x8000)
		return sppp_input(ifd, m);
	struct ifl_t *link = m->m_pkthdr.rcvidx != 0 ? ifl_get_by_index(m->m_pkthdr.rcvidx) : nullptr;
	if (link == nullptr) {
		m_freem(m);
		return ENOENT;
	}
	struct uppp_ifl *u = uppp_ifl_of(link);
	struct ifl_t *bundle = u != nullptr && u->ml_bundle[0] != '\0'
	    ? ml_bundle_by_name(u->ml_bundle, uint32_t(strnlen(u->ml_bundle, sizeof(u->ml_bundle))))
	    : nullptr;
	int id;
	if (ml_bundle_of(bundle) == nullptr || ml_get_lindex(bundle, link->ifl_index, &id) != 0)
		return sppp_input(ifd, m);
	m_adj(m, acf);
	m->m_pkthdr.rcvidx = bundle->ifl_index;
	return ml_input(bundle->ifl_dev, bundle, m);
}

// The bundle's state to the log, for an operator.
int ml_display_bundle_info(struct ifl_t *bundle)
{
	struct ml_bundle *b = ml_bundle_of(bundle);
	int max = ml_get_max_links(bundle);
	if (b == nullptr || max == 0)
		return EINVAL;
	log(LOG_CRIT, "\n%-25s: %s.%d\n", "Bundle Name", dname(bundle), (int)bundle->ifl_subunit);
	log(LOG_CRIT, "%-25s: %d current links %d\n", "    Bundle ID", b->bundle_id, (int)b->cur_links);
	char text[100];
	size_t at = 0;
	text[at++] = ' ';
	for (int id = 0; id < max && at < sizeof(text) - 1; id++) {
		int v = b->link_bits[id / 8] & (1 << (id % 8));
		int n = snprintf(text + at, sizeof(text) - at, "%d ", v);
		at = n < 0 ? at : (at + size_t(n) < sizeof(text) ? at + size_t(n) : sizeof(text) - 1);
	}
	text[at] = '\0';
	log(LOG_CRIT, "%-25s: %s\n", "    Link ID string: ", text);
	for (int i = 0; i < ML_MAX_LINKS; i++) {
		char label[32];
		snprintf(label, sizeof(label), "%s%d%s", "    Links[", i, "]");
		const struct ml_link_slot &s = b->slots[i];
		if (s.ifl_index == 0) {
			if (ml_debug(0x100))
				log(LOG_CRIT, "%-25s: Unused\n", label);
			continue;
		}
		struct ifl_t *l = ifl_get_by_index(s.ifl_index);
		struct uppp_ifl *u = uppp_ifl_of(l);
		int own_id = -2, own_nh = -2;
		if (is_mlfr_link_ifl(l)) {
			own_id = fr_ifl_of(l)->fr_ml.link_id;
			own_nh = int(fr_ifl_of(l)->fr_ml.nh_index);
		} else if (struct mfr_bl *bl = mfr_bl_of(l)) {
			own_id = bl->link_id;
			own_nh = int(bl->nh_index);
		} else if (u != nullptr) {
			own_id = u->ml_link_index;
			own_nh = int(u->ml_nh_idx);
		}
		log(LOG_CRIT, "%-25s: IFL Index %d, Link ID %d (%d), NH ID %d (%d)\n", label, (int)s.ifl_index,
		    s.link_id, own_id, (int)s.nh_index, own_nh);
	}
	for (int i = 0; i < ML_MAX_LINKS; i++) {
		char label[32];
		snprintf(label, sizeof(label), "%s%d%s", "    Link NH[", i, "]");
		if (b->link_nh[i] != nullptr)
			log(LOG_CRIT, "%-25s: Reference count %d\n", label, (int)b->link_nh[i]->rnh_refcnt);
		else if (ml_debug(0x100))
			log(LOG_CRIT, "%-25s: Unused\n", label);
	}
	return 0;
}

namespace {

int sysctl_bundle_info(SYSCTL_HANDLER_ARGS)
{
	char name[30] = {};
	int e = sysctl_handle_string(oidp, name, sizeof(name), req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	name[sizeof(name) - 1] = '\0';
	if (name[0] == '\0')
		return 0;
	struct ifl_t *ifl = ml_bundle_by_name(name, uint32_t(strnlen(name, sizeof(name))));
	if (ifl == nullptr) {
		log(LOG_WARNING, "%s: Couldn't find the multilink bundle IFL %s", __func__, name);
		return ENOENT;
	}
	e = ml_display_bundle_info(ifl);
	if (e != 0)
		log(LOG_WARNING, "%s: Displaying the bundle IFL (%s) information failed with error %d", __func__, name,
		    e);
	return e;
}

} // namespace

SYSCTL_DECL(_net_link_ml);
SYSCTL_PROC(_net_link_ml, OID_AUTO, bundle_info, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_bundle_info, "A",
	    "Display multilink bundle information");

// The multilink objects of a member link: its link id and, while its
// bundle's slot holds it with a link next hop, that next hop and the
// bundle's index and generation. Kinds 5 (the family's reply) and 4 (the
// unit's information for the engines) carry the same values under their
// own ids.
int ml_fill_iftlv_obj(int op, struct ifl_t *link, struct iff_info_builder *b, int peer_form)
{
	if (link == nullptr || b == nullptr)
		return 0;
	struct ifl_t *bundle;
	int id;
	if (is_mlfr_link_ifl(link)) {
		bundle = mlfr_bundle_of(link);
		id = fr_ifl_of(link)->fr_ml.link_id;
	} else if (is_mlppp_link_ifl(link)) {
		struct uppp_ifl *u = uppp_ifl_of(link);
		bundle = u->ml_bundle[0] != '\0'
		    ? ml_bundle_by_name(u->ml_bundle, uint32_t(strnlen(u->ml_bundle, sizeof(u->ml_bundle))))
		    : nullptr;
		id = u->ml_link_index;
	} else {
		log(LOG_ERR, "%s: %s.%d is NOT ML link", __func__, dname(link), (int)link->ifl_subunit);
		return 0;
	}
	struct ml_bundle *mb = ml_bundle_of(bundle);
	if (mb == nullptr) {
		log(LOG_ERR, "%s: %s.%d bundle not found", __func__, dname(link), (int)link->ifl_subunit);
		return 0;
	}
	if (id < 0 || id >= ML_MAX_LINKS) {
		log(LOG_ERR, "%s: Invalid link id (%d) for interface (%d) %s.%d", __func__, id, (int)link->ifl_index,
		    dname(link), (int)link->ifl_subunit);
		return 0;
	}
	const uint32_t kind = peer_form ? 4 : 5;
	struct if_obj_entry e[4] = { { kind, peer_form ? 19u : 8u, uint32_t(id) } };
	uint32_t n = 1;
	if (mb->slots[id].ifl_index == link->ifl_index && mb->link_nh[id] != nullptr) {
		e[n++] = { kind, peer_form ? 11u : 9u, mb->slots[id].nh_index };
		e[n++] = { kind, peer_form ? 29u : 20u, bundle->ifl_index };
		e[n++] = { kind, peer_form ? 30u : 21u, bundle->ifl_gen };
	}
	(void)op;
	return if_obj_index_item(b, e, n);
}

int ml_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (op == ML_OP_DELETE || iff == nullptr || b == nullptr)
		return 0;
	switch (iff->iff_af) {
	case ML_AF_MLPPP_LINK:
	case ML_AF_MLFR_LINK:
		return ml_fill_iftlv_obj(op, iff->iff_ifl, b, 0);
	case ML_AF_MFR_LINK:
		return mfr_fill_link_iftlv_obj(op, iff->iff_ifl, b, 0);
	default:
		return 0;
	}
}

int ml_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	if (op == ML_OP_DELETE || ifl == nullptr || b == nullptr)
		return 0;
	if (is_mfr_link_ifl(ifl))
		return mfr_fill_link_iftlv_obj(op, ifl, b, 1);
	// Only links that name a bundle.
	const bool ppp = is_mlppp_link_ifl(ifl) && uppp_ifl_of(ifl)->ml_bundle[0] != '\0';
	if (!ppp && !(is_mlfr_link_ifl(ifl) && fr_ifl_of(ifl)->fr_ml.option != nullptr))
		return 0;
	return ml_fill_iftlv_obj(op, ifl, b, 1);
}
