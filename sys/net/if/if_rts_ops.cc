// Registration points of the interface model: the routing-socket layer's
// ifstate and report operations, and the calls into neighbouring
// subsystems. Until their owners register, the slots are no-ops: the
// interface model goes on as if each call had succeeded.
#include "sys/net/if/if.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/hook_noop.h"
#include "sys/sys/libkern.h"

namespace {

int attach_ifd(struct ifd_t *) { return 0; }
int attach_ifl(struct ifd_t *, struct ifl_t *) { return 0; }
int attach_iff(struct ifl_t *, struct iff_t *) { return 0; }
int attach_ifa(struct ifa_t *) { return 0; }
int attach_ifvc(struct ifvc_t *) { return 0; }
int attach_ifvp(struct ifvp_t *) { return 0; }
void change_ifd(struct ifd_t *, uint32_t, const struct ifd_alarm_info *) {}
void change_ifl(struct ifl_t *, uint32_t) {}
void change_iff(struct iff_t *) {}
void change_ifa(struct ifa_t *, uint32_t) {}
void change_ifvc(struct ifvc_t *) {}
void change_ifvp(struct ifvp_t *) {}
void detach_ifd(struct ifd_t *) {}
void detach_ifl(struct ifl_t *, uint16_t, uint8_t) {}
void detach_iff(struct iff_t *) {}
void detach_ifa(struct ifa_t *) {}
void detach_ifvc(struct ifvc_t *) {}
void detach_ifvp(struct ifvp_t *) {}
void report_ifd(int, struct ifd_t *, uint32_t) {}
void report_ifl(int, struct ifl_t *, uint32_t) {}
void report_iff(int, struct iff_t *) {}
void report_ifa(int, struct ifa_t *) {}
void report_ifvc(int, struct ifvc_t *, int) {}
void report_ifvp(int, struct ifvp_t *, int) {}
void unconsumed_add(int, const char *, const uint32_t *, const uint8_t *, void *) {}
int no_repl_gen(uint8_t, uint32_t *) { return IF_REPL_NONE; }
void report_ifdalm(int, struct ifd_t *, uint32_t, uint32_t, uint32_t) {}
int no_ifmm_listener(void) { return 0; }
void report_ifmm(int16_t, uint32_t, uint16_t, const uint8_t *) {}

// What runs without the routing-socket layer: nothing is reported, every
// attach succeeds, every detach is a no-op and nothing holds an index.
constexpr struct if_rts_ops if_rts_noops = {
	.ifd_ifstate_attach = attach_ifd,
	.ifl_ifstate_attach = attach_ifl,
	.iff_ifstate_attach = attach_iff,
	.ifa_ifstate_attach = attach_ifa,
	.ifd_ifstate_change = change_ifd,
	.ifl_ifstate_change = change_ifl,
	.iff_ifstate_change = change_iff,
	.ifa_ifstate_change = change_ifa,
	.ifvc_ifstate_attach = attach_ifvc,
	.ifvp_ifstate_attach = attach_ifvp,
	.ifvc_ifstate_change = change_ifvc,
	.ifvp_ifstate_change = change_ifvp,
	.ifd_ifstate_detach = detach_ifd,
	.ifl_ifstate_detach = detach_ifl,
	.iff_ifstate_detach = detach_iff,
	.ifa_ifstate_detach = detach_ifa,
	.ifvc_ifstate_detach = detach_ifvc,
	.ifvp_ifstate_detach = detach_ifvp,
	.ifdreport = report_ifd,
	.iflreport = report_ifl,
	.ifl_kern_report = report_ifl,
	.iffreport = report_iff,
	.iff_kern_report = report_iff,
	.ifareport = report_ifa,
	.ifalreport = report_ifa,
	.ifvcreport = report_ifvc,
	.ifvpreport = report_ifvp,
	.unconsumed_obj_add = unconsumed_add,
	.repl_gen = no_repl_gen,
	.ifdalmreport = report_ifdalm,
	.ifmm_listening = no_ifmm_listener,
	.ifmmreport = report_ifmm,
};

void svc_ifd(struct ifd_t *) {}
void svc_ifl(struct ifl_t *) {}
int mcast_check(struct iff_t *, struct ifl_t *) { return 0; }
void svc_iff(struct iff_t *) {}
void primarycheck(struct iff_t *, int) {}
void lr_ref(struct ifl_t *, int) {}
void pfestat_req_free(void *, struct ifl_t *) {}
void pic_change(struct pic *) {}
int no_tag_iffinfo(void *, struct iff_t *, void *) { return 0; }
// The ATM code's path of a device (null on devices without ATM).
struct ifvp_t *atm_path_of(struct ifd_t *ifd, uint32_t vpi)
{
	struct atm_vp *vp = atmvp_find(ifd, vpi);
	return vp != nullptr ? &vp->vp : nullptr;
}

// Without the neighbouring subsystems: no capture, multicast check,
// next-hop, logical-router or primary-interface work; no device
// is owned by this member, no path found.
constexpr struct if_svc_ops if_svc_noops = {
	.bpfifddetach = svc_ifd,
	.bpfifldetach = svc_ifl,
	.in_mcast_check_iff = mcast_check,
	.in6_mcast_check_iff = mcast_check,
	.rnh_iff_delete_notify = svc_iff,
	.iff_primarycheck = primarycheck,
	.lr_ifl_ref = lr_ref,
	.ifl_assoc_detach = svc_ifl,
	.ifl_pfestat_req_free = pfestat_req_free,
	.pic_pfe_change = pic_change,
	.tag_common_iffinfo = no_tag_iffinfo,
	.atmvp_find = atm_path_of,
	.cos_ifl_clean = [](uint32_t) {},
	.cos_ifd_clean = [](uint32_t) {},
};

} // namespace

