// The management bridge on the booted kernel: its handle and receive
// function chosen at start-up, the client registry's rules, the switching
// rules frame by frame, the device routes that give other members a way
// out, and the in-memory log, trace and dropped-frame records.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netdevrt/devrt_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/sys/netdevrt/devrt_fixture.h"
#include "tests/sys/netmbridge/bmeb_fixture.h"

using namespace bmebtest;

namespace {

// This switch is member 0: its virtual bme, its management port, and
// user space's stack-port client.
struct switch0 {
	client bme, me, eio;
	// On this board every untagged MAC names a member by its last byte:
	// both are member 0's.
	const macaddr bme_mac = mac(0x00, 0x0b, 0xca, 0xfe, 0x00, 0x00);
	const macaddr me_mac = mac(0x02, 0x00, 0x00, 0x00, 0x01, 0x00);
	int err = 0;
	switch0()
	{
		empty_registry();
		if (add_ifd(bme, "bme0", BMEB_IFD_VIRTUAL_BME, bme_mac, 0x4b) < 0 ||
		    add_ifd(me, "bme1", BMEB_IFD_PHYS_BME, me_mac, 0) < 0 || add_proto(eio, "eio", 0) < 0)
			err = -1;
	}
};

constexpr uint16_t T_IP = 0x0800, T_ARP = 0x0806, T_TNP = 0x8850, T_MIM = 0x8852, T_AD = 0x88a8, T_Q = 0x8100;

} // namespace

KTEST(Bmeb, StartUpMakesTheKernelsBridge)
{
	KT_ASSERT_TRUE(kernel_bmeb_h != nullptr);
	KT_EXPECT_EQ(qzv_re_type, 67u);
	KT_EXPECT_TRUE(bmeb_rx_fptr == bmeb_rx);
	KT_EXPECT_TRUE(bmeb_register_fptr == bmeb_register);
	struct bmeb_handle *h = kernel_bmeb_h;
	KT_EXPECT_EQ(h->virtual_bme_bcast, 1u);
	KT_EXPECT_EQ(h->nht->active_bmn, -1);
	KT_EXPECT_EQ(h->member_per_vc, 10);
	// Dead 0, flood 1, the 34 indirect next hops 2..35.
	KT_EXPECT_EQ(h->nht->nh[0].type, BMEB_NH_DEAD);
	KT_EXPECT_EQ(h->nht->nh[1].type, BMEB_NH_FLOOD);
	KT_EXPECT_EQ(h->nht->indir_nh[0], 2);
	KT_EXPECT_EQ(h->nht->indir_nh[33], 35);
	// The eio family is user space's stack-port client on this board.
	KT_ASSERT_EQ(eio_bmeb_cid, 0);
	struct bmeb_client *eio = h->clients[0];
	KT_ASSERT_TRUE(eio != nullptr);
	KT_EXPECT_STREQ(eio->info.name, "eio");
	KT_EXPECT_EQ(eio->info.roles, 0x14u);
	KT_EXPECT_EQ(eio->info.mtu, 10240u);
	KT_EXPECT_TRUE(bmeb_platform_get_self_vcp_client(h, 0) == eio);
	KT_EXPECT_EQ(h->nht->slots[NHT_SLOT_TTP3], bmeb_dir_nh_index_client(h, eio));
	KT_EXPECT_EQ(h->nht->allocated, 37u);
	KT_EXPECT_TRUE(h->devrt_registered);
	// The kernel entry refuses client id -1 and leaves the packet to its caller.
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	KT_EXPECT_EQ(bmeb_kernel_rx_pkt(m, -1, nullptr), EINVAL);
	m_freem(m);
}

