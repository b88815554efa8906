// Device types for end-to-end tests of interface messages, installed in
// build/kernel-ktestdom at start-up (not part of build/ktest): "ge", "xe"
// and "lc" devices whose units and families are real objects, so that a
// host daemon can add, read and delete them through the bridge. Their inet
// and inet6 families take one address each, so that address requests reach
// the layers that follow addresses. An address gets what the address
// layers give it: the local next hop on its host route and, for a subnet,
// the subnet's resolve route; a gateway on the subnet becomes a unicast
// next hop of the unit at once (address resolution is not in this kernel);
// a broadcast address in the request is kept as a record of its own.
#include "schema/ifa.h"
#include "sys/net/if/if_ifamsg.h"
#include "sys/kernel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtresolve.h"
#include "tests/sys/net/ifreq_fixture.h"
#include "tests/sys/netrtsock/kt_nhfamily.h"

namespace {

inline constexpr uint32_t SA_MAX = 28;

// An address: the record, as large as its family's own (the kernel reads
// an inet or inet6 address as its family's record), then the local address
// as a socket address, which the local next hop names.
struct test_addr {
	union {
		struct ifa_t ifa;
		struct in_ifaddr as_inet;
		struct in6_ifa as_inet6;
	};
	uint8_t local_sa[SA_MAX];
};

uint32_t addr_bytes(uint8_t af) { return af == 28 ? 16 : 4; }

// The family's socket address of raw address bytes.
void make_sa(uint8_t af, const uint8_t *bytes, uint8_t sa[SA_MAX])
{
	memset(sa, 0, SA_MAX);
	sa[0] = af == 28 ? 28 : 16;
	sa[1] = af;
	memcpy(sa + (af == 28 ? 8 : 4), bytes, addr_bytes(af));
}

// A prefix of the message as whole address bytes; false when it does not
// fit the family.
bool take_prefix(uint8_t af, const prefix_rec &p, uint8_t out[16], uint16_t *plen)
{
	return ifa_msg_prefix(p, 8 * addr_bytes(af), out, 16, plen);
}

// A gateway on an address's subnet: the unit's unicast next hop for it.
int test_nh_resolve(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(varg);
	if (a->addr == nullptr || a->plen != 8 * addr_bytes(iff->iff_af))
		return EINVAL;
	uint8_t sa[SA_MAX];
	make_sa(iff->iff_af, a->addr, sa);
	struct rt_iff_nhreq_args r = { a->rtb, RNH_UNICAST, 0, 0, sa, a->index,
		iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0, 0, nullptr, a->tag, a->out };
	return nhfamily::nh_request(iff, &r, 0);
}

// Address resolution is not in this kernel: nothing for a packet to wait on.
int test_resolver(void *, struct rnh_t *, uint32_t, uint16_t, const uint8_t *, struct rtentry **)
{
	return EOPNOTSUPP;
}

void addr_routes_delete(struct rtb *rtb, struct test_addr *ta)
{
	if (rtb == nullptr)
		return;
	auto *dst = static_cast<struct rnh_t *>(ta->ifa.ifa_nh[IFA_NH_DEST]);
	if (dst != nullptr && dst->rnh_rt != nullptr)
		rtr_delete(rtb, dst->rnh_rt);
	auto *local = static_cast<struct rnh_t *>(ta->ifa.ifa_nh[IFA_NH_LOCAL]);
	if (local != nullptr) {
		rnh_ref_take(local);
		if (local->rnh_rt != nullptr)
			rt_delete(rtb, local->rnh_rt);
		rnh_detach(local);
		rnh_ref_drop(local);
	}
	ta->ifa.ifa_nh[IFA_NH_DEST] = ta->ifa.ifa_nh[IFA_NH_LOCAL] = nullptr;
}

// The broadcast prefix's record: a next hop standing on a route of that
// prefix outside any table; none when the request has no broadcast.
struct rnh_t *bcast_record(const prefix_rec &p)
{
	const uint8_t *bytes = p.addr.ptr.get();
	if (p.plen == 0 || p.plen > IFA_PREFIX_MAXBITS || bytes == nullptr || p.addr.len < (p.plen + 7u) / 8u)
		return nullptr;
	auto *nh = static_cast<struct rnh_t *>(malloc(sizeof(struct rnh_t), M_TEMP, M_NOWAIT | M_ZERO));
	if (nh == nullptr)
		return nullptr;
	nh->rnh_rt = rt_alloc(p.plen, bytes, RTT_IF, 0, 0, nullptr, nullptr);
	if (nh->rnh_rt == nullptr) {
		free(nh, M_TEMP);
		return nullptr;
	}
	return nh;
}

void bcast_record_free(struct ifa_t *ifa)
{
	auto *nh = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_BCAST]);
	if (nh != nullptr) {
		rt_free(nh->rnh_rt);
		free(nh, M_TEMP);
	}
	ifa->ifa_nh[IFA_NH_BCAST] = nullptr;
}

