// The cross-connect family of ATM units: one own next hop, also held by
// the unit's circuit, frames out through the port, and the unit's
// received frames to its cross-connect route.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/netccc/ccc.h"
#include "sys/netccc/ccc_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"

namespace {

// Unit encapsulations of the translational kinds.
constexpr uint8_t ATM_ENCAPS_TCC = 35, ATM_ENCAPS_TCC_EXT = 43;
constexpr uint32_t ATM_NH_KFLAGS = RNHKF_DEL_SETS_RELEASED | RNHKF_REP_ADD_OK;

const struct ccc::nh_kind atm_nh = { ccc_atm_output, ccc_atm_tag_output, false, ATM_NH_KFLAGS };

// The unit that carries an aggregated ATM device's traffic (its up
// member's unit of the same number); any other unit is its own. Null when
// a container has no member up.
struct ifl_t *active_unit(struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr || !atm_is_container_ifd(ifl->ifl_dev))
		return ifl;
	struct ifd_t *ifd = nullptr;
	struct ifl_t *up = nullptr;
	if (atm_cont_hooks.get_up != nullptr)
		atm_cont_hooks.get_up(ifl->ifl_dev, ifl, &ifd, &up);
	return up != ifl ? up : nullptr;
}

// The circuit of the unit that carries the traffic.
struct vpci_node *unit_vc(struct ifl_t *ifl)
{
	struct ifl_t *u = active_unit(ifl);
	return u != nullptr && atm_unit(u) != nullptr ? vpci_node_from_vpci_tree(u, atm_unit(u)->chan_handle) : nullptr;
}

// Out through the active unit's device: ENETDOWN when a container has no
// member up.
int atm_send(struct rnh_t *nh, void *m, bool strip_label)
{
	struct ifl_t *ifl = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	if (ifl != nullptr && active_unit(ifl) == nullptr) {
		m_freem(static_cast<struct mbuf *>(m));
		return ENETDOWN;
	}
	return ccc::send_out(nh, static_cast<struct mbuf *>(m), strip_label);
}

} // namespace

int ccc_atm_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	if (int e = ccc::nhrequest(iff, args, atm_nh))
		return e;
	struct ifl_t *ifl = iff->iff_ifl;
	if (struct vpci_node *vc = unit_vc(ifl))
		vc->vn_nh = iff->iff_nh;
	else
		log(LOG_DEBUG, "%s:(%s) ADD vn->vn_nh vpcinode not found \n", "ccc_atm_nhrequest",
		    ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "");
	return 0;
}

int ccc_atm_nhfree(struct iff_t *iff, void *nh, uint32_t)
{
	// the circuit lets go too: it must not name a freed next hop
	if (struct vpci_node *vc = iff != nullptr ? unit_vc(iff->iff_ifl) : nullptr)
		if (vc->vn_nh == nh)
			vc->vn_nh = nullptr;
	return ccc::nhfree(iff, nh);
}

int ccc_atm_getrewrite(struct iff_t *, void *, uint32_t) { return 0; }

namespace {

uint8_t atm_af(struct ifl_t *ifl, const struct iff_req *)
{
	return ifl->ifl_encaps == ATM_ENCAPS_TCC || ifl->ifl_encaps == ATM_ENCAPS_TCC_EXT ? AF_TCC : AF_CCC;
}

uint32_t atm_mtu(struct ifl_t *ifl, const struct iff_req *)
{
	return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
}

void atm_deleting(struct iff_t *f)
{
	if (struct vpci_node *vc = unit_vc(f->iff_ifl))
		if (vc->vn_nh == f->iff_nh)
			vc->vn_nh = nullptr;
}

const struct ccc::fam_ops atm_ops = { &ccc_atm_procs, atm_af, atm_mtu, false, nullptr, nullptr, atm_deleting };

void ccc_atm_sysinit(void *)
{
	atm_ccc_hooks.iffconfig = ccc_atm_iffconfig;
	atm_ccc_hooks.input = ccc_atm_input;
}

} // namespace

constinit const struct iff_procs_t ccc_atm_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, ccc_atm_nhrequest }, { IFFP_NHFREE, ccc_atm_nhfree }, { IFFP_GETREWRITE, ccc_atm_getrewrite },
});

int ccc_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg)
{
	return ccc::fam_config(atm_ops, ifl, iff, op, arg);
}

int ccc_atm_output(struct rnh_t *nh, void *m, int)
{
	return atm_send(nh, m, false);
}

int ccc_atm_tag_output(struct rnh_t *nh, void *m, int)
{
	return atm_send(nh, m, true);
}

int ccc_atm_input(struct ifl_t *ifl, struct mbuf *m)
{
	return ccc::input(ifl, m);
}

SYSINIT(ccc_atm, SI_SUB_INIT_IF, SI_ORDER_MIDDLE, ccc_atm_sysinit, nullptr);
