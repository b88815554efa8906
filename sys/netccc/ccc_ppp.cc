// The cross-connect family of PPP and Cisco HDLC units, and the devices of
// the PPP and Cisco HDLC cross-connect kinds with their one unit: its hooks,
// its input to the cross-connect route, its keepalive reset, and the frames
// that tell the link's far end when the cross-connect goes down.
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/netccc/ccc.h"
#include "sys/netccc/ccc_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"

MALLOC_DECLARE(M_IFLOGICAL);

namespace {

constexpr uint32_t PPP_NH_KFLAGS = RNHKF_DEL_SETS_RELEASED | RNHKF_REP_ADD_OK;
// User-space PPP units: the translational family, 4 bytes of PPP header.
constexpr uint8_t LINK_UPPP = 20;
constexpr uint32_t UPPP_HDR = 4;
constexpr uint64_t IFFF_HARDWON = 0x4;
// A family flag that keeps the far end unsignalled (word 1).
constexpr uint64_t IFFF_NO_CCC_SIGNAL = 0x80000;

// Unit flags.
constexpr uint32_t IFL_HARDDOWN = 0x1, IFL_DOWN = 0x2, IFL_P2P = 0x10;
constexpr uint32_t IFL_FLAGS = 0xf99fadd6, IFL_FLAGS_REP = 0xf9ffbddf;
constexpr uint32_t IFL_CHG_FLAGS = 0x1;
constexpr uint32_t IFD_LINKDOWN = 0x8;

// Device link kinds and the unit encapsulations they give.
constexpr uint8_t LINK_PPP_CCC = IFML_PPP_CCC, LINK_CHDLC_CCC = IFML_CISCOHDLC_CCC, LINK_CHDLC_TCC = IFML_PPP_TCC;
constexpr uint8_t ENC_PPP_CCC = 19, ENC_CHDLC_CCC = 25, ENC_CHDLC_TCC = 54;
constexpr uint8_t LINK_CCC_UNIT = 10;

constexpr int CCC_DOWN_FRAMES = 5;

// An LCP Terminate-Request: address, control, LCP, code 5, id 0, length 4.
constexpr uint8_t CCC_LCP_TERM_REQ[] = { 0xff, 0x03, 0xc0, 0x21, 0x05, 0x00, 0x00, 0x04 };

const struct ccc::nh_kind ppp_nh = { ccc_ppp_output, ccc_ppp_tag_output, false, PPP_NH_KFLAGS };

} // namespace

int ccc_ppp_nhrequest(struct iff_t *iff, void *args, uint32_t) { return ccc::nhrequest(iff, args, ppp_nh); }
int ccc_ppp_nhfree(struct iff_t *iff, void *nh, uint32_t) { return ccc::nhfree(iff, nh); }
int ccc_ppp_getrewrite(struct iff_t *, void *, uint32_t) { return 0; }

