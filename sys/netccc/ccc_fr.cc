// The cross-connect family of Frame Relay units: one own next hop, frames
// out through the unit's device, and the unit's received frames (header
// and all) to its cross-connect route.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/netccc/ccc.h"
#include "sys/netccc/ccc_var.h"
#include "sys/sys/kernel.h"

namespace {

// Unit encapsulations of the translational kinds.
constexpr uint8_t FR_ENCAPS_TCC = 71, FR_ENCAPS_TCC_EXT = 36;
constexpr uint32_t FR_NH_KFLAGS = RNHKF_DEL_SETS_RELEASED | RNHKF_REP_ADD_OK;

const struct ccc::nh_kind ccc_fr_nh = { ccc_fr_output, ccc_fr_tag_output, false, FR_NH_KFLAGS };

} // namespace

int ccc_fr_nhrequest(struct iff_t *iff, void *args, uint32_t) { return ccc::nhrequest(iff, args, ccc_fr_nh); }
int ccc_fr_nhfree(struct iff_t *iff, void *nh, uint32_t) { return ccc::nhfree(iff, nh); }
int ccc_fr_getrewrite(struct iff_t *, void *, uint32_t) { return 0; }

namespace {

uint8_t fr_af(struct ifl_t *ifl, const struct iff_req *)
{
	return ifl->ifl_encaps == FR_ENCAPS_TCC || ifl->ifl_encaps == FR_ENCAPS_TCC_EXT ? AF_TCC : AF_CCC;
}

uint32_t fr_mtu(struct ifl_t *ifl, const struct iff_req *)
{
	return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
}

const struct ccc::fam_ops fr_ops = { &ccc_fr_procs, fr_af, fr_mtu, true, nullptr, nullptr, nullptr };

void ccc_fr_sysinit(void *)
{
	lt_ccc_hooks.fr_procs = &ccc_lt_fr_procs;
	lt_ccc_hooks.xt_fr_procs = &ccc_xt_fr_procs;
	fr_family_hooks.ccc_iffconfig = ccc_fr_iffconfig;
	fr_input_hooks.ccc_input = ccc_fr_input;
}

} // namespace

constinit const struct iff_procs_t ccc_fr_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, ccc_fr_nhrequest }, { IFFP_NHFREE, ccc_fr_nhfree }, { IFFP_GETREWRITE, ccc_fr_getrewrite },
});
// Logical tunnel and xt units of the Frame Relay kinds.
constinit const struct iff_procs_t ccc_lt_fr_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, ccc_fr_nhrequest }, { IFFP_NHFREE, ccc_fr_nhfree }, { IFFP_GETREWRITE, ccc_fr_getrewrite },
});
constinit const struct iff_procs_t ccc_xt_fr_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, ccc_fr_nhrequest }, { IFFP_NHFREE, ccc_fr_nhfree }, { IFFP_GETREWRITE, ccc_fr_getrewrite },
});

int ccc_fr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg)
{
	return ccc::fam_config(fr_ops, ifl, iff, op, arg);
}

int ccc_fr_output(struct rnh_t *nh, void *m, int)
{
	return ccc::send_out(nh, static_cast<struct mbuf *>(m), false);
}

int ccc_fr_tag_output(struct rnh_t *nh, void *m, int)
{
	return ccc::send_out(nh, static_cast<struct mbuf *>(m), true);
}

int ccc_fr_input(struct ifl_t *ifl, struct mbuf *m)
{
	return ccc::input(ifl, m);
}

SYSINIT(ccc_fr, SI_SUB_INIT_IF, SI_ORDER_MIDDLE, ccc_fr_sysinit, nullptr);
