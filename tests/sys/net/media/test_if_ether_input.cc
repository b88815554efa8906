// The Ethernet receive path behind the unit: the link header's length by
// device and unit, the drops before the hand-off, the cluster-shortage
// rule, micro-BFD on bundle members and the slow protocols of tagged ports.
// Labelled frames show what the path handed on: the label layer's input
// is replaced by a capture.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ethoam.h"
#include "sys/net/raw_if.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/netinet/ip_var.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;

namespace {

constexpr int EIN_CAP = 32;
struct ein_capture {
	int n;
	uint32_t rcvidx[EIN_CAP];
	uint8_t first[EIN_CAP];       // the byte after the stripped header
	int len[EIN_CAP];
	bool src_mac_tag[EIN_CAP];
	uint16_t mbfd_ifd[EIN_CAP];   // 0: no member-device tag
};
ein_capture EC;

void ein_tag_capture(struct mbuf *m)
{
	if (EC.n < EIN_CAP) {
		int i = EC.n++;
		EC.rcvidx[i] = m->m_pkthdr.rcvidx;
		EC.first[i] = m->m_pkthdr.len > 0 ? mtod(m, uint8_t *)[0] : 0;
		EC.len[i] = m->m_pkthdr.len;
		struct m_tag *t = m_tag_find(m, PACKET_TAG_SRC_MAC, nullptr);
		EC.src_mac_tag[i] = t != nullptr && t->m_tag_len == 6 && memcmp(m_tag_data(t), "\x02\x11\x22\x33\x44\x55", 6) == 0;
		struct m_tag *d = m_tag_find(m, PACKET_TAG_RAWIF_RECV_IFD, nullptr);
		uint16_t idx = 0;
		if (d != nullptr && d->m_tag_len == 2)
			memcpy(&idx, m_tag_data(d), 2);
		EC.mbfd_ifd[i] = idx;
	}
	m_freem(m);
}

const uint8_t ein_src[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
const uint8_t ein_group[6] = { 0x01, 0x00, 0x5E, 0x00, 0x00, 0x05 };
const uint8_t ein_mbfd[6] = { 0x01, 0x00, 0x5E, 0x90, 0x00, 0x01 };
constexpr uint8_t EIN_MARK = 0xA5;

// A frame to dst: the tags given (TPID, VID pairs), then type and a body
// that starts with the marker.
struct ein_tags {
	int n;                        // tags
	uint16_t v[4];                // TPID, VID of each
};

struct mbuf *ein_frame(const uint8_t *dst, uint16_t type, const ein_tags &tags = {}, int body = 46)
{
	uint8_t b[128] = {};
	memcpy(b, dst, 6);
	memcpy(b + 6, ein_src, 6);
	int o = 12;
	for (int i = 0; i < tags.n && i < 2; i++) {
		be16enc(b + o, tags.v[2 * i]);
		be16enc(b + o + 2, tags.v[2 * i + 1]);
		o += 4;
	}
	be16enc(b + o, type);
	o += 2;
	b[o] = EIN_MARK;
	return m_devget(reinterpret_cast<char *>(b), o + body, 0, 0, nullptr);
}

struct ether_vtag ein_blob(uint16_t count, uint16_t vid)
{
	struct ether_vtag v = {};
	v.len = sizeof(v);
	be16enc(v.outer_vid, vid);
	be16enc(v.tag_count, count);
	return v;
}

struct ein_world {
	void (*saved_tag_input)(struct mbuf *);
	struct ifl_t *(*saved_bundle)(struct ifl_t *);
	struct iff_t *mpls;

	ein_world()
	{
		make();
		memset(&EC, 0, sizeof(EC));
		saved_tag_input = ether_tag_input;
		saved_bundle = ether_ae_bundle_unit;
		ether_tag_input = ein_tag_capture;
		mpls = iftest::new_iff(AF_MPLS_FAMILY);
		iff_attach(W.unit, mpls);
	}
	~ein_world()
	{
		ether_tag_input = saved_tag_input;
		ether_ae_bundle_unit = saved_bundle;
		W.dev->ifd_media.ifm_type = 3;
		W.dev->ifd_flags = 0;
		W.unit->ifl_flags = 0;
		W.unit->ifl_vtag = nullptr;
	}
};

} // namespace

// The header the path strips: 14, 18 or 22 bytes by the unit's tags, the
// pseudo-service units' link types and the encapsulations of media 44;
// what the Part leaves no header for is dropped with ENETDOWN.
KTEST(EtherInput, LinkHeaderFollowsTheUnit)
{
	ein_world w;
	struct ether_vtag one = ein_blob(1, 100), two = ein_blob(2, 100);
	struct {
		const char *name;
		uint8_t media, encaps, linktype;
		const struct ether_vtag *blob;
		ein_tags tags;
		int hdr;                  // 0: dropped
		int ret;
	} cases[] = {
		{ "plain port, untagged", 3, 0, 0, nullptr, {}, 14, 0 },
		{ "tagged unit, one tag", 3, 0, 0, &one, { 1, { 0x8100, 100 } }, 18, 0 },
		{ "tagged unit, two tags", 3, 0, 0, &two, { 2, { 0x88A8, 100, 0x8100, 7 } }, 22, 0 },
		{ "no blob, 802.1Q", 3, 0, 0, nullptr, { 1, { 0x8100, 100 } }, 18, 0 },
		{ "pseudo-service plain", 90, 14, 60, nullptr, {}, 14, 0 },
		{ "pseudo-service tagged, two", 90, 14, 61, &two, { 2, { 0x88A8, 100, 0x8100, 7 } }, 22, 0 },
		{ "pseudo-service tagged, no blob", 90, 14, 61, nullptr, { 1, { 0x8100, 100 } }, 18, 0 },
		// a cross-connect encapsulation's frames go to the cross-connect,
		// which drops them without a cross-connect route
		{ "pseudo-service encaps 39", 90, 39, 0, nullptr, {}, 0, 0 },
		{ "pseudo-service other encaps", 90, 20, 60, nullptr, {}, 0, ENETDOWN },
		{ "media 44, encaps 27", 44, 27, 0, nullptr, { 1, { 0x8100, 100 } }, 0, 0 },
		{ "media 44, encaps 57", 44, 57, 0, nullptr, { 1, { 0x8100, 100 } }, 18, 0 },
		{ "media 44, encaps 14", 44, 14, 0, nullptr, {}, 14, 0 },
		{ "media 44, other encaps", 44, 99, 0, nullptr, {}, 0, ENETDOWN },
	};
	for (const auto &c : cases) {
		W.dev->ifd_media.ifm_type = c.media;
		W.unit->ifl_encaps = c.encaps;
		W.unit->ifl_linktype = c.linktype;
		W.unit->ifl_vtag = c.blob != nullptr ? const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(c.blob)) : nullptr;
		struct mbuf *m = ein_frame(our_mac, 0x8848, c.tags);
		int total = m->m_pkthdr.len;
		int n = EC.n;
		int ret = ether_input_internal(W.unit, m);
		if (ret != c.ret || EC.n != n + (c.hdr != 0))
			printf("case %s\n", c.name);
		KT_EXPECT_EQ(ret, c.ret);
		KT_ASSERT_EQ(EC.n, n + (c.hdr != 0));
		if (c.hdr != 0) {
			KT_EXPECT_EQ(EC.first[n], EIN_MARK);
			KT_EXPECT_EQ(EC.len[n], total - c.hdr);
			KT_EXPECT_EQ(EC.rcvidx[n], W.unit->ifl_index);
		}
	}
	// a disabled pseudo-service unit takes nothing
	W.dev->ifd_media.ifm_type = 90;
	W.unit->ifl_encaps = 39;
	W.unit->ifl_flags = 0x8;
	int n = EC.n;
	KT_EXPECT_EQ(ether_input_internal(W.unit, ein_frame(our_mac, 0x8848)), ENETDOWN);
	KT_EXPECT_EQ(EC.n, n);
}