namespace {

uint32_t dev_mtu(const struct ifl_t *ifl)
{
	return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
}

uint8_t ppp_af(struct ifl_t *ifl, const struct iff_req *r)
{
	if (ifl->ifl_linktype == LINK_UPPP)
		return AF_TCC;
	return r->af != 0 ? r->af : AF_CCC;
}

uint32_t ppp_mtu(struct ifl_t *ifl, const struct iff_req *)
{
	const uint32_t m = dev_mtu(ifl);
	if (ifl->ifl_linktype != LINK_UPPP)
		return m;
	return m > UPPP_HDR ? m - UPPP_HDR : 0;
}

bool uppp_unit(struct ifl_t *ifl)
{
	return ifl->ifl_linktype == LINK_UPPP && is_ppp_ifl(ifl);
}

int ppp_added(struct ifl_t *ifl, struct iff_t *f, const struct iff_req *r)
{
	if (uppp_unit(ifl)) {
		if (!ccc::is_rep())
			f->iff_flags |= IFFF_HARDWON;
		if (int e = uppp_iff_add_handle_tlvs(ifl, f, r))
			return e;
	}
	(void)ccc_nhchange(f, nullptr);
	return 0;
}

int ppp_pre_change(struct ifl_t *ifl, struct iff_t *f, const struct iff_req *r)
{
	if (!uppp_unit(ifl))
		return 0;
	uint32_t changed = 0;
	if (int e = uppp_iff_change(ifl, f, r, &changed))
		return e;
	if (r->flags & IFFR_F_POINTCHANGE) {
		if (changed != 0)
			iff_change(f);
		return -1;
	}
	return 0;
}

void ppp_deleting(struct iff_t *f)
{
	if (f->iff_ifl != nullptr && uppp_unit(f->iff_ifl))
		uppp_iff_cleanup(f);
}

const struct ccc::fam_ops ppp_ops = { &ccc_ppp_procs, ppp_af, ppp_mtu, true, ppp_added, ppp_pre_change,
	ppp_deleting };

bool ccc_device(const struct ifd_t *ifd)
{
	const uint8_t l = ifd->ifd_media.ifm_link;
	return l == LINK_PPP_CCC || l == LINK_CHDLC_CCC || l == LINK_CHDLC_TCC;
}

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	if (!ccc_device(ifd))
		return EOPNOTSUPP;
	if (ifl_find(ifd, 0) != nullptr)
		return EEXIST;
	auto *ifl = static_cast<struct ifl_t *>(malloc(sizeof(struct ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (ifl == nullptr)
		return ENOMEM;
	ifl->ifl_subunit = 0;
	ifl->ifl_linktype = LINK_CCC_UNIT;
	switch (ifd->ifd_media.ifm_link) {
	case LINK_CHDLC_CCC: ifl->ifl_encaps = ENC_CHDLC_CCC; break;
	case LINK_CHDLC_TCC: ifl->ifl_encaps = ENC_CHDLC_TCC; break;
	default: ifl->ifl_encaps = ENC_PPP_CCC; break;
	}
	ifl->ifl_flags = (lr->ifl_flags & (ccc::is_rep() ? IFL_FLAGS_REP : IFL_FLAGS)) | IFL_P2P;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_bandwidth = lr->rate != 0 ? lr->rate : ifd->ifd_media.ifm_speed;
	ifl->ifl_lrid = (uint8_t)lr->lrid;
	ifl->ifl_dev = ifd;
	if (int e = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) {
		free(ifl, M_IFLOGICAL);
		return e;
	}
	arg->result = ifl;
	return 0;
}

int unit_change(struct ifd_t *ifd, struct ifl_t *ifl, const struct ifl_req *lr)
{
	if (ccc::is_rep() && ccc_ppp_ifl_is_ccc(ifl))
		ccc_ppp_ifl_ccc_status_change(ifd, ifl, (lr->ifl_flags & IFL_F_CCCDOWN) != 0);
	const uint32_t down = lr->ifl_flags & IFL_DOWN;
	if ((ifl->ifl_flags & IFL_DOWN) != down) {
		ifl->ifl_flags = (ifl->ifl_flags & ~IFL_DOWN) | down;
		ifl_change(ifl, IFL_CHG_FLAGS);
	}
	return 0;
}

int unit_delete(struct ifl_t *ifl, struct ifl_config_arg *arg)
{
	if (ifl->ifl_family != nullptr)
		return EISCONN;
	ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
	free(ifl, M_IFLOGICAL);
	if (arg != nullptr)
		arg->result = nullptr;
	return 0;
}

// One signalling frame, marked as the kernel's own, out of the unit.
void signal_frame(struct ifl_t *ifl, const uint8_t *bytes, uint32_t len)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd->ifd_output == nullptr || mb_mbuf_loaded())
		return;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return;
	memcpy(mtod(m, uint8_t *), bytes, len);
	m->m_len = m->m_pkthdr.len = (int)len;
	m->m_flags |= M_CONTROL;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	(void)ifd->ifd_output(ifd, m);
}

// A SLARP keepalive the far end reads as a sequence mismatch.
void slarp_ooseq(uint8_t (&f)[SLARP_FRAME_LEN])
{
	struct chdlc_hdr h = { CHDLC_BROADCAST, 0, {} };
	be16enc(h.protocol, CHDLC_SLARP);
	struct slarp_pkt p = {};
	be32enc(p.type, SLARP_KEEPALIVE);
	be32enc(p.par1, 0);
	be32enc(p.par2, 0xffffffffu);
	be16enc(p.rel, 0xffff);
	const uint32_t ms = (uint32_t)time_uptime * 1000u;
	be16enc(p.time_hi, (uint16_t)(ms >> 16));
	be16enc(p.time_lo, (uint16_t)ms);
	memcpy(f, &h, sizeof(h));
	memcpy(f + sizeof(h), &p, sizeof(p));
}

const char *dev_name(const struct ifl_t *ifl)
{
	return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
}

int ccc_ppp_dev_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg)
{
	return ccc_ppp_iflconfig(ifd, ifl, op, static_cast<struct ifl_config_arg *>(arg));
}