KTEST(Bmeb, RegistryRefusesBadClientsAndReusesIds)
{
	empty_registry();
	client c;
	struct bmeb_client_info info = {};
	info.type = BMEB_CLIENT_PROTO;
	info.output = sink_output;
	info.mtu = 100;
	static const struct {
		const char *what;
		uint32_t type;
		bool output;
		uint32_t mtu;
		const char *text;
	} bad[] = {
		{ "type 3", 3, true, 100, "Client Type (3) INVALID" },
		{ "no callback", BMEB_CLIENT_PROTO, false, 100, "Callback NULL" },
		{ "zero MTU", BMEB_CLIENT_PROTO, true, 0, "Zero MTU" },
		{ "missing ifd", BMEB_CLIENT_IFD, true, 100, "Not PRESENT" },
	};
	for (const auto &b : bad) {
		info.type = b.type;
		info.output = b.output ? sink_output : nullptr;
		info.mtu = b.mtu;
		info.u.ifd.ifd_index = 999;
		KT_EXPECT_EQ(bmeb_register(kernel_bmeb_h, &info), -1);
		KT_EXPECT_TRUE(contains(bmeb_err_mod.elems[bmeb_err_mod.next - 2].text, b.text));
		KT_EXPECT_TRUE(contains(last_error(), "Sanity FAILED"));
	}
	// A null context is accepted.
	KT_ASSERT_EQ(add_proto(c, "p0", 7), 0);
	// A second protocol client clashes on the user-space stack-port MAC.
	client d;
	KT_EXPECT_EQ(add_proto(d, "p1", 8), -1);
	KT_EXPECT_TRUE(contains(last_error(), "FDB Regular Update FAILED"));
	// The same protocol number is a duplicate.
	KT_EXPECT_EQ(add_proto(d, "p2", 7), -1);
	KT_EXPECT_TRUE(contains(last_error(), "EEXISTS"));
	// Two interface clients on one ifd index clash even with other names.
	client a, b;
	KT_ASSERT_EQ(add_ifd(a, "bme5", BMEB_IFD_PHYS_BME, mac(2, 0, 0, 0, 0, 0x55), 0), 1);
	struct bmeb_client_info dup = kernel_bmeb_h->clients[1]->info;
	strlcpy(dup.name, "other", sizeof(dup.name));
	memcpy(dup.u.ifd.key.mac, mac(2, 0, 0, 0, 0, 0x56), 6);
	KT_EXPECT_EQ(bmeb_register(kernel_bmeb_h, &dup), -1);
	KT_EXPECT_TRUE(contains(bmeb_err_mod.elems[bmeb_err_mod.next - 2].text, "Client IFD bme5 EXISTS"));
	// The active management port leaves: the active BMN is reset.
	KT_ASSERT_EQ(bmeb_active_bmn_change(kernel_bmeb_h, a.ifd->ifd_index), 0);
	KT_EXPECT_EQ(kernel_bmeb_h->nht->active_bmn, 1);
	KT_EXPECT_EQ(bmeb_deregister(kernel_bmeb_h, 1), 0);
	KT_EXPECT_EQ(kernel_bmeb_h->nht->active_bmn, -1);
	KT_EXPECT_EQ(bmeb_deregister(kernel_bmeb_h, 1), -1);
	// Its id goes to the next registration.
	KT_EXPECT_EQ(add_ifd(b, "bme6", BMEB_IFD_PHYS_BME, mac(2, 0, 0, 0, 0, 0x57), 0), 1);
	KT_EXPECT_EQ(kernel_bmeb_h->client_count, 2u);
}

KTEST(Bmeb, ThirtyThreeClientsAndTwentyNineDirectNextHops)
{
	// Direct next hops run out first: 28 of them for 32 client slots.
	empty_registry();
	client cs[34];
	char name[16];
	int ok = 0;
	for (int i = 0; i < 29; i++) {
		snprintf(name, sizeof(name), "vcp-0/0/%d", i);
		if (add_ifd(cs[i], name, BMEB_IFD_VCP, mac(2, 0, 0, 1, 0, (uint8_t)i), 0) >= 0)
			ok++;
	}
	KT_EXPECT_EQ(ok, 28);
	KT_EXPECT_EQ(cs[28].cid, -1);
	KT_EXPECT_EQ(kernel_bmeb_h->nht->allocated, 64u);
	KT_EXPECT_EQ(kernel_bmeb_h->clients[28], nullptr);   // the slot was given back
	// Clients without an FDB entry need no next hop of their own until their
	// special next hops are set, which then fail; they still take a slot.
	for (int i = 29; i < 34; i++) {
		snprintf(name, sizeof(name), "vcp-0/1/%d", i);
		add_ifd(cs[i], name, BMEB_IFD_VCP, mac(2, 0, 0, 2, 0, (uint8_t)i), BMEB_CF_NO_FDB);
	}
	KT_EXPECT_EQ(cs[32].cid, 31);
	KT_EXPECT_EQ(cs[33].cid, -1);
	KT_EXPECT_TRUE(contains(last_error(), "Create FAILED"));
}

