// The VLAN tree of an Ethernet device: per tagged unit one key of its
// outer (and inner) VLAN id, through which the receive path and the media
// drivers find the unit that owns a VLAN.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ethoam.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/route/rt_cos.h"
#include "sys/net/tree/radix.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

PATNODE_TO_STRUCT(vlan_node_of, struct ether_vlan_node, vn_node)

constexpr uint16_t VID_KEY_LEN = 4;

struct ether_vlan_node *vid_lookup(struct ifd_t *ifd, uint32_t vid)
{
	if (ifd == nullptr || ifd->ifd_vid_tree.key_bytes == 0)
		return nullptr;
	uint8_t key[VID_KEY_LEN];
	be32enc(key, vid);
	return vlan_node_of(patricia_get(&ifd->ifd_vid_tree, VID_KEY_LEN, key));
}

const char *dev_name(const struct ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_name : "NONE"; }

} // namespace

struct ether_vlan_node *ether_vid_lookup(struct ifd_t *ifd, uint32_t key) { return vid_lookup(ifd, key); }

// A single-tagged unit's key: its VLAN id, the inner half none (or
// zero, as a one-tag record without an inner id keys it).
struct ifl_t *ether_get_vtag_ifl(struct ifd_t *ifd, struct mbuf *m, int *hdrlen, uint16_t *type)
{
	if (m == nullptr || m->m_len < ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN)
		return nullptr;
	const uint8_t *p = mtod(m, const uint8_t *);
	uint16_t tpid = be16dec(p + ETHER_OFF_TYPE);
	uint16_t vid = be16dec(p + ETHER_OFF_TYPE + 2) & 0x0fffu;
	struct ether_vlan_node *vn = vid_lookup(ifd, vid | (uint32_t)ETHER_VID_NONE << 16);
	if (vn == nullptr)
		vn = vid_lookup(ifd, vid);
	if (vn == nullptr || vn->vn_ifl == nullptr || (vn->vn_vid & 0xffffu) != vid || vn->vn_vtag == nullptr ||
	    vn->vn_vtag[0] < sizeof(struct ether_vtag))
		return nullptr;
	const auto *v = reinterpret_cast<const struct ether_vtag *>(vn->vn_vtag);
	// a unit that names no TPID sends 802.1Q, and takes it
	uint16_t want = be16dec(v->outer_tpid) != 0 ? be16dec(v->outer_tpid) : ETHERTYPE_VLAN;
	if (be16dec(v->tag_count) > 1 || want != tpid)
		return nullptr;
	if (hdrlen != nullptr)
		*hdrlen = ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
	if (type != nullptr)
		*type = be16dec(p + ETHER_HDR_LEN + 2);
	return vn->vn_ifl;
}

struct ifl_t *ether_untagged_ifl(struct ifd_t *ifd)
{
	for (struct ifl_t *l = ifl_findnext(ifd, nullptr); l != nullptr; l = ifl_findnext(ifd, l))
		if (l->ifl_vtag == nullptr || l->ifl_vtag[0] < sizeof(struct ether_vtag) ||
		    be16dec(reinterpret_cast<const struct ether_vtag *>(l->ifl_vtag)->outer_vid) == ETHER_VID_NONE)
			return l;
	return nullptr;
}

