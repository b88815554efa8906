// The token tables of every forwarding-device type: which table the
// routing-engine type installs, and per table the VLAN, ifl, next-hop,
// tunnel and multicast tokens on a master and on a replica, their
// exhaustion, release and reserved values; then random allocate/release
// runs that must never hand out a token twice and end where they started.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/qzv_vc.h"
#include "sys/net/if/if.h"
#include "schema/sysconf.h"
#include "sys/net/fab_mc_grp.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/composite/rnh_comp_token.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/route/route.h"
#include "sys/netpfe/dev/dev_brindel.h"
#include "sys/netpfe/dev/pfe_device.h"
#include "sys/netpfe/feat/vpls_pfe.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/netbridge/vlan.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netrtsock/cfg/rtsock_sysconf.h"
#include "sys/sys/bit_vector.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/platform_hooks.h"
#include "tests/ktest.h"
#include "tests/ktest_model.h"
#include "tests/sys/kern/test_mbuf_util.h"

extern int simulation_type;
void qzv_set_vc_enabled(int on);
extern struct bit_vector *rnh_bmap_line_inuse, *rnh_bmap_line_full;
extern struct bit_vector *vxlan_hw_idx_bmap, *vxlan_ifbd_hw_idx_bmap, *l3_mc_hw_idx_bmap;

namespace {

constexpr uint32_t RE_VARNEL = 31, RE_KOVI = 32, RE_DREMLA = 67, RE_QUORVA = 72, RE_ZELM = 80, RE_ZELM41 = 41,
		   RE_ZVF = 87, RE_SELVAK = 151;

// Installs the table of a routing-engine type as start-up would.
const struct hw_token_procs_t *select_re(uint32_t re_type, bool replica = false, int stacked = 0)
{
	pfe_device_uninstall();
	qzv_re_type = re_type;
	qzv_set_vc_enabled(stacked);
	static void (*const steps[])(void *) = {varnel_hw_token_init, dremla_hw_token_init, quorva_hw_token_init,
		kovi_hw_token_init, brindel_hw_token_init, zvf_ng_hw_token_init, selvak_hw_token_init};
	for (auto step : steps)
		step(nullptr);
	qzv_kernel_caps[QZV_CAP_ISREP0] = replica ? 1 : 0;
	return hw_token_procs;
}

void done(void)
{
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
}

// A port of the forwarding engines: FPC fpc, PIC pic, the given media.
struct port {
	struct ifd_t ifd;
	struct ifl_t ifl;
	struct iff_t iff;
	port(uint8_t media = 3, uint8_t fpc = 0, uint8_t pic = 0, uint32_t index = 200)
	{
		bzero(this, sizeof(*this));
		ifd.ifd_media.ifm_type = media;
		ifd.ifd_media.ifm_fpc_slot = fpc;
		ifd.ifd_media.ifm_pic_slot = pic;
		strlcpy(ifd.ifd_name, "ge-0/0/0", sizeof(ifd.ifd_name));
		ifl.ifl_dev = &ifd;
		ifl.ifl_index = index;
		iff.iff_ifl = &ifl;
	}
};

// A next hop, with room for a tag record after it.
struct tagged_nh {
	struct rnh_t nh;
	uint8_t tag[RNH_TAG_SIZE];
	tagged_nh() { bzero(this, sizeof(*this)); }
	tagged_nh(uint32_t index, struct port *p = nullptr, uint8_t tag_type = 0) { init(index, p, tag_type); }
	void init(uint32_t index, struct port *p, uint8_t tag_type)
	{
		bzero(this, sizeof(*this));
		nh.rnh_index = index;
		nh.rnh_type = RNH_UNICAST;
		nh.rnh_af = 2;
		nh.rnh_fwd_flags = RNH_FWD_HW_TOKEN;
		if (p)
			nh.rnh_iff = &p->iff;
		if (tag_type) {
			nh.rnh_kflags |= RNHKF_IS_TAG;
			tag[RNH_TAG_OP] = tag_type;
		}
	}
};

int nh_alloc(struct rnh_t *nh)
{
	uint32_t t = nh->rnh_hw_id;
	int r = hw_token_procs->rnh_uc_alloc_hw_token(nh, &t, 0);
	if (r == 0)
		nh->rnh_hw_id = t;
	return r;
}

// Return a next hop's token for good: the release slot, or on varnel the
// immediate free.
int nh_release(struct rnh_t *nh)
{
	if (hw_token_procs->rnh_release_hw_token == nullptr)
		return hw_token_procs->rnh_uc_free_hw_token(nh);
	int tunnel = (nh->rnh_kflags & RNHKF_IS_TAG) ? 1 : 0;
	return hw_token_procs->rnh_release_hw_token(nh->rnh_index, nh->rnh_hw_id, tunnel);
}

// The parts of a token that name hardware entries: quorva's high half is a
// second line of its own.
int token_parts(uint32_t t, uint32_t out[2])
{
	if (qzv_re_type == 72 && (t >> 16) != 0) {
		out[0] = t & 0xffff;
		out[1] = t >> 16;
		return 2;
	}
	out[0] = t;
	return 1;
}

bool tokens_overlap(uint32_t a, uint32_t b)
{
	uint32_t pa[2], pb[2];
	int na = token_parts(a, pa), nb = token_parts(b, pb);
	for (int i = 0; i < na; i++)
		for (int j = 0; j < nb; j++)
			if (pa[i] == pb[j])
				return true;
	return false;
}

struct rnh_rtcb rep_cb;
struct rnh_rtcb *rep_current(void) { return &rep_cb; }

// Serve a replicated request of a kind carrying the master's token.
struct replicated_request {
	struct rnh_rtcb *(*saved)(void);
	replicated_request(uint8_t kind, uint32_t entry, uint32_t token)
	{
		saved = rnh_rts_hooks.current;
		bzero(&rep_cb, sizeof(rep_cb));
		rep_cb.rtcb_type = kind;
		rep_cb.rtcb_addi = rep_cb.rtcb_addi_store;
		rep_cb.rtcb_addi_present = 1;
		rep_cb.rtcb_addi[entry].value = token;
		rnh_rts_hooks.current = rep_current;
	}
	~replicated_request() { rnh_rts_hooks.current = saved; }
};

} // namespace

KTEST(HwTokenTables, RoutingEngineTypeChoosesTheTable)
{
	struct {
		uint32_t re_type;
		int mixed, vc, sim;
		uint32_t rnh_size, mc_size;   // 0, 0: no table
		bool ts;                      // tunnel-start slots filled
	} cases[] = {
		{RE_VARNEL, 0, 0, 0, 4095, 4095, false},
		{RE_DREMLA, 0, 0, 0, 4096, 4095, false},
		{118, 0, 0, 0, 4096, 4095, false},
		{RE_QUORVA, 0, 0, 0, 8191, 4095, true},
		{130, 0, 0, 0, 8191, 4095, true},
		{RE_KOVI, 0, 0, 0, 16383, 4095, true},
		{114, 0, 0, 0, 16383, 4095, true},
		{RE_KOVI, 1, 0, 0, 8191, 4095, true},        // a mixed stack numbers as quorva
		{RE_ZELM, 0, 0, 0, 4095, 4094, true},
		{RE_ZELM41, 0, 0, 0, 4095, 4094, true},
		{RE_ZELM41, 0, 1, 0, 0, 0, false},           // stacked: no table
		{RE_ZVF, 0, 0, 0, 0, 4095, false},
		{171, 0, 0, 0, 0, 4095, false},
		{75, 0, 0, 0, 0, 0, false},                  // without the simulation mask
		{75, 0, 0, 0x80, 0, 4095, false},
		{75, 0, 0, 0x200, 0, 4095, false},
		{RE_SELVAK, 0, 0, 0, 0, 8192, false},
		{162, 0, 0, 0, 0, 8192, false},
		{0, 0, 0, 0, 0, 0, false},
		{71, 0, 0, 0, 0, 0, false},
	};
	int saved_mixed = qzv_vc_get_mixed_mode();
	for (auto &c : cases) {
		qzv_vc_set_mixed_mode(c.mixed);
		simulation_type = c.sim;
		const struct hw_token_procs_t *p = select_re(c.re_type, false, c.vc);
		if (c.mc_size == 0) {
			KT_EXPECT_TRUE(p == nullptr);
			continue;
		}
		KT_ASSERT_TRUE(p != nullptr);
		KT_EXPECT_EQ(p->rnh_hw_token_size, c.rnh_size);
		KT_EXPECT_EQ(p->mc_hw_token_size, c.mc_size);
		KT_EXPECT_EQ(p->iff_alloc_ts_hw_token != nullptr, c.ts);
		KT_EXPECT_TRUE(p->ge_ifd_add == nullptr && p->rnh_needs_hw_token == nullptr && p->irb_extra_nhs == 0);
		// Next-hop token 0 is "no token" wherever the space exists.
		if (c.rnh_size != 0)
			KT_EXPECT_TRUE(bit_vector_isset(rnh_hw_idx_bmap, 0));
	}
	qzv_vc_set_mixed_mode(saved_mixed);
	qzv_set_vc_enabled(0);
	simulation_type = 0;
	select_re(RE_DREMLA);
}

KTEST(HwTokenTables, VlanTokens)
{
	struct {
		uint32_t re_type;
		bool replica;
		uint64_t flags;
		uint32_t req_token;
		uint16_t vlan_id;
		uint32_t preset;      // a token already in use, 0 none
		int err;
		uint32_t token;       // expected when err is 0, or the no-token value
	} cases[] = {
		{RE_VARNEL, false, HW_VLAN_F_NO_TOKEN, 0, 100, 0, 0, 0xffff},
		{RE_VARNEL, false, 0, 0, 100, 0, 0, 100},         // the VLAN id when free
		{RE_VARNEL, false, 0, 0, 100, 100, EEXIST, 0},    // no fallback when taken
		{RE_VARNEL, false, 0, 9, 100, 9, EEXIST, 0},      // a requested token in use
		{RE_VARNEL, false, 0, 0, 0, 0, 0, 1},             // no id: first clear bit
		{RE_VARNEL, false, HW_VLAN_F_TOKEN_ZERO, 0, 5, 0, 0, 0},
		{RE_VARNEL, true, 0, 0, 100, 0, EINVAL, 0},       // the replica needs the application's token
		{RE_VARNEL, true, 0, 7, 100, 7, 0, 7},            // already set: taken all the same
		{RE_VARNEL, false, 0, 5000, 0, 0, EPERM, 0},      // beyond the space
		{RE_DREMLA, false, 0, 0, 100, 100, 0, 1},         // taken id: the first clear bit
		{RE_DREMLA, false, 0, 42, 100, 0, 0, 100},        // a master ignores the request's token
		{RE_DREMLA, true, 0, 0, 100, 0, EINVAL, 0},
		{RE_DREMLA, true, 0, 42, 100, 0, 0, 42},
		{RE_ZELM, false, 0, 0, 0, 0, EINVAL, 0xffff},     // id 0 and no token
		{RE_ZELM, false, 0, 0, 300, 0, 0, 300},
		{RE_ZELM, true, 0, 0, 300, 0, EINVAL, 0xffff},
	};
	for (auto &c : cases) {
		select_re(c.re_type, c.replica);
		struct bit_vector **space = c.re_type == RE_ZELM ? &hw_token_hash_tbl[0].bmap : &vlan_hw_idx_bmap;
		if (c.preset)
			bit_vector_set(space, c.preset);
		struct hw_vlan_req req {};
		req.flags = c.flags;
		req.token = c.req_token;
		req.vlan_id = c.vlan_id;
		uint32_t t = 0x5a5a;
		int r = hw_token_procs->vlan_alloc_hw_token(&req, &t);
		KT_EXPECT_EQ(r, c.err);
		if (c.err == 0 || c.token == 0xffff)
			KT_EXPECT_EQ(t, c.token);
		if (c.err == 0 && t != 0xffff) {
			KT_EXPECT_TRUE(bit_vector_isset(*space, t));
			// Freeing returns it, unless it is the reserved token 0.
			KT_EXPECT_EQ(hw_token_procs->vlan_free_hw_token(&req, t), 0);
			KT_EXPECT_EQ(bit_vector_isset(*space, t) != 0, t == 0);
		}
		done();
	}
	// The lookup keys: the varnel form carries the requested token.
	struct hw_vlan_req req {};
	req.key_word = 0x1234;
	req.token = 0xa1b2c3d4;
	strlcpy(req.name, "blue", sizeof(req.name));
	uint8_t with[HW_VLAN_KEY_LEN], without[HW_VLAN_KEY_LEN];
	select_re(RE_VARNEL);
	KT_ASSERT_EQ(hw_token_procs->vlan_keyinit(&req, with, 5), 0);
	select_re(RE_KOVI);
	KT_ASSERT_EQ(hw_token_procs->vlan_keyinit(&req, without, 5), 0);
	KT_EXPECT_EQ(memcmp(with, without, HW_VLAN_KEY_TOKEN_OFF), 0);
	KT_EXPECT_EQ(memcmp(with + 2, "blue", 5), 0);
	uint32_t keytok;
	memcpy(&keytok, with + HW_VLAN_KEY_TOKEN_OFF, 4);
	KT_EXPECT_EQ(keytok, 0xa1b2c3d4u);
	memcpy(&keytok, without + HW_VLAN_KEY_TOKEN_OFF, 4);
	KT_EXPECT_EQ(keytok, 0u);
	select_re(RE_DREMLA);
}

