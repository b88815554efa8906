// Virtual-node ports: output tagging with the table, the 802.1Q rewrite of
// the shared external port, egress statistics by VLAN unit, and the
// external port's sysctls.
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/if/if_vnode.h"
#include "sys/net/route/rtb_vnode_aux.h"
#include "sys/sys/endian.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/rt_fixture.h"

using namespace rttest;

namespace {

// Exercises the virtual-node entry points on hand-built devices and tables, checking return codes
// together with the counters and packet tags they leave behind. make_port links a device, a unit,
// an address family and a next hop, and vnode_table makes the routing table whose id ties the
// paths together: output writes that id into a packet tag, the rewrite reads it back, and egress
// accounting matches it against the VLAN unit's family. The tests that make tables call install()
// first. Counters, port hooks and the configured address are global, so counters are compared with
// a value read beforehand and the hooks are put back afterwards.
struct port {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	struct iff_t *iff;
	struct rnh_t *nh;
};

// A device with one IPv4 unit and a unicast next hop on it.
port make_port(const char *name, uint16_t porttype, uint32_t flags, uint32_t unit = 0, uint16_t tid = 0)
{
	port p;
	p.ifd = iftest::new_ifd(name, porttype);
	p.ifd->ifd_flags = flags;
	ifd_attach(p.ifd);
	p.ifl = iftest::new_ifl(unit);
	ifl_attach(p.ifd, p.ifl, 0, 0);
	p.iff = iftest::new_iff(2);
	// Set before iff_attach, so the attach already sees the table the family belongs to.
	p.iff->iff_rtbid = tid;
	iff_attach(p.ifl, p.iff);
	p.nh = plain_nh(RNH_UNICAST);
	// vn_output_proc and vn_get_rewrite are given a next hop and no device, so the port's flags
	// and type reach them only through this link.
	p.nh->rnh_iff = p.iff;
	p.nh->rnh_af = 2;
	return p;
}

// Returns null when the request fails, so callers assert on the result. A vlan of 0 makes a
// virtual-node table with no VLAN attribute at all, which the rewrite test needs for its refusal
// case.
struct rtb *vnode_table(const char *name, uint16_t vlan)
{
	struct rt_table_req r = table_req(2, name);
	r.flags = RTBRQ_VNODE;
	uint8_t a[RTB_TLV_SIZE] = {};
	// The attribute is a 4-byte little-endian type followed by the value at offset 4; VLAN 0x123
	// is stored there as the bytes 23 01.
	le32enc(a, VN_TLV_SHARED_VLAN);
	le16enc(a + 4, vlan);
	r.attrs = vlan ? a : nullptr;
	r.nattrs = vlan ? 1 : 0;
	struct rtb *t = nullptr;
	return rt_table_request(IF_OP_ADD, &r, &t, nullptr) == 0 ? t : nullptr;
}

struct mbuf *tagged(uint16_t tid)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_VNODE_RTB, 2, M_NOWAIT);
	// The id is copied in host byte order, the same two-byte layout that the output test reads
	// back from a tag made by vn_output_proc.
	memcpy(m_tag_data(t), &tid, 2);
	m_tag_prepend(m, t);
	return m;
}

// Reads when old is given and writes when set is given. The new text goes in without its
// terminating NUL, so "xe-0/0/7" is passed as 8 bytes.
int sysctl_str(const char *name, const char *set, char *old = nullptr, size_t oldlen = 0)
{
	size_t len = oldlen, out = 0;
	return kernel_sysctlbyname(&thread0, name, old, old ? &len : nullptr, set, set ? strlen(set) : 0, &out, 0);
}

// The charging hook is a lambda without captures, so it reports through these globals. They add up
// and are not reset, which is why later checks still expect the first call's totals.
int charged_bytes, charged_packets;
struct ifl_t *charged_unit;

} // namespace

