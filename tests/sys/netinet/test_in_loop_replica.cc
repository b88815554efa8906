// Loopback and discard addresses on a replica routing engine: the local
// and subnet next hops take the indexes the master chose, carried in the
// request's object-index information, so both engines name them alike;
// after the address delete they wait for the master's deletes.
#include <initializer_list>

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/ifa.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_loop.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6_loop.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"

namespace {

// A family of a unit that is attached nowhere, on table 0.
struct loop_family {
	struct ifd_t ifd = {};
	struct ifl_t ifl = {};
	struct iff_t iff = {};
	loop_family(const char *dev, uint8_t af)
	{
		strlcpy(ifd.ifd_name, dev, sizeof(ifd.ifd_name));
		ifl.ifl_dev = &ifd;
		iff.iff_ifl = &ifl;
		iff.iff_af = af;
	}
};

// An address request (local address and subnet) carrying the master's
// indexes of the destination and local slots, as a replica receives it
// (a discard unit's destination is its point-to-point peer).
struct replica_addr_req {
	uint8_t local[16], dst[16];
	struct ifa_msg_rec msg = {};
	struct ifa_req req = {};
	struct ifa_op_arg arg = {};
	struct if_obj_entry objs[2] = {};
	struct if_req_ctx ctx = {};

	bool make(const uint8_t *l, const uint8_t *d, uint32_t alen, uint16_t llen, uint16_t dlen, uint32_t dest_index,
	    uint32_t local_index)
	{
		memcpy(local, l, alen);
		memcpy(dst, d, alen);
		msg.local.plen = llen;
		msg.local.addr.len = alen;
		msg.dst.plen = dlen;
		msg.dst.addr.len = alen;
		req.addr = &msg;
		arg.req = &req;
		objs[0] = { IF_OBJ_NH, (uint32_t)IFA_NH_DEST, dest_index };
		objs[1] = { IF_OBJ_NH, (uint32_t)IFA_NH_LOCAL, local_index };
		ctx.addi = objs;
		ctx.addi_count = 2;
		ctx.addi_valid = 1;
		ctx.addi_type = IF_OBJ_IFA;
		return msg.local.addr.ptr.set(local) && msg.dst.addr.ptr.set(dst);
	}
};

struct rnh_t *slot_nh(const struct ifa_op_arg &arg, int slot)
{
	return arg.result != nullptr ? static_cast<struct rnh_t *>(arg.result->ifa_nh[slot]) : nullptr;
}

struct replica_case {
	const char *dev;
	uint8_t af;
	uint8_t local[16], dst[16];
	uint32_t alen;
	uint16_t llen, dlen;
	int (*request)(struct iff_t *, void *, uint32_t);
	uint32_t dest_index, local_index;
};

} // namespace

KTEST(InLoopReplica, AddressNextHopsTakeTheMastersIndexes)
{
	const replica_case cases[] = {
		{ "lo0", AF_INET_FAMILY, { 198, 51, 100, 9 }, { 198, 51, 100, 0 }, 4, 32, 24,
		    in_loop_ifarequest, 60201, 60202 },
		{ "dsc", AF_INET_FAMILY, { 203, 0, 113, 9 }, { 203, 0, 113, 10 }, 4, 32, 32,
		    in_dsc_ifarequest, 60203, 60204 },
		{ "lo0", AF_INET6_FAMILY,
		    { 0x20, 0x01, 0x0d, 0xb8, 0, 0x62, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9 },
		    { 0x20, 0x01, 0x0d, 0xb8, 0, 0x62 }, 16, 128, 64, in6_loop_ifarequest, 60205, 60206 },
	};
	uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	// Each case has indexes of its own, so a failing check names its case.
	for (const auto &c : cases) {
		loop_family f(c.dev, c.af);
		static replica_addr_req q;
		q = replica_addr_req{};
		KT_ASSERT_TRUE(q.make(c.local, c.dst, c.alen, c.llen, c.dlen, c.dest_index, c.local_index));
		if_req_enter(&q.ctx);
		int err = c.request(&f.iff, &q.arg, IFR_ADD);
		if_req_leave();
		KT_ASSERT_EQ(err, 0);
		struct rnh_t *dest = slot_nh(q.arg, IFA_NH_DEST), *local = slot_nh(q.arg, IFA_NH_LOCAL);
		KT_ASSERT_TRUE(dest != nullptr);
		KT_ASSERT_TRUE(local != nullptr);
		KT_EXPECT_EQ(dest->rnh_index, c.dest_index);
		KT_EXPECT_EQ(local->rnh_index, c.local_index);
		KT_EXPECT_TRUE(nhid_lookup_idx(c.dest_index) == dest);
		KT_EXPECT_TRUE(nhid_lookup_idx(c.local_index) == local);
		KT_EXPECT_EQ(c.request(&f.iff, &q.arg, IFR_DELETE), 0);
		// A replica keeps them, unheld and parked under their indexes,
		// until the master's delete of each: then they go.
		for (struct rnh_t *nh : { dest, local }) {
			uint32_t index = nh->rnh_index;
			KT_EXPECT_TRUE(nhid_lookup_idx(index) == nh);
			KT_EXPECT_EQ(nh->rnh_refcnt, 0u);
			KT_EXPECT_TRUE(itable32_lookup(rnhnoreftable, &index) == nh);
			nh->rnh_kflags |= RNHKF_MASTER_DELETED;
			rnh_noref(nh);
			KT_EXPECT_TRUE(nhid_lookup_idx(index) == nullptr);
		}
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
}
