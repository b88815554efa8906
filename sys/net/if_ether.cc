// Ethernet encapsulation: the receive dispatch by Ethernet type, frame
// output through the device's controller, and the family configuration
// that Ethernet devices offer.
#include "sys/net/if_ether.h"

#include "sys/mbuf.h"
#include "sys/net/if.h"
#include "sys/net/if_req.h"
#include "sys/net/if_var.h"
#include "sys/net/netisr.h"
#include "sys/nettnp/tnp.h"
#include "sys/sys/endian.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_ETHERIFL, "etherifl", "Ethernet units");

int ether_ifattach(struct ifd_t *ifd, struct ether_dev *ed)
{
	ed->ed_ifd = ifd;
	ifd->ifd_lladdr = ed;
	ifd->ifd_media.ifm_type = 3;
	ifd->ifd_media.ifm_fpc_slot = 255;
	ifd->ifd_iffconfig = ether_iffconfig;
	int err = ifd_attach(ifd);
	if (err != 0)
		return err;
	auto *ifl = static_cast<struct ifl_t *>(malloc(sizeof(struct ifl_t) + 128, M_ETHERIFL, M_WAITOK | M_ZERO));
	ifl->ifl_subunit = 0;
	ifl->ifl_kflags = IFL_KF_ETHER_UP;
	err = ifl_attach(ifd, ifl, 0, 1);
	if (err != 0) {
		free(ifl, M_ETHERIFL);
		ifd_detach(ifd);
	}
	return err;
}

int ether_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	uint8_t af = iff != nullptr ? iff->iff_af : arg->freq != nullptr ? arg->freq->af : 0;
	if (af != AF_TNP)
		return EAFNOSUPPORT;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg->ifl;
	if (ifl == nullptr)
		return EINVAL;
	uint16_t rtbid = arg->freq != nullptr ? arg->freq->rtbid : 0;
	uint64_t flags = arg->freq != nullptr ? arg->freq->flags : 0;
	return tnp_ether_iffconfig(ifl, iff, op, 0, flags, rtbid, &arg->result);
}

// Frames of the chassis transport go to its own queue, the unit they came
// in on recorded with them.
static void tnp_enqueue(struct ifl_t *ifl, struct mbuf *m)
{
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	IF_LOCK(&tnpintrq);
	if (ifq_full(&tnpintrq)) {
		IF_DROP(&tnpintrq);
		IF_UNLOCK(&tnpintrq);
		m_freem(m);
		return;
	}
	ifq_enqueue_locked(&tnpintrq, m);
	IF_UNLOCK(&tnpintrq);
	netisr_dispatch(NETISR_TNP, m);
}

void ether_input_internal(struct ifl_t *ifl, struct mbuf *m)
{
	struct ether_dev *ed = ifl != nullptr ? ether_dev_of(ifl->ifl_dev) : nullptr;
	if (m->m_pkthdr.len < ETHER_HDR_LEN || (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) {
		if (m != nullptr)
			m_freem(m);
		if (ed != nullptr)
			ed->ed_ierrors++;
		return;
	}
	if (ed != nullptr) {
		ed->ed_ipackets++;
		ed->ed_ibytes += (uint64_t)m->m_pkthdr.len;
	}
	uint16_t type = be16dec(mtod(m, uint8_t *) + ETHER_OFF_TYPE);
	if (type == ETHERTYPE_TNP && ifl != nullptr && iff_find(ifl, AF_TNP) != nullptr) {
		tnp_enqueue(ifl, m);
		return;
	}
	if (ed != nullptr)
		ed->ed_noproto++;
	m_freem(m);
}

void me_ether_input(struct ifl_t *ifl, struct mbuf *m) { ether_input_internal(ifl, m); }

int ether_output_frame(struct ifl_t *ifl, struct mbuf *m)
{
	struct ether_dev *ed = ifl != nullptr ? ether_dev_of(ifl->ifl_dev) : nullptr;
	if (ed == nullptr || ed->ed_output == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	ed->ed_opackets++;
	ed->ed_obytes += (uint64_t)m->m_pkthdr.len;
	return ed->ed_output(ed, m);
}