KTEST(IfVnode, OutputTagsWithTheTable)
{
	install();
	struct rtb *vt = vnode_table("vn-out", 0);
	struct rtb *plain = new_table("vn-out-plain");
	KT_ASSERT_TRUE(vt && plain);
	port flagged = make_port("xe-0/0/1", 0, IFD_F_VNODE_PATH);
	port other = make_port("xe-0/0/2", 0, 0);
	struct {
		struct rtb *t;
		struct rnh_t *nh;
		int record;
		int error;
		// Separate from error because the two can disagree: with record set the call fails, yet
		// the tag is already on the packet and counted.
		bool tag;
	} cases[] = {
		{ vt, flagged.nh, 0, 0, true },
		{ vt, other.nh, 0, 0, false },
		{ plain, flagged.nh, 0, EOPNOTSUPP, false },
		{ vt, nullptr, 0, EHOSTUNREACH, false },
		{ vt, flagged.nh, 1, EOPNOTSUPP, true },   // no packet records in this kernel
	};
	for (auto &c : cases) {
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		KT_ASSERT_TRUE(m != nullptr);
		const uint64_t before = vnode_stats.output_tagged;
		KT_EXPECT_EQ(vn_output_proc(c.t, c.nh, m, c.record), c.error);
		struct m_tag *t = m_tag_find(m, PACKET_TAG_VNODE_RTB, nullptr);
		KT_EXPECT_EQ(t != nullptr, c.tag);
		KT_EXPECT_EQ(vnode_stats.output_tagged, before + (c.tag ? 1 : 0));
		if (t != nullptr) {
			uint16_t tid = 0;
			KT_EXPECT_EQ(t->m_tag_len, 2);
			memcpy(&tid, m_tag_data(t), 2);
			KT_EXPECT_EQ(tid, vt->rtb_id);
			KT_EXPECT_TRUE(m_tag_first(m) == t);
		}
		// The packet is freed here after failures too: vn_output_proc leaves it with the caller.
		m_freem(m);
	}
	KT_EXPECT_EQ(vn_input_proc(plain, flagged.ifl, 0, nullptr), EOPNOTSUPP);
	const uint64_t in = vnode_stats.input_flagged;
	vn_input_proc(vt, flagged.ifl, 0, nullptr);
	vn_input_proc(vt, other.ifl, 0, nullptr);
	// Two accepted calls raise the counter by one, since only the first unit sits on a device with
	// IFD_F_VNODE_PATH.
	KT_EXPECT_EQ(vnode_stats.input_flagged, in + 1);
}

KTEST(IfVnode, RewriteOfTheExternalPort)
{
	install();
	struct rtb *vt = vnode_table("vn-rw", 0x123);
	struct rtb *bare = vnode_table("vn-rw-bare", 0);
	KT_ASSERT_TRUE(vt && bare);
	port ext = make_port("xe-0/0/3", VN_EXT_PORTTYPE, 0);
	port plainport = make_port("xe-0/0/4", 0, 0);
	// dst, src, then 0x0800 (untagged) or a tag and 0x86dd (one tag)
	uint8_t h14[14] = { 1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 0x08, 0x00 };
	uint8_t h18[18] = { 1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 0x81, 0x00, 0x00, 0x07, 0x86, 0xdd };
	const uint64_t temp = malloc_type_inuse(M_TEMP);
	struct {
		const uint8_t *hdr;
		int kind;
		uint16_t etype;
	} good[] = { { h14, 14, 0x0800 }, { h18, 18, 0x86dd } };
	for (auto &g : good) {
		struct mbuf *m = tagged(vt->rtb_id);
		uint8_t *rw = nullptr;
		uint32_t len = 0;
		struct rtb *out = nullptr;
		KT_ASSERT_EQ(vn_get_rewrite(m, ext.nh, g.hdr, g.kind, &rw, &len, &out), 0);
		// Both inputs end at 18 bytes. The 14-byte header grows by a 4-byte tag, while the 18-byte
		// one has its tag for VLAN 7 replaced by 0x123, not stacked under it.
		KT_EXPECT_EQ(len, 18u);
		KT_EXPECT_TRUE(out == vt);
		KT_EXPECT_EQ(memcmp(rw, g.hdr, 12), 0);
		KT_EXPECT_EQ(be16dec(rw + 12), 0x8100);
		KT_EXPECT_EQ(be16dec(rw + 14), 0x123);
		KT_EXPECT_EQ(be16dec(rw + 16), g.etype);
		// On success the caller owns the rewrite buffer and must free it to M_TEMP, or the usage
		// check at the end of the test fails.
		free(rw, M_TEMP);
		m_freem(m);
	}
	struct {
		struct rnh_t *nh;
		int kind;
		// An int, so that -1 can stand beside the whole 16-bit range of table ids.
		int tid;          // -1: no tag
		int error;
	} bad[] = {
		{ plainport.nh, 14, vt->rtb_id, EINVAL },
		{ ext.nh, 16, vt->rtb_id, EINVAL },
		{ ext.nh, 14, -1, ENOENT },
		{ ext.nh, 14, 4444, ENOENT },
		{ ext.nh, 14, bare->rtb_id, EINVAL },   // a table without its VLAN
	};
	for (auto &b : bad) {
		struct mbuf *m = b.tid < 0 ? m_gethdr(M_NOWAIT, MT_DATA) : tagged((uint16_t)b.tid);
		uint8_t *rw = nullptr;
		uint32_t len = 0;
		struct rtb *out = nullptr;
		const uint64_t no_tag = vnode_stats.rewrite_no_tag, no_table = vnode_stats.rewrite_no_table;
		KT_EXPECT_EQ(vn_get_rewrite(m, b.nh, h14, b.kind, &rw, &len, &out), b.error);
		KT_EXPECT_TRUE(rw == nullptr);
		// Each counter follows its own cause: a wrong port, a bad header length or a table without
		// a VLAN moves neither.
		KT_EXPECT_EQ(vnode_stats.rewrite_no_tag, no_tag + (b.tid < 0 ? 1 : 0));
		KT_EXPECT_EQ(vnode_stats.rewrite_no_table, no_table + (b.tid == 4444 ? 1 : 0));
		m_freem(m);
	}
	KT_EXPECT_EQ(malloc_type_inuse(M_TEMP), temp);
}