void ccc_ppp_sysinit(void *)
{
	sppp_family_hooks.ccc_iffconfig = ccc_ppp_iffconfig;
}

} // namespace

constinit const struct iff_procs_t ccc_ppp_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, ccc_ppp_nhrequest }, { IFFP_NHFREE, ccc_ppp_nhfree }, { IFFP_GETREWRITE, ccc_ppp_getrewrite },
});

int ccc_ppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg)
{
	return ccc::fam_config(ppp_ops, ifl, iff, op, arg);
}

int ccc_ppp_output(struct rnh_t *nh, void *m, int)
{
	return ccc::send_out(nh, static_cast<struct mbuf *>(m), false);
}

int ccc_ppp_tag_output(struct rnh_t *nh, void *m, int)
{
	return ccc::send_out(nh, static_cast<struct mbuf *>(m), true);
}

bool ccc_ppp_ifl_is_ccc(const struct ifl_t *ifl)
{
	return ifl != nullptr &&
	    (ifl->ifl_encaps == ENC_PPP_CCC || ifl->ifl_encaps == ENC_CHDLC_CCC || ifl->ifl_encaps == ENC_CHDLC_TCC);
}

int ccc_ppp_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, struct ifl_config_arg *arg)
{
	if (ifd == nullptr)
		return EINVAL;
	switch (op) {
	case IFR_ADD:
	case IFR_CHANGE: {
		const struct ifl_req *lr = arg != nullptr ? arg->lreq : nullptr;
		if (lr == nullptr)
			return EINVAL;
		if (lr->unit != 0 || lr->lladdr != nullptr)
			return EINVAL;
		if (op == IFR_ADD)
			return unit_add(ifd, arg);
		return ifl != nullptr ? unit_change(ifd, ifl, lr) : EINVAL;
	}
	case IFR_DELETE:
		return ifl != nullptr ? unit_delete(ifl, arg) : EINVAL;
	default:
		return 0;
	}
}

int ccc_ppp_dev_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *argp)
{
	auto *arg = static_cast<struct iff_config_arg *>(argp);
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	if (ifl == nullptr)
		return EINVAL;
	// the unit of these devices carries nothing but the cross-connect
	if (af != AF_CCC && af != AF_TCC)
		return EPFNOSUPPORT;
	return ccc_ppp_iffconfig(ifl, iff, op, argp);
}

int ccc_ppp_input(struct ifd_t *ifd, struct mbuf *m)
{
	struct ifl_t *ifl = ifd != nullptr ? ifl_find(ifd, 0) : nullptr;
	if (ifl == nullptr || (ifd->ifd_flags & IFD_LINKDOWN) || (ifl->ifl_flags & IFL_DOWN)) {
		m_freem(m);
		return 0;
	}
	return ccc::input(ifl, m);
}