KTEST(HwTokenTables, IflTokensAndTheirExhaustion)
{
	struct {
		uint32_t re_type;
		uint32_t first, second;
		uint32_t count;         // tokens the space holds for ifls
		int exhausted;
	} cases[] = {
		{RE_VARNEL, 4094, 4093, 4094, ENODEV},
		{RE_KOVI, 4094, 4093, 4094, ENOBUFS},
		{RE_ZVF, 4095, 4094, 4093, ENOBUFS},
		{RE_SELVAK, 4095, 4094, 4093, ENOBUFS},
		{RE_ZELM, 4096, 4097, 4096 + 4096 + 4094, EPERM},
	};
	port p;
	for (auto &c : cases) {
		select_re(c.re_type);
		uint32_t t1 = 0, t2 = 0;
		KT_ASSERT_EQ(hw_token_procs->ifl_alloc_hw_token(&p.ifl, &t1), 0);
		KT_ASSERT_EQ(hw_token_procs->ifl_alloc_hw_token(&p.ifl, &t2), 0);
		KT_EXPECT_EQ(t1, c.first);
		KT_EXPECT_EQ(t2, c.second);
		uint32_t t = 0, last = 0;
		for (uint32_t i = 2; i < c.count; i++) {
			KT_ASSERT_EQ(hw_token_procs->ifl_alloc_hw_token(&p.ifl, &t), 0);
			last = t;
		}
		if (c.re_type == RE_ZELM)
			KT_EXPECT_EQ(last, 16381u);    // sub-space 3 holds 4094
		t = 0x77;
		KT_EXPECT_EQ(hw_token_procs->ifl_alloc_hw_token(&p.ifl, &t), c.exhausted);
		// A freed token is the next handed out.
		KT_ASSERT_EQ(hw_token_procs->ifl_free_hw_token(&p.ifl, t1), 0);
		KT_ASSERT_EQ(hw_token_procs->ifl_alloc_hw_token(&p.ifl, &t), 0);
		KT_EXPECT_EQ(t, t1);
	}
	// Outside the forwarding engines: no token.
	port mgmt(0);
	const uint32_t ifl_tables[] = {RE_VARNEL, RE_KOVI, RE_ZVF, RE_SELVAK, RE_ZELM};
	for (uint32_t re : ifl_tables) {
		select_re(re);
		uint32_t t = 0;
		KT_EXPECT_EQ(hw_token_procs->ifl_alloc_hw_token(&mgmt.ifl, &t), 0);
		KT_EXPECT_EQ(t, re == RE_ZVF ? 0xffffu : HW_TOKEN_IFL_NONE);
	}
	// Zelm moves to sub-space 2 only once sub-space 1 is counted full, and
	// a stray or repeated free does not raise the count past its space.
	select_re(RE_ZELM);
	uint32_t t = 0;
	KT_ASSERT_EQ(hw_token_procs->ifl_alloc_hw_token(&p.ifl, &t), 0);
	KT_EXPECT_EQ(hw_token_procs->ifl_free_hw_token(&p.ifl, t), 0);
	KT_EXPECT_EQ(hw_token_procs->ifl_free_hw_token(&p.ifl, t), EINVAL);
	KT_EXPECT_EQ(hw_token_procs->ifl_free_hw_token(&p.ifl, 5), EINVAL);
	KT_EXPECT_EQ(hw_token_procs->ifl_free_hw_token(&p.ifl, 20000), EPERM);
	KT_EXPECT_EQ(hw_token_hash_tbl[1].free_count, 4096u);
	// On a replica the ifl's own token is taken; none is EINVAL.
	select_re(RE_KOVI, true);
	p.ifl.ifl_tunnel_token = 0;
	KT_EXPECT_EQ(hw_token_procs->ifl_alloc_hw_token(&p.ifl, &t), EINVAL);
	KT_EXPECT_EQ(t, HW_TOKEN_IFL_NONE);
	p.ifl.ifl_tunnel_token = 1234;
	KT_EXPECT_EQ(hw_token_procs->ifl_alloc_hw_token(&p.ifl, &t), 0);
	KT_EXPECT_EQ(t, 1234u);
	KT_EXPECT_TRUE(bit_vector_isset(vlan_hw_idx_bmap, 1234));
	done();
	select_re(RE_DREMLA);
}

KTEST(HwTokenTables, VarnelwLinesOfFour)
{
	port p;
	const uint32_t line_tables[] = {RE_KOVI, RE_DREMLA};
	for (uint32_t re : line_tables) {
		select_re(re);
		tagged_nh a(1, &p), b(2, &p), c(3, &p), d(4, &p), tun(5, &p, 3), e(6, &p);
		KT_ASSERT_EQ(nh_alloc(&a.nh), 0);
		KT_ASSERT_EQ(nh_alloc(&tun.nh), 0);
		KT_ASSERT_EQ(nh_alloc(&b.nh), 0);
		KT_ASSERT_EQ(nh_alloc(&c.nh), 0);
		KT_ASSERT_EQ(nh_alloc(&d.nh), 0);
		// Line 0 (token 0 reserved) takes 1 to 3; the tunnel owns line 1.
		KT_EXPECT_EQ(a.nh.rnh_hw_id, 1u);
		KT_EXPECT_EQ(tun.nh.rnh_hw_id, 4u);
		KT_EXPECT_EQ(b.nh.rnh_hw_id, 2u);
		KT_EXPECT_EQ(c.nh.rnh_hw_id, 3u);
		KT_EXPECT_EQ(d.nh.rnh_hw_id, 8u);
		KT_EXPECT_EQ(rnh_token_total_count, 5);
		KT_EXPECT_EQ(rnh_token_tunnel_count, 1);
		// One of three released: the line is open again but in use.
		KT_ASSERT_EQ(hw_token_procs->rnh_release_hw_token(2, 2, 0), 0);
		KT_EXPECT_FALSE(bit_vector_isset(rnh_bmap_line_full, 0));
		KT_EXPECT_TRUE(bit_vector_isset(rnh_bmap_line_inuse, 0));
		KT_ASSERT_EQ(nh_alloc(&e.nh), 0);
		KT_EXPECT_EQ(e.nh.rnh_hw_id, 2u);
		// The tunnel's release frees its whole line; the last of line 2 too.
		KT_ASSERT_EQ(hw_token_procs->rnh_release_hw_token(5, 4, 1), 0);
		KT_EXPECT_FALSE(bit_vector_isset(rnh_bmap_line_inuse, 1));
		KT_ASSERT_EQ(hw_token_procs->rnh_release_hw_token(4, 8, 0), 0);
		KT_EXPECT_FALSE(bit_vector_isset(rnh_bmap_line_inuse, 2));
		KT_EXPECT_FALSE(bit_vector_isset(rnh_bmap_line_full, 2));
		KT_EXPECT_EQ(rnh_token_tunnel_count, 0);
		// A second release changes nothing.
		KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(4, 8, 0), EINVAL);
		KT_EXPECT_EQ(rnh_token_total_count, 3);
	}
	// Quorva: a tag of type 5 owns a second line, in the high half.
	select_re(RE_QUORVA);
	tagged_nh two(9, &p, 5);
	KT_ASSERT_EQ(nh_alloc(&two.nh), 0);
	KT_EXPECT_EQ(two.nh.rnh_hw_id, 4u | (8u << 16));
	KT_EXPECT_TRUE(bit_vector_isset(rnh_bmap_line_full, 1) && bit_vector_isset(rnh_bmap_line_full, 2));
	KT_ASSERT_EQ(hw_token_procs->rnh_release_hw_token(9, two.nh.rnh_hw_id, 1), 0);
	KT_EXPECT_FALSE(bit_vector_isset(rnh_bmap_line_inuse, 1) || bit_vector_isset(rnh_bmap_line_inuse, 2));
	KT_EXPECT_FALSE(bit_vector_isset(rnh_hw_idx_bmap, 4) || bit_vector_isset(rnh_hw_idx_bmap, 8));
	// Tunnel starts own a line too, on kovi and quorva.
	uint32_t ts = 0;
	KT_ASSERT_EQ(hw_token_procs->iff_alloc_ts_hw_token(&p.ifl, 2, &ts), 0);
	KT_EXPECT_EQ(ts, 4u);
	KT_EXPECT_TRUE(bit_vector_isset(rnh_bmap_line_full, 1));
	KT_ASSERT_EQ(hw_token_procs->iff_free_ts_hw_token(p.ifl.ifl_index, 2, ts), 0);
	KT_EXPECT_FALSE(bit_vector_isset(rnh_bmap_line_inuse, 1));
	// A replica takes the master's tunnel start; without one it takes none,
	// and line 0 stays open to next hops.
	select_re(RE_KOVI, true);
	ts = 9;
	KT_EXPECT_EQ(hw_token_procs->iff_alloc_ts_hw_token(&p.ifl, 2, &ts), EINVAL);
	KT_EXPECT_EQ(ts, 0u);
	KT_EXPECT_FALSE(bit_vector_isset(rnh_bmap_line_full, 0));
	{
		replicated_request rq(RTCB_KIND_TS, ADDI_TS_HW_ID, 40);
		KT_EXPECT_EQ(hw_token_procs->iff_alloc_ts_hw_token(&p.ifl, 2, &ts), 0);
	}
	KT_EXPECT_EQ(ts, 40u);
	KT_EXPECT_TRUE(bit_vector_isset(rnh_bmap_line_full, 10) && bit_vector_isset(rnh_bmap_line_inuse, 10));
	done();
	select_re(RE_DREMLA);
}