KTEST(Bmeb, SwitchingRulesFrameByFrame)
{
	switch0 s;
	KT_ASSERT_EQ(s.err, 0);
	struct bmeb_handle *h = kernel_bmeb_h;
	KT_EXPECT_EQ(h->self_member_id, 0u);
	const uint8_t *bcast = bmeb_bcast_mac;
	const macaddr other = mac(0x00, 0x0b, 0xca, 0xfe, 0x00, 0x03);
	const macaddr far = mac(0x00, 0x0b, 0xca, 0xfe, 0x00, 0x0c);
	const macaddr learned = mac(0x00, 0x0b, 0xca, 0xfe, 0x01, 0x00);
	enum { BME, ME, EIO, NONE };
	struct fcase {
		const char *what;
		int from;
		frame f;
		int rc;
		int to;
		const char *text;
	};
	static const uint8_t icmp[] = { 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1 };
	auto ip = [&](const uint8_t *d, const uint8_t *src) {
		frame f(d, src);
		f.type(T_IP);
		for (uint8_t b : icmp)
			f.b[f.n++] = b;
		return f.pad(60);
	};
	fcase cases[] = {
		{ "to bme0's MAC", ME, ip(s.bme_mac, s.me_mac), 0, BME, nullptr },
		{ "to the management port's own MAC", EIO, ip(s.me_mac, s.bme_mac), 0, BME, nullptr },
		{ "to a member without a route", ME, ip(other, s.me_mac), -1, NONE, nullptr },
		{ "to member 12", ME, ip(far, s.me_mac), -1, NONE, "INVALID member id 12" },
		{ "VLAN 100", ME, frame(s.bme_mac, s.me_mac).tag(T_Q, 100).type(T_IP).pad(60), -1, NONE,
		    "VLAN tag 100 NOT SUPPORTED" },
		{ "VLAN 4093 from the port", ME, frame(s.bme_mac, s.me_mac).tag(T_Q, 4093).type(T_IP).pad(60), 0, BME,
		    nullptr },
		{ "VLAN 4093 from bme0: nobody pairs", BME, frame(s.me_mac, s.bme_mac).tag(T_Q, 4093).type(T_IP).pad(60),
		    0, NONE, nullptr },
		{ "802.1ad from bme0", BME, frame(s.me_mac, s.bme_mac).type(T_AD).pad(60), 0, EIO, nullptr },
		{ "802.1ad from the port", ME, frame(s.bme_mac, s.me_mac).type(T_AD).pad(60), -1, NONE,
		    "Dropping mvlan packet" },
		{ "double-tagged", ME, frame(s.bme_mac, s.me_mac).tag(T_Q, 1).tag(T_Q, 2).type(T_IP).pad(60), -1, NONE,
		    "SVLAN packet DROPPED" },
		{ "MAC-in-MAC from bme0", BME, frame(s.me_mac, s.bme_mac).type(T_MIM).pad(60), -1, NONE,
		    "MAC-in-MAC packet INVALID Client ID" },
		{ "broadcast from bme0", BME, ip(bcast, s.bme_mac), 0, NONE, nullptr },
		{ "broadcast from the port, learnable source", ME, ip(bcast, learned), 0, BME,
		    nullptr },
		{ "TTP over TNP from bme0 to itself", BME,
		    frame(s.bme_mac, s.bme_mac).type(T_TNP).bytes({ 0x25, 0, 0, 0 }).pad(60), 0, EIO, nullptr },
		{ "an MTU plus one", ME, ip(s.bme_mac, s.me_mac).pad(1515), -1, NONE, "MTU EXCEEDED : 1514 vs 1515" },
		{ "20 bytes", ME, frame(s.bme_mac, s.me_mac).type(T_IP).pad(20), -1, NONE, "Packet parsing FAILED" },
		{ "a TNP header cut short", ME, frame(s.bme_mac, s.me_mac).type(T_TNP).pad(24), -1, NONE,
		    "Packet parsing FAILED" },
	};
	sink *sinks[] = { &s.bme.out, &s.me.out, &s.eio.out };
	int cids[] = { s.bme.cid, s.me.cid, s.eio.cid };
	for (auto &c : cases) {
		int before[3] = { sinks[0]->frames, sinks[1]->frames, sinks[2]->frames };
		int rc = c.f.send(cids[c.from]);
		KT_EXPECT_EQ(rc, c.rc);
		for (int i = 0; i < 3; i++)
			KT_EXPECT_EQ(sinks[i]->frames - before[i], i == c.to ? 1 : 0);
		if (c.text != nullptr)
			KT_EXPECT_TRUE(contains(last_error(), c.text));
		if (rc != c.rc || (c.text != nullptr && !contains(last_error(), c.text)))
			printf("case \"%s\": rc %d, log \"%s\"\n", c.what, rc, last_error());
	}
	// The learned source belongs to the port and forwards to it.
	struct bmeb_fdb_entry *e = bmeb_fdb_find(h, BMEB_VLAN_NONE, learned);
	KT_ASSERT_TRUE(e != nullptr);
	KT_EXPECT_EQ(e->client->cid, (uint32_t)s.me.cid);
	KT_EXPECT_EQ(e->is_static, 0);
	KT_EXPECT_EQ(ip(learned, s.bme_mac).send(s.bme.cid), 0);
	KT_EXPECT_EQ(s.me.out.frames, 1);
	// Counters: every refusal raised one handle counter and the sender's.
	KT_EXPECT_EQ(h->stats.mtu_drops, 1u);
	KT_EXPECT_EQ(h->clients[s.bme.cid]->stats.mtu_drops, 1u);
	KT_EXPECT_EQ(h->stats.dead_nh_drops, 2u);
	KT_EXPECT_GE(h->stats.fdb_misses, 1u);
	KT_EXPECT_EQ(h->clients[s.me.cid]->rx_proto[BMEB_PSTAT_ICMP] > 0, true);
	KT_EXPECT_EQ(h->clients[s.eio.cid]->tx_proto[BMEB_PSTAT_TTP], 1u);
}

