// Fabric-learned neighbours. On a fabric platform the members learn each
// other's neighbours over the fabric unit; once a neighbour is known here,
// the fabric's route for it would only shadow the local entry, so the
// master deletes it, and the local host route keeps in its route data the
// value the request carried.
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/arp/if_arp_var.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"

bool arp_fabric_platform(void)
{
	return wpf != nullptr && wpf->props != nullptr && (wpf->props->arp_byte & WPF_ARP_FABRIC) != 0;
}

struct ifl_t *arp_get_torlix_ifl(void) { return if_fabric_ifl(); }

const struct iff_procs_t *arp_get_torlix_iffprocs(void) { return if_fabric_iffprocs(AF_INET_FAMILY); }

struct rtentry *arp_find_remote_route(uint32_t addr, struct rtb *rtb)
{
	struct ifl_t *ifl = arp_get_torlix_ifl();
	return ifl != nullptr ? arp_host_route(rtb, addr, ifl->ifl_index) : nullptr;
}

uint32_t arp_request_hint(void)
{
	struct rnh_rtcb *cb = rnh_current_rtcb();
	if (cb == nullptr || !cb->rtcb_addi_present || cb->rtcb_addi == nullptr || cb->rtcb_type != RTCB_TYPE_ROUTE)
		return 1;
	struct thread *td = curthread;
	if (td != nullptr && (td->td_intr_nesting_level || (td->td_pflags & TDP_ITHREAD) || (td->td_flags & 0x400)))
		return 0;
	return cb->rtcb_addi[ADDI_RT_SENDER].value;
}

namespace {

void attach_rtdata(struct rtentry *rt, uint32_t value)
{
	auto *d = static_cast<struct arp_rtdata *>(malloc(sizeof(struct arp_rtdata), M_RTDATA, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return;   // the neighbour works without it; only the value is lost
	d->rd_q.q.rq_rt = rt;
	d->rd_q.q.rq_key1 = RT_QUAL_OPAQUE;
	d->rd_q.q.rq_key2 = ARP_RTDATA_KIND;
	d->rd_q.rqo_len = ARP_RTDATA_LEN;
	be32enc(d->rd_value, value);
	rt->rt_qual = &d->rd_q.q;
}

// The fabric family's delete of its route rrt of a (host order); -1 when
// the family has no route slot.
int fabric_route_delete(struct rtb *rtb, struct rtentry *rrt, uint32_t a)
{
	struct ifl_t *fifl = arp_get_torlix_ifl();
	const struct iff_procs_t *procs = arp_get_torlix_iffprocs();
	if (fifl == nullptr || procs == nullptr || procs->slot[IFFP_RTREQUEST] == nullptr)
		return -1;
	uint8_t key[4];
	be32enc(key, a);
	struct rtentry *out = nullptr;
	struct rt_iff_route_args args = { rtb, RT_OP_DELETE, 32, key, rrt->rt_type, fifl->ifl_index,
		rrt->rt_nh->rnh_type, rrt->rt_nh->rnh_flags, nullptr, &out, rrt->rt_nh->rnh_index, 0 };
	return procs->slot[IFFP_RTREQUEST](iff_find(fifl, AF_INET_FAMILY), &args, 0);
}

} // namespace

void arp_fabric_neighbour(struct rtb *rtb, struct arpnh *an, int op, bool perm_changed, uint32_t ifl_index,
    struct rtentry **out_rt)
{
	if (!arp_fabric_platform())
		return;
	struct rtentry *hrt = an->an_rnh.rnh_rt;
	if (*out_rt == nullptr)
		*out_rt = hrt;
	if (hrt != nullptr) {
		if (op == RT_OP_ADD && !(an->an_rnh.rnh_flags & ARPF_PERM) && hrt->rt_qual == nullptr)
			attach_rtdata(hrt, arp_request_hint());
		if (perm_changed)
			arp_rt_mark_changed(hrt, 0);
	}
	if (rnh_is_replicated())
		return;
	// A neighbour of the fabric unit itself is the fabric's route.
	struct ifl_t *fifl = arp_get_torlix_ifl();
	if (fifl == nullptr || fifl->ifl_index == ifl_index)
		return;
	uint32_t a = arp_addr(an);
	struct rtentry *rrt = arp_find_remote_route(a, rtb);
	const struct iff_procs_t *procs = arp_get_torlix_iffprocs();
	if (rrt == nullptr || rrt->rt_nh == nullptr || procs == nullptr || procs->slot[IFFP_RTREQUEST] == nullptr)
		return;
	rt_addi_record(ADDI_RT_SENDER, rt_static_nbr_value(rrt));
	(void)fabric_route_delete(rtb, rrt, a);
}

bool arp_fabric_delete(struct rtb *rtb, uint32_t a, struct rtentry *rt, int *error)
{
	if (!arp_fabric_platform() || rnh_is_replicated())
		return false;
	if (rt != nullptr) {
		// the value goes with the route to whoever hears of its delete
		(void)rt_static_nbr_set(rt, arp_request_hint());
		return false;
	}
	struct rtentry *rrt = arp_find_remote_route(a, rtb);
	int e = -1;
	if (rrt != nullptr && rrt->rt_nh != nullptr && (rrt->rt_nh->rnh_flags & ARPF_ENTRY))
		e = fabric_route_delete(rtb, rrt, a);
	*error = e >= 0 ? e : EADDRNOTAVAIL;
	return true;
}

bool arp_fabric_sender_report(void) { return arp_fabric_platform() && if_req_sender() == ARP_FABRIC_RTSID; }