KTEST(HwTokenTables, ReplicaNextHopTokens)
{
	port p;
	struct {
		uint32_t re_type;
		uint8_t kind;           // next-hop kind
		uint8_t af;
		uint8_t rtcb;           // request kind, 0 none
		uint32_t entry, master; // where the master's token is and its value
		uint32_t present;
		int err;
		uint32_t token;
	} cases[] = {
		{RE_VARNEL, RNH_UNICAST, 2, RTCB_KIND_ROUTE, ADDI_HW_ID, 321, 0, 0, 321},
		{RE_VARNEL, RNH_UNICAST, AF_PROTO_INET6, RTCB_KIND_ROUTE, ADDI_HW_ID, 0, 0, 0, 0},
		{RE_VARNEL, RNH_KIND_BCAST, 2, 0, 0, 0, 77, 0, 77},               // no request: keeps its token
		{RE_VARNEL, RNH_KIND_BCAST, 2, RTCB_KIND_TS, 0, 0, 78, 0, 78},    // a tunnel-start request: keeps it
		{RE_VARNEL, RNH_KIND_BCAST, 2, RTCB_KIND_LOCAL, ADDI_LOCAL_HW_ID, 55, 0, 0, 55},
		{RE_KOVI, RNH_UNICAST, 2, RTCB_KIND_ROUTE, ADDI_HW_ID, 1001, 0, 0, 1001},
		{RE_KOVI, RNH_UNICAST, AF_PROTO_INET6, 0, 0, 0, 0, 0, 0},
		{RE_ZELM, RNH_UNICAST, 2, RTCB_KIND_ROUTE, ADDI_HW_ID, (3u << 16) | 16392, 0, 0, (3u << 16) | 16392},
		{RE_ZELM, RNH_UNICAST, 2, RTCB_KIND_ROUTE, ADDI_HW_ID, 0x80000000u | 57336, 0, 0, 0x80000000u | 57336},
		{RE_ZELM, RNH_UNICAST, 2, RTCB_KIND_ROUTE, ADDI_HW_ID, (3u << 16) | 5000, 0, 0, (3u << 16) | 5000},
		{RE_ZELM, RNH_UNICAST, 2, 0, 0, 0, 0, EINVAL, 0},                  // no master token: never a panic
		{RE_ZELM, RNH_UNICAST, 2, RTCB_KIND_ROUTE, ADDI_HW_ID, 0xffff, 0, EINVAL, 0},   // not a bucket of any pool
		{RE_ZELM, RNH_UNICAST, AF_PROTO_INET6, 0, 0, 0, 0, 0, 0},
	};
	for (auto &c : cases) {
		select_re(c.re_type, true);
		tagged_nh n(30, &p);
		n.nh.rnh_type = c.kind;
		n.nh.rnh_af = c.af;
		n.nh.rnh_hw_id = c.present;
		uint32_t t = c.present;
		int r;
		if (c.rtcb) {
			replicated_request rq(c.rtcb, c.entry, c.master);
			r = hw_token_procs->rnh_uc_alloc_hw_token(&n.nh, &t, 0);
		} else {
			r = hw_token_procs->rnh_uc_alloc_hw_token(&n.nh, &t, 0);
		}
		KT_EXPECT_EQ(r, c.err);
		KT_EXPECT_EQ(t, c.token);
		if (r == 0 && t != 0 && t != c.present && c.re_type != RE_ZELM)
			KT_EXPECT_TRUE(bit_vector_isset(rnh_hw_idx_bmap, t));
		if (r == 0 && c.re_type == RE_ZELM && t != 0) {
			// The master's bucket is taken: releasing it empties the pools.
			KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(30, t, 0), 0);
			KT_EXPECT_TRUE(zelm_pool_is_empty(&arp_pool) && zelm_pool_is_empty(&cmn_pool));
		}
		done();
	}
	select_re(RE_DREMLA);
}

KTEST(HwTokenTables, ZelmBuckets)
{
	select_re(RE_ZELM41);
	port dev2(3, 1, 0, 300), dev2b(3, 1, 0, 301), ae(IFM_MEDIA_AE, 0, 0, 302), other(3, 1, 1, 303);
	KT_ASSERT_EQ(qzv_router_max_pfe_per_fpc, 2);
	// Device 2 (FPC 1), one ifl: the first token of bucket 2048, then eight
	// fill it and the ninth opens 2049.
	uint32_t toks[9];
	for (int i = 0; i < 9; i++) {
		tagged_nh n(100 + i, &dev2);
		KT_ASSERT_EQ(nh_alloc(&n.nh), 0);
		toks[i] = n.nh.rnh_hw_id;
	}
	KT_EXPECT_EQ(toks[0], (2u << 16) | 16384);
	KT_EXPECT_EQ(toks[7], (2u << 16) | 16391);
	KT_EXPECT_EQ(toks[8], (2u << 16) | 16392);
	// Another ifl of that device opens its own bucket; another device may
	// use bucket 2048 again.
	tagged_nh b(200, &dev2b), o(201, &other), all(202, &ae), tun(203, &dev2, 4);
	KT_ASSERT_EQ(nh_alloc(&b.nh), 0);
	KT_EXPECT_EQ(b.nh.rnh_hw_id, (2u << 16) | (2050 * 8));
	KT_ASSERT_EQ(nh_alloc(&o.nh), 0);
	KT_EXPECT_EQ(o.nh.rnh_hw_id, (3u << 16) | 16384);
	// All devices: from the top, bit 31 set.
	KT_ASSERT_EQ(nh_alloc(&all.nh), 0);
	KT_EXPECT_EQ(all.nh.rnh_hw_id, 0x80000000u | 57336);
	// A tunnel next hop: the tunnel pool.
	KT_ASSERT_EQ(nh_alloc(&tun.nh), 0);
	KT_EXPECT_EQ(tun.nh.rnh_hw_id, (2u << 16) | 32);
	KT_EXPECT_EQ(rnh_token_total_count, 13);
	KT_EXPECT_EQ(rnh_token_tunnel_count, 1);
	// Next hops on refused media take none.
	port refused(104);
	tagged_nh rf(204, &refused);
	KT_EXPECT_EQ(nh_alloc(&rf.nh), EINVAL);
	KT_EXPECT_EQ(rf.nh.rnh_hw_id, 0u);
	// Released, the fronts recede only when no device uses the bucket.
	for (int i = 0; i < 9; i++)
		KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(100 + i, toks[i], 0), 0);
	KT_EXPECT_EQ(arp_pool.uc_front, 2050u);
	struct rnh_t * const rest[] = {&b.nh, &o.nh, &all.nh, &tun.nh};
	for (auto *n : rest)
		KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(n->rnh_index, n->rnh_hw_id, 0), 0);
	KT_EXPECT_TRUE(zelm_pool_is_empty(&arp_pool) && zelm_pool_is_empty(&ts_pool));
	KT_EXPECT_EQ(rnh_token_total_count, 0);
	KT_EXPECT_EQ(rnh_token_tunnel_count, 0);
	// A token released twice leaves the pools alone.
	KT_EXPECT_EQ(zelm_nh_token_dealloc(2, 16384), ENOENT);

	// When the address pool is exhausted a plain next hop falls back to the
	// common pool; freeing it all comes back to the start.
	uint32_t n_addr = (7167 - 2048) * 8, t = 0;
	for (uint32_t i = 0; i < n_addr; i++) {
		t = 0;
		KT_ASSERT_EQ(zelm_nh_token_alloc(2, 300, &t, ZELM_KIND_UC, i + 1, 2, 0), 0);
	}
	KT_EXPECT_EQ(t, 7166u * 8 + 7);
	KT_EXPECT_EQ(zelm_nh_token_alloc(2, 300, &t, ZELM_KIND_UC, 1, 2, 0), ENOMEM);
	tagged_nh fb(9000, &dev2);
	KT_ASSERT_EQ(nh_alloc(&fb.nh), 0);
	KT_EXPECT_EQ(fb.nh.rnh_hw_id, (2u << 16) | 4096);
	KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(9000, fb.nh.rnh_hw_id, 0), 0);
	KT_EXPECT_EQ(rnh_token_tunnel_count, 0);    // a common-pool token is no tunnel token
	// An all-device bucket now meets the unicast front.
	t = 0;
	KT_EXPECT_EQ(zelm_nh_token_alloc(2, 300, &t, ZELM_KIND_ALL, 1, 2, 0), 0);
	KT_EXPECT_EQ(t, 7167u * 8);
	for (uint32_t b2 = 2048; b2 < 7167; b2++)
		for (uint32_t s = 0; s < 8; s++)
			KT_ASSERT_EQ(zelm_nh_token_dealloc(2, b2 * 8 + s), 0);
	KT_EXPECT_EQ(zelm_nh_token_dealloc(2, 7167 * 8), 0);
	KT_EXPECT_TRUE(zelm_pool_is_empty(&arp_pool) && zelm_pool_is_empty(&cmn_pool));
	// A master refuses a kind of no pool.
	KT_EXPECT_EQ(zelm_nh_token_alloc(2, 300, &t, 7, 1, 2, 0), EINVAL);
	KT_EXPECT_EQ(zelm_ts_nh_token_alloc(2, 300, &t, ZELM_KIND_UC), EINVAL);
	// Tunnel starts: the tunnel pool, device in the high half.
	uint32_t ts = 0;
	KT_ASSERT_EQ(hw_token_procs->iff_alloc_ts_hw_token(&dev2.ifl, 2, &ts), 0);
	KT_EXPECT_EQ(ts, (2u << 16) | 32);
	KT_EXPECT_EQ(hw_token_procs->iff_free_ts_hw_token(dev2.ifl.ifl_index, 2, ts), 0);
	KT_EXPECT_TRUE(zelm_pool_is_empty(&ts_pool));

	// Type 80: every token is valid on all devices, so ports of two devices
	// never share one, and each comes back.
	select_re(RE_ZELM);
	tagged_nh x(1, &dev2), y(2, &other);
	KT_ASSERT_EQ(nh_alloc(&x.nh), 0);
	KT_ASSERT_EQ(nh_alloc(&y.nh), 0);
	KT_EXPECT_EQ(x.nh.rnh_hw_id, 0x80000000u | 57336);
	KT_EXPECT_EQ(y.nh.rnh_hw_id, 0x80000000u | 57328);
	KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(1, x.nh.rnh_hw_id, 0), 0);
	KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(2, y.nh.rnh_hw_id, 0), 0);
	KT_EXPECT_TRUE(zelm_pool_is_empty(&arp_pool));
	KT_EXPECT_EQ(rnh_token_total_count, 0);
	select_re(RE_DREMLA);
}

KTEST(HwTokenTables, DeferredReleaseOfReplacedTokens)
{
	port p;
	const uint32_t deferring_tables[] = {RE_KOVI, RE_ZELM41, RE_ZELM};
	for (uint32_t re : deferring_tables) {
		select_re(re);
		tagged_nh n(700, &p);
		n.nh.rnh_type = RNH_KIND_BCAST;
		KT_ASSERT_EQ(hw_token_procs->rnh_bcast_alloc_hw_token(&n.nh, &n.nh.rnh_hw_id, 0), 0);
		uint32_t first = n.nh.rnh_hw_id;
		KT_ASSERT_NE(first, 0u);
		// Deleted: the token stays with the next hop.
		KT_EXPECT_EQ(hw_token_procs->rnh_bcast_free_hw_token(&n.nh, RNH_OP_DELETE, 0), 0);
		KT_EXPECT_EQ(n.nh.rnh_hw_id, first);
		KT_EXPECT_EQ(es_rnh_token_usedlist_count(700), 0u);
		// Replaced: queued until every peer has acknowledged.
		KT_EXPECT_EQ(hw_token_procs->rnh_bcast_free_hw_token(&n.nh, RNH_OP_CHANGE, 0), 0);
		KT_EXPECT_EQ(n.nh.rnh_hw_id, 0u);
		KT_EXPECT_EQ(es_rnh_token_usedlist_count(700), 1u);
		uint32_t t = 0;
		KT_ASSERT_EQ(hw_token_procs->rnh_bcast_change_hw_token(&n.nh, &t, 0), 0);
		KT_EXPECT_NE(t, first);
		n.nh.rnh_hw_id = t;
		KT_EXPECT_EQ(rnh_token_total_count, 2);
		KT_EXPECT_EQ(hw_token_procs->rnh_ifstate_process_ack(&n.nh), 0);
		KT_EXPECT_EQ(rnh_token_total_count, 1);
		KT_EXPECT_EQ(es_rnh_token_usedlist_count(700), 0u);
		KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(700, t, 0), 0);
		KT_EXPECT_EQ(rnh_token_total_count, 0);
	}
	select_re(RE_DREMLA);
}

