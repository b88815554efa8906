// The small services IRB gives the other layers: header lengths by the
// bridge domain's tags, a binding's IRB unit, the domain's multicast head,
// the MAC route behind a neighbour and whether an ARP next hop agrees with
// it, the layer-2 unit a static entry's link-level address names, and the
// debug.irb dumps of the tracking tables.
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "tests/sys/netbridge/bridge_fixture.h"
#include "tests/sys/netbridge/kt_bd.h"
#include "tests/sys/netbridge/kt_irb.h"

namespace {

using namespace brtest;

const uint8_t mac_n[6] = { 0x02, 0xbb, 0, 0, 0, 9 };

struct ifl_t *irb_world(const char *name, uint16_t vid, uint32_t unit, uint16_t *vidx)
{
	make_ports();
	mtx_lock(&Giant);
	*vidx = vlan(name, vid);
	return *vidx != 0 ? kt_irb_unit(*vidx, unit, 0x99, true) : nullptr;
}

// A link-level address record naming name (and no address).
uint32_t sdl_of(uint8_t *buf, const char *name, uint32_t nlen, uint8_t len_field)
{
	memset(buf, 0, 12);
	buf[0] = len_field;
	buf[1] = 18;
	buf[9] = (uint8_t)nlen;
	memcpy(buf + 12, name, strlen(name));
	return 12 + nlen;
}

// What a read of name gives after writing write (when not null); each
// call reuses one of two buffers.
const char *read_sysctl(const char *name, const char *write)
{
	if (write != nullptr)
		KT_EXPECT_EQ(kernel_sysctlbyname(curthread, name, nullptr, nullptr, write, strlen(write), nullptr, 0), 0);
	static char bufs[2][4096];
	static int turn;
	char *out = bufs[turn ^= 1];
	size_t len = sizeof(bufs[0]) - 1;
	memset(out, 0, sizeof(bufs[0]));
	if (kernel_sysctlbyname(curthread, name, out, &len, nullptr, 0, nullptr, 0) != 0)
		return "<error>";
	return out;
}

bool starts(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

} // namespace

// 14, 18 or 22 bytes as the domain has no, one or two tags; a VXLAN
// endpoint member of an implicit domain without VLAN insertion one tag
// less; a binding's IRB unit only when it is one; the domain's multicast
// head only with a domain.
KTEST(IrbLookups, HeaderLengthsBindingsAndMulticastHead)
{
	uint16_t vidx = 0;
	struct ifl_t *irb = irb_world("irbh", 120, 9, &vidx);
	KT_ASSERT_TRUE(irb != nullptr);
	KT_EXPECT_EQ(irb_get_ether_hdr_len(irb), 14);
	KT_EXPECT_TRUE(irb_get_mnh_head(irb) == nullptr);

	constexpr uint16_t TID = 29;
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, TID, "irbh-inst", 0), 0);
	struct bridge_domain *bd = kt_bd_at(vidx, "irbh", TID);
	KT_ASSERT_TRUE(bd != nullptr);
	KT_EXPECT_TRUE(irb_get_mnh_head(irb) == &bd->bd_mnh);

	struct ifl_t *vtep = W.p[2].unit;
	const uint8_t saved_lt = vtep->ifl_linktype;
	vtep->ifl_linktype = IFL_LINKTYPE_VTEP;
	struct mbuf *from_vtep = m_gethdr(M_WAITOK, MT_DATA), *from_port = m_gethdr(M_WAITOK, MT_DATA);
	KT_ASSERT_EQ(irb_store_underlying_ifl(from_vtep, vtep->ifl_index, irb->ifl_index), 1);
	KT_ASSERT_EQ(irb_store_underlying_ifl(from_port, W.p[0].unit->ifl_index, irb->ifl_index), 1);
	const struct {
		uint16_t outer, inner;
		uint32_t priv;
		uint8_t insert;
		int len, vtep_len;
	} cases[] = {
		{ 4095, 4095, 1, 0, 14, 14 },
		{ 100, 4095, 0, 0, 18, 18 },
		{ 100, 4095, 1, 0, 18, 14 },
		{ 100, 4095, 1, 1, 18, 18 },
		{ 100, 7, 1, 0, 22, 18 },
		{ 100, 7, 0, 0, 22, 22 },
	};
	for (const auto &c : cases) {
		bd->bd_vtag.bv_outer = c.outer;
		bd->bd_vtag.bv_inner = c.inner;
		bd->bd_private = c.priv;
		bd->bd_vxlan_vlan_insertion = c.insert;
		const int len = irb_get_ether_hdr_len(irb), port = irb_get_ether_hdr_len_for_l2ifl(irb, from_port),
			  tunnel = irb_get_ether_hdr_len_for_l2ifl(irb, from_vtep);
		if (len != c.len || port != c.len || tunnel != c.vtep_len)
			ktest_fail(__FILE__, __LINE__, "tags %u/%u private %u insert %u: %d %d %d", c.outer, c.inner, c.priv,
			    c.insert, len, port, tunnel);
	}
	KT_EXPECT_EQ(irb_get_ether_hdr_len(W.p[0].unit), 14);
	m_freem(from_vtep);
	m_freem(from_port);
	vtep->ifl_linktype = saved_lt;

	ifbd_t b = {};
	struct ifl_t *out = W.p[0].unit;
	KT_EXPECT_EQ(irb_get_irb_ifl_from_ifbd(&b, &out), ENOENT);
	KT_EXPECT_TRUE(out == nullptr);
	b.ifbd_irb_ifl = W.p[1].unit->ifl_index;
	KT_EXPECT_EQ(irb_get_irb_ifl_from_ifbd(&b, &out), ENOENT);
	b.ifbd_irb_ifl = irb->ifl_index;
	KT_EXPECT_EQ(irb_get_irb_ifl_from_ifbd(&b, &out), 0);
	KT_EXPECT_TRUE(out == irb);
	KT_EXPECT_FALSE(irb_l2ifl_has_irb_ifl(W.p[0].unit));
	mtx_unlock(&Giant);
}

