// The TNP family on Ethernet units and its one address per unit: the first
// address configured becomes this routing engine's local address.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_ifamsg.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Attaches the TNP family to a unit, gives it a single 32-bit address and passes changes on to the
// neighbour code. tnp_ether_iffconfig creates the family with tnp_procs, whose handlers then
// receive address requests and unit changes. An address add builds a record and a discarding next
// hop, publishes both on the family, and sets the global local address if none is set yet; that
// global then constrains adds on other units. The family must therefore exist before its address
// does.
MALLOC_DEFINE(M_TNPADDR, "tnpaddr", "TNP address records");

static int tnp_ifarequest(struct iff_t *iff, void *arg, uint32_t op);
static int tnp_ifchange(struct iff_t *iff, void *arg, uint32_t what);

static constinit const struct iff_procs_t tnp_procs = iff_procs_make(0, {
	{ IFF_PROC_IFA, tnp_ifarequest }, { IFF_PROC_IFLCHANGE, tnp_ifchange },
});


// For a device MTU of 1500 the frame is 1514 bytes, which leaves 1500 on an untagged unit and 1496
// when ifl_encaps is 1.
uint32_t tnp_ether_get_ifd_mtu(struct ifl_t *ifl)
{
	struct ether_dev *ed = ether_dev_of(ifl->ifl_dev);
	uint32_t mtu = ed != nullptr ? ed->ed_mtu : ETHER_MTU;
	// Device MTU is the whole frame less its header; an 802.1Q unit loses the tag too.
	uint32_t frame = mtu + ETHER_HDR_LEN;
	return frame - (ifl->ifl_encaps == 1 ? ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN : ETHER_HDR_LEN);
}

static bool flags_ok(uint64_t flags)
{
	// A request may carry only bits it can set.
	return iff_flags_kept(flags) == 0;
}