KTEST(HwTokenTables, ZvfNgAndSelvak)
{
	select_re(RE_ZVF);
	uint32_t flags = 0, t = 0;
	KT_ASSERT_EQ(hw_token_procs->bd_vlan_alloc_hw_token(&flags, &t), 0);
	KT_EXPECT_EQ(t, 3u);                       // 0 to 2 reserved
	flags = 0x100;
	KT_EXPECT_EQ(hw_token_procs->bd_vlan_alloc_hw_token(&flags, &t), 0);
	KT_EXPECT_EQ(t, 0xffffu);
	const uint32_t reserved[] = {0u, 1u, 2u, 0xffffu};
	for (uint32_t r : reserved) {
		KT_EXPECT_EQ(hw_token_procs->bd_vlan_free_hw_token(r), 0);
		if (r != 0xffff)
			KT_EXPECT_TRUE(bit_vector_isset(vlan_hw_idx_bmap, r));
	}
	// The local next hop and a flood next hop share the multicast space;
	// token 1 is reserved on this routing-engine type.
	tagged_nh local(10), flood(11), plain(12);
	local.nh.rnh_fwd_flags = RNH_FWD_HW_TOKEN;
	KT_ASSERT_EQ(hw_token_procs->rnh_uc_alloc_hw_token(&local.nh, &local.nh.rnh_hw_id, 0), 0);
	KT_EXPECT_EQ(local.nh.rnh_hw_id, 2u);
	flood.nh.rnh_msg_words[1] = RNH_MSG2_FLOOD;
	KT_ASSERT_EQ(hw_token_procs->mc_alloc_hw_token(nullptr, &flood.nh), 0);
	KT_EXPECT_EQ(flood.nh.rnh_hw_id, 3u);
	KT_EXPECT_EQ(hw_token_procs->mc_alloc_hw_token(nullptr, &plain.nh), 0);
	KT_EXPECT_EQ(plain.nh.rnh_hw_id, 0u);
	const uint32_t no_ops[] = {1u, 4096u, 0u};
	for (uint32_t r : no_ops)
		KT_EXPECT_EQ(hw_token_procs->mc_free_hw_token(0, 0, r), 0);
	KT_EXPECT_TRUE(bit_vector_isset(mc_hw_idx_bmap, 1));
	KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(10, 2, 0), 0);
	KT_EXPECT_FALSE(bit_vector_isset(mc_hw_idx_bmap, 2));
	// VXLAN spaces: full gives 22 for bridge domains, 12 for bindings.
	for (uint32_t i = 1; i < 8192; i++)
		KT_ASSERT_EQ(hw_token_procs->vxlan_alloc_hw_token(&t), 0);
	KT_EXPECT_EQ(hw_token_procs->vxlan_alloc_hw_token(&t), EINVAL);
	KT_EXPECT_EQ(t, 0xffffu);
	for (uint32_t i = 1; i < 16382; i++)
		KT_ASSERT_EQ(hw_token_procs->ifbd_vxlan_alloc_hw_token(&t), 0);
	KT_EXPECT_EQ(hw_token_procs->ifbd_vxlan_alloc_hw_token(&t), ENOMEM);
	KT_EXPECT_EQ(hw_token_procs->vxlan_free_hw_token(77), 0);
	KT_ASSERT_EQ(hw_token_procs->vxlan_alloc_hw_token(&t), 0);
	KT_EXPECT_EQ(t, 77u);

	select_re(RE_SELVAK);
	flags = 0;
	KT_ASSERT_EQ(hw_token_procs->bd_vlan_alloc_hw_token(&flags, &t), 0);
	KT_EXPECT_EQ(t, 3u);
	tagged_nh l3(20);
	l3.nh.rnh_msg_words[0] = RNH_MSG_L3MC;
	KT_ASSERT_EQ(hw_token_procs->mc_alloc_hw_token(nullptr, &l3.nh), 0);
	KT_EXPECT_EQ(l3.nh.rnh_hw_id, 2u);         // 0 and 1 reserved
	// A token past the space is only logged.
	KT_EXPECT_EQ(hw_token_procs->mc_free_hw_token(20, 0, 9000), 0);
	KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(20, 1, 0), 0);
	KT_EXPECT_TRUE(bit_vector_isset(l3_mc_hw_idx_bmap, 1));
	KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(20, 2, 0), 0);
	KT_EXPECT_FALSE(bit_vector_isset(l3_mc_hw_idx_bmap, 2));
	select_re(RE_DREMLA);
}

namespace {

// A snapshot of every space a table has, to compare after a run.
struct spaces {
	struct bit_vector *v[16];
	int n = 0;
	void take(struct bit_vector *const *const *list, int count)
	{
		for (int i = 0; i < count; i++) {
			v[n] = nullptr;
			if (*list[i])
				bit_vector_copy(*list[i], &v[n]);
			n++;
		}
	}
	bool same(struct bit_vector *const *const *list, int count) const
	{
		for (int i = 0; i < count; i++) {
			const struct bit_vector *a = v[i], *b = *list[i];
			if ((a == nullptr) != (b == nullptr))
				return false;
			if (a == nullptr)
				continue;
			uint32_t top = a->bytes > b->bytes ? a->bytes : b->bytes;
			for (uint32_t k = 0; k < top; k++)
				if ((k < a->bytes ? a->bits[k] : 0) != (k < b->bytes ? b->bits[k] : 0))
					return false;
		}
		return true;
	}
	~spaces()
	{
		for (int i = 0; i < n; i++)
			bit_vector_free(v[i]);
	}
};

} // namespace

KTEST(HwTokenTables, RandomRunsNeverShareATokenAndEndAtTheStart)
{
	struct bit_vector *const *const list[] = {&vlan_hw_idx_bmap, &rnh_hw_idx_bmap, &mc_hw_idx_bmap,
		&rnh_bmap_line_inuse, &rnh_bmap_line_full, &hw_token_hash_tbl[0].bmap, &hw_token_hash_tbl[1].bmap,
		&hw_token_hash_tbl[2].bmap, &hw_token_hash_tbl[3].bmap, &vxlan_hw_idx_bmap, &l3_mc_hw_idx_bmap};
	constexpr int NL = sizeof(list) / sizeof(list[0]);
	constexpr int N = 96;
	port ports[3] = {port(3, 0, 0, 400), port(3, 1, 1, 401), port(IFM_MEDIA_AE, 2, 0, 402)};
	const uint32_t all_tables[] = {RE_VARNEL, RE_KOVI, RE_DREMLA, RE_QUORVA, RE_ZELM41, RE_ZELM, RE_ZVF, RE_SELVAK};
	for (uint32_t re : all_tables) {
		select_re(re);
		spaces start;
		start.take(list, NL);
		uint32_t ifl_free0 = hw_token_hash_tbl[1].free_count;
		rng r{0x9e3779b97f4a7c15ull ^ re};
		static tagged_nh nhs[N];
		uint32_t ifl_tok[N];
		bool has_ifl[N] = {};
		for (int i = 0; i < N; i++)
			nhs[i].init(1000 + i, &ports[i % 3], (i % 7 == 3) ? 3 : (i % 11 == 5) ? 5 : 0);
		bool live[N] = {};
		for (int step = 0; step < 3000; step++) {
			int i = (int)r.below(N);
			struct rnh_t *nh = &nhs[i].nh;
			if (r.below(2) == 0) {
				// A next-hop token.
				if (!live[i]) {
					nh->rnh_hw_id = 0;
					if (nh_alloc(nh) == 0 && nh->rnh_hw_id != 0) {
						live[i] = true;
						for (int j = 0; j < N; j++)
							if (j != i && live[j])
								if (tokens_overlap(nhs[j].nh.rnh_hw_id, nh->rnh_hw_id)) {
									printf("re %u: nh %d token 0x%x, nh %d token 0x%x\n", re, j,
									    nhs[j].nh.rnh_hw_id, i, nh->rnh_hw_id);
									KT_ASSERT_TRUE(false);
								}
					}
				} else {
					KT_ASSERT_EQ(nh_release(nh), 0);
					live[i] = false;
				}
			} else if (hw_token_procs->ifl_alloc_hw_token) {
				// An ifl token.
				struct ifl_t *ifl = &ports[0].ifl;
				if (!has_ifl[i]) {
					uint32_t t = 0;
					if (hw_token_procs->ifl_alloc_hw_token(ifl, &t) == 0 && t != HW_TOKEN_IFL_NONE) {
						has_ifl[i] = true;
						ifl_tok[i] = t;
						for (int j = 0; j < N; j++)
							if (j != i && has_ifl[j])
								KT_ASSERT_NE(ifl_tok[j], t);
					}
				} else {
					KT_ASSERT_EQ(hw_token_procs->ifl_free_hw_token(ifl, ifl_tok[i]), 0);
					has_ifl[i] = false;
				}
			}
		}
		for (int i = 0; i < N; i++) {
			if (live[i])
				KT_EXPECT_EQ(nh_release(&nhs[i].nh), 0);
			if (has_ifl[i])
				KT_EXPECT_EQ(hw_token_procs->ifl_free_hw_token(&ports[0].ifl, ifl_tok[i]), 0);
		}
		KT_EXPECT_TRUE(start.same(list, NL));
		if (re != RE_ZVF && re != RE_SELVAK) {
			KT_EXPECT_EQ(rnh_token_total_count, 0);
			KT_EXPECT_EQ(rnh_token_tunnel_count, 0);
		}
		if (re == RE_ZELM || re == RE_ZELM41) {
			KT_EXPECT_TRUE(zelm_pool_is_empty(&arp_pool) && zelm_pool_is_empty(&cmn_pool) &&
			    zelm_pool_is_empty(&ts_pool));
			KT_EXPECT_EQ(hw_token_hash_tbl[1].free_count, ifl_free0);
		}
	}
	select_re(RE_DREMLA);
}

KTEST(HwTokenTables, SubNextHopChangeOfBroadcastNextHops)
{
	select_re(RE_KOVI);
	KT_ASSERT_TRUE(hw_token_procs->rnh_subnh_change != nullptr);
	port p;
	struct rnh_msg_item item {};
	item.id = RNH_ITEM_SUBNH;
	struct rnh_msg with {}, without {};
	with.nitems = 1;
	with.items = &item;
	struct {
		const char *what;
		uint8_t kind;
		bool item, replica, token_family;
		uint32_t want;
		int err;
		uint32_t subnh;      // the next hop's sub-next-hop index after
		bool token;          // it holds a token after
	} cases[] = {
		{"no item on a master", RNH_KIND_BCAST, false, false, true, 0, EOPNOTSUPP, 9, true},
		{"no item on a replica", RNH_KIND_BCAST, false, true, true, 0, 0, 9, true},
		{"not a broadcast next hop", RNH_UNICAST, true, false, true, 0, 0, 9, true},
		{"an index naming no next hop", RNH_KIND_BCAST, true, false, true, 0x7ffff0, EINVAL, 9, true},
		// No address to report: the change is made, then refused.
		{"a family with tokens re-tokens", RNH_KIND_BCAST, true, false, true, 0, EINVAL, 0, true},
		{"a family without tokens keeps it", RNH_KIND_BCAST, true, false, false, 0, EINVAL, 0, true},
	};
	for (auto &c : cases) {
		tagged_nh n(800, &p);
		n.nh.rnh_type = c.kind;
		n.nh.rnh_subnh_index = 9;
		p.iff.iff_flags = c.token_family ? (uint64_t)IFF_HI_HW_TOKEN << 32 : 0;
		KT_ASSERT_EQ(nh_alloc(&n.nh), 0);
		uint32_t before = n.nh.rnh_hw_id;
		item.aux = c.want;
		qzv_kernel_caps[QZV_CAP_ISREP0] = c.replica ? 1 : 0;
		KT_EXPECT_EQ(hw_token_procs->rnh_subnh_change(&n.nh, c.item ? &with : &without), c.err);
		done();
		KT_EXPECT_EQ(n.nh.rnh_subnh_index, c.subnh);
		KT_EXPECT_EQ(n.nh.rnh_hw_id != 0, c.token);
		KT_EXPECT_EQ(n.nh.rnh_hw_id, before);
		KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(800, n.nh.rnh_hw_id, 0), 0);
		KT_EXPECT_EQ(rnh_token_total_count, 0);
	}
	// Re-tokening for a family without tokens gives the token up until the
	// peers have acknowledged; a missing sub next hop that was asked for is
	// refused.
	tagged_nh n(801, &p);
	n.nh.rnh_type = RNH_KIND_BCAST;
	p.iff.iff_flags = 0;
	KT_ASSERT_EQ(nh_alloc(&n.nh), 0);
	uint32_t want = 5;
	KT_EXPECT_EQ(hw_token_procs->rnh_subnh_hw_token_change(&n.nh, nullptr, &want, 0), EINVAL);
	want = 0;
	KT_EXPECT_EQ(hw_token_procs->rnh_subnh_hw_token_change(&n.nh, nullptr, &want, 0), 0);
	KT_EXPECT_EQ(n.nh.rnh_hw_id, 0u);
	KT_EXPECT_EQ(es_rnh_token_usedlist_count(801), 1u);
	KT_EXPECT_EQ(hw_token_procs->rnh_ifstate_process_ack(&n.nh), 0);
	KT_EXPECT_EQ(rnh_token_total_count, 0);
	KT_EXPECT_EQ(hw_token_procs->rnh_subnh_change(nullptr, &with), ENOENT);
	select_re(RE_DREMLA);
}