// A down device or unit takes nothing; unicast MPLS to a group address is
// dropped while multicast MPLS passes; an LLC frame nobody takes counts
// as no protocol unless it is too short to carry anything.
KTEST(EtherInput, DropsBeforeTheHandOff)
{
	ein_world w;
	struct ether_dev *ed = ether_dev_of(W.dev);
	W.dev->ifd_flags = 0x1;
	(void)ether_input_internal(W.unit, ein_frame(our_mac, 0x8848));
	W.dev->ifd_flags = 0;
	W.unit->ifl_flags = 0x2;
	(void)ether_input_internal(W.unit, ein_frame(our_mac, 0x8848));
	W.unit->ifl_flags = 0;
	KT_EXPECT_EQ(EC.n, 0);
	(void)ether_input_internal(W.unit, ein_frame(ein_group, 0x8847));
	KT_EXPECT_EQ(EC.n, 0);
	(void)ether_input_internal(W.unit, ein_frame(ein_group, 0x8848));
	KT_EXPECT_EQ(EC.n, 1);
	uint64_t noproto = ed->ed_noproto;
	(void)ether_input_internal(W.unit, ein_frame(our_mac, 2, {}, 2));   // 16 bytes
	KT_EXPECT_EQ(ed->ed_noproto, noproto);
	(void)ether_input_internal(W.unit, ein_frame(our_mac, 40, {}, 40));
	KT_EXPECT_EQ(ed->ed_noproto, noproto + 1);
}

