// Pseudo-service units inside the kernel: the prefix service units put on
// frames towards the transport unit, and the link-header lengths of
// service units by their tags.
#include "sys/net/tunnel/if_ps.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_ether.h"
#include "sys/sys/endian.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"

namespace ps_ktest {

struct ps_fixture : ifreqtest::ctx_fixture {
	uint8_t lladdr[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x31 };
	uint8_t linkparams[8] = {};
	struct ifd_t *d = nullptr;
	ps_fixture()
	{
		attrs.media.ifm_fpc_slot = 255;
		attrs.lladdr = lladdr;
		d = add_dev("ps1");
	}
	// A unit of the given encapsulation (0: none) and tags (0: untagged).
	struct ifl_t *unit(uint32_t n, uint8_t encaps, uint16_t vid = 0, uint16_t tags = 0)
	{
		struct ifd_req r = dev(nullptr, d->ifd_index);
		struct ifl_req l = {};
		l.unit = n;
		linkparams[5] = encaps;
		if (encaps != 0) {
			l.linkparams = linkparams;
			l.linkparams_len = sizeof(linkparams);
		}
		struct ether_vtag v = {};
		v.len = sizeof(v);
		be16enc(v.outer_vid, vid);
		be16enc(v.inner_vid, tags == 2 ? 7 : 0);
		be16enc(v.tag_count, tags);
		if (vid != 0)
			l.vtag = reinterpret_cast<const uint8_t *>(&v);
		struct ifl_t *u = nullptr;
		return ifl_request(IFR_ADD, &r, &l, &u) == 0 ? u : nullptr;
	}
};

} // namespace ps_ktest

using ps_ktest::ps_fixture;

// A service unit's prefix starts with the transport unit's encapsulation
// cookie, then 0x80 0x05 and the bytes given; the transport unit's own
// cookies are one index for both directions.
KTEST(PsUnits, ServiceUnitsPrefixCarriesTheTransportCookie)
{
	ps_fixture f;
	KT_ASSERT_TRUE(f.d != nullptr);
	KT_EXPECT_TRUE(ifd_is_ps(f.d));
	struct ifl_t *t = f.unit(0, 39), *s = f.unit(3, 14);
	KT_ASSERT_TRUE(t != nullptr && s != nullptr);
	struct ps_ifl *pt = ps_transport_of(t);
	KT_ASSERT_TRUE(pt != nullptr);
	KT_EXPECT_TRUE(ps_transport_of(s) == nullptr);
	KT_EXPECT_NE(pt->tun.iftun_encap_cookie, 0);
	KT_EXPECT_EQ(pt->tun.iftun_encap_cookie, pt->tun.iftun_decap_cookie);
	KT_EXPECT_EQ(pt->ps_cfg_mtu, 1514u);
	KT_EXPECT_TRUE(if_tunnel_ptr_from_ifl_ptr(t) == &pt->tun);
	KT_EXPECT_TRUE(if_tunnel_ptr_from_ifl_ptr(s) == nullptr);
	KT_EXPECT_TRUE(if_is_tunnel_ifl(t));
	KT_EXPECT_TRUE(!if_is_tunnel_ifl(s));

	const uint16_t held = pt->tun.iftun_encap_cookie;
	pt->tun.iftun_encap_cookie = 0x1234;
	uint8_t out[16] = {};
	KT_EXPECT_EQ(ps_ifl_l2hdr_compute(s, out, nullptr, 0), 4);
	const uint8_t want[4] = { 0x12, 0x34, 0x80, 0x05 };
	KT_EXPECT_EQ(memcmp(out, want, 4), 0);
	const uint8_t l2[3] = { 0xaa, 0xbb, 0xcc };
	KT_EXPECT_EQ(ps_ifl_l2hdr_compute(t, out, l2, 3), 7);
	KT_EXPECT_EQ(memcmp(out, want, 4), 0);
	KT_EXPECT_EQ(out[4], 0xaa);
	KT_EXPECT_EQ(out[6], 0xcc);
	pt->tun.iftun_encap_cookie = held;
}

// Link-header lengths: 14 untagged, 18 with one tag, 22 with two; the
// transport unit (not Ethernet) none.
KTEST(PsUnits, ServiceUnitsHeaderLengthsFollowTheirTags)
{
	ps_fixture f;
	KT_ASSERT_TRUE(f.d != nullptr);
	struct ifl_t *t = f.unit(0, 27), *plain = f.unit(1, 0), *one = f.unit(2, 0, 100, 1), *two = f.unit(4, 14, 200, 2);
	KT_ASSERT_TRUE(t != nullptr && plain != nullptr && one != nullptr && two != nullptr);
	struct {
		struct ifl_t *u;
		uint8_t linktype;
		uint32_t len;
	} cases[] = { { t, IFL_LT_PS, 0 }, { plain, IFL_LT_PS, 14 }, { one, IFL_LT_PS_VLAN, 18 },
		{ two, IFL_LT_PS_VLAN, 22 } };
	for (const auto &c : cases) {
		KT_EXPECT_EQ(c.u->ifl_linktype, c.linktype);
		KT_EXPECT_EQ(ps_iff_l2hdr_len(c.u, nullptr, 2, 0), c.len);
	}
	KT_EXPECT_TRUE(ifl_is_ps_transport(t));
	KT_EXPECT_TRUE(ifl_is_ps_service(plain) && ifl_is_ps_service(two));
}