struct if_rts_ops if_rts_hooks = if_rts_noops;
struct if_svc_ops if_svc_hooks = if_svc_noops;

// Listener counts, raised and lowered by the routing socket as sockets
// subscribe; a report is only built while its count is non-zero.
int rts_ifdlisteners, rts_ifllisteners, rts_ifflisteners, rts_ifalisteners, rts_ifallisteners,
    rts_iffllisteners, rts_ifvclisteners, rts_ifvplisteners;

void if_rts_ops_register(const struct if_rts_ops *ops)
{
	if (ops == nullptr) {
		if_rts_hooks = if_rts_noops;
		return;
	}
	struct if_rts_ops h = *ops;
	const struct if_rts_ops &n = if_rts_noops;
	h.ifd_held = ops->ifd_ifstate_detach != nullptr;
	h.ifl_held = ops->ifl_ifstate_detach != nullptr;
	hook_or_noop(h.ifd_ifstate_detach, n.ifd_ifstate_detach);
	hook_or_noop(h.ifl_ifstate_detach, n.ifl_ifstate_detach);
	hook_or_noop(h.ifd_ifstate_attach, n.ifd_ifstate_attach);
	hook_or_noop(h.ifl_ifstate_attach, n.ifl_ifstate_attach);
	hook_or_noop(h.iff_ifstate_attach, n.iff_ifstate_attach);
	hook_or_noop(h.ifa_ifstate_attach, n.ifa_ifstate_attach);
	hook_or_noop(h.ifd_ifstate_change, n.ifd_ifstate_change);
	hook_or_noop(h.ifl_ifstate_change, n.ifl_ifstate_change);
	hook_or_noop(h.iff_ifstate_change, n.iff_ifstate_change);
	hook_or_noop(h.ifa_ifstate_change, n.ifa_ifstate_change);
	hook_or_noop(h.ifvc_ifstate_attach, n.ifvc_ifstate_attach);
	hook_or_noop(h.ifvp_ifstate_attach, n.ifvp_ifstate_attach);
	hook_or_noop(h.ifvc_ifstate_change, n.ifvc_ifstate_change);
	hook_or_noop(h.ifvp_ifstate_change, n.ifvp_ifstate_change);
	hook_or_noop(h.iff_ifstate_detach, n.iff_ifstate_detach);
	hook_or_noop(h.ifa_ifstate_detach, n.ifa_ifstate_detach);
	hook_or_noop(h.ifvc_ifstate_detach, n.ifvc_ifstate_detach);
	hook_or_noop(h.ifvp_ifstate_detach, n.ifvp_ifstate_detach);
	hook_or_noop(h.ifdreport, n.ifdreport);
	hook_or_noop(h.iflreport, n.iflreport);
	hook_or_noop(h.ifl_kern_report, n.ifl_kern_report);
	hook_or_noop(h.iffreport, n.iffreport);
	hook_or_noop(h.iff_kern_report, n.iff_kern_report);
	hook_or_noop(h.ifareport, n.ifareport);
	hook_or_noop(h.ifalreport, n.ifalreport);
	hook_or_noop(h.ifvcreport, n.ifvcreport);
	hook_or_noop(h.ifvpreport, n.ifvpreport);
	hook_or_noop(h.unconsumed_obj_add, n.unconsumed_obj_add);
	hook_or_noop(h.repl_gen, n.repl_gen);
	hook_or_noop(h.ifdalmreport, n.ifdalmreport);
	hook_or_noop(h.ifmm_listening, n.ifmm_listening);
	hook_or_noop(h.ifmmreport, n.ifmmreport);
	if_rts_hooks = h;
}

void if_svc_ops_register(const struct if_svc_ops *ops)
{
	if (ops == nullptr) {
		if_svc_hooks = if_svc_noops;
		return;
	}
	// The slots the table leaves empty keep what they hold: the services
	// fill theirs one by one at start-up, and a later table must not
	// wipe them.
	struct if_svc_ops h = *ops;
	const struct if_svc_ops &n = if_svc_hooks;
	hook_or_noop(h.bpfifddetach, n.bpfifddetach);
	hook_or_noop(h.bpfifldetach, n.bpfifldetach);
	hook_or_noop(h.in_mcast_check_iff, n.in_mcast_check_iff);
	hook_or_noop(h.in6_mcast_check_iff, n.in6_mcast_check_iff);
	hook_or_noop(h.rnh_iff_delete_notify, n.rnh_iff_delete_notify);
	hook_or_noop(h.iff_primarycheck, n.iff_primarycheck);
	hook_or_noop(h.lr_ifl_ref, n.lr_ifl_ref);
	hook_or_noop(h.ifl_assoc_detach, n.ifl_assoc_detach);
	hook_or_noop(h.ifl_pfestat_req_free, n.ifl_pfestat_req_free);
	hook_or_noop(h.pic_pfe_change, n.pic_pfe_change);
	hook_or_noop(h.tag_common_iffinfo, n.tag_common_iffinfo);
	hook_or_noop(h.atmvp_find, n.atmvp_find);
	hook_or_noop(h.cos_ifl_clean, n.cos_ifl_clean);
	hook_or_noop(h.cos_ifd_clean, n.cos_ifd_clean);
	if_svc_hooks = h;
}