// A static entry's link-level address names "device.unit": the last "."
// splits it, nothing after it is unit 0; a name of one byte, one with no
// "." past its first byte, one longer than 59 bytes or than its record,
// and a device or unit that does not exist give none.
KTEST(IrbLookups, TheLayer2UnitALinkLevelAddressNames)
{
	uint16_t vidx = 0;
	struct ifl_t *irb = irb_world("irbs", 121, 3, &vidx);
	KT_ASSERT_TRUE(irb != nullptr);
	const uint32_t p1 = W.p[1].unit->ifl_index;
	char long_name[80];
	memset(long_name, 'g', sizeof(long_name));
	memcpy(long_name + 60, ".0", 3);
	const struct {
		const char *name;
		int len_adjust;   // record length short of the name by this much
		uint32_t want;    // unit index, 0 none
	} cases[] = {
		{ "ge-0/0/1.0", 0, p1 },
		{ "ge-0/0/1.", 0, p1 },
		{ "irb.3", 0, irb->ifl_index },
		{ "ge-0/0/1.0", 1, 0 },
		{ "g", 0, 0 },
		{ ".5", 0, 0 },
		{ "ge-0/0/1", 0, 0 },
		{ "ge-0/0/1.7", 0, 0 },
		{ "xe-9/9/9.0", 0, 0 },
		{ "ge-0/0/1.0x", 0, 0 },
		{ long_name, 0, 0 },
	};
	for (const auto &c : cases) {
		uint8_t rec[160];
		const uint32_t n = (uint32_t)strlen(c.name);
		const uint32_t len = sdl_of(rec, c.name, n, (uint8_t)(12 + n - c.len_adjust));
		(void)len;
		char buf[IRB_L2NAME_MAX + 1];
		const uint32_t got_len = irb_get_l2name_from_sockaddr(rec, buf);
		const uint32_t got = irb_get_l2idx_from_sockaddr(rec);
		const bool name_ok = n <= IRB_L2NAME_MAX && c.len_adjust == 0;
		if (got != c.want || got_len != (name_ok ? n : 0) || (name_ok && strcmp(buf, c.name) != 0))
			ktest_fail(__FILE__, __LINE__, "\"%.20s\": unit %u (want %u), name length %u", c.name, got, c.want,
			    got_len);
	}
	KT_EXPECT_TRUE(irb_get_l2ifl_from_sockaddr(nullptr) == nullptr);
	// a record too short for its own fixed part names nothing
	uint8_t two[12] = { 2, 18, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0 };
	char buf[IRB_L2NAME_MAX + 1];
	KT_EXPECT_EQ(irb_get_l2name_from_sockaddr(two, buf), 0u);
	mtx_unlock(&Giant);
}