// The local next hop on the address's host route, then the subnet's
// resolve route (none for a host address).
int addr_routes_add(struct iff_t *iff, struct test_addr *ta, const uint8_t *local, const uint8_t *dst,
    uint16_t dst_plen)
{
	struct rtb *rtb = rt_table_get(iff->iff_af, iff->iff_rtbid);
	uint32_t ifl = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	uint16_t host = (uint16_t)(8 * addr_bytes(iff->iff_af));
	if (rtb == nullptr)
		return ENOENT;
	make_sa(iff->iff_af, local, ta->local_sa);
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), ifa_addi_nhindex(IFA_NH_LOCAL), rt_iff_scope(iff));
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_type = RNH_LOCAL;
	nh->rnh_af = iff->iff_af;
	nh->rnh_iff = iff;
	nh->rnh_ifl_index = ifl;
	nh->rnh_addr = ta->local_sa;
	nh->rnh_llinfo = &ta->ifa;
	nh->rnh_output = ifoutput_discard;
	nh->rnh_rtb_index = rtb->rtb_id;
	rnh_attach(nh);
	ta->ifa.ifa_nh[IFA_NH_LOCAL] = nh;
	nh->rnh_rt = rt_add(rtb, host, local, 0, RTT_IF, ifl, 0, nh, nullptr);
	if (nh->rnh_rt == nullptr) {
		addr_routes_delete(rtb, ta);
		return ENOMEM;
	}
	if (dst_plen == 0 || dst_plen >= host)
		return 0;
	// Host routes of the whole address, three packets held, the default hold time.
	uint8_t params[RTR_PARAMS_LEN] = { (uint8_t)host, (uint8_t)(host >> 8), 3, 0 };
	struct rtentry *rt = rtr_add(rtb, dst_plen, dst, RTT_IF, ifl, 0, ta->local_sa, params, test_resolver, nullptr);
	if (rt == nullptr) {
		addr_routes_delete(rtb, ta);
		return ENOMEM;
	}
	ta->ifa.ifa_nh[IFA_NH_DEST] = rt->rt_nh;
	return 0;
}

int test_ifa_op(struct iff_t *iff, void *varg, uint32_t op)
{
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	struct ifa_t *cur = iff->iff_addrs;
	arg->result = nullptr;
	switch (op) {
	case IFR_ADD: {
		if (cur != nullptr)
			return EEXIST;
		// The address is the message's; a local address is required.
		const auto *m = static_cast<const ifa_msg_rec *>(arg->req->addr);
		uint8_t local[16], dst[16];
		uint16_t lplen = 0, dplen = 0;
		if (m == nullptr || !take_prefix(iff->iff_af, m->local, local, &lplen) || lplen == 0 ||
		    !take_prefix(iff->iff_af, m->dst, dst, &dplen))
			return EINVAL;
		auto *ta = static_cast<struct test_addr *>(malloc(sizeof(struct test_addr), M_TEMP, M_NOWAIT | M_ZERO));
		if (ta == nullptr)
			return ENOMEM;
		struct ifa_t *ifa = &ta->ifa;
		ifa->ifa_iff = iff;
		if (int err = addr_routes_add(iff, ta, local, dst, dplen)) {
			free(ta, M_TEMP);
			return err;
		}
		ifa->ifa_nh[IFA_NH_BCAST] = bcast_record(m->bcast);
		iff->iff_addrs = ifa;
		iff->iff_primary_ifa = ifa;
		arg->result = ifa;
		ifa_attached(ifa);
		return 0;
	}
	case IFR_CHANGE:
	case IFR_GET:
		arg->result = cur;
		return cur != nullptr ? 0 : ENOENT;
	case IFR_DELETE:
		if (cur == nullptr)
			return ENOENT;
		ifa_detaching(cur);
		iff->iff_addrs = nullptr;
		iff->iff_primary_ifa = nullptr;
		addr_routes_delete(rt_table_get(iff->iff_af, iff->iff_rtbid), reinterpret_cast<struct test_addr *>(cur));
		bcast_record_free(cur);
		free(cur, M_TEMP);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

const struct iff_procs_t test_inet_procs = { 0, { nullptr, test_nh_resolve, nullptr, nullptr, nullptr, nullptr,
	test_ifa_op } };

int addr_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *a)
{
	if (op == IFR_DELETE && iff != nullptr && iff->iff_addrs != nullptr) {
		struct ifa_op_arg arg = {};
		(void)test_ifa_op(iff, &arg, IFR_DELETE);
	}
	int err = ifreqtest::iffconfig(ifd, iff, op, a);
	if (err == 0 && op == IFR_DELETE)
		free(iff, M_TEMP);
	auto *arg = static_cast<struct iff_config_arg *>(a);
	if (err == 0 && op == IFR_ADD && arg->result != nullptr &&
	    (arg->result->iff_af == 2 || arg->result->iff_af == 28))
		arg->result->iff_procs = &test_inet_procs;
	return err;
}

// Devices and units go as a real media's do: freed once detached.
int addr_ifdconfig(struct ifd_t *ifd, int op, void *a)
{
	int err = ifreqtest::ifdconfig(ifd, op, a);
	if (err == 0 && op == IFR_DELETE)
		free(ifd, M_TEMP);
	return err;
}

int addr_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *a)
{
	int err = ifreqtest::iflconfig(ifd, ifl, op, a);
	if (err == 0 && op == IFR_DELETE && ifl != nullptr)
		free(ifl, M_TEMP);
	return err;
}

int addr_media_add(const char *name, uint32_t len, void *a)
{
	int err = ifreqtest::media_add(name, len, a);
	auto *arg = static_cast<struct ifd_add_arg *>(a);
	if (err == 0 && arg->ifd != nullptr) {
		arg->ifd->ifd_ifdconfig = addr_ifdconfig;
		arg->ifd->ifd_iflconfig = addr_iflconfig;
		arg->ifd->ifd_iffconfig = addr_iffconfig;
	}
	return err;
}

void ifmsg_testmod_init(void *)
{
	ifreqtest::register_types(addr_media_add);
	// One real Ethernet prefix stays, for what engines see of a port.
	ifd_add_register(&ifd_add_if_pfe_cge);
}

} // namespace

// After the media drivers, whose Ethernet prefixes the stand-ins take over.
SYSINIT(ifmsg_testmod, SI_SUB_EXEC, SI_ORDER_ANY, ifmsg_testmod_init, nullptr);