KTEST(Bmeb, MacInMacFromThePortIsUnwrapped)
{
	switch0 s;
	KT_ASSERT_EQ(s.err, 0);
	frame inner(s.bme_mac, s.me_mac);
	inner.type(T_ARP).pad(60);
	frame outer(s.bme_mac, mac(0x02, 0x44, 0x81, 0, 0, 1));
	outer.type(T_MIM);
	memcpy(outer.b + outer.n, inner.b, (size_t)inner.n);
	outer.n += inner.n;
	KT_EXPECT_EQ(outer.send(s.me.cid), 0);
	KT_ASSERT_EQ(s.bme.out.frames, 1);
	KT_EXPECT_EQ(s.bme.out.last_len, 60u);
	KT_EXPECT_EQ(be16dec(s.bme.out.last + 12), T_ARP);
	KT_EXPECT_EQ(kernel_bmeb_h->stats.mim_pkts, 1u);
}

KTEST(Bmeb, HellosFromAnInactivePortAreDropped)
{
	switch0 s;
	KT_ASSERT_EQ(s.err, 0);
	frame hello(s.bme_mac, s.me_mac);
	hello.type(T_TNP).bytes({ 0x11 }).pad(60);
	// No active port: switched like any frame.
	KT_EXPECT_EQ(hello.send(s.me.cid), 0);
	KT_EXPECT_EQ(s.bme.out.frames, 1);
	// bme0 is the active port; the other one's hellos go, with result 0.
	KT_ASSERT_EQ(bmeb_active_bmn_change(kernel_bmeb_h, s.bme.ifd->ifd_index), 0);
	KT_EXPECT_EQ(hello.send(s.me.cid), 0);
	KT_EXPECT_EQ(s.bme.out.frames, 1);
	KT_EXPECT_EQ(kernel_bmeb_h->stats.inactive_hello_drops, 1u);
	KT_EXPECT_EQ(kernel_bmeb_h->clients[s.me.cid]->stats.inactive_hello_drops, 1u);
}

KTEST(Bmeb, CallbackFailuresAndTheSendersArgument)
{
	switch0 s;
	KT_ASSERT_EQ(s.err, 0);
	uint8_t prio = 1;
	frame f(s.bme_mac, s.me_mac);
	f.type(T_IP).bytes({ 0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17 }).pad(60);
	KT_EXPECT_EQ(f.send(s.me.cid, &prio), 0);
	KT_EXPECT_TRUE(s.bme.out.last_arg == &prio);
	s.bme.out.rc = -55;
	KT_EXPECT_EQ(f.send(s.me.cid), -1);
	KT_EXPECT_TRUE(contains(last_error(), "Callback FAILED -55"));
	KT_EXPECT_EQ(kernel_bmeb_h->stats.cb_failures, 1u);
	KT_EXPECT_EQ(kernel_bmeb_h->stats.tx_pkts, 1u);
	// An unknown sender.
	KT_EXPECT_EQ(f.send(30), -1);
	KT_EXPECT_TRUE(contains(last_error(), "Client ID INVALID"));
}

