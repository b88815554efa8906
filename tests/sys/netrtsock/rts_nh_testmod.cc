// What build/kernel-ktestdom adds for end-to-end tests of next-hop
// messages (not part of build/ktest): a device "nh-0/0/0" with unit 0 of
// family 2, whose family-on-media part makes the unicast next hops the
// route layer asks for (address resolution is not in this kernel).
//
//   "debug.rtsnh.ifl": the unit's index, for the requests' ifl index
//   "debug.rtsnh.ifl_port": the same for the unit of a second device,
//       "nh-0/0/1", of a port type that takes sampled traffic
//   "debug.rtsnh.ifl_local": the local unit of the main table, whose
//       IPv4 family makes the kernel's own next hops (multicast ones)
//   "debug.rtsnh.slot_unit": written with a card slot, a device "nh-S/0/0"
//       on that slot with unit 0 of family 2 (once a slot); read, the index
//       of the last one made
//   "debug.rtsnh.le_dev", "debug.rtsnh.le_dev_gen": the index and the
//       generation of a device "lsi-le0" of the le next hops' device type
//       (made on first read)
//   "debug.rtsnh.mnh_change": written with a multicast next hop's index,
//       the replacement its units' membership change would start
//   "debug.rtsnh.mc_comp_change": the same for a multicast composite
//   "debug.rtsnh.fmgrp": written with OP << 16 | INDEX, what the fabric
//       token methods do to a group: 1 adds it with the devices 3, 1, 2
//       (found by its members), 2 changes it to 4, 5, 3 deletes it
//   "debug.rtsnh.irb_member", "debug.rtsnh.irb_bridge": the platform's
//       answer to the IRB multicast expansion: the member of that index
//       lies on an IRB unit whose bridge domain forwards every group
//       through the bridge next hop; irb_member 0 gives the kernel's own
//       answer back and stops the expansion
//   "debug.rtsnh.resolve": written with a routing socket's descriptor, a
//       forwarding engine's resolve request for 10.1.15.0/21 (value
//       0x1234) through a resolve next hop of index 77 owned by that socket
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "tests/sys/net/if_fixture.h"
#include "sys/domain.h"
#include "sys/file.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socketcalls.h"
#include "sys/net/fab_mc_grp.h"
#include "sys/sys/errno.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/nexthop/rt_irb_mnh.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/socketvar.h"
#include "tests/sys/netrtsock/kt_nhfamily.h"

namespace {

int rtsnh_ifl, rtsnh_ifl_port;

// A port type that is not a pseudo or services device.
constexpr uint16_t PLAIN_PORTTYPE = 1;

void rtsnh_init(void *)
{
	rtsnh_ifl_port = (int)nhfamily::test_unit("nh-0/0/1", PLAIN_PORTTYPE);
	rtsnh_ifl = (int)nhfamily::test_unit("nh-0/0/0");
}

// What a forwarding engine's resolve request does: the socket that owns the
// resolve route hears of the destination.
int rtsnh_resolve(SYSCTL_HANDLER_ARGS)
{
	int fd = -1;
	int error = sysctl_handle_int(oidp, &fd, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	struct file *fp;
	if ((error = getsock(curthread->td_proc->p_fd, fd, &fp)) != 0)
		return error;
	auto *so = static_cast<struct socket *>(fp->data);
	static const uint8_t dst[4] = { 10, 1, 15, 0 };
	struct rnh_t nh = {};
	nh.rnh_index = 77;
	nh.rnh_type = RNH_RESOLVE;
	error = so->so_proto->pr_domain->dom_family == PF_ROUTE ? rts_resolve(sotortcb(so), &nh, 0x1234, 21, dst, nullptr)
								  : ENOTSOCK;
	fdrop(fp, curthread);
	return error;
}

int rtsnh_ifl_local(SYSCTL_HANDLER_ARGS)
{
	struct ifl_t *ifl = ifl_local_find(0);
	int v = ifl != nullptr ? (int)ifl->ifl_index : -1;   // index 0 is a local unit's
	return sysctl_handle_int(oidp, &v, 0, req);
}

int rtsnh_slot_unit(SYSCTL_HANDLER_ARGS)
{
	static int last = -1;
	int v = last;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v < 1 || v > 9)
		return EINVAL;
	char name[16];
	snprintf(name, sizeof(name), "nh-%d/0/0", v);
	struct ifd_t *d = ifd_find(name, (uint32_t)strlen(name));
	struct ifl_t *l = d != nullptr ? ifl_find(d, 0) : nullptr;
	last = l != nullptr ? (int)l->ifl_index : (int)nhfamily::test_unit(name, 0, (uint8_t)v);
	return 0;
}

struct ifd_t *le_dev(void)
{
	static const char name[] = "lsi-le0";
	struct ifd_t *d = ifd_find(name, (uint32_t)strlen(name));
	if (d == nullptr) {
		d = iftest::new_ifd(name, 141);
		ifd_attach(d);
	}
	return d;
}

int rtsnh_le_dev(SYSCTL_HANDLER_ARGS)
{
	struct ifd_t *d = le_dev();
	int v = arg2 == 0 ? (int)d->ifd_index : (int)d->ifd_gen;
	return sysctl_handle_int(oidp, &v, 0, req);
}

int rtsnh_mnh_change(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error == 0 && req->newptr != nullptr)
		mnh_change((uint32_t)v);
	return error;
}