// While free clusters are under the low threshold only the main
// instance's IP traffic passes: an IPv4 packet of table 0 is taken, one of
// another table and an ARP frame are dropped.
KTEST(EtherInput, ShortClustersKeepOnlyMainInstanceIp)
{
	ein_world w;
	auto *local = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_LOCAL]);
	local->rnh_type = IN_NH_LOCAL;
	local->rnh_output = in_local_deliver;
	const int saved = m_ncl_sys_thresh_low;
	m_ncl_sys_thresh_low = nmbclusters + 1;
	uint8_t ipb[14 + 28] = {};
	memcpy(ipb, our_mac, 6);
	memcpy(ipb + 6, ein_src, 6);
	be16enc(ipb + 12, 0x0800);
	ipb[14] = 0x45;
	be16enc(ipb + 16, 28);
	ipb[22] = 64;
	ipb[23] = 1;
	uint32_t total = ipstat.c[IPS_TOTAL];
	(void)ether_input_internal(W.unit, m_devget(reinterpret_cast<char *>(ipb), sizeof(ipb), 0, 0, nullptr));
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL] - total, 1u);
	W.iff->iff_rtbid = 5;
	(void)ether_input_internal(W.unit, m_devget(reinterpret_cast<char *>(ipb), sizeof(ipb), 0, 0, nullptr));
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL] - total, 1u);
	W.iff->iff_rtbid = 0;
	uint8_t arpb[14 + 28] = {};
	memcpy(arpb, "\xff\xff\xff\xff\xff\xff", 6);
	memcpy(arpb + 6, ein_src, 6);
	be16enc(arpb + 12, 0x0806);
	be16enc(arpb + 14, 1);
	be16enc(arpb + 16, 0x0800);
	arpb[18] = 6;
	arpb[19] = 4;
	be16enc(arpb + 20, 1);
	memcpy(arpb + 22, ein_src, 6);
	be32enc(arpb + 28, arptest::ip(192, 0, 2, 2));
	be32enc(arpb + 38, arptest::ip(192, 0, 2, 1));
	uint32_t rcvd = arp_stats.c[ARPS_RECEIVED];
	(void)ether_input_internal(W.unit, m_devget(reinterpret_cast<char *>(arpb), sizeof(arpb), 0, 0, nullptr));
	m_ncl_sys_thresh_low = saved;
	// the queue is in order: once the second frame is counted, the first
	// would have been too
	(void)ether_input_internal(W.unit, m_devget(reinterpret_cast<char *>(arpb), sizeof(arpb), 0, 0, nullptr));
	for (int i = 0; i < 500 && arp_stats.c[ARPS_RECEIVED] == rcvd; i++)
		pause("ein_arp", 1);
	pause("ein_arp", 2);
	KT_EXPECT_EQ(arp_stats.c[ARPS_RECEIVED] - rcvd, 1u);
}

// Micro-BFD frames of a bundle member carry the sender's MAC and the
// member device and belong to the bundle's unit; on a unit that is no
// member, or a member in no bundle, the frame is dropped with EINVAL.
KTEST(EtherInput, MicroBfdMovesToTheBundle)
{
	ein_world w;
	KT_EXPECT_EQ(ether_input_internal(W.unit, ein_frame(ein_mbfd, 0x8848)), EINVAL);
	KT_EXPECT_EQ(EC.n, 0);
	// the member: a second unit whose only family is the bundle's
	struct ifl_t *member = iftest::new_ifl(1);
	ifl_attach(W.dev, member, 0, 0);
	struct iff_t *ae = iftest::new_iff(AF_AE_MEMBER);
	iff_attach(member, ae);
	static struct ifl_t *bundle;
	bundle = W.unit;
	ether_ae_bundle_unit = [](struct ifl_t *) -> struct ifl_t * { return nullptr; };
	KT_EXPECT_EQ(ether_input_internal(member, ein_frame(ein_mbfd, 0x8848)), EINVAL);
	KT_EXPECT_EQ(EC.n, 0);
	ether_ae_bundle_unit = [](struct ifl_t *) { return bundle; };
	KT_EXPECT_EQ(ether_input_internal(member, ein_frame(ein_mbfd, 0x8848)), 0);
	KT_ASSERT_EQ(EC.n, 1);
	KT_EXPECT_EQ(EC.rcvidx[0], W.unit->ifl_index);
	KT_EXPECT_TRUE(EC.src_mac_tag[0]);
	KT_EXPECT_EQ(EC.mbfd_ifd[0], W.dev->ifd_index);
	// other frames of the member stay on it (it has no MPLS family)
	KT_EXPECT_EQ(ether_input_internal(member, ein_frame(our_mac, 0x8848)), 0);
	KT_EXPECT_EQ(EC.n, 1);
}