namespace {
int write_one(const char *name)
{
	int one = 1;
	size_t out = 0;
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &one, sizeof(one), &out, 0);
}
} // namespace

KTEST(HwTokenTables, ZelmPoolDumps)
{
	select_re(RE_ZELM41);
	port dev2(3, 1, 0, 300);
	uint32_t t = 0;
	for (int i = 0; i < 9; i++) {
		t = 0;
		KT_ASSERT_EQ(zelm_nh_token_alloc(2, 300, &t, ZELM_KIND_UC, 10 + i, 2, 0), 0);
	}
	t = 0;
	KT_ASSERT_EQ(zelm_nh_token_alloc(8, 301, &t, ZELM_KIND_MLL, 20, 2, 0), 0);
	t = 0;
	KT_ASSERT_EQ(zelm_ts_nh_token_alloc(2, 300, &t, ZELM_KIND_TS_UC), 0);
	static char buf[2048];
	u_int seq = msgbufp->write_seq;
	KT_ASSERT_EQ(write_one("debug.dump_l3_hw_record"), 0);
	mbt::log_since(seq, buf, sizeof(buf));
	KT_EXPECT_TRUE(strstr(buf, " ARP pool uc bkt id 2049  flood bkt id 7167\n") != nullptr);
	KT_EXPECT_TRUE(strstr(buf, " nh_dev 2          ndi_index 300 full ntb_index 2048 uni dev avail ntb_index 2049") !=
	    nullptr);
	KT_EXPECT_TRUE(strstr(buf, " nh_dev 8          ndi_index 301 multi dev avail ntb_index 7167") != nullptr);
	KT_EXPECT_TRUE(strstr(buf, " Common pool uc bkt id 512  flood bkt id 2047\n") != nullptr);
	KT_EXPECT_TRUE(strstr(buf, "ts_nh_dev") == nullptr);
	seq = msgbufp->write_seq;
	KT_ASSERT_EQ(write_one("debug.dump_l3_ts_hw_record"), 0);
	mbt::log_since(seq, buf, sizeof(buf));
	KT_EXPECT_TRUE(strstr(buf, " ts_nh_dev 2          ndi_index 300 uni dev avail ntb_index 16") != nullptr);
	select_re(RE_DREMLA);
}

// ---- zelm fabric multicast groups ----

namespace {

// A composite next hop over component next hops, entered in the index
// table so that member walks find its components.
struct composite {
	struct rnh_comp_rec rec;
	struct rnh_comp_block blk;
	uint32_t ids[8];
	uint16_t func;
	composite() { bzero(this, sizeof(*this)); }
	composite(uint32_t index, const uint32_t *members, uint32_t n, uint16_t f = 1, bool l3 = false)
	{
		init(index, members, n, f, l3);
	}
	void init(uint32_t index, const uint32_t *members, uint32_t n, uint16_t f = 1, bool l3 = false)
	{
		bzero(this, sizeof(*this));
		rec.common.rnh_index = index;
		rec.common.rnh_type = RNH_COMPOSITE;
		rec.common.rnh_af = 2;
		rec.common.rnh_refcnt = 1;
		if (l3)
			rec.common.rnh_msg_words[0] = RNH_MSG_L3MC;
		set(members, n);
		func = f;
		rec.comp.rnh_comp_func = &func;
		nhid_insert_idx(&rec.common, index);
	}
	~composite()
	{
		if (rec.common.rnh_index != 0)
			nhid_remove_idx(rec.common.rnh_index);
	}
	void set(const uint32_t *members, uint32_t n)
	{
		for (uint32_t i = 0; i < n; i++)
			ids[i] = members[i];
		blk.elems = ids;
		blk.count = n;
		rec.comp.rnh_comp_nh_list = &blk;
	}
	struct rnh_t *nh() { return &rec.common; }
};

// A component next hop on a port, entered in the index table.
struct member_nh {
	tagged_nh t;
	member_nh(uint32_t index, struct port *p) : t(index, p) { nhid_insert_idx(&t.nh, index); }
	~member_nh() { nhid_remove_idx(t.nh.rnh_index); }
};

struct fab_mc_grp *group(uint32_t index)
{
	struct fab_mc_grp *g = nullptr;
	return fab_mc_grp_get_req((uint16_t)index, &g) == 0 ? g : nullptr;
}

// Members of a group as a comparable number list.
bool members_are(uint32_t index, const uint16_t *want, uint32_t n)
{
	struct fab_mc_grp *g = group(index);
	return g != nullptr && g->fmg_sorted_len == n * 2 && (n == 0 || memcmp(g->fmg_sorted, want, n * 2) == 0);
}

// Every group the zelm code made goes, so that other tests start clean.
void drop_groups(void)
{
	struct fab_mc_grp *g;
	while (fab_mc_grp_getnext_req(0, &g) == 0 || fab_mc_grp_get_req(0, &g) == 0)
		fab_mc_grp_delete_req(g->fmg_index);
}

struct hw_mc_req mc_req(uint32_t token = 0)
{
	struct hw_mc_req r = {};
	r.flags = HW_MC_F_TOKEN;
	r.mc_token = token;
	return r;
}

} // namespace

KTEST(HwTokenFabricGroups, GroupIndexRanges)
{
	static const struct {
		uint32_t index, type;
	} cases[] = {{0, 4}, {1, 3}, {4093, 3}, {4094, 4}, {4095, 4}, {4096, 1}, {8191, 1}, {8192, 4}, {8193, 2},
		{12285, 2}, {12286, 4}, {12287, 4}, {0xffff, 4}};
	for (const auto &c : cases)
		KT_EXPECT_EQ(fmgrp_idx2fmgrp_type(c.index), c.type);
}

KTEST(HwTokenFabricGroups, Layer2MulticastTokens)
{
	select_re(RE_ZELM41);
	port d1(3, 0, 1, 310), d3(3, 1, 1, 311), d3b(3, 1, 1, 312);
	member_nh a(5001, &d1), b(5002, &d3), c(5003, &d3b);
	const uint32_t ids[] = {5001, 5002, 5003};
	composite cnh(5100, ids, 3);
	// Tokens 1 to 6 are in use: m is 7, the group 8199, the low half 4103.
	for (uint32_t m = 1; m < 7; m++)
		KT_ASSERT_EQ(bit_vector_set(&mc_hw_idx_bmap, m), 0);
	struct hw_mc_req r = mc_req(), none = {};
	KT_ASSERT_EQ(hw_token_procs->mc_alloc_hw_token(&none, cnh.nh()), 0);
	KT_EXPECT_EQ(cnh.nh()->rnh_hw_id, 0u);
	KT_ASSERT_EQ(hw_token_procs->mc_alloc_hw_token(&r, cnh.nh()), 0);
	KT_EXPECT_EQ(cnh.nh()->rnh_hw_id >> 16, 8199u);
	KT_EXPECT_EQ(cnh.nh()->rnh_hw_id & 0xffff, 4103u);
	const uint16_t devs[] = {1, 3};
	KT_EXPECT_TRUE(members_are(8199, devs, 2));
	KT_EXPECT_EQ(group(8199)->fmg_refcnt, 2u);
	KT_EXPECT_TRUE(hw_token_procs->fabric_mc_grp_get(cnh.nh()) == group(8199));
	// A member joins on another device: the change follows it.
	port d0(3, 0, 0, 313);
	member_nh d(5004, &d0);
	const uint32_t more[] = {5001, 5002, 5003, 5004};
	cnh.set(more, 4);
	KT_ASSERT_EQ(hw_token_procs->mc_change_hw_token(&r, cnh.nh()), 0);
	const uint16_t devs2[] = {0, 1, 3};
	KT_EXPECT_TRUE(members_are(8199, devs2, 3));
	// A multicast composite takes none.
	composite mc(5101, ids, 3, NHC_FUNC_MCAST);
	KT_ASSERT_EQ(hw_token_procs->mc_alloc_hw_token(&r, mc.nh()), 0);
	KT_EXPECT_EQ(mc.nh()->rnh_hw_id, 0u);
	// Freed: the group and the token go.
	uint32_t tok = cnh.nh()->rnh_hw_id;
	KT_ASSERT_EQ(hw_token_procs->mc_free_hw_token(5100, 0, tok), 0);
	KT_EXPECT_TRUE(group(8199) == nullptr);
	KT_EXPECT_FALSE(bit_vector_isset(mc_hw_idx_bmap, 7));

	// A replica takes the master's token, and needs its group.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	cnh.nh()->rnh_hw_id = tok;
	KT_EXPECT_EQ(hw_token_procs->mc_alloc_hw_token(&r, cnh.nh()), ENOENT);
	struct fab_mc_grp *g;
	KT_ASSERT_EQ(fab_mc_grp_add_req(nullptr, 0, nullptr, 0, 8199, false, 0, &g), 0);
	g->fmg_refcnt = 1;
	KT_ASSERT_EQ(hw_token_procs->mc_alloc_hw_token(&r, cnh.nh()), 0);
	KT_EXPECT_EQ(g->fmg_refcnt, 2u);
	KT_EXPECT_TRUE(bit_vector_isset(mc_hw_idx_bmap, 7));
	cnh.nh()->rnh_hw_id = (4096u + 5) << 16 | 5;    // a VLAN group is no multicast token
	KT_EXPECT_EQ(hw_token_procs->mc_alloc_hw_token(&r, cnh.nh()), EINVAL);
	// On a replica the group stays until its own delete marks it.
	KT_ASSERT_EQ(hw_token_procs->mc_free_hw_token(5100, 0, tok), 0);
	KT_EXPECT_TRUE(group(8199) != nullptr);
	g->fmg_flags |= FMGRP_F_DEAD;
	KT_ASSERT_EQ(hw_token_procs->mc_free_hw_token(5100, 0, tok), 0);
	KT_EXPECT_TRUE(group(8199) == nullptr);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	for (uint32_t m = 1; m < 7; m++)
		bit_vector_reset(&mc_hw_idx_bmap, m);
	drop_groups();
	select_re(RE_DREMLA);
}