KTEST(Bmeb, LocalFramesBeforeALocalClientAreDead)
{
	empty_registry();
	// No virtual bme has named this switch's member number yet.
	KT_EXPECT_NE(kernel_bmeb_h->self_member_id, 0u);
	const uint32_t ids[2] = { kernel_bmeb_h->devrt_cid, 0 };
	KT_ASSERT_EQ(bmeb_set_update_handle(0, kernel_bmeb_h, ids), 0);
	client me;
	KT_ASSERT_TRUE(add_ifd(me, "bme1", BMEB_IFD_PHYS_BME, mac(2, 0, 0, 0, 1, 0), 0) >= 0);
	frame f(mac(2, 0, 0, 0, 1, 0), mac(0, 0x0b, 0xca, 0xfe, 0, 4));
	f.type(T_IP).pad(60);
	KT_EXPECT_EQ(f.send(me.cid), 0);
	KT_EXPECT_EQ(kernel_bmeb_h->stats.dead_nh_drops, 1u);
	KT_EXPECT_EQ(kernel_bmeb_h->dbg_recs[0].reason, BMEB_DROP_DEAD);
}

KTEST(Bmeb, ArpRewriteAndParsing)
{
	struct bmeb_pkt_ctx ctx = {};
	// A double-tagged frame: the outer VLAN, the innermost type.
	frame d(bmeb_bcast_mac, mac(2, 0, 0, 0, 0, 1));
	d.tag(T_Q, 77).tag(T_Q, 5).type(T_IP).pad(64);
	struct mbuf *m = d.mbuf();
	KT_ASSERT_EQ(bmeb_env_prepare_pkt_context(&m, &ctx, nullptr), 0);
	KT_EXPECT_EQ(ctx.vlan, 77);
	KT_EXPECT_EQ(ctx.dtagged, 1);
	KT_EXPECT_EQ(ctx.ether_type, T_IP);
	KT_EXPECT_EQ(ctx.bcast, 1);
	m_freem(m);
	// TNP version 0 still parses.
	frame t(bmeb_bcast_mac, mac(2, 0, 0, 0, 0, 1));
	t.type(T_TNP).bytes({ 0x05 }).pad(60);
	m = t.mbuf();
	KT_ASSERT_EQ(bmeb_env_prepare_pkt_context(&m, &ctx, nullptr), 0);
	KT_EXPECT_EQ(ctx.l3_parsed, 1);
	KT_EXPECT_EQ(ctx.ttp, 1);
	KT_EXPECT_EQ(ctx.ttp_dir, BMEB_TTP_DIR_UNKNOWN);
	m_freem(m);
	// ARP: a request on VLAN 100 passes unchanged, a reply has both sender
	// addresses replaced.
	const macaddr src = mac(2, 0, 0, 0, 0, 9), own = mac(0, 0x0b, 0xca, 0xfe, 0, 1);
	for (uint16_t op : { 1, 2 }) {
		frame a(bmeb_bcast_mac, src);
		a.tag(T_Q, 100).type(T_ARP).bytes({ 0, 1, 8, 0, 6, 4, 0, (uint8_t)op });
		memcpy(a.b + a.n, src, 6);
		a.n += 6;
		a.pad(64);
		m = a.mbuf();
		KT_ASSERT_EQ(bmeb_env_do_pkt_rewrite_if_required(T_ARP, &m, own), 0);
		uint8_t out[64];
		m_copydata(m, 0, 64, out);
		const uint8_t *want = op == 2 ? own : src;
		KT_EXPECT_EQ(memcmp(out + 6, want, 6), 0);
		KT_EXPECT_EQ(memcmp(out + 18 + 8, want, 6), 0);
		// The type the caller names must be the frame's.
		KT_EXPECT_EQ(bmeb_env_do_pkt_rewrite_if_required(T_ARP, &m, own), 0);
		m_freem(m);
	}
	frame wrong(bmeb_bcast_mac, src);
	wrong.type(T_IP).pad(60);
	m = wrong.mbuf();
	KT_EXPECT_EQ(bmeb_env_do_pkt_rewrite_if_required(T_ARP, &m, own), 22);
	m_freem(m);
	// The MAC-in-MAC header goes in front, 14 bytes longer.
	m = wrong.mbuf();
	KT_ASSERT_TRUE(bmeb_env_add_mim_header(&m, own, src) != nullptr);
	KT_EXPECT_EQ(m->m_pkthdr.len, 74);
	KT_EXPECT_TRUE(bmeb_env_ethertype_macinmac(m));
	m_freem(m);
}