int rtsnh_mc_comp_change(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error == 0 && req->newptr != nullptr)
		rnh_mc_comp_change(static_cast<struct rnh_t *>(nhid_lookup_idx((uint32_t)v)));
	return error;
}

int rtsnh_irb_member_v, rtsnh_irb_bridge_v;

int rtsnh_irb_bridge_comp(uint16_t, struct rtentry *, struct rnh_t *member, uint32_t *out, bool *found)
{
	*found = member->rnh_index == (uint32_t)rtsnh_irb_member_v;
	if (*found)
		*out = (uint32_t)rtsnh_irb_bridge_v;
	return 0;
}

int rtsnh_irb_member(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, &rtsnh_irb_member_v, 0, req);
	if (error == 0 && req->newptr != nullptr) {
		rt_irb_bridge_comp_hook = rtsnh_irb_member_v != 0 ? rtsnh_irb_bridge_comp : get_irb_bridge_comp_nh;
		rt_irb_platform_expand = rtsnh_irb_member_v != 0;
	}
	return error;
}

int rtsnh_fmgrp(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	uint16_t index = (uint16_t)(v & 0xffff);
	static const uint16_t first[] = { 3, 1, 2 }, first_sorted[] = { 1, 2, 3 }, second[] = { 4, 5 };
	struct fab_mc_grp *g = nullptr;
	switch (v >> 16) {
	case 1:
		return fab_mc_grp_add_req(first_sorted, 6, first, 6, index, true, FMGRP_F_BY_MEMBERS, &g);
	case 2:
		if (fab_mc_grp_get_req(index, &g) != 0)
			return ENOENT;
		return fab_mc_grp_change_req(second, 4, second, 4, index, false, 0, &g);
	case 3:
		return fab_mc_grp_delete_req(index);
	default:
		return EINVAL;
	}
}

} // namespace

SYSINIT(rtsnh, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rtsnh_init, nullptr);

SYSCTL_NODE(_debug, OID_AUTO, rtsnh, CTLFLAG_RW, nullptr, "next-hop message tests");
SYSCTL_INT(_debug_rtsnh, OID_AUTO, ifl, CTLFLAG_RD, &rtsnh_ifl, 0, "the unit of the test next hops");
SYSCTL_INT(_debug_rtsnh, OID_AUTO, ifl_port, CTLFLAG_RD, &rtsnh_ifl_port, 0, "a unit of a plain port type");
SYSCTL_PROC(_debug_rtsnh, OID_AUTO, ifl_local, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, rtsnh_ifl_local, "I",
    "the local unit of the main table");
SYSCTL_PROC(_debug_rtsnh, OID_AUTO, slot_unit, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, rtsnh_slot_unit, "I",
    "a unit on a device of a card slot");
SYSCTL_PROC(_debug_rtsnh, OID_AUTO, le_dev, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, rtsnh_le_dev, "I",
    "the le next hops' device");
SYSCTL_PROC(_debug_rtsnh, OID_AUTO, le_dev_gen, CTLTYPE_INT | CTLFLAG_RD, nullptr, 1, rtsnh_le_dev, "I",
    "the le next hops' device's generation");
SYSCTL_PROC(_debug_rtsnh, OID_AUTO, mnh_change, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, rtsnh_mnh_change, "I",
    "replace a multicast next hop");
SYSCTL_PROC(_debug_rtsnh, OID_AUTO, mc_comp_change, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, rtsnh_mc_comp_change, "I",
    "replace a multicast composite");
SYSCTL_PROC(_debug_rtsnh, OID_AUTO, irb_member, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, rtsnh_irb_member, "I",
    "the member on an IRB unit");
SYSCTL_INT(_debug_rtsnh, OID_AUTO, irb_bridge, CTLFLAG_RW, &rtsnh_irb_bridge_v, 0, "its bridge next hop");
SYSCTL_PROC(_debug_rtsnh, OID_AUTO, fmgrp, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, rtsnh_fmgrp, "I",
    "what the fabric token methods do to a group");
SYSCTL_UINT(_debug_rtsnh, OID_AUTO, product_type, CTLFLAG_RW, &qzv_product_type, 0,
    "the product type, for features of other products");
SYSCTL_UINT(_debug_rtsnh, OID_AUTO, global_master, CTLFLAG_RW, &qzv_kernel_caps[QZV_CAP_GLOB_MASTER], 0,
    "this routing engine is the global master");
SYSCTL_PROC(_debug_rtsnh, OID_AUTO, resolve, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, rtsnh_resolve, "I",
    "a resolve request for a socket");