KTEST(HwTokenFabricGroups, Layer3GroupsAreSharedAndRecalculated)
{
	select_re(RE_ZELM41);
	port d1(3, 0, 1, 320), d2(3, 1, 0, 321);
	member_nh a(5201, &d1), b(5202, &d2);
	// A layer-3 composite lists its members in its first half.
	const uint32_t ids[] = {5201, 5202, 0, 0};
	composite x(5300, ids, 4, 1, true), y(5301, ids, 4, 1, true), z(5302, ids, 4, 1, true);
	struct rtentry rt = {};
	rt.rt_plen = 32;
	KT_ASSERT_EQ(hw_token_procs->fabric_mc_grp_alloc(&rt, x.nh()), 0);
	KT_ASSERT_EQ(hw_token_procs->fabric_mc_grp_alloc(&rt, y.nh()), 0);
	uint32_t gx = x.nh()->rnh_hw_id >> 16;
	KT_EXPECT_EQ(gx, 1u);
	KT_EXPECT_EQ(y.nh()->rnh_hw_id >> 16, gx);    // same members: one group
	KT_EXPECT_NE(x.nh()->rnh_hw_id & 0xffff, y.nh()->rnh_hw_id & 0xffff);    // own list indexes
	KT_EXPECT_EQ(group(gx)->fmg_refcnt, 3u);
	int changed = -1;
	KT_ASSERT_EQ(hw_token_procs->fmgrp_changing(nullptr, x.nh(), &changed), 0);
	KT_EXPECT_EQ(changed, 0);
	// x loses a member: the shared group has another user, so x moves.
	const uint32_t fewer[] = {5201, 0};
	x.set(fewer, 2);
	KT_ASSERT_EQ(hw_token_procs->fmgrp_changing(nullptr, x.nh(), &changed), 0);
	KT_EXPECT_EQ(changed, 1);
	KT_ASSERT_EQ(hw_token_procs->fabric_mc_grp_recalc(nullptr, x.nh()), 0);
	uint32_t gx2 = x.nh()->rnh_hw_id >> 16;
	KT_EXPECT_NE(gx2, gx);
	KT_EXPECT_EQ(group(gx)->fmg_refcnt, 2u);
	// y alone in its group now: it changes in place.
	const uint32_t other[] = {5202, 0};
	y.set(other, 2);
	KT_ASSERT_EQ(hw_token_procs->fabric_mc_grp_recalc(nullptr, y.nh()), 0);
	KT_EXPECT_EQ(y.nh()->rnh_hw_id >> 16, gx);
	const uint16_t d2only[] = {2};
	KT_EXPECT_TRUE(members_are(gx, d2only, 1));
	// z with x's members joins x's group.
	z.set(fewer, 2);
	KT_ASSERT_EQ(hw_token_procs->fabric_mc_grp_alloc(&rt, z.nh()), 0);
	KT_EXPECT_EQ(z.nh()->rnh_hw_id >> 16, gx2);
	// A composite without the layer-3 flag is no layer-3 group.
	composite plain(5303, fewer, 2);
	uint32_t count;
	uint16_t *s, *u;
	KT_EXPECT_EQ(zelm_comp2fmglists(plain.nh(), ZELM_FMG_L3MC, &count, &s, &u), EINVAL);
	// Released, the groups go once their records are freed; their indexes
	// come back only then.
	composite *const all[] = {&x, &y, &z};
	for (composite *c : all)
		KT_ASSERT_EQ(hw_token_procs->mc_free_hw_token(c->nh()->rnh_index, 0, c->nh()->rnh_hw_id), 0);
	KT_EXPECT_TRUE(group(gx) == nullptr && group(gx2) == nullptr);
	const uint32_t gone[] = {gx, gx2};
	for (uint32_t g : gone)
		hw_token_procs->fmgrp_ifstate_free(g, nullptr);
	KT_EXPECT_FALSE(bit_vector_isset(l3mc_hw_idx_bmap, gx));
	KT_EXPECT_EQ(bit_vector_ffr(l3mc_mll_idx_bmap), 1u);
	drop_groups();
	select_re(RE_DREMLA);
}