KTEST(IfVnode, EgressChargesTheVlanUnit)
{
	install();
	struct rtb *vt = vnode_table("vn-egress", 100);
	KT_ASSERT_TRUE(vt != nullptr);
	port ext = make_port("xe-0/0/5", VN_EXT_PORTTYPE, 0);
	// The table's VLAN unit on the same port.
	struct ifl_t *u = iftest::new_ifl(100, ETHER_LINKTYPE_VLAN);
	KT_ASSERT_EQ(ifl_attach(ext.ifd, u, 0, 0), 0);
	struct iff_t *f = iftest::new_iff(2);
	// Binds the VLAN unit to the table; accounting needs this match as well as the VLAN id.
	f->iff_rtbid = vt->rtb_id;
	KT_ASSERT_EQ(iff_attach(u, f), 0);
	struct ether_vtag tag = {};
	tag.len = sizeof(tag);
	be16enc(tag.outer_vid, 100);
	be16enc(tag.outer_tpid, 0x8100);
	be16enc(tag.inner_tpid, 0x8100);
	be16enc(tag.tag_count, 1);
	KT_ASSERT_EQ(ether_vid_add(u, reinterpret_cast<const uint8_t *>(&tag), nullptr, nullptr, 0), 0);
	KT_EXPECT_TRUE(vn_vlan_tag_to_ifl(ext.ifd, 100) == u);
	KT_EXPECT_TRUE(vn_vlan_tag_to_ifl(ext.ifd, 101) == nullptr);
	KT_EXPECT_TRUE(vn_vlan_id_to_ifl(ext.ifd, 100) == u);

	// The hook table is shared by the whole kernel, so it is saved here and restored at the end of
	// the test.
	const struct vn_port_ops saved = vn_port_hooks;
	vn_port_hooks.charge_local_output = [](struct ifl_t *l, uint64_t b, uint64_t p) {
		charged_unit = l;
		charged_bytes += (int)b;
		charged_packets += (int)p;
	};
	vn_update_egress_stats(vt, ext.iff, 1500, 2);
	// The call named the family on unit 0, yet the charge lands on unit 100, found through the
	// table's VLAN.
	KT_EXPECT_TRUE(charged_unit == u);
	KT_EXPECT_EQ(charged_bytes, 1500);
	KT_EXPECT_EQ(charged_packets, 2);
	// Not the external port: nothing charged.
	port plainport = make_port("xe-0/0/6", 0, 0);
	vn_update_egress_stats(vt, plainport.iff, 100, 1);
	KT_EXPECT_EQ(charged_packets, 2);
	// The VLAN's unit bound to another table, or no unit: unresolved.
	const uint64_t unresolved = vnode_stats.egress_unresolved;
	// VLAN 100 still leads to this unit, but its family no longer names vt. The next table uses
	// VLAN 200, which has no unit here, so the two calls add 2.
	f->iff_rtbid = 0;
	vn_update_egress_stats(vt, ext.iff, 100, 1);
	struct rtb *other = vnode_table("vn-egress-2", 200);
	vn_update_egress_stats(other, ext.iff, 100, 1);
	KT_EXPECT_EQ(vnode_stats.egress_unresolved, unresolved + 2);
	KT_EXPECT_EQ(charged_packets, 2);
	vn_port_hooks = saved;
}