KTEST(Bmeb, DeviceRoutesGiveOtherMembersAWayOut)
{
	using namespace devrttest;
	KT_ASSERT_TRUE(start(67));
	switch0 s;
	KT_ASSERT_EQ(s.err, 0);
	struct bmeb_handle *h = kernel_bmeb_h;
	// This system is member 0; member 1 is reached over stack port 1
	// (remote id 3: member 1 on this board).
	route self(0, 0, 0, 1, 0), m1(0, 3, 1, 3, 0);
	m1.via(false, 0, { 1 });
	marker mk;
	rt_message a(1, 0, 0, self.info), b(1, 0, 3, m1.info), c(1, 0, 255, mk.info);
	KT_ASSERT_EQ(a.send(), 0);
	KT_ASSERT_EQ(b.send(), 0);
	frame f(mac(0x00, 0x0b, 0xca, 0xfe, 0x00, 0x01), s.me_mac);
	f.type(T_IP).pad(60);
	KT_EXPECT_EQ(f.send(s.me.cid), -1);   // not committed yet
	KT_ASSERT_EQ(c.send(), 0);
	KT_EXPECT_EQ(h->fdb->remote_member[1], bmeb_dir_nh_index_client(h, h->clients[s.eio.cid]));
	KT_EXPECT_EQ(f.send(s.me.cid), 0);
	KT_EXPECT_EQ(s.eio.out.frames, 1);
	// Member 1 leaves: its way out goes with it.
	rt_message del(3, 0, 3, nullptr);
	KT_ASSERT_EQ(del.send(), 0);
	KT_EXPECT_EQ(h->fdb->remote_member[1], -1);
	KT_EXPECT_EQ(f.send(s.me.cid), -1);
	KT_EXPECT_EQ(s.eio.out.frames, 1);
	// The remote-member table follows the update codes.
	KT_EXPECT_EQ(bmeb_fdb_devrt_update(h, 2, 5, 0, BMEB_UPDATE_ADD), 0);
	KT_EXPECT_EQ(h->fdb->remote_member[2], h->nht->indir_nh[5]);
	KT_EXPECT_EQ(bmeb_fdb_devrt_update(h, 4, 5, 0, BMEB_UPDATE_DELETE), 0);
	KT_EXPECT_TRUE(contains(last_error(), "DEVRT FDB del when add was not done"));
	KT_EXPECT_EQ(h->fdb->remote_member[4], -1);
	// Group A passes only remote ids divisible by three.
	KT_EXPECT_EQ(bmeb_platform_fdb_devrt_update(h, 7, 5, 0, BMEB_UPDATE_ADD), 0);
	KT_EXPECT_EQ(bmeb_platform_fdb_devrt_update(h, 9, 5, 0, BMEB_UPDATE_ADD), 0);
	KT_EXPECT_EQ(h->fdb->remote_member[3], h->nht->indir_nh[5]);
}

KTEST(Bmeb, ClientsLeavingTakeTheirEntriesAndNextHops)
{
	switch0 s;
	KT_ASSERT_EQ(s.err, 0);
	struct bmeb_handle *h = kernel_bmeb_h;
	const macaddr learned = mac(0, 0x0b, 0xca, 0xfe, 2, 0);
	frame b(bmeb_bcast_mac, learned);
	b.type(T_IP).pad(60);
	KT_ASSERT_EQ(b.send(s.me.cid), 0);
	KT_ASSERT_TRUE(bmeb_fdb_find(h, BMEB_VLAN_NONE, learned) != nullptr);
	KT_EXPECT_EQ(h->nht->indir[0].count, 1);
	int32_t local = h->nht->slots[NHT_SLOT_LOCAL];
	KT_EXPECT_EQ(local, bmeb_dir_nh_index_client(h, h->clients[s.bme.cid]));
	KT_ASSERT_EQ(bmeb_deregister(h, (uint32_t)s.me.cid), 0);
	KT_EXPECT_TRUE(bmeb_fdb_find(h, BMEB_VLAN_NONE, learned) == nullptr);
	KT_EXPECT_EQ(h->nht->indir[0].count, 0);
	KT_EXPECT_EQ(h->nht->indir[0].active, 0);
	KT_ASSERT_EQ(bmeb_deregister(h, (uint32_t)s.bme.cid), 0);
	KT_EXPECT_EQ(h->nht->slots[NHT_SLOT_LOCAL], 0);
	KT_EXPECT_EQ(h->nht->slots[NHT_SLOT_RSVD_OTHER], 0);
	// A member reached through user space's client loses its way out with it.
	KT_ASSERT_EQ(bmeb_fdb_devrt_update(h, 1, (uint32_t)h->my_slot_id, 0, BMEB_UPDATE_ADD), 0);
	KT_EXPECT_EQ(h->fdb->remote_member[1], bmeb_dir_nh_index_client(h, h->clients[s.eio.cid]));
	KT_ASSERT_EQ(bmeb_deregister(h, (uint32_t)s.eio.cid), 0);
	KT_EXPECT_EQ(h->fdb->remote_member[1], -1);
	// A frame for the switch now dies instead of reaching a freed client.
	client me2;
	KT_ASSERT_TRUE(add_ifd(me2, "bme2", BMEB_IFD_PHYS_BME, mac(2, 0, 0, 0, 3, 0), 0) >= 0);
	frame f(mac(2, 0, 0, 0, 3, 0), learned);
	f.type(T_IP).pad(60);
	KT_EXPECT_EQ(f.send(me2.cid), 0);
	KT_EXPECT_EQ(h->stats.dead_nh_drops, 1u);
	KT_EXPECT_EQ(me2.out.frames, 0);
}