KTEST(HwTokenFabricGroups, ActiveDevicesAndMastershipCleanup)
{
	select_re(RE_ZELM41);
	struct brindel_pfe p1 = {1}, p2 = {2}, bad = {0xffff};
	KT_ASSERT_EQ(if_add_active_pfe_eswitch(&p1, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(group(4094) != nullptr && group(12287) != nullptr);
	KT_ASSERT_EQ(if_add_active_pfe_eswitch(&p2, nullptr, nullptr), 0);
	KT_ASSERT_EQ(if_add_active_pfe_eswitch(&p2, nullptr, nullptr), 0);
	KT_ASSERT_EQ(if_add_active_pfe_eswitch(&bad, nullptr, nullptr), 0);
	const uint16_t both[] = {1, 2}, two[] = {2};
	KT_EXPECT_TRUE(members_are(4094, both, 2) && members_are(12287, both, 2));
	KT_ASSERT_EQ(if_del_active_pfe_eswitch(&p1, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(members_are(4094, two, 1));
	// A group with users and an all-device group survive a mastership
	// change; a group with only its own reference does not.
	struct fab_mc_grp *used, *idle;
	KT_ASSERT_EQ(fab_mc_grp_add_req(nullptr, 0, nullptr, 0, 4100, false, 0, &used), 0);
	used->fmg_refcnt = 2;
	KT_ASSERT_EQ(fab_mc_grp_add_req(nullptr, 0, nullptr, 0, 4101, false, 0, &idle), 0);
	idle->fmg_refcnt = 1;
	KT_ASSERT_EQ(bit_vector_set(&vlan_fmg_del_pend_bmap, 9), 0);
	hw_token_procs->switch2backup_proc();
	KT_EXPECT_TRUE(group(4100) != nullptr && group(4101) == nullptr);
	KT_EXPECT_TRUE(group(4094) != nullptr && group(12287) != nullptr);
	KT_EXPECT_FALSE(bit_vector_isset(vlan_fmg_del_pend_bmap, 9));
	KT_EXPECT_EQ(zelm_in_cleanup_mode, 0);
	// The last device goes: so do the all-device groups.
	KT_ASSERT_EQ(if_del_active_pfe_eswitch(&p2, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(group(4094) != nullptr);
	KT_ASSERT_EQ(if_del_active_pfe_eswitch(&p2, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(group(4094) == nullptr && group(12287) == nullptr);
	KT_ASSERT_EQ(if_del_active_pfe_eswitch(&p2, nullptr, nullptr), 0);    // a zero count stays
	drop_groups();
	select_re(RE_DREMLA);
}

KTEST(HwTokenFabricGroups, SpanningTreeIndexes)
{
	select_re(RE_ZELM41);
	const uint8_t key[6] = {0, 0, 1, 44, 0, 7};    // ifl 300, instance 7
	uint8_t data[20] = {}, data2[20] = {}, data3[20] = {};
	struct zelm_span_rt r = {48, key, data, sizeof(data)}, r2 = {48, key, data2, sizeof(data2)};
	KT_ASSERT_EQ(hw_token_procs->span_add(nullptr, nullptr, &r), 0);
	uint32_t vidx = (uint32_t)data[18] << 8 | data[19];
	KT_EXPECT_EQ(vidx, 1u);
	KT_EXPECT_TRUE(bit_vector_isset(mc_hw_idx_bmap, vidx));
	KT_ASSERT_EQ(hw_token_procs->span_add(nullptr, nullptr, &r2), 0);    // a second user
	struct zelm_span_rt r3 = {48, key, data3, sizeof(data3)};
	KT_ASSERT_EQ(hw_token_procs->span_change(nullptr, nullptr, &r3, &r), 0);
	KT_EXPECT_EQ(data3[19], 1);
	// Bad keys and short data are refused, not read past.
	struct zelm_span_rt shortkey = {32, key, data, sizeof(data)}, shortdata = {48, key, data, 10};
	const uint8_t other[6] = {0, 0, 1, 44, 0, 8};
	struct zelm_span_rt otherinst = {48, other, data3, sizeof(data3)};
	KT_EXPECT_EQ(hw_token_procs->span_add(nullptr, nullptr, &shortkey), EINVAL);
	KT_EXPECT_EQ(hw_token_procs->span_change(nullptr, nullptr, &shortdata, &r), EINVAL);
	KT_EXPECT_EQ(hw_token_procs->span_change(nullptr, nullptr, &otherinst, &r), EINVAL);
	KT_EXPECT_EQ(hw_token_procs->span_delete(nullptr, &otherinst), 0);    // none: logged
	KT_ASSERT_EQ(hw_token_procs->span_delete(nullptr, &r), 0);
	KT_EXPECT_TRUE(bit_vector_isset(mc_hw_idx_bmap, vidx));
	KT_ASSERT_EQ(hw_token_procs->span_delete(nullptr, &r), 0);
	KT_EXPECT_FALSE(bit_vector_isset(mc_hw_idx_bmap, vidx));
	// A replica takes the master's index from the data.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	data[18] = 0;
	data[19] = 9;
	KT_ASSERT_EQ(hw_token_procs->span_add(nullptr, nullptr, &r), 0);
	KT_EXPECT_TRUE(bit_vector_isset(mc_hw_idx_bmap, 9));
	KT_ASSERT_EQ(hw_token_procs->span_delete(nullptr, &r), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_EXPECT_EQ(bit_vector_ffr(mc_hw_idx_bmap), 1u);
	select_re(RE_DREMLA);
}

KTEST(HwTokenFabricGroups, TenGigKnobTravelsInTheSystemConfiguration)
{
	int v = 1;
	size_t len = sizeof(v);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.zelm_10g_ae_lb", nullptr, nullptr, &v, sizeof(v), nullptr, 0), 0);
	KT_EXPECT_EQ(zelm_10g_ae_lb, 1);
	struct rts_sysconf_msg_rec rec = {};
	KT_ASSERT_TRUE(sysconf_rts_get_vector[ZELM_SYSCONF_SLOT] != nullptr);
	sysconf_rts_get_vector[ZELM_SYSCONF_SLOT](&rec, nullptr);
	KT_EXPECT_EQ(rec.v13, 1u);
	rec.v13 = 0;
	sysconf_rts_set_vector[ZELM_SYSCONF_SLOT](&rec);
	KT_EXPECT_EQ(zelm_10g_ae_lb, 0);
	v = -1;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.zelm_10g_ae_lb", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 0);
}

KTEST(HwTokenFabricGroups, DerivedTokens)
{
	select_re(RE_ZELM41);
	port d1(3, 0, 1, 330);
	member_nh a(5401, &d1);
	const uint32_t ids[] = {5401, 0};
	composite l3(5500, ids, 2, 1, true), flood(5501, ids, 1), plain(5502, ids, 1);
	flood.nh()->rnh_flags |= 0x40;
	struct rnh_comp_block *list = nullptr;
	KT_ASSERT_EQ(zelm_derived_token_alloc(plain.nh(), nullptr, 0, &list), 0);
	KT_EXPECT_TRUE(list == nullptr);
	// Without 10 Gbit/s bundles one token each: a layer-3 group index, and a
	// layer-2 group with its multicast token.
	KT_ASSERT_EQ(zelm_derived_token_alloc(l3.nh(), nullptr, 0, &list), 0);
	KT_ASSERT_TRUE(list != nullptr);
	KT_ASSERT_EQ(list->count, 1u);
	KT_EXPECT_EQ(rnh_comp_ids(list)[0], 1u << 16);
	struct rnh_comp_block *fl = nullptr;
	KT_ASSERT_EQ(zelm_derived_token_alloc(flood.nh(), nullptr, 0, &fl), 0);
	KT_EXPECT_EQ(rnh_comp_ids(fl)[0], (8193u << 16) | 0x1001);
	KT_EXPECT_TRUE(bit_vector_isset(mc_hw_idx_bmap, 1) && bit_vector_isset(l3mc_hw_idx_bmap, 1));
	KT_EXPECT_EQ(zelm_derived_token_free(l3.nh(), list), 0);
	KT_EXPECT_EQ(zelm_derived_token_free(flood.nh(), fl), 0);
	KT_EXPECT_FALSE(bit_vector_isset(mc_hw_idx_bmap, 1) || bit_vector_isset(l3mc_hw_idx_bmap, 1));

	// A replica takes the master's tokens; a missing list, a zero token and
	// a token of the wrong kind are refused and leave nothing set.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	uint32_t store[3] = {(5u << 16) | 9, (6u << 16), 0};
	KT_EXPECT_EQ(zelm_derived_token_alloc(l3.nh(), nullptr, 0, &list), EINVAL);
	KT_ASSERT_EQ(zelm_derived_token_alloc(l3.nh(), store, 2, &list), 0);
	KT_EXPECT_TRUE(bit_vector_isset(l3mc_hw_idx_bmap, 5) && bit_vector_isset(l3mc_mll_idx_bmap, 9) &&
	    bit_vector_isset(l3mc_hw_idx_bmap, 6));
	zelm_derived_token_release(5500, list);
	KT_EXPECT_EQ(zelm_derived_token_alloc(l3.nh(), store + 1, 2, &list), ENOMEM);
	KT_EXPECT_FALSE(bit_vector_isset(l3mc_hw_idx_bmap, 6));
	KT_EXPECT_EQ(zelm_derived_token_alloc(flood.nh(), store, 2, &fl), EINVAL);
	KT_EXPECT_EQ(zelm_derived_token_alloc(l3.nh(), store, ZELM_DERIVED_MAX + 1, &list), EINVAL);
	// Installed, the composite layer reaches them through its token hooks.
	KT_EXPECT_TRUE(rnh_comp_token_hooks.derived_token_alloc == zelm_derived_token_alloc);
	KT_EXPECT_TRUE(rnh_comp_token_hooks.derived_token_free == zelm_derived_token_free);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_EXPECT_EQ(bit_vector_ffr(l3mc_hw_idx_bmap), 1u);
	KT_EXPECT_EQ(bit_vector_ffr(l3mc_mll_idx_bmap), 1u);
	select_re(RE_DREMLA);
}

namespace {

// A VLAN flood route: 16 key bits, the VLAN index big-endian.
void flood_route(struct rtentry *rt, uint16_t vidx, struct rnh_t *nh)
{
	bzero(rt, sizeof(*rt));
	rt->rt_plen = 16;
	auto *k = reinterpret_cast<uint8_t *>(rt->rt_prefix);
	k[0] = (uint8_t)(vidx >> 8);
	k[1] = (uint8_t)vidx;
	rt->rt_nh = nh;
}

uint16_t add_vlan(const char *name, uint16_t tag)
{
	struct vlan_req r;
	bzero(&r, sizeof(r));
	strlcpy(r.vr_name, name, sizeof(r.vr_name));
	r.vr_tag = tag;
	struct vlan_entry *ve = nullptr;
	return vlan_add_req(&r, &ve) == 0 && ve != nullptr ? ve->ve_index : 0;
}

} // namespace

KTEST(HwTokenFabricGroups, VlanFloodGroups)
{
	select_re(RE_ZELM41);
	uint16_t vidx = add_vlan("fg-v5", 5);
	KT_ASSERT_NE(vidx, 0);
	port d1(3, 0, 1, 340), d2(3, 1, 0, 341);
	member_nh a(5601, &d1), b(5602, &d2);
	const uint32_t ids[] = {5601, 5602};
	composite f(5700, ids, 2), g2(5701, ids + 1, 1);
	struct rtentry rt, rt2;
	flood_route(&rt, vidx, f.nh());
	KT_ASSERT_EQ(hw_token_procs->fabric_mc_grp_alloc(&rt, f.nh()), 0);
	KT_EXPECT_EQ(f.nh()->rnh_hw_id, (4101u << 16) | 5);
	const uint16_t both[] = {1, 2}, two[] = {2};
	KT_EXPECT_TRUE(members_are(4101, both, 2));
	KT_EXPECT_EQ(group(4101)->fmg_refcnt, 2u);
	// The route takes another next hop: the group follows it, the token moves.
	flood_route(&rt2, vidx, g2.nh());
	KT_ASSERT_EQ(hw_token_procs->fabric_mc_grp_change(&rt2, &rt), 0);
	KT_EXPECT_EQ(g2.nh()->rnh_hw_id, (4101u << 16) | 5);
	KT_EXPECT_EQ(f.nh()->rnh_hw_id, 0u);
	KT_EXPECT_TRUE(members_are(4101, two, 1));
	// Deleted, the VLAN's group is pending until its record is freed (here
	// at once: no client holds it); while pending, re-adding is refused.
	KT_ASSERT_EQ(hw_token_procs->fabric_mc_grp_free(&rt2, g2.nh()), 0);
	KT_EXPECT_TRUE(group(4101) == nullptr);
	KT_EXPECT_FALSE(bit_vector_isset(vlan_fmg_del_pend_bmap, 5));
	KT_ASSERT_EQ(bit_vector_set(&vlan_fmg_del_pend_bmap, 5), 0);
	KT_EXPECT_EQ(hw_token_procs->fabric_mc_grp_alloc(&rt, f.nh()), EBUSY);
	hw_token_procs->fmgrp_ifstate_free(4101, nullptr);
	KT_ASSERT_EQ(hw_token_procs->fabric_mc_grp_alloc(&rt, f.nh()), 0);
	KT_EXPECT_EQ(f.nh()->rnh_hw_id >> 16, 4101u);
	// A replica needs the master's VLAN group.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	g2.nh()->rnh_hw_id = (8193u << 16) | 0x1001;
	KT_EXPECT_EQ(hw_token_procs->fabric_mc_grp_alloc(&rt, g2.nh()), EINVAL);
	g2.nh()->rnh_hw_id = (4102u << 16) | 6;
	KT_EXPECT_EQ(hw_token_procs->fabric_mc_grp_alloc(&rt, g2.nh()), ENOENT);
	g2.nh()->rnh_hw_id = f.nh()->rnh_hw_id;
	KT_ASSERT_EQ(hw_token_procs->fabric_mc_grp_alloc(&rt, g2.nh()), 0);
	KT_EXPECT_EQ(group(4101)->fmg_refcnt, 3u);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	drop_groups();
	select_re(RE_DREMLA);
}

KTEST(HwTokenFabricGroups, AggregateMembersFollowTheirLinks)
{
	select_re(RE_ZELM41);
	port ae(IFM_MEDIA_AE, 0, 0, 350), m1(3, 0, 1, 351), m2(3, 1, 0, 352), d3(3, 1, 1, 353);
	KT_ASSERT_TRUE(if_pfe_agg_bundle_create(&ae.ifl) != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&ae.ifl, 0, &m1.ifl), 0);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&ae.ifl, 1, &m2.ifl), 0);
	uint16_t vidx = add_vlan("fg-ae", 7);
	KT_ASSERT_NE(vidx, 0);
	member_nh over_ae(5801, &ae), plain(5802, &d3);
	const uint32_t ids[] = {5801, 5802};
	composite f(5900, ids, 2);
	struct rtentry rt;
	flood_route(&rt, vidx, f.nh());
	KT_ASSERT_EQ(hw_token_procs->fabric_mc_grp_alloc(&rt, f.nh()), 0);
	const uint16_t all3[] = {1, 2, 3}, no2[] = {1, 3}, only3[] = {3};
	KT_EXPECT_TRUE(members_are(4103, all3, 3));
	KT_EXPECT_TRUE(zelm_pair_exists(350, 5900));
	// A member link goes down: its device leaves the group.
	m2.ifd.ifd_flags |= 0x8;
	KT_ASSERT_EQ(hw_token_procs->ifl_proc(nullptr, &m2.ifl), 0);
	KT_EXPECT_TRUE(members_are(4103, no2, 2));
	// With the 10g knob a layer-3 composite over 10 Gbit/s bundles keeps the
	// list of the bundle's usable links, and its group changes when they do.
	ae.ifd.ifd_index = 40;
	m1.ifd.ifd_index = 41;
	m2.ifd.ifd_index = 42;
	m1.ifd.ifd_media.ifm_speed = m2.ifd.ifd_media.ifm_speed = 10000000000ull;
	const uint32_t l3ids[] = {5801, 0};
	composite l3(5901, l3ids, 2, 1, true);
	zelm_10g_ae_lb = 1;
	uint32_t largest = 0, total = 0;
	struct zelm_ae_ent table[ZELM_AE_TABLE] = {};
	KT_ASSERT_EQ(zelm_get_num_ae_10g_links(l3.nh(), &largest, &total, table), 0);
	KT_EXPECT_EQ(largest, 2u);
	KT_EXPECT_EQ(total, 3u);
	KT_ASSERT_EQ(zelm_mc_insert_ae_links_list(l3.nh()), 0);
	const uint16_t *list = zelm_ae_links_list(5901);
	KT_ASSERT_TRUE(list != nullptr);
	const uint16_t want[] = {2, 40, 41};
	KT_EXPECT_EQ(memcmp(list, want, sizeof(want)), 0);
	struct rtentry l3rt = {};
	l3rt.rt_plen = 32;
	KT_ASSERT_EQ(hw_token_procs->fabric_mc_grp_alloc(&l3rt, l3.nh()), 0);
	int changed = -1;
	KT_ASSERT_EQ(hw_token_procs->fmgrp_changing(nullptr, l3.nh(), &changed), 0);
	KT_EXPECT_EQ(changed, 0);
	// The link comes back on a device already in the group: the members stay,
	// the list does not.
	m2.ifd.ifd_media.ifm_fpc_slot = 0;
	m2.ifd.ifd_media.ifm_pic_slot = 1;
	m2.ifd.ifd_flags &= ~0x8u;
	KT_ASSERT_EQ(hw_token_procs->fmgrp_changing(nullptr, l3.nh(), &changed), 0);
	KT_EXPECT_EQ(changed, 1);
	zelm_10g_ae_lb = 0;
	KT_ASSERT_EQ(hw_token_procs->fmgrp_changing(nullptr, l3.nh(), &changed), 0);
	KT_EXPECT_EQ(changed, 0);
	zelm_10g_ae_lb = 1;
	m2.ifd.ifd_flags |= 0x8;
	m2.ifd.ifd_media.ifm_fpc_slot = 1;
	m2.ifd.ifd_media.ifm_pic_slot = 0;
	KT_EXPECT_EQ(zelm_mc_delete_ae_links_list(l3.nh()), 0);
	KT_EXPECT_TRUE(zelm_ae_links_list(5901) == nullptr);
	KT_ASSERT_EQ(hw_token_procs->mc_free_hw_token(5901, 0, l3.nh()->rnh_hw_id), 0);
	zelm_10g_ae_lb = 0;
	// The bundle empties: the group keeps the other port, the pairs go.
	uint32_t *left = nullptr;
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&ae.ifl, &m1.ifl, &left), 0);
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&ae.ifl, &m2.ifl, &left), 0);
	KT_ASSERT_EQ(hw_token_procs->ifl_proc(nullptr, &ae.ifl), 0);
	KT_EXPECT_TRUE(members_are(4103, only3, 1));
	KT_EXPECT_FALSE(zelm_pair_exists(350, 5900));
	KT_EXPECT_EQ(zelm_pair_count(), 0u);
	KT_ASSERT_EQ(hw_token_procs->fabric_mc_grp_free(&rt, f.nh()), 0);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&ae.ifl), 0);
	drop_groups();
	select_re(RE_DREMLA);
}