void ether_vtag_input(struct ifd_t *ifd, struct mbuf *m, bool by_tag)
{
	struct ether_dev *ed = ether_dev_of(ifd);
	if (ed == nullptr || m == nullptr || (ifd->ifd_flags & 0x3) || m->m_pkthdr.len < ETHER_HDR_LEN) {
		if (ed != nullptr && m != nullptr)
			ed->ed_ierrors++;
		m_freem(m);
		return;
	}
	int want = m->m_pkthdr.len < ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN ? ETHER_HDR_LEN
									  : ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
	if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
		ed->ed_ierrors++;
		return;
	}
	const uint8_t *p = mtod(m, const uint8_t *);
	uint16_t t = be16dec(p + ETHER_OFF_TYPE);
	// A port without tagged units leaves every frame to its one unit,
	// whose bridge may carry tagged ones.
	bool tagged = by_tag && want > ETHER_HDR_LEN && (t == ETHERTYPE_VLAN || t == ETHERTYPE_QINQ);
	// Slow protocols of a port of tagged units alone have no unit by tag.
	if (by_tag && ether_untagged_ifl(ifd) == nullptr && (t == ETHERTYPE_SLOW ||
			  (t == ETHERTYPE_VLAN && want > ETHER_HDR_LEN && be16dec(p + ETHER_HDR_LEN + 2) == ETHERTYPE_SLOW))) {
		struct ifl_t *sl = ether_tagged_port_slow_ifl(ifd, &m);
		if (sl == nullptr) {
			m_freem(m);
			return;
		}
		(void)ether_input_internal(sl, m);
		return;
	}
	struct ifl_t *ifl = tagged ? ether_get_vtag_ifl(ifd, m, nullptr, nullptr) : ether_untagged_ifl(ifd);
	if (ifl == nullptr) {
		ed->ed_nounit++;
		m_freem(m);
		return;
	}
	if (ifl->ifl_flags & 0x2) {
		m_freem(m);
		return;
	}
	if (p[0] & 0x01)
		m->m_flags |= M_L2_BCAST;
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	if (tagged && me_strip_vhdr(&m) != 0) {
		ed->ed_ierrors++;
		return;
	}
	ether_input_internal(ifl, m);
}

void ether_input(struct ifd_t *ifd, struct mbuf *m)
{
	ether_vtag_input(ifd, m, ifd->ifd_vid_tree.key_bytes != 0 && !patricia_isempty(&ifd->ifd_vid_tree));
}

uint16_t ether_vid_find(struct ifd_t *ifd, const uint8_t *vtag)
{
	if (ifd == nullptr || ifd->ifd_vid_tree.key_bytes == 0 || patricia_isempty(&ifd->ifd_vid_tree)) {
		log(LOG_ERR, "%s: %s: vid_tree NULL\n", __func__, dev_name(ifd));
		return ETHER_VID_CHAN_NONE;
	}
	struct ether_vlan_node *vn = vid_lookup(ifd, ether_vid_key(vtag));
	if (vn == nullptr) {
		log(LOG_ERR, "%s: %s: vlan not found\n", __func__, dev_name(ifd));
		return ETHER_VID_CHAN_NONE;
	}
	return (uint16_t)vn->vn_chan;
}

struct mbuf *ether_tag_insert(struct mbuf *m, uint16_t tpid, uint16_t tci)
{
	if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr)
		return nullptr;
	uint8_t hdr[ETHER_HDR_LEN];
	memcpy(hdr, mtod(m, uint8_t *), ETHER_HDR_LEN);
	if (m_leadingspace(m) >= ETHER_VLAN_ENCAP_LEN) {
		m->m_data -= ETHER_VLAN_ENCAP_LEN;
		m->m_len += ETHER_VLAN_ENCAP_LEN;
	} else if ((m = m_prepend(m, ETHER_VLAN_ENCAP_LEN, M_NOWAIT)) == nullptr) {
		return nullptr;
	}
	m->m_pkthdr.len += ETHER_VLAN_ENCAP_LEN;
	if (m->m_len < ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN &&
	    (m = m_pullup(m, ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN)) == nullptr)
		return nullptr;
	uint8_t *p = mtod(m, uint8_t *);
	memcpy(p, hdr, 12);
	be16enc(p + 12, tpid);
	be16enc(p + 14, tci);
	memcpy(p + 16, hdr + 12, 2);
	return m;
}

