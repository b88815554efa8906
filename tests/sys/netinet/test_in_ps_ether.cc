// IPv4 on pseudo-service units: the rewrite is the destination, the
// device's address, the unit's outer tag as stored when it has one, and
// 0x0800; a new destination overwrites only the destination; a new
// station address lands in the source without touching the destination.
#include "sys/net/media/if_ether.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;
using arptest::ip;

namespace {

const uint8_t mac1[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
const uint8_t mac2[6] = { 0x02, 0x66, 0x77, 0x88, 0x99, 0xaa };

} // namespace

KTEST(InPsEther, RewriteWithAndWithoutTheOuterTag)
{
	static struct ether_vtag tag;
	memset(&tag, 0, sizeof(tag));
	be16enc(tag.outer_tpid, 0x88a8);
	be16enc(tag.outer_vid, 301);
	struct {
		struct ether_vtag *vtag;
		uint8_t len;
		uint32_t addr;
	} cases[] = { { nullptr, 14, ip(192, 0, 2, 7) }, { &tag, 18, ip(192, 0, 2, 8) } };
	make();
	procs = in_ps_service_linkprocs;
	procs.slot[IFFP_DRIVER_NH] = driver_nh;
	for (auto &c : cases) {
		W.unit->ifl_vtag = reinterpret_cast<uint8_t *>(c.vtag);
		sdl l2(mac1);
		KT_ASSERT_EQ(arp_req(RT_OP_ADD, c.addr, l2.b), 0);
		struct arpnh *an = entry(c.addr);
		KT_ASSERT_TRUE(an != nullptr);
		KT_ASSERT_EQ(an->an_l2len, c.len);
		const uint8_t *r = an->an_l2rewrite;
		KT_EXPECT_EQ(memcmp(r, mac1, 6), 0);
		KT_EXPECT_EQ(memcmp(r + 6, our_mac, 6), 0);
		if (c.vtag != nullptr) {
			KT_EXPECT_EQ(be16dec(r + 12), 0x88a8);
			KT_EXPECT_EQ(be16dec(r + 14), 301);
		}
		KT_EXPECT_EQ(be16dec(r + c.len - 2), ETHERTYPE_IP);
		KT_EXPECT_EQ(procs.slot[IFFP_GETL2LEN](W.iff, nullptr, 0), 18);

		struct in_ether_setrewrite_args same = { &an->an_rnh, mac1, W.dev, nullptr, 0 };
		KT_EXPECT_EQ(procs.slot[IFFP_SETREWRITE](W.iff, &same, 0), 0);
		struct in_ether_setrewrite_args moved = { &an->an_rnh, mac2, W.dev, nullptr, 0 };
		KT_EXPECT_EQ(procs.slot[IFFP_SETREWRITE](W.iff, &moved, 0), 1);
		KT_EXPECT_EQ(memcmp(r, mac2, 6), 0);
		KT_EXPECT_EQ(an->an_l2len, c.len);

		// a new station address: the source moves, the destination stays
		const uint8_t fresh[6] = { 0x02, 0, 0, 0, 0, 0x42 };
		struct in_ether_setlocal_args sl = { &an->an_rnh, fresh };
		KT_EXPECT_EQ(procs.slot[IFFP_SETLOCAL](W.iff, &sl, 0), 0);
		KT_EXPECT_EQ(memcmp(r, mac2, 6), 0);
		KT_EXPECT_EQ(memcmp(r + 6, fresh, 6), 0);
		KT_EXPECT_EQ(be16dec(r + c.len - 2), ETHERTYPE_IP);
		W.unit->ifl_vtag = nullptr;
	}
}