KTEST(HwTokenTables, ZelmNextHopsOverLayer2SubNextHops)
{
	select_re(RE_ZELM41);
	port l2(IFM_MEDIA_L2SUB, 0, 0, 360), d3(3, 1, 1, 361), ae(IFM_MEDIA_AE, 0, 0, 362);
	member_nh uc_sub(6001, &d3), ae_sub(6002, &ae), indr(6003, &d3), bad(6004, &d3), gone(6005, &d3);
	indr.t.nh.rnh_type = RNH_INDR;
	bad.t.nh.rnh_type = RNH_RESOLVE;
	gone.t.nh.rnh_flags |= 0x2;
	const uint32_t cids[] = {6001};
	composite comp(6006, cids, 1);
	static const struct {
		uint32_t sub;       // sub next hop, 0 none
		int flag, tagged;
		int err;
		uint32_t hi, lo;    // the token on success
	} cases[] = {
		{0, 1, 0, 0, 0xffff0000u, 57336},                     // with the flag: all devices, no list
		{0, 0, 1, 0, 0x80000000u, 57336},                     // tagged: all devices
		{6003, 0, 0, 0, 0x80000000u, 57336},                  // over an indirect next hop
		{6006, 0, 0, 0, 0x80000000u | 1u << 16, 57336},       // over a composite: a list index
		{6001, 0, 0, 0, 3u << 16, 16384},                     // over a port: its device
		{6002, 0, 0, 0, 0x80000000u, 57336},                  // over a bundle: all devices
		{0, 0, 0, EINVAL, 0, 0},                              // no sub next hop
		{6005, 0, 0, EINVAL, 0, 0},                           // one marked for deletion
		{6004, 0, 0, EINVAL, 0, 0},                           // one of another kind
	};
	for (const auto &c : cases) {
		tagged_nh n(7000, &l2, c.tagged ? 5 : 0);
		n.nh.rnh_subnh_index = c.sub;
		uint32_t t = 0;
		int r = c.flag ? hw_token_procs->l3mc_uc_hw_token_alloc(&n.nh, &t)
			       : hw_token_procs->rnh_uc_alloc_hw_token(&n.nh, &t, 0);
		KT_EXPECT_EQ(r, c.err);
		if (r != 0) {
			KT_EXPECT_EQ(t, 0u);
			continue;
		}
		KT_EXPECT_EQ(t, c.hi | c.lo);
		KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(7000, t, 0), 0);
		KT_EXPECT_TRUE(zelm_pool_is_empty(&arp_pool) && zelm_pool_is_empty(&ts_pool));
		KT_EXPECT_EQ(bit_vector_ffr(l3mc_mll_idx_bmap), 1u);
	}
	KT_EXPECT_EQ(rnh_token_total_count, 0);

	// A replica: token 0 means none where no sub next hop or a tag says so,
	// and is refused where a sub next hop is named.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	static const struct {
		uint32_t sub;
		int tagged;
		uint32_t master;
		int err;
		uint32_t want;
	} rep[] = {
		{0, 1, 0, 0, 0},
		{0, 0, 0, 0, 0},
		{6001, 0, 0, EINVAL, 0},
		{0, 0, (3u << 16) | 16384, EINVAL, 0},
		{6001, 0, (3u << 16) | 16384, 0, (3u << 16) | 16384},
	};
	for (const auto &c : rep) {
		replicated_request q(RTCB_KIND_ROUTE, ADDI_HW_ID, c.master);
		tagged_nh n(7001, &l2, c.tagged ? 5 : 0);
		n.nh.rnh_subnh_index = c.sub;
		uint32_t t = 0;
		KT_EXPECT_EQ(hw_token_procs->rnh_uc_alloc_hw_token(&n.nh, &t, 0), c.err);
		KT_EXPECT_EQ(t, c.want);
		if (t != 0)
			KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(7001, t, 0), 0);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_EXPECT_TRUE(zelm_pool_is_empty(&arp_pool));
	KT_EXPECT_EQ(rnh_token_total_count, 0);
	select_re(RE_DREMLA);
}

KTEST(HwTokenTables, ZvfNgCompositesThatDecideAnExtraToken)
{
	select_re(RE_ZVF);
	const uint32_t none[] = {0};
	composite no_tok(6100, none, 0, 17), extra(6101, none, 0, NHC_FUNC_PLATFORM2), other(6102, none, 0, 1);
	composite *const all[] = {&no_tok, &extra, &other};
	for (composite *c : all)
		c->nh()->rnh_msg_words[1] = 0x80000000u;
	KT_ASSERT_EQ(hw_token_procs->mc_alloc_hw_token(nullptr, no_tok.nh()), 0);
	KT_EXPECT_EQ(no_tok.nh()->rnh_hw_id, 0xffffffffu);
	uint32_t first = bit_vector_ffr(mc_hw_idx_bmap);
	KT_ASSERT_EQ(hw_token_procs->mc_alloc_hw_token(nullptr, extra.nh()), 0);
	KT_EXPECT_EQ(extra.nh()->rnh_hw_id, first);
	KT_EXPECT_TRUE(bit_vector_isset(mc_hw_idx_bmap, first));
	KT_ASSERT_EQ(hw_token_procs->mc_alloc_hw_token(nullptr, other.nh()), 0);
	KT_EXPECT_EQ(other.nh()->rnh_hw_id, 0u);
	// Freeing the no-token value is a no-op; the extra token comes back.
	KT_EXPECT_EQ(hw_token_procs->mc_free_hw_token(6100, 0, 0xffffffffu), 0);
	KT_EXPECT_EQ(hw_token_procs->mc_free_hw_token(6101, 0, first), 0);
	KT_EXPECT_EQ(bit_vector_ffr(mc_hw_idx_bmap), first);
	// Exhausted: the next hop reads 4096.
	for (uint32_t t = first; t < 4095; t++)
		KT_ASSERT_EQ(bit_vector_set(&mc_hw_idx_bmap, t), 0);
	KT_EXPECT_EQ(hw_token_procs->mc_alloc_hw_token(nullptr, extra.nh()), ENOMEM);
	KT_EXPECT_EQ(extra.nh()->rnh_hw_id, 4096u);
	select_re(RE_DREMLA);
}

KTEST(HwTokenTables, IndirectNextHopsOverMulticastAreWithheld)
{
	struct rnh_t mc = {}, uc = {};
	mc.rnh_type = RNH_MULTIRT;
	uc.rnh_type = RNH_UNICAST;
	const uint32_t none[] = {0};
	composite mcomp(6200, none, 0, NHC_FUNC_MCAST), ocomp(6201, none, 0, 1);
	static const struct {
		uint8_t af;
		int target;            // 0 multicast, 1 unicast, 2 multicast composite, 3 other composite
		uint32_t w0, w1;
		int want;
	} cases[] = {
		{2, 0, 0, 0, 1}, {28, 0, 0, 0, 1}, {2, 2, 0, 0, 1}, {10, 0, 0, 0, 0}, {2, 1, 0, 0, 0}, {2, 3, 0, 0, 0},
		{2, 0, RNH_MSG_L3MC, 0, 0}, {2, 0, 0, RNH_MSG2_FLOOD, 0},
	};
	struct rnh_t *targets[] = {&mc, &uc, mcomp.nh(), ocomp.nh()};
	for (const auto &c : cases) {
		struct rnh_indr_t in = {};
		in.rnhi_nh.rnh_type = RNH_INDR;
		in.rnhi_nh.rnh_af = c.af;
		in.rnhi_nh.rnh_msg_words[0] = c.w0;
		in.rnhi_nh.rnh_msg_words[1] = c.w1;
		in.rnhi_fwdnh = targets[c.target];
		KT_EXPECT_EQ(es_stop_snd_l3mc_nh_to_pfe(&in.rnhi_nh), c.want);
	}
	KT_EXPECT_EQ(es_stop_snd_l3mc_nh_to_pfe(&mc), 0);    // not indirect
	KT_EXPECT_EQ(es_stop_snd_l3mc_nh_to_pfe(nullptr), 0);
}

// Random runs over the zelm multicast side: layer-2 multicast tokens and
// layer-3 groups of composites with random members never share a token or
// a list index (a layer-3 group only between equal member sets), and once
// all are released every space is back at its start and no group is left.
KTEST(HwTokenFabricGroups, RandomRunsNeverShareAMulticastTokenAndEndAtTheStart)
{
	select_re(RE_ZELM41);
	struct bit_vector *const *const list[] = {&mc_hw_idx_bmap, &l3mc_hw_idx_bmap, &l3mc_mll_idx_bmap,
		&vlan_fmg_del_pend_bmap};
	constexpr int NL = sizeof(list) / sizeof(list[0]);
	spaces start;
	start.take(list, NL);
	port ports[3] = {port(3, 0, 0, 410), port(3, 1, 1, 411), port(3, 2, 0, 412)};
	member_nh m0(6301, &ports[0]), m1(6302, &ports[1]), m2(6303, &ports[2]);
	constexpr int N = 24;
	// Plain storage: init() fills every byte of a composite.
	auto *pool = static_cast<composite *>(malloc(sizeof(composite) * N, M_TEMP, M_WAITOK | M_ZERO));
	composite *cs[N];
	uint32_t masks[N] = {};
	bool live[N] = {}, l3[N] = {};
	struct rtentry rt = {};
	rt.rt_plen = 32;
	struct hw_mc_req req = mc_req();
	rng r{0x5eed5eedull};
	int made[2] = {}, shared = 0;
	for (int i = 0; i < N; i++)
		cs[i] = nullptr;
	auto build = [&](int i, uint32_t mask) {
		uint32_t ids[8] = {}, n = 0;
		for (uint32_t b = 0; b < 3; b++)
			if (mask & (1u << b))
				ids[n++] = 6301 + b;
		bool is_l3 = (i & 1) != 0;
		// A layer-3 composite lists its members in its first half.
		uint32_t total = is_l3 ? 2 * n : n;
		if (cs[i] == nullptr) {
			cs[i] = &pool[i];
			cs[i]->init(6400 + i, ids, total, 1, is_l3);
		}
		cs[i]->set(ids, total);
		l3[i] = is_l3;
		masks[i] = mask;
	};
	for (int step = 0; step < 1500; step++) {
		int i = (int)r.below(N);
		if (!live[i]) {
			build(i, 1 + (uint32_t)r.below(7));
			struct rnh_t *nh = cs[i]->nh();
			nh->rnh_hw_id = 0;
			int e = l3[i] ? hw_token_procs->fabric_mc_grp_alloc(&rt, nh) : hw_token_procs->mc_alloc_hw_token(&req, nh);
			if (e != 0)
				continue;
			live[i] = true;
			made[l3[i]]++;
			for (int j = 0; j < N; j++) {
				if (j == i || !live[j] || l3[j] != l3[i])
					continue;
				uint32_t a = cs[i]->nh()->rnh_hw_id, b = cs[j]->nh()->rnh_hw_id;
				KT_ASSERT_NE(a & 0xffff, b & 0xffff);
				if ((a >> 16) == (b >> 16)) {
					KT_ASSERT_EQ(masks[i], masks[j]);
					shared++;
				}
			}
		} else {
			KT_ASSERT_EQ(hw_token_procs->mc_free_hw_token(6400 + i, 0, cs[i]->nh()->rnh_hw_id), 0);
			live[i] = false;
		}
	}
	for (int i = 0; i < N; i++) {
		if (live[i])
			KT_EXPECT_EQ(hw_token_procs->mc_free_hw_token(6400 + i, 0, cs[i]->nh()->rnh_hw_id), 0);
		if (cs[i] != nullptr) {
			nhid_remove_idx(cs[i]->nh()->rnh_index);
			cs[i]->nh()->rnh_index = 0;
		}
	}
	free(pool, M_TEMP);
	// The run made both kinds and shared layer-3 groups.
	KT_EXPECT_GT(made[0], 100);
	KT_EXPECT_GT(made[1], 100);
	KT_EXPECT_GT(shared, 0);
	struct fab_mc_grp *g;
	KT_EXPECT_NE(fab_mc_grp_getnext_req(0, &g), 0);
	KT_EXPECT_EQ(zelm_pair_count(), 0u);
	KT_EXPECT_TRUE(start.same(list, NL));
	select_re(RE_DREMLA);
}
