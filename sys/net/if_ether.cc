// Ethernet encapsulation: the receive dispatch by Ethernet type, frame
// output through the device's controller, and the family configuration
// that Ethernet devices offer.
#include "sys/net/if_ether.h"

#include "sys/mbuf.h"
#include "sys/net/if.h"
#include "sys/net/if_req.h"
#include "sys/net/if_var.h"
#include "sys/net/ifl_idx_mgr.h"
#include "sys/net/netisr.h"
#include "sys/nettnp/tnp.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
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
	// A device without its filter list cannot be attached.
	int err = i802_filter_init(&ifd->ifd_filter, ed->ed_mac, M_WAITOK);
	if (err != 0)
		return err;
	err = ifd_attach(ifd);
	if (err != 0) {
		i802_filter_free(&ifd->ifd_filter);
		return err;
	}
	auto *ifl = static_cast<struct ifl_t *>(malloc(sizeof(struct ifl_t) + 128, M_ETHERIFL, M_WAITOK | M_ZERO));
	ifl->ifl_subunit = 0;
	ifl->ifl_kflags = IFL_KF_ETHER_UP;
	err = ifl_attach(ifd, ifl, 0, 1);
	if (err != 0) {
		free(ifl, M_ETHERIFL);
		ifd_detach(ifd);
		i802_filter_free(&ifd->ifd_filter);
	}
	return err;
}

namespace {

// Unit flags a request may set, with and without state replication.
constexpr uint32_t ETHER_IFL_FLAGS_REP = 0xF9FFBDDF;
constexpr uint32_t ETHER_IFL_FLAGS = 0xF99FADD6;
constexpr uint8_t ETHER_LINKTYPE_PLAIN = 3;
constexpr uint8_t ETHER_ENCAPS_DEFAULT = 14;
constexpr uint32_t ETHER_IFL_EXTRA = 128;   // the interface-stack area behind the unit

uint32_t ether_ifl_flags(uint32_t requested)
{
	return requested & (if_platform()->is_rep ? ETHER_IFL_FLAGS_REP : ETHER_IFL_FLAGS);
}

// Devices whose untagged units need not be unit 0.
bool ether_any_unit_number(const char *name)
{
	static const char *const prefixes[] = { "em", "bme", "me", "fte", "bfte" };
	for (const char *p : prefixes)
		if (strncmp(name, p, strlen(p)) == 0)
			return true;
	return false;
}

int ether_ifl_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	// An untagged port has one unit, and on most ports that is unit 0.
	if (ifl_findnext(ifd, nullptr) != nullptr)
		return EEXIST;
	if (lr->unit != 0 && !ether_any_unit_number(ifd->ifd_name))
		return EINVAL;
	auto *ifl = static_cast<struct ifl_t *>(
	    malloc(sizeof(struct ifl_t) + ETHER_IFL_EXTRA, M_ETHERIFL, M_NOWAIT | M_ZERO));
	if (ifl == nullptr)
		return ENOMEM;
	ifl->ifl_subunit = lr->unit;
	ifl->ifl_flags = ether_ifl_flags(lr->flags);
	ifl->ifl_linktype = ETHER_LINKTYPE_PLAIN;
	ifl->ifl_encaps = ETHER_ENCAPS_DEFAULT;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_aux_id = lr->aux_id;
	int err = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0);
	if (err != 0) {
		free(ifl, M_ETHERIFL);
		return err;
	}
	arg->result = ifl;
	return 0;
}

int ether_ifl_change(struct ifl_t *ifl, const struct ifl_req *lr)
{
	uint32_t what = 0, flags = ether_ifl_flags(lr->flags);
	if (lr->snmp_id != 0 && lr->snmp_id != ifl->ifl_snmp_id) {
		ifl->ifl_snmp_id = lr->snmp_id;
		what |= 0x20;
	}
	if (flags != ifl->ifl_flags) {
		ifl->ifl_flags = flags;
		what |= 0x2;
	}
	if (what != 0)
		ifl_change(ifl, what);
	return 0;
}

} // namespace

int ether_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	switch (op) {
	case IFR_ADD:
		if (ifd == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return ether_ifl_add(ifd, arg);
	case IFR_CHANGE:
		if (ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return ether_ifl_change(ifl, arg->lreq);
	case IFR_DELETE:
		if (ifl == nullptr)
			return EINVAL;
		if (ifl->ifl_family != nullptr)
			return EISCONN;
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(ifl, M_ETHERIFL);
		return 0;
	case IFR_GET:
		return 0;
	default:
		return EOPNOTSUPP;
	}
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