// The bridge's MAC route of a neighbour names the member it was learnt
// on; an ARP next hop agrees with it only while its own layer-2 unit is
// that member, and never without a route or a MAC.
KTEST(IrbLookups, AnArpNextHopAgainstItsMacRoute)
{
	uint16_t vidx = 0;
	struct ifl_t *irb = irb_world("irbm", 122, 4, &vidx);
	KT_ASSERT_TRUE(irb != nullptr);
	struct rnh_t *p0 = port_nh(0), *p1 = port_nh(1);
	KT_ASSERT_TRUE(p0 != nullptr && p1 != nullptr);
	rnh_ref_take(p0);
	rnh_ref_take(p1);
	uint32_t l2 = 0;
	KT_EXPECT_TRUE(irb_arp_get_mac_route(irb, mac_n) == nullptr);
	KT_EXPECT_EQ(irb_get_mac_route_ifl(irb, mac_n, &l2), 0);
	KT_EXPECT_TRUE(irb_arp_get_mac_route(W.p[0].unit, mac_n) == nullptr);

	KT_ASSERT_EQ(mac_request(RT_OP_ADD, vidx, mac_n, p0), 0);
	KT_EXPECT_TRUE(irb_arp_get_mac_route(irb, mac_n) != nullptr);
	KT_EXPECT_EQ(irb_get_mac_route_ifl(irb, mac_n, &l2), 1);
	KT_EXPECT_EQ(l2, W.p[0].unit->ifl_index);

	// An ARP next hop of the IRB unit holding the neighbour's MAC.
	struct iff_t fam = {};
	fam.iff_ifl = irb;
	fam.iff_af = 2;
	alignas(struct arpnh) uint8_t store[sizeof(struct arpnh) + 32] = {};
	auto *an = reinterpret_cast<struct arpnh *>(store);
	struct rnh_t *nh = &an->an_rnh;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_iff = &fam;
	an->an_l2len = 5;   // too short to hold the MAC
	memcpy(an->an_l2rewrite, mac_n, 6);
	KT_EXPECT_EQ(irb_arp_validate_mac_route(nh), 0);
	an->an_l2len = 14;
	nh->rnh_sec_ifl_index = W.p[0].unit->ifl_index;
	KT_EXPECT_EQ(irb_arp_validate_mac_route(nh), 1);
	nh->rnh_sec_ifl_index = W.p[1].unit->ifl_index;
	KT_EXPECT_EQ(irb_arp_validate_mac_route(nh), 0);
	KT_ASSERT_EQ(mac_request(RT_OP_CHANGE, vidx, mac_n, p1), 0);
	KT_EXPECT_EQ(irb_arp_validate_mac_route(nh), 1);
	KT_ASSERT_EQ(mac_request(RT_OP_DELETE, vidx, mac_n, p1), 0);
	KT_EXPECT_EQ(irb_arp_validate_mac_route(nh), 0);
	KT_EXPECT_EQ(irb_arp_validate_mac_route(nullptr), 0);
	rnh_ref_drop(p0);
	rnh_ref_drop(p1);
	mtx_unlock(&Giant);
}