// Slow protocols on a port of tagged units: OAM and ESMC go to the
// device's unit, LACP only on a bundle member; LACP in VLAN 4094 on a
// member of port type 24 loses its tag, in any other VLAN it is dropped.
KTEST(EtherInput, SlowProtocolsOnTaggedPorts)
{
	ein_world w;
	struct ifl_t *dunit = iftest::new_ifl(32767);
	ifl_attach(W.dev, dunit, 0, 0);
	auto slow = [](uint8_t subtype, const ein_tags &tags) {
		struct mbuf *m = ein_frame(ein_group, 0x8809, tags);
		mtod(m, uint8_t *)[14 + 4 * tags.n] = subtype;
		return m;
	};
	struct {
		const char *name;
		uint8_t subtype;
		bool member, tagged;
		uint16_t vid, porttype;
		bool taken;
	} cases[] = {
		{ "oam", 3, false, false, 0, 0, true },
		{ "esmc", 10, false, false, 0, 0, true },
		{ "lacp off a bundle", 1, false, false, 0, 0, false },
		{ "lacp of a member", 1, true, false, 0, 0, true },
		{ "lacp in vlan 4094", 1, true, true, 4094, 24, true },
		{ "lacp in vlan 100", 1, true, true, 100, 24, false },
		{ "lacp in vlan 4094, other port type", 1, true, true, 4094, 0, false },
		{ "tagged lacp off a bundle", 1, false, true, 4094, 24, false },
	};
	// the unit's one family makes it a member or not
	struct iff_t *ae = iftest::new_iff(AF_AE_MEMBER);
	iff_attach(dunit, ae);
	for (const auto &c : cases) {
		ae->iff_af = c.member ? AF_AE_MEMBER : AF_TNP;
		W.dev->ifd_media.ifm_porttype = c.porttype;
		struct mbuf *m = c.tagged ? slow(c.subtype, { 1, { 0x8100, c.vid } }) : slow(c.subtype, {});
		struct ifl_t *got = ether_tagged_port_slow_ifl(W.dev, &m);
		if ((got != nullptr) != c.taken)
			printf("case %s\n", c.name);
		KT_EXPECT_EQ(got != nullptr, c.taken);
		if (got != nullptr) {
			KT_EXPECT_TRUE(got == dunit);
			KT_EXPECT_EQ(be16dec(mtod(m, uint8_t *) + 12), 0x8809);
			KT_EXPECT_EQ(mtod(m, uint8_t *)[14], c.subtype);
		}
		m_freem(m);
	}
	W.dev->ifd_media.ifm_porttype = 0;
	ae->iff_af = AF_AE_MEMBER;
}

// On a platform that looks bridge domains up per unit, the management
// device's frames belong to its VPLS unit, whatever unit they came in on;
// elsewhere they stay on theirs.
KTEST(EtherInput, ManagementDeviceJoinsItsVplsUnit)
{
	ein_world w;
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr);
	struct ifl_t *vu = iftest::new_ifl(2);
	ifl_attach(W.dev, vu, 0, 0);
	iff_attach(vu, iftest::new_iff(AF_VPLS));
	char saved[sizeof(qzv_mgmt_ifd_name)];
	memcpy(saved, qzv_mgmt_ifd_name, sizeof(saved));
	strlcpy(qzv_mgmt_ifd_name, W.dev->ifd_name, sizeof(qzv_mgmt_ifd_name));
	KT_EXPECT_EQ(ether_input_internal(W.unit, ein_frame(our_mac, 0x8848)), 0);
	KT_EXPECT_EQ(EC.n, 1);
	wpf->props->ether_in_byte |= WPF_ETHER_IN_PER_UNIT_BD;
	// the VPLS unit takes it (no instance here: dropped there)
	KT_EXPECT_EQ(ether_input_internal(W.unit, ein_frame(our_mac, 0x8848)), ENETDOWN);
	KT_EXPECT_EQ(EC.n, 1);
	wpf->props->ether_in_byte &= (uint8_t)~WPF_ETHER_IN_PER_UNIT_BD;
	memcpy(qzv_mgmt_ifd_name, saved, sizeof(saved));
}