KTEST(Bmeb, LogRingsCountRepeatsAndWrap)
{
	struct bmeb_log_mod *mod = &bmeb_err_mod;
	bmeb_log_mod_clear(mod);
	bmeb_error("line %d", 1);
	bmeb_error("line %d", 1);
	bmeb_error("line %d and more", 1);   // begins with the previous text
	KT_EXPECT_EQ(mod->next, 1u);
	KT_EXPECT_EQ(mod->elems[0].count, 3u);
	bmeb_log_mod_clear(mod);
	for (int i = 0; i < 1024; i++)
		bmeb_error("distinct %04d.", i);
	KT_EXPECT_EQ(mod->next, 0u);
	KT_EXPECT_EQ(mod->wrapped, 1u);
	bmeb_error("distinct %04d.", 1023);
	KT_EXPECT_EQ(mod->elems[1023].count, 2u);
	bmeb_error("new");
	KT_EXPECT_STREQ(mod->elems[0].text, "new");
	KT_EXPECT_EQ(mod->next, 1u);
}

KTEST(Bmeb, DropRecordsAndTraceThroughTheSysctl)
{
	switch0 s;
	KT_ASSERT_EQ(s.err, 0);
	struct bmeb_handle *h = kernel_bmeb_h;
	// 21 distinct misses: 20 are recorded, an equal one only counts.
	for (int i = 0; i < 21; i++) {
		frame f(mac(0, 0x0b, 0xca, 0xfe, 0, 3), mac(2, 0, 0, 0, 1, (uint8_t)i));
		f.type(T_IP).pad(60);
		KT_EXPECT_EQ(f.send(s.me.cid), -1);
	}
	KT_EXPECT_EQ(h->dbg_rec_idx, 20);
	KT_EXPECT_EQ(h->dbg_recs[19].ctx.smac[5], 19);
	frame again(mac(0, 0x0b, 0xca, 0xfe, 0, 3), mac(2, 0, 0, 0, 1, 19));
	again.type(T_IP).pad(60);
	again.send(s.me.cid);
	KT_EXPECT_EQ(h->dbg_recs[19].count, 2u);
	// Reset the records and trace every frame of client me.
	struct bmeb_trace_op op = {};
	op.flags = BMEB_TRACE_CID;
	op.cid = (uint8_t)s.me.cid;
	op.dbg_flags = BMEB_DBG_RESET_RECS;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "debug.bmeb_trace", nullptr, nullptr, &op, sizeof(op), nullptr, 0),
	    0);
	frame f(s.bme_mac, s.me_mac);
	f.type(T_IP).pad(60);
	KT_EXPECT_EQ(f.send(s.me.cid), 0);
	KT_EXPECT_EQ(h->dbg_rec_idx, 0);
	KT_EXPECT_EQ(h->dbg_flags, 0u);
	const struct bmeb_log_elem *t = bmeb_log_last(&bmeb_trace_mod);
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_TRUE(contains(t->text, "-Eth 0x800 - Vtag 0xffff"));
	// Frames of another client are not traced; flags 0 trace nothing.
	uint32_t next = bmeb_trace_mod.next;
	KT_EXPECT_EQ(f.send(s.eio.cid), 0);
	KT_EXPECT_EQ(bmeb_trace_mod.next, next);
	// The stored value reads back.
	struct bmeb_trace_op back = {};
	size_t len = sizeof(back);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "debug.bmeb_trace", &back, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(back.cid, op.cid);
	KT_EXPECT_EQ(back.flags, BMEB_TRACE_CID);
}