// debug.irb.dump_nhid: 1 lists every tracked next hop, a member unit its
// lists, a unit without a bridge family is refused; a read resets the
// selection. debug.irb.dump describes an IRB unit and refuses others.
KTEST(IrbLookups, TheTrackingDumps)
{
	uint16_t vidx = 0;
	struct ifl_t *irb = irb_world("irbd", 123, 11, &vidx);
	KT_ASSERT_TRUE(irb != nullptr);
	const uint32_t p0 = W.p[0].unit->ifl_index;
	mtx_lock(&irb_mtx);
	irb_update_nhid_l2ifl_list(970, p0, irb, 1);
	irb_update_nhid_macaddr(970, mac_n, irb, 1);
	irb_update_nhid_macaddr(971, mac_n, irb, 1);
	mtx_unlock(&irb_mtx);

	char sel[16];
	const char *all = read_sysctl("debug.irb.dump_nhid", "1");
	char want[128];
	snprintf(want, sizeof(want), "970[M][L]BD %d MAC 02:bb:00:00:00:09 l2 %u,bd %d\n", (int)vidx, p0, (int)vidx);
	KT_EXPECT_TRUE(starts(all, "Nexthop ID Table\n"));
	KT_EXPECT_TRUE(strstr(all, want) != nullptr);
	KT_EXPECT_TRUE(strstr(all, "971[M]BD") != nullptr);
	KT_EXPECT_EQ(read_sysctl("debug.irb.dump_nhid", nullptr)[0], '\0');

	snprintf(sel, sizeof(sel), "%u", p0);
	const char *one = read_sysctl("debug.irb.dump_nhid", sel);
	snprintf(want, sizeof(want), "Nexthop ID list for L2 IFL %u\nBD %d MAC 02:bb:00:00:00:09 l2 %u, bd %d\n\n\nHEAD is ",
	    p0, (int)vidx, p0, (int)vidx);
	KT_EXPECT_TRUE(starts(one, want));
	KT_EXPECT_TRUE(strstr(one, "971") == nullptr);
	snprintf(sel, sizeof(sel), "%u", irb->ifl_index);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "debug.irb.dump_nhid", nullptr, nullptr, sel, strlen(sel), nullptr, 0),
	    EINVAL);

	const char *d = read_sysctl("debug.irb.dump", sel);
	snprintf(want, sizeof(want), "irb.11 L2 BD Index %d\nLinked to bridge domain irbd\nbridge domain linked backed to ifl index %u\nMTU ",
	    (int)vidx, irb->ifl_index);
	KT_EXPECT_TRUE(starts(d, want));
	snprintf(sel, sizeof(sel), "%u", p0);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "debug.irb.dump", nullptr, nullptr, sel, strlen(sel), nullptr, 0),
	    EINVAL);

	mtx_lock(&irb_mtx);
	irb_remove_nhid_from_mac(970, mac_n, irb, 0);
	irb_remove_nhid_from_l2ifl(970, p0, irb);
	irb_remove_nhid_from_mac(971, mac_n, irb, 0);
	mtx_unlock(&irb_mtx);
	KT_EXPECT_TRUE(irb_nh_lookup(970) == nullptr && irb_nh_lookup(971) == nullptr);
	KT_EXPECT_TRUE(irb_mac_lookup(vidx, mac_n) == nullptr);
	mtx_unlock(&Giant);
}

// A management unit carried on the IRB device counts its frames on the
// device (input also on the unit); an IRB device of another kind, or
// another direction, counts nothing.
KTEST(IrbLookups, ManagementUnitCounters)
{
	uint16_t vidx = 0;
	struct ifl_t *irb = irb_world("irbv", 124, 12, &vidx);
	KT_ASSERT_TRUE(irb != nullptr);
	struct ifd_t *d = irb->ifl_dev;
	struct ether_dev *ed = ether_dev_of(d);
	const uint8_t kind = d->ifd_media.ifm_kind;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 60;
	const struct {
		uint8_t kind;
		int dir;
		uint64_t in, out;
	} cases[] = { { 0, 1, 0, 0 }, { IRB_VME_DEVKIND, 1, 1, 0 }, { IRB_VME_DEVKIND, 0, 0, 1 }, { IRB_VME_DEVKIND, 2, 0, 0 } };
	for (const auto &c : cases) {
		d->ifd_media.ifm_kind = c.kind;
		const uint64_t in = ed->ed_ipackets, out = ed->ed_opackets, inb = ed->ed_ibytes;
		irb_update_vme_statistics(m, irb, c.dir);
		if (ed->ed_ipackets - in != c.in || ed->ed_opackets - out != c.out || ed->ed_ibytes - inb != c.in * 60)
			ktest_fail(__FILE__, __LINE__, "kind %u dir %d: in %llu out %llu", c.kind, c.dir,
			    (unsigned long long)(ed->ed_ipackets - in), (unsigned long long)(ed->ed_opackets - out));
	}
	d->ifd_media.ifm_kind = kind;
	irb_update_vme_statistics(m, W.p[0].unit, 1);
	m_freem(m);
	mtx_unlock(&Giant);
}