KTEST(IfVnode, ExternalPortSysctls)
{
	char got[64] = {};
	KT_EXPECT_EQ(sysctl_str("net.vnode_hw_addr_str", "0:1:2:3:4:5"), 0);
	const uint8_t want[6] = { 0, 1, 2, 3, 4, 5 };
	KT_EXPECT_EQ(memcmp(vnode_hw_addr, want, 6), 0);
	KT_EXPECT_EQ(sysctl_str("net.vnode_hw_addr_str", nullptr, got, sizeof(got)), 0);
	KT_EXPECT_STREQ(got, "0:1:2:3:4:5");
	// Text that is not six hexadecimal fields leaves the address alone.
	const char *bad[] = { "0:1:2:3:4", "0:1:2:3:4:5:6", "0:1:2:3:4:100", "zz:1:2:3:4:5", "" };
	// Among these, 100 is hexadecimal for 256, one more than a byte holds. Only the unchanged
	// address is checked, not the return code.
	for (const char *b : bad) {
		sysctl_str("net.vnode_hw_addr_str", b);
		KT_EXPECT_EQ(memcmp(vnode_hw_addr, want, 6), 0);
	}
	KT_EXPECT_EQ(sysctl_str("net.vnode_hw_addr_str", "0a:FF:c:d:e:f"), 0);
	KT_EXPECT_EQ(vnode_hw_addr[0], 0x0a);
	KT_EXPECT_EQ(vnode_hw_addr[1], 0xff);

	KT_EXPECT_EQ(sysctl_str("net.vnode_ext_port_ifd_set", "xe-9/9/9"), ENOENT);
	KT_EXPECT_EQ(sysctl_str("net.vnode_ext_port_ifd_clear", "xe-9/9/9"), ENOENT);
	struct ifd_t *d = iftest::new_ifd("xe-0/0/7", VN_EXT_PORTTYPE);
	const uint8_t own[6] = { 0x02, 0, 0, 0, 0, 7 };
	// Gives the device a filter list, which the set sysctl needs to add its address; the last
	// device in this test skips this step.
	KT_ASSERT_EQ(i802_filter_init(&d->ifd_filter, own, M_WAITOK), 0);
	ifd_attach(d);
	const uint8_t l1[6] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x14 };
	KT_EXPECT_TRUE(i802_filter_find(&d->ifd_filter, 48, l1) == nullptr);
	KT_EXPECT_EQ(sysctl_str("net.vnode_ext_port_ifd_set", "xe-0/0/7"), 0);
	KT_EXPECT_TRUE(i802_filter_find(&d->ifd_filter, 48, l1) != nullptr);
	KT_EXPECT_EQ(sysctl_str("net.vnode_ext_port_ifd_set", nullptr, got, sizeof(got)), 0);
	KT_EXPECT_STREQ(got, "xe-0/0/7");
	KT_EXPECT_EQ(sysctl_str("net.vnode_ext_port_ifd_clear", "xe-0/0/7"), 0);
	KT_EXPECT_TRUE(i802_filter_find(&d->ifd_filter, 48, l1) == nullptr);
	// A device without a filter list cannot take the address.
	struct ifd_t *nolist = iftest::new_ifd("xe-0/0/8", VN_EXT_PORTTYPE);
	ifd_attach(nolist);
	// The error differs from the ENOENT of an unknown name: the device was found, but its address
	// could not be added.
	KT_EXPECT_EQ(sysctl_str("net.vnode_ext_port_ifd_set", "xe-0/0/8"), EADDRNOTAVAIL);
}