uint32_t ether_vid_key(const uint8_t *vtag)
{
	if (vtag == nullptr)
		return ETHER_VID_NONE;
	auto *v = reinterpret_cast<const struct ether_vtag *>(vtag);
	uint32_t key = be16dec(v->outer_vid);
	if (be16dec(v->tag_count) != 0)
		key |= (uint32_t)be16dec(v->inner_vid) << 16;
	return key;
}

struct ifl_t *ether_vid_ifl_find(struct ifd_t *ifd, const uint8_t *vtag)
{
	struct ether_vlan_node *vn = vid_lookup(ifd, ether_vid_key(vtag));
	return vn ? vn->vn_ifl : nullptr;
}

uint32_t ether_get_ifl_servno(struct ifd_t *ifd, const uint8_t *vtag)
{
	struct ether_vlan_node *vn = vid_lookup(ifd, ether_vid_key(vtag));
	return vn != nullptr ? vn->vn_servno : 0;
}

void ether_ifl_servno_update(struct ifd_t *ifd, const uint8_t *vtag, uint32_t value)
{
	if (struct ether_vlan_node *vn = vid_lookup(ifd, ether_vid_key(vtag)))
		vn->vn_servno = value;
}

bool ether_ifd_supports_tag_untag_ifl(const struct ifd_t *ifd)
{
	return ifd != nullptr && (ifd->ifd_media.ifm_porttype == 150 || ifd->ifd_media.ifm_porttype == 156);
}

int ether_vlan_header_to_ether_header(struct mbuf **mp, uint16_t *vid)
{
	struct mbuf *m = *mp;
	if (m->m_pkthdr.len < ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN ||
	    (m->m_len < ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN &&
		(m = m_pullup(m, ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN)) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		*mp = nullptr;
		return -1;
	}
	uint8_t *p = mtod(m, uint8_t *);
	const uint16_t tpid = be16dec(p + ETHER_OFF_TYPE);
	if (tpid != ETHERTYPE_VLAN && tpid != ETHERTYPE_QINQ) {
		log(LOG_ERR, "%s freeing buffer for unacceptable ethertype 0x%x tpid 0x%x \n", __func__,
		    (unsigned)be16dec(p + ETHER_HDR_LEN + 2), (unsigned)tpid);
		m_freem(m);
		*mp = nullptr;
		return -1;
	}
	*vid = be16dec(p + ETHER_HDR_LEN) & 0x0fffu;
	memmove(p + ETHER_VLAN_ENCAP_LEN, p, 2 * ETHER_ADDR_LEN);
	m_adj(m, ETHER_VLAN_ENCAP_LEN);
	*mp = m;
	return 0;
}

int ether_tag_src_mac_addr(struct mbuf *m)
{
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_SRC_MAC, ETHER_ADDR_LEN, M_NOWAIT);
	if (t == nullptr)
		return ENOMEM;
	m_copydata(m, ETHER_ADDR_LEN, ETHER_ADDR_LEN, reinterpret_cast<char *>(t + 1));
	m_tag_prepend(m, t);
	return 0;
}

const uint8_t *ether_aton(const char *text)
{
	static uint8_t mac[ETHER_ADDR_LEN];
	const char *p = text;
	for (int i = 0; i < ETHER_ADDR_LEN; i++) {
		uint32_t v = 0;
		int digits = 0;
		for (; digits < 3; p++, digits++) {
			const char c = *p;
			const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
			    : c >= 'A' && c <= 'F'			    ? c - 'A' + 10
									    : -1;
			if (d < 0)
				break;
			v = v * 16 + (uint32_t)d;
		}
		if (digits == 0 || v > 0xff || (i < ETHER_ADDR_LEN - 1 && *p++ != ':'))
			return nullptr;
		mac[i] = (uint8_t)v;
	}
	return mac;
}

void ether_ifdetach(struct ifd_t *) {}

int ether_modevent(void *, int type, void *)
{
	return type == MOD_LOAD || type == MOD_UNLOAD ? 0 : EOPNOTSUPP;
}

