// The management Ethernet device: an Ethernet port whose units beside the
// untagged one carry one 802.1ad service tag (TPID 0x88A8). Received
// frames find their unit by the tag and lose it; frames of a tagged unit
// leave with it.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_vlan.h"
#include "sys/netbridge/irb.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"

namespace {

const struct ether_vtag *vtag_of(const uint8_t *blob) { return reinterpret_cast<const struct ether_vtag *>(blob); }

bool blob_valid(const uint8_t *blob) { return blob != nullptr && blob[0] >= sizeof(struct ether_vtag); }

bool blob_keyed(const uint8_t *blob) { return blob_valid(blob) && be16dec(vtag_of(blob)->outer_vid) != ETHER_VID_NONE; }

// A service tag of a management unit: one tag, TPID 0x88A8. The unit's
// copy says so in the VLAN tree's terms (inner VLAN none, one tag).
int me_blob(const uint8_t *blob, struct ether_vtag *out)
{
	if (!blob_valid(blob))
		return EINVAL;
	const struct ether_vtag *v = vtag_of(blob);
	if (be16dec(v->tag_count) > 1 || be16dec(v->outer_tpid) != ETHERTYPE_QINQ)
		return EINVAL;
	memcpy(out, blob, sizeof(*out));
	out->len = sizeof(*out);
	be16enc(out->inner_vid, ETHER_VID_NONE);
	be16enc(out->tag_count, 1);
	return 0;
}

bool pull(struct mbuf **mp, int len)
{
	if ((*mp)->m_len >= len)
		return true;
	return (*mp = m_pullup(*mp, len)) != nullptr;
}

// A request like arg's whose tags are the unit's copy.
int with_blob(struct ifd_t *ifd, struct ifl_t *ifl, int op, struct ifl_config_arg *arg, const struct ether_vtag *blob)
{
	struct ifl_req lr = *arg->lreq;
	lr.vtag = reinterpret_cast<const uint8_t *>(blob);
	struct ifl_config_arg a = *arg;
	a.lreq = &lr;
	int e = op == IFR_ADD ? ether_ifl_add(ifd, &a, true) : ether_iflconfig(ifd, ifl, op, &a);
	arg->result = a.result;
	return e;
}

} // namespace

int me_ifattach(struct ifd_t *ifd, struct ether_dev *ed)
{
	if (ifd == nullptr || ed == nullptr)
		return EINVAL;
	ifd->ifd_iflconfig = me_ether_iflconfig;
	ifd->ifd_media.ifm_addrlen = ETHER_ADDR_LEN;
	ifd->ifd_media.ifm_hdrlen = ETHER_HDR_LEN;
	if (ifd->ifd_media.ifm_mtu == 0)
		ifd->ifd_media.ifm_mtu = ETHER_MTU + ETHER_HDR_LEN;
	ifd->ifd_attr = 3;
	ed->ed_input = me_ether_input;
	return ether_ifattach(ifd, ed);
}

struct ifl_t *me_untagged_ifl(struct ifd_t *ifd) { return ether_untagged_ifl(ifd); }

int me_ether_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	struct ether_vtag blob;
	switch (op) {
	case IFR_ADD:
		if (ifd == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		if (arg->lreq->vtag != nullptr && !blob_valid(arg->lreq->vtag))
			return EINVAL;
		if (blob_keyed(arg->lreq->vtag)) {
			if (int e = me_blob(arg->lreq->vtag, &blob))
				return e;
			return with_blob(ifd, nullptr, op, arg, &blob);
		}
		// one untagged unit, beside any number of tagged ones
		if (me_untagged_ifl(ifd) != nullptr)
			return EEXIST;
		return ether_ifl_add(ifd, arg, true);
	case IFR_CHANGE:
		if (ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		if (blob_keyed(arg->lreq->vtag)) {
			// new tags need old ones: the untagged unit stays untagged
			if (!blob_keyed(ifl->ifl_vtag))
				return EINVAL;
			if (int e = me_blob(arg->lreq->vtag, &blob))
				return e;
			return with_blob(ifd, ifl, op, arg, &blob);
		}
		return ether_iflconfig(ifd, ifl, op, varg);
	default:
		return ether_iflconfig(ifd, ifl, op, varg);
	}
}

int me_strip_vhdr(struct mbuf **mp)
{
	if (!pull(mp, ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN))
		return ENOBUFS;
	struct mbuf *m = *mp;
	uint8_t addrs[12];
	memcpy(addrs, mtod(m, uint8_t *), 12);
	m_adj(m, ETHER_VLAN_ENCAP_LEN);
	memcpy(mtod(m, uint8_t *), addrs, 12);
	return 0;
}

void me_ether_input(struct ifd_t *ifd, struct mbuf *m) { ether_vtag_input(ifd, m, true); }

int me_if_process(struct ifd_t *ifd, struct mbuf **mp)
{
	struct mbuf *m = *mp;
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.fwdidx);
	if (ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_porttype == IRB_PORTTYPE)
		ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
	if (ifl == nullptr || ifl->ifl_dev != ifd || !blob_keyed(ifl->ifl_vtag))
		return 0;
	uint16_t vid = be16dec(vtag_of(ifl->ifl_vtag)->outer_vid) & 0x0fff;
	// the header gains the unit's service tag, priority 0
	*mp = ether_tag_insert(m, ETHERTYPE_QINQ, vid);
	return *mp != nullptr ? 0 : -1;
}