// Handles add, change and delete of the family on a unit. For an add, result must be non-null; a
// change accepts null there.
int tnp_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags,
    uint16_t rtbid, struct iff_t **result)
{
	bool bad = (mtu >= 1 && mtu <= 63) || !flags_ok(flags);
	uint32_t dev = tnp_ether_get_ifd_mtu(ifl);
	// An MTU of 0 means the device limit, and larger requests are cut to it: 9000 on a 1500-byte
	// device yields 1500. Values 1 to 63 are refused for add and change.
	uint32_t eff = mtu != 0 && mtu < dev ? mtu : dev;
	switch (op) {
	case IFR_ADD: {
		if (bad || ifl->ifl_index == null_ifl_idx)
			return EINVAL;
		auto *f = static_cast<struct iff_t *>(malloc(100 > sizeof(struct iff_t) ? 100 : sizeof(struct iff_t),
		    M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = &tnp_procs;
		f->iff_mtu = eff;
		f->iff_flags = flags;
		f->iff_af = AF_TNP;
		f->iff_rtbid = rtbid;
		int err = iff_attach(ifl, f);
		// A failed attach leaves the record owned here, so it is freed before the error goes back.
		if (err != 0) {
			free(f, M_IFFAMILY);
			return err;
		}
		*result = f;
		return 0;
	}
	case IFR_CHANGE:
		if (bad)
			return EINVAL;
		if (iff != nullptr && eff != iff->iff_mtu)
			tnp_neighbor_ifrequest(ifl, iff, 2, 63);
		if (result != nullptr)
			*result = iff;
		return 0;
	case IFR_DELETE:
		iff_remove(iff);
		iff_detach(iff);
		free(iff, M_IFFAMILY);
		return 0;
	}
	return EOPNOTSUPP;
}

static int tnp_ifchange(struct iff_t *iff, void *, uint32_t what)
{
	struct ifl_t *ifl = iff->iff_ifl;
	// Bit 0x8 always passes request 2 to the neighbour code. Bit 0x4 alone does so only when the
	// device limit has dropped below the family's MTU, for example to 1400 with the family at
	// 1500.
	if (ifl != nullptr && (what & 0xc) != 0 && (tnp_ether_get_ifd_mtu(ifl) < iff->iff_mtu || (what & 0x8)))
		tnp_neighbor_ifrequest(ifl, iff, 2, 63);
	return 0;
}

// The chassis field filled in, as on a virtual chassis.
static uint32_t with_chassis(uint32_t a)
{
	// Address 4 on chassis 2 becomes 0x02000004; whatever stood in the top byte is masked out
	// first.
	return (a & 0x00ff1f3f) | (uint32_t)(tnp_chassis_id & 0x3f) << 24;
}

// The local next hop of a TNP address: a container next hop of the
// family's table that discards, keyed by the TNP socket address {8, 38,
// address} kept in the same allocation behind the record.
static constexpr uint32_t TNP_LOCAL_NH_SIZE = 204;
static constexpr uint32_t TNP_SOCKADDR_LEN = 8;

static struct rnh_t *local_nh_alloc(struct iff_t *iff, uint32_t addr)
{
	uint32_t size = TNP_LOCAL_NH_SIZE;
	if (size < sizeof(struct rnh_t) + TNP_SOCKADDR_LEN)
		size = (uint32_t)sizeof(struct rnh_t) + TNP_SOCKADDR_LEN;
	struct rnh_t *nh = rnh_alloc2(size, 0, rt_iff_scope(iff));
	if (nh == nullptr)
		return nullptr;
	// The key sits directly behind the next hop, so it shares that allocation's lifetime and needs
	// no free of its own. The size computed above guarantees room for its 8 bytes even if the
	// structure outgrows 204.
	uint8_t *key = reinterpret_cast<uint8_t *>(nh + 1);
	key[0] = TNP_SOCKADDR_LEN;
	key[1] = AF_TNP;
	key[2] = key[3] = 0;
	memcpy(key + 4, &addr, sizeof(addr));
	nh->rnh_type = RNH_CONTAINER;
	nh->rnh_rtb_index = iff->iff_rtbid;
	nh->rnh_output = ifoutput_discard;
	nh->rnh_iff = iff;
	nh->rnh_addr = key;
	return nh;
}

// Checks everything and allocates both objects before touching the family, so a refused or failed
// add leaves no partial state behind.
static int ifa_add(struct iff_t *iff, const struct tnp_ifa_fields *fa, struct ifa_op_arg *arg)
{
	struct ifl_t *ifl = iff->iff_ifl;
	const char *dn = ifl->ifl_dev->ifd_name;
	if (fa->llen != 32 || fa->lcl == 0) {
		log(LOG_ERR, "tnp_ifareq: add failed for %s.%d: llen = %d\n", dn, (int)ifl->ifl_subunit, (int)fa->llen);
		return EINVAL;
	}
	if (iff->iff_rtbid != 0 && iff->iff_rtbid != 1 && iff->iff_rtbid != 36735) {
		log(LOG_ERR, "tnp_ifareq: add failed for %s.%d: invalid rtb = %d\n", dn, (int)ifl->ifl_subunit,
		    (int)iff->iff_rtbid);
		return EINVAL;
	}
	bool vcg = tnp_is_vc_global_ifl(ifl);
	if (vcg) {
		if (tnp_vc_local_addr != 0 && fa->lcl != tnp_vc_local_addr)
			return EINVAL;
	} else if (tnp_local_addr != 0) {
		// Units outside the global virtual chassis share one address: once the first has taken 4,
		// an add of 5 elsewhere gets EINVAL.
		if (fa->lcl != tnp_local_addr)
			return EINVAL;
		// Here the global address must be the local one with the chassis field filled in, so local
		// 4 on chassis 2 requires 0x02000004.
		if (qzv_kernel_caps[QZV_CAP_MC_VC] && tnp_vc_local_addr != 0 &&
		    tnp_vc_local_addr != with_chassis(tnp_local_addr))
			return EINVAL;
	}
	if (iff->iff_addrs != nullptr)
		return EPERM;
	// Address record with the address behind it.
	auto *ifa = static_cast<struct ifa_t *>(malloc(sizeof(struct ifa_t) + sizeof(uint32_t), M_TNPADDR,
	    M_NOWAIT | M_ZERO));
	if (ifa == nullptr)
		return ENOMEM;
	struct rnh_t *nh = local_nh_alloc(iff, fa->lcl);
	if (nh == nullptr) {
		free(ifa, M_TNPADDR);
		return ENOMEM;
	}
	ifa->ifa_nh[1] = nh;
	ifa->ifa_iff = iff;
	ifa->ifa_flags = (uint16_t)(fa->flags & 0x4d03);
	memcpy(ifa + 1, &fa->lcl, sizeof(uint32_t));
	iff->iff_addrs = ifa;
	iff->iff_primary_ifa = ifa;
	rnh_attach(nh);
	if (vcg) {
		if (tnp_vc_local_addr == 0)
			tnp_vc_local_addr = fa->lcl;
	} else if (tnp_local_addr == 0) {
		tnp_local_addr = fa->lcl;
	}
	// The neighbour code is told only after the record, next hop and global address are in place.
	tnp_neighbor_ifrequest(ifl, iff, 1, 63);
	arg->result = ifa;
	ifa_attached(ifa);
	return 0;
}

// The address lies right behind the record, where ifa_add copied it in host byte order.
static uint32_t ifa_addr(const struct ifa_t *ifa)
{
	uint32_t a;
	memcpy(&a, ifa + 1, sizeof(a));
	return a;
}

// The fields of a routing-socket address request (the message record in
// the request); false when a prefix does not fit 32 bits or the message
// holds less than it says.
static bool tnp_ifa_decode(const struct ifa_req *req, struct tnp_ifa_fields *fa)
{
	*fa = {};
	const auto *m = static_cast<const ifa_msg_rec *>(req->addr);
	// A request without a message record decodes to all zeros. That suits IFR_GETNEXT, while an
	// add is later refused for its zero prefix length.
	if (m == nullptr)
		return true;
	uint8_t b[4];
	uint16_t len;
	if (!ifa_msg_prefix(m->local, 32, b, sizeof(b), &len))
		return false;
	fa->llen = len;
	fa->lcl = be32dec(b);
	if (!ifa_msg_prefix(m->dst, 32, b, sizeof(b), &len))
		return false;
	fa->dlen = len;
	fa->dst = be32dec(b);
	if (!ifa_msg_prefix(m->bcast, 32, b, sizeof(b), &len))
		return false;
	fa->blen = len;
	fa->bcast = be32dec(b);
	fa->flags = req->flags;
	return true;
}

// Entry point for address requests on the family. The result is cleared first, so a failed request
// does not hand back a stale record.
static int tnp_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	if (arg == nullptr || arg->req == nullptr)
		return EINVAL;
	arg->result = nullptr;
	struct tnp_ifa_fields f;
	const struct tnp_ifa_fields *fa = &f;
	if (!tnp_ifa_decode(arg->req, &f))
		return EINVAL;
	// A unit has just a local address, so any destination or broadcast part makes the request
	// invalid.
	if (fa->dlen != 0 || fa->dst != 0 || fa->blen != 0 || fa->bcast != 0)
		return EINVAL;
	struct ifl_t *ifl = iff->iff_ifl;
	struct ifa_t *cur = iff->iff_addrs;
	switch (op) {
	case IFR_ADD:
		return ifa_add(iff, fa, arg);
	case IFR_CHANGE:
		tnp_neighbor_ifrequest(ifl, iff, 2, 63);
		arg->result = cur;
		return 0;
	case IFR_DELETE:
		if (fa->lcl == 0 || fa->llen != 32 || cur == nullptr) {
			log(LOG_ERR, "tnp_ifareq: delete failed for %s.%d: llen = 0x%x\n", ifl->ifl_dev->ifd_name,
			    (int)ifl->ifl_subunit, fa->llen);
			return ENOENT;
		}
		if (fa->lcl != ifa_addr(cur)) {
			log(LOG_ERR, "tnp_ifareq: delete failed for %s.%d: addr = %d\n", ifl->ifl_dev->ifd_name,
			    (int)ifl->ifl_subunit, (int)fa->lcl);
			return ENOENT;
		}
		// The neighbour code gets its delete request while the address is still on the family;
		// only then are the pointers cleared, the next hop detached and the record freed.
		tnp_neighbor_ifrequest(ifl, iff, 3, 63);
		ifa_detaching(cur);
		iff->iff_addrs = nullptr;
		iff->iff_primary_ifa = nullptr;
		// On other products tnp_local_addr survives the delete, and a later add on an ordinary
		// unit must use the same address.
		if (tnp_no_hello_product())
			tnp_local_addr = 0;
		if (tnp_is_vc_global_ifl(ifl))
			tnp_vc_local_addr = 0;
		if (cur->ifa_nh[1] != nullptr)
			rnh_detach(static_cast<struct rnh_t *>(cur->ifa_nh[1]));
		free(cur, M_TNPADDR);
		return 0;
	case IFR_GET:
		if (fa->llen == 32 && cur != nullptr && ifa_addr(cur) == fa->lcl) {
			arg->result = cur;
			return 0;
		}
		return ENOENT;
	case IFR_GETNEXT:
		// With one address per unit, a zero prefix length asks for the first entry, and any other
		// length means the list has ended.
		if (fa->llen == 0 && cur != nullptr) {
			arg->result = cur;
			return 0;
		}
		return ENOENT;
	}
	return EOPNOTSUPP;
}