int ether_vid_check(struct ifd_t *ifd, const uint8_t *vtag, const struct ifl_t *owner)
{
	uint32_t vid = ether_vid_key(vtag);
	struct ether_vlan_node *old = vid_lookup(ifd, vid);
	if (old == nullptr || old->vn_ifl == owner)
		return 0;
	log(LOG_ERR, "%s: Address already in use for VID %d \n", ifd->ifd_name, (int)vid);
	return EADDRINUSE;
}

int ether_vid_add(struct ifl_t *ifl, const uint8_t *vtag, const struct ifl_req *, uint32_t *chan, int)
{
	struct ifd_t *ifd = ifl_get_phy_ifd(ifl);
	if (ifd == nullptr)
		return EFAULT;
	uint32_t vid = ether_vid_key(vtag);
	if (int err = ether_vid_check(ifd, vtag, ifl))
		return err;
	if (vid_lookup(ifd, vid) != nullptr)
		return 0;   // the unit's own key already
	// The unit's own tags are the node's; a unit without takes a copy of
	// the request's.
	uint8_t *blob = ifl->ifl_vtag;
	bool copied = false;
	if (blob == nullptr && vtag != nullptr) {
		blob = static_cast<uint8_t *>(malloc(vtag[0], M_RNODE, M_NOWAIT));
		if (blob == nullptr)
			return ENOMEM;
		memcpy(blob, vtag, vtag[0]);
		copied = true;
	}
	auto *vn = static_cast<struct ether_vlan_node *>(malloc(sizeof(struct ether_vlan_node), M_RNODE, M_NOWAIT | M_ZERO));
	if (vn == nullptr) {
		if (copied)
			free(blob, M_RNODE);
		return ENOMEM;
	}
	if (ifd->ifd_vid_tree.key_bytes == 0)
		patricia_root_init(&ifd->ifd_vid_tree, false, VID_KEY_LEN, 0);
	vn->vn_vid = vid;
	be32enc(vn->vn_key, vid);
	vn->vn_vtag = blob;
	vn->vn_ifl = ifl;
	patricia_node_init_length(&vn->vn_node, VID_KEY_LEN);
	if (!patricia_add(&ifd->ifd_vid_tree, &vn->vn_node)) {
		free(vn, M_RNODE);
		if (copied)
			free(blob, M_RNODE);
		return ENOMEM;
	}
	// The driver maps the VLAN to a channel of the port; a refusal undoes
	// the key.
	struct ether_vlan_chan_req cr = { vid, &vn->vn_chan, vn, 0 };
	if (ether_pfe_hooks.vlan != nullptr)
		if (int err = ether_pfe_hooks.vlan(ifl, 1, 0, &cr)) {
			patricia_delete(&ifd->ifd_vid_tree, &vn->vn_node);
			free(vn, M_RNODE);
			if (copied)
				free(blob, M_RNODE);
			return err;
		}
	if (copied)
		ifl->ifl_vtag = blob;
	if (chan != nullptr)
		*chan = vn->vn_chan;
	return 0;
}

int ether_vid_delete(struct ifl_t *ifl, struct ifl_t *owner, const uint8_t *vtag, uint32_t)
{
	struct ifd_t *ifd = ifl_get_phy_ifd(ifl);
	if (ifd == nullptr) {
		log(LOG_ERR, "%s: Unknown Device for vid\n", __func__);
		return EINVAL;
	}
	struct ether_vlan_node *vn = vid_lookup(ifd, ether_vid_key(vtag));
	if (vn == nullptr) {
		struct ifd_t *od = owner != nullptr ? owner->ifl_dev : nullptr;
		log(LOG_NOTICE, "%s: vlan not found/already deleted. link/index: %s/%d child/index: %s/%d\n", __func__,
		    ifd->ifd_name, (int)ifl->ifl_index, dev_name(od), owner != nullptr ? (int)owner->ifl_index : -1);
		return ENOENT;
	}
	VASSERT(vn->vn_ifl == (owner != nullptr ? owner : ifl));
	patricia_delete(&ifd->ifd_vid_tree, &vn->vn_node);
	// The channel goes back to the port once the engines let it go.
	struct ether_vlan_chan_req cr = { vn->vn_vid, &vn->vn_chan, vn, 0 };
	if (ether_pfe_hooks.vlan != nullptr)
		(void)ether_pfe_hooks.vlan(ifl, 2, 0, &cr);
	free(vn, M_RNODE);
	return 0;
}