KTEST(Bmeb, PlatformAnswersByGroup)
{
	uint32_t saved = qzv_re_type;
	int saved_slot = qzv_re_slotid, saved_lc = qzv_lc_slotid;
	// Group C on line-card slot 3.
	qzv_re_type = 91;
	qzv_lc_slotid = 3;
	KT_EXPECT_EQ(bmeb_platform_get_my_slot_id(), 5);
	KT_EXPECT_EQ(bmeb_platform_get_slotid_from_l3addr(0x13), 5);
	KT_EXPECT_EQ(bmeb_platform_devrt_vlan(), 4094);
	// Group G on RE slot 1: alternate slot 7; a global MAC ending in 21 is
	// environment 3.
	qzv_re_type = 90;
	qzv_re_slotid = 1;
	KT_EXPECT_EQ(bmeb_platform_get_my_alt_slot_id(), 7);
	KT_EXPECT_EQ(bmeb_platform_get_env_type(mac(0x02, 0x44, 0, 0, 0, 21)), 3);
	KT_EXPECT_EQ(bmeb_platform_get_env_type(mac(0x02, 0x44, 0, 0, 0, 20)), 2);
	// Every group: addresses 1 and 6 never map to a slot.
	for (uint32_t t : { 67u, 41u, 91u, 73u, 80u, 87u, 90u, 151u, 171u, 5u }) {
		qzv_re_type = t;
		KT_EXPECT_EQ(bmeb_platform_get_slotid_from_l3addr(1), -1);
		KT_EXPECT_EQ(bmeb_platform_get_slotid_from_l3addr(6), -1);
	}
	qzv_re_type = saved;
	qzv_re_slotid = saved_slot;
	qzv_lc_slotid = saved_lc;
	uint8_t m[6];
	bmeb_platform_fill_slot_mac(m, 0x01020304);
	KT_EXPECT_EQ(memcmp(m, mac(0x02, 0x44, 0x81, 0x02, 0x03, 0x04), 6), 0);
}

// A bridge of groups B, C and G hears mastership changes (the active
// management port follows them) and stops hearing them when it goes; other
// groups register nothing.
KTEST(Bmeb, GroupsThatListenFollowMastershipEventsUntilTheyGo)
{
	typedef void (*mchange_fn)(void *, int);
	uint32_t saved = qzv_re_type;
	int saved_slot = qzv_re_slotid;
	qzv_re_slotid = 0;
	for (uint32_t t : { 91u, 67u }) {
		qzv_re_type = t;
		struct bmeb_handle *h = bmeb_lib_init();
		KT_ASSERT_TRUE(h != nullptr);
		client port;
		struct ifd_t *ifd = ifd_find("bme1", 4);
		int cid;
		if (ifd == nullptr) {
			cid = add_ifd(port, "bme1", BMEB_IFD_PHYS_BME, mac(2, 0, 0, 0, 0, 0x61), 0, 1514, h);
		} else {
			struct bmeb_client_info info = {};
			info.type = BMEB_CLIENT_IFD;
			info.output = sink_output;
			info.ctx = &port.out;
			info.mtu = 1514;
			strlcpy(info.name, "bme1", sizeof(info.name));
			info.u.ifd.ifd_index = ifd->ifd_index;
			info.u.ifd.kind = BMEB_IFD_PHYS_BME;
			memcpy(info.u.ifd.key.mac, mac(2, 0, 0, 0, 0, 0x61).b, 6);
			cid = bmeb_register(h, &info);
		}
		KT_ASSERT_TRUE(cid >= 0);
		KT_ASSERT_TRUE(h->nht != nullptr);
		h->nht->active_bmn = -1;
		eventhandler_invoke<mchange_fn>("mastership_change", 1);
		KT_EXPECT_EQ(h->nht->active_bmn, t == 91 ? cid : -1);
		bmeb_lib_fini(h);
		// The handle is gone: the event finds no handler of it.
		eventhandler_invoke<mchange_fn>("mastership_change", 1);
	}
	qzv_re_type = saved;
	qzv_re_slotid = saved_slot;
}
