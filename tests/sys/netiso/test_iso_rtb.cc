// The ISO family's addresses on the booted kernel: the address requests of
// an Ethernet unit's family, the local next hop each address shares with
// its local route, the family and table primaries as addresses come and
// go, the default table's refusal to go while routes remain, and the
// flags CLNP output refuses.
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/route/route.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/iso.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/errno.h"
#include "schema/ifa.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/netiso/iso_ether_fixture.h"

using namespace arptest;

namespace {

// One address request: op on the prefix (plen bits of bytes), with a
// destination when dplen is not 0.
int request(struct iff_t *iff, int op, const uint8_t *bytes, uint16_t plen, uint16_t dplen = 0,
    struct ifa_t **out = nullptr)
{
	uint8_t local[20] = {}, dst[20] = {};
	memcpy(local, bytes, (plen + 7) / 8);
	memcpy(dst, bytes, (dplen + 7) / 8);
	ifa_msg_rec msg = {};
	msg.local.plen = plen;
	msg.local.addr.ptr.set(local);
	msg.local.addr.len = plen != 0 ? sizeof(local) : 0;
	msg.dst.plen = dplen;
	msg.dst.addr.ptr.set(dst);
	msg.dst.addr.len = dplen != 0 ? sizeof(dst) : 0;
	struct ifa_req req = {};
	req.addr = &msg;
	struct ifa_op_arg arg = { &req, nullptr };
	int e = iso_ifarequest(iff, &arg, (uint32_t)op);
	if (out != nullptr)
		*out = arg.result;
	return e;
}

const uint8_t A[10] = { 0x49, 0, 1, 0x19, 0x20, 0, 0, 2, 0, 9 };
const uint8_t B[10] = { 0x49, 0, 1, 0x19, 0x20, 0, 0, 2, 0, 1 };

bool primary_is(struct rtb *rtb, const uint8_t *a)
{
	const struct iso_nsap *p = iso_primary(rtb);
	return p->isoa_len == 10 && memcmp(p->isoa_genaddr, a, 10) == 0;
}

} // namespace

KTEST(IsoRtb, AddressesTheirLocalNextHopsAndThePrimaries)
{
	make();
	mtx_lock(&Giant);
	struct iff_t *iso = isotest::ether_family();
	KT_ASSERT_TRUE(iso != nullptr);
	struct rtb *rtb = rt_table_get(AF_ISO_FAMILY, iso->iff_rtbid);
	KT_ASSERT_TRUE(rtb != nullptr);
	struct ifa_t *a = nullptr, *b = nullptr, *got = nullptr;
	KT_EXPECT_EQ(request(iso, IFR_ADD, A, 80, 0, &a), 0);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_TRUE(primary_is(rtb, A));
	KT_EXPECT_TRUE((a->ifa_flags & 0x0080) && (a->ifa_flags & 0x0020));
	// refusals: the same prefix on the unit, a prefix of no whole bytes, a destination
	struct {
		const uint8_t *addr;
		uint16_t plen, dplen;
		int err;
	} refused[] = { { A, 80, 0, EADDRINUSE }, { B, 44, 0, EADDRNOTAVAIL }, { B, 80, 80, EINVAL } };
	for (const auto &c : refused)
		KT_EXPECT_EQ(request(iso, IFR_ADD, c.addr, c.plen, c.dplen), c.err);
	// a lower address takes both primaries; the local next hop is type 8 and delivers to CLNP
	KT_EXPECT_EQ(request(iso, IFR_ADD, B, 80, 0, &b), 0);
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_TRUE(primary_is(rtb, B));
	KT_EXPECT_TRUE((b->ifa_flags & 0x00a0) == 0x00a0 && (a->ifa_flags & 0x00a0) == 0);
	auto *nh = static_cast<struct rnh_t *>(b->ifa_nh[IFA_NH_LOCAL_ISO]);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_EQ(nh->rnh_type, RNH_ISO_LOCAL);
	KT_EXPECT_TRUE(nh->rnh_output == clnp_input);
	KT_EXPECT_EQ(iso_ifa_addr(b)->isoa_len, 10);
	// the list is sorted: B first; get-next of the last gives none
	KT_EXPECT_EQ(request(iso, IFR_GETNEXT, nullptr, 0, 0, &got), 0);
	KT_EXPECT_TRUE(got == b);
	KT_EXPECT_EQ(request(iso, IFR_GETNEXT, A, 80, 0, &got), ENOENT);
	KT_EXPECT_EQ(request(iso, IFR_GET, A, 80, 0, &got), 0);
	KT_EXPECT_TRUE(got == a);
	// the table keeps its routes: it may not go
	KT_EXPECT_EQ(rt_table_ops[AF_ISO_FAMILY].rttable_op(rtb, IF_OP_DELETE, 0, 0), EBUSY);
	// deleting the primary moves both primaries to the other address, deleting that empties the record
	KT_EXPECT_EQ(request(iso, IFR_DELETE, B, 80), 0);
	KT_EXPECT_TRUE(primary_is(rtb, A));
	KT_EXPECT_TRUE((a->ifa_flags & 0x00a0) == 0x00a0);
	KT_EXPECT_EQ(request(iso, IFR_DELETE, B, 80), EINVAL);
	KT_EXPECT_EQ(request(iso, IFR_DELETE, A, 80), 0);
	KT_EXPECT_EQ(iso_primary(rtb)->isoa_len, 0);
	KT_EXPECT_TRUE(iso->iff_addrs == nullptr && iso->iff_primary_ifa == nullptr);
	struct iff_t *gone = iso;
	KT_EXPECT_EQ(iso_ether_iffconfig(W.unit, iso, IFR_DELETE, 0, 0, 0, &gone), 0);
	mtx_unlock(&Giant);
}

KTEST(IsoRtb, OutputRefusesFlagsNoUserSetsAndNeedsASource)
{
	make();
	mtx_lock(&Giant);
	struct iso_sockaddr dst = blank_siso, src = blank_siso;
	dst.siso_addr.isoa_len = 10;
	memcpy(dst.siso_addr.isoa_genaddr, A, 10);
	src.siso_addr.isoa_len = 10;
	memcpy(src.siso_addr.isoa_genaddr, B, 10);
	struct clnp_output_request req = {};
	req.dst = &dst;
	struct {
		bool with_src;
		int flags, err;
	} cases[] = { { true, 0x0040, EINVAL }, { true, 0x0002, EINVAL }, { false, 0x0400, EADDRNOTAVAIL } };
	for (const auto &c : cases) {
		req.src = c.with_src ? &src : nullptr;
		const uint32_t dropped = clnp_stat[CNS_ODROPPED], sent = clnp_stat[CNS_SENT];
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = m->m_pkthdr.len = 4;
		// without an address in the table there is no source to take
		KT_EXPECT_EQ(clnp_output(m, &req, 4, c.flags, nullptr), c.err);
		KT_EXPECT_EQ(clnp_stat[CNS_ODROPPED], dropped + 1);
		KT_EXPECT_EQ(clnp_stat[CNS_SENT], sent);
	}
	mtx_unlock(&Giant);
}