void ether_do_ifchange(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t changes, uint32_t extra)
{
	if (ifd == nullptr || ifl == nullptr)
		return;
	// Units keep no MTU of their own here: the families read the device's.
	struct iffp_ifchange_args a = { changes };
	for (struct iff_t *f = ifl->ifl_family; f != nullptr; f = f->iff_next)
		if (f->iff_procs != nullptr && f->iff_procs->slot[IFFP_IFCHANGE] != nullptr)
			f->iff_procs->slot[IFFP_IFCHANGE](f, &a, extra);
	if ((extra & 0x1) != 0) {
		if ((ifl->ifl_flags & IF_DOWN_REASONS) != 0)
			ifl->ifl_kflags &= (uint16_t)~IFL_KF_ETHER_UP;
		else
			ifl->ifl_kflags |= IFL_KF_ETHER_UP;
	}
}

// A device change reaches the families of every unit: the tagged units in
// the order of their VLAN keys, or the untagged unit of a device without
// any. The reported-up bit changes after the families saw the change, so
// they still read the previous report.
void ether_ifchange(struct ifd_t *ifd, uint32_t changes)
{
	if (ifd == nullptr || (changes & 0xe) == 0)
		return;
	if (ifd->ifd_vid_tree.key_bytes == 0 || patricia_isempty(&ifd->ifd_vid_tree)) {
		ether_do_ifchange(ifd, ifl_findnext(ifd, nullptr), changes, 0);
	} else {
		for (struct patnode *n = patricia_find_next(&ifd->ifd_vid_tree, nullptr); n != nullptr;
		     n = patricia_find_next(&ifd->ifd_vid_tree, n))
			ether_do_ifchange(ifd, vlan_node_of(n)->vn_ifl, changes, 0);
	}
	if ((changes & 0x2) != 0) {
		if ((ifd->ifd_flags & IF_DOWN_REASONS) != 0 || (ifd->ifd_devflags & IFD_DEVFLAGS_DOWN) != 0)
			ifd->ifd_kflags &= (uint8_t)~IFD_KF_ETHER_UP;
		else
			ifd->ifd_kflags |= IFD_KF_ETHER_UP;
	}
}

// ---- Host 802.1p marking ----

