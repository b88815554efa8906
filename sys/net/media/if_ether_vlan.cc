// The VLAN tree of an Ethernet device: per tagged unit one key of its
// outer (and inner) VLAN id, through which the receive path and the media
// drivers find the unit that owns a VLAN.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/tree/radix.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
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

struct ifl_t *ether_vlan_ifl_find(struct ifd_t *ifd, const uint8_t *vtag)
{
	struct ether_vlan_node *vn = vid_lookup(ifd, ether_vid_key(vtag));
	return vn ? vn->vn_ifl : nullptr;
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