int ccc_ppp_ifl_input(struct ifl_t *rcv, struct mbuf *m)
{
	return ccc_ppp_input(rcv != nullptr ? rcv->ifl_dev : nullptr, m);
}

uint32_t ccc_reset_ka(struct ifd_t *ifd, uint16_t flags)
{
	uint32_t changed = 0;
	if (ifd == nullptr)
		return 0;
	if (ifd->ifd_flags & IFD_LINKDOWN) {
		ifd->ifd_flags &= ~IFD_LINKDOWN;
		changed |= CCC_KA_DEV_CHANGED;
	}
	struct ifl_t *ifl = ifl_find(ifd, 0);
	if (ifl == nullptr)
		return changed;
	if (flags & 0x4) {
		ifl->ifl_flags &= ~IFL_HARDDOWN;
	} else if (flags & 0x2) {
		ifl->ifl_flags |= IFL_HARDDOWN;
		ifl_change(ifl, IFL_CHG_FLAGS);
	} else if (ifl->ifl_flags & IFL_HARDDOWN) {
		ifl->ifl_flags &= ~IFL_HARDDOWN;
		ifl_change(ifl, IFL_CHG_FLAGS);
	}
	return changed | CCC_KA_UNIT_CHANGED;
}

void ccc_ppp_ifl_ccc_status_change(struct ifd_t *ifd, struct ifl_t *ifl, bool down)
{
	if (ifd == nullptr || ifl == nullptr)
		return;
	// Device-level mode asks the driver's cross-connect mode query, which
	// no driver of this system offers: the unit signals on its own.
	if ((ifd->ifd_flags & 0x2) || (ifl->ifl_flags & (IFL_HARDDOWN | IFL_DOWN)))
		return;
	if (down) {
		if (ifl->ifl_flags & IFL_F_CCCDOWN)
			return;
		log(LOG_WARNING, "IFL %s.%u: Setting the CCC down status\n", dev_name(ifl), ifl->ifl_subunit);
		ifl->ifl_flags |= IFL_F_CCCDOWN;
		ifl_change(ifl, IFL_CHG_FLAGS);
		if (ifl->ifl_family != nullptr && (ifl->ifl_family->iff_flags & IFFF_NO_CCC_SIGNAL))
			return;
		if (ifl->ifl_encaps == ENC_CHDLC_TCC)
			return;
		for (int i = 0; i < CCC_DOWN_FRAMES; i++) {
			if (ifl->ifl_encaps == ENC_PPP_CCC) {
				signal_frame(ifl, CCC_LCP_TERM_REQ, sizeof(CCC_LCP_TERM_REQ));
			} else {
				uint8_t f[SLARP_FRAME_LEN];
				slarp_ooseq(f);
				signal_frame(ifl, f, sizeof(f));
			}
		}
		return;
	}
	if (!(ifl->ifl_flags & IFL_F_CCCDOWN))
		return;
	log(LOG_WARNING, "IFL %s.%u: Clearing the CCC down status\n", dev_name(ifl), ifl->ifl_subunit);
	ifl->ifl_flags &= ~IFL_F_CCCDOWN;
	ifl_change(ifl, IFL_CHG_FLAGS);
}

int ccc_ppp_install(struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return EINVAL;
	ifd->ifd_iflconfig = ccc_ppp_dev_iflconfig;
	ifd->ifd_iffconfig = ccc_ppp_dev_iffconfig;
	ifd->ifd_input = ccc_ppp_ifl_input;
	ifd->ifd_media.ifm_hdrlen = 4;
	return 0;
}

SYSINIT(ccc_ppp, SI_SUB_INIT_IF, SI_ORDER_MIDDLE, ccc_ppp_sysinit, nullptr);