namespace {

// Driver debugging: the frames marking leaves alone are logged.
int ether_drv_debug = 0;

constexpr int VT_TAG_COUNT = 26, VT_IN_OP = 36, VT_OUT_OP = 52;
constexpr uint8_t TAG_OP_PUSH = 1, TAG_OP_POP = 3;
constexpr int MARK_PULLUP = 62;
constexpr uint32_t LT_DSCP_MAP = 0x4, LT_DEFAULT_PRIO = 0x8;
constexpr uint16_t TYPE_IPV4 = 0x0800, TYPE_IPV6 = 0x86dd, TYPE_LLDP = 0x88cc, TYPE_SLOW = 0x8809, TYPE_EAPOL = 0x888e, TYPE_CFM = 0x8902, TYPE_0x8870 = 0x8870,
		   TYPE_MPLS = 0x8847, TYPE_MPLS_MC = 0x8848, LENGTH_MAX = 1500;

// The DSCP map's priority for an IPv4 header (-1 when the map says none).
int mapped_prio(const uint8_t *ip)
{
	uint8_t e = dscp_to_802_1_map.map[ip[1] >> 2];
	return e >= 16 ? (e & 0xf) : -1;
}

// The priority a frame's payload asks for.
int frame_prio(const struct mbuf *m, uint16_t type, const uint8_t *l3, int l3len)
{
	bool map = cos_lt_feature_status & LT_DSCP_MAP;
	bool v4 = type == TYPE_IPV4 && l3len >= 20 && (l3[0] >> 4) == 4;
	if (m->m_flags & M_CONTROL) {
		int p = map && v4 ? mapped_prio(l3) : -1;
		return p >= 0 ? p : 6;
	}
	if (type == TYPE_0x8870 || type < LENGTH_MAX)
		return 0;
	if (v4) {
		int p = map ? mapped_prio(l3) : -1;
		return p >= 0 ? p : l3[1] >> 5;
	}
	if (type == TYPE_IPV6 && l3len >= 40 && (l3[0] >> 4) == 6)
		return (l3[0] & 0x0f) >> 1;   // the traffic class's top three bits
	if ((type == TYPE_MPLS || type == TYPE_MPLS_MC) && l3len >= 4)
		return (l3[2] >> 1) & 7;
	return 0;
}

void set_pcp(uint8_t *tci, int prio)
{
	be16enc(tci, (uint16_t)((be16dec(tci) & 0x1fff) | ((prio & 7) << 13)));
}

} // namespace

uint8_t ether_get_normalized_num_tags(const struct ifl_t *ifl)
{
	const uint8_t *b = ifl != nullptr ? ifl->ifl_vtag : nullptr;
	if (b == nullptr)
		return 0;
	uint8_t n = (uint8_t)be16dec(b + VT_TAG_COUNT);
	// the tag operations lie beyond a short blob
	static const int ops[] = { VT_IN_OP, VT_OUT_OP };
	for (int at : ops) {
		if (b[0] <= at)
			break;
		if (b[at] == TAG_OP_PUSH)
			n++;
		else if (b[at] == TAG_OP_POP)
			n--;
	}
	return n;
}

struct mbuf *ether_set_vlan_user_prior(struct ifl_t *ifl, struct mbuf *m)
{
	if (m == nullptr || ifl == nullptr || (m->m_flags & M_VLAN_PRIO_SET) || ifl->ifl_subunit == 32767)
		return m;
	int want = m->m_pkthdr.len < MARK_PULLUP ? m->m_pkthdr.len : MARK_PULLUP;
	if (m->m_len < want && (m = m_pullup(m, want)) == nullptr)
		return nullptr;
	uint8_t *p = mtod(m, uint8_t *);
	int tags = ether_get_normalized_num_tags(ifl);
	if (tags == 2 && (m->m_len < 18 || be16dec(p + 16) != ETHERTYPE_VLAN))
		tags = 1;
	if (tags != 1 && tags != 2) {
		if (ether_drv_debug)
			log(LOG_WARNING, "%s: %s.%u host outbound packet has an unexpected number of tags: %u\n",
			    "ether_set_vlan_user_prior", dev_name(ifl->ifl_dev), ifl->ifl_subunit, (unsigned)tags);
		return m;
	}
	int hl = tags == 1 ? 18 : 22;
	if (m->m_len < hl)
		return m;
	uint16_t t12 = be16dec(p + 12);
	if (t12 == TYPE_LLDP || t12 == TYPE_SLOW || t12 == TYPE_EAPOL)
		return m;
	bool force = cos_lt_feature_status & LT_DEFAULT_PRIO;
	if ((be16dec(p + 14) >> 13) != 0 && !force)
		return m;
	uint16_t type = be16dec(p + hl - 2);
	if (type == TYPE_CFM)
		return m;
	int prio = force ? cos_lt_default_802dot1p : frame_prio(m, type, p + hl, m->m_len - hl);
	if (prio == 0 && !force)
		return m;
	set_pcp(p + 14, prio);
	if (tags == 2)
		set_pcp(p + 18, prio);
	return m;
}
