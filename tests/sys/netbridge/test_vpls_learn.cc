// MAC learning of VPLS instances, driven as the engines drive it: learning
// reports in network order through the report handler, ageing queries
// answered by fake engines the platform vectors name, limits, the
// mastership pass, and reports that run past their bodies.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ethoam.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/raw_if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_li.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_token.h"
#include "sys/netbridge/bridge_domain.h"
#include "tests/sys/netbridge/kt_bd.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netbridge/vpls_iff_tlv.h"
#include "schema/info.h"
#include "schema/vpls_iff.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/hw_token.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/endian.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/ktest_model.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netbridge/vpls_table_fixture.h"

namespace {

constexpr uint16_t TID = 5;
constexpr int PORTS = 3;

struct vworld {
	struct ifd_t *dev[PORTS];
	struct ifl_t *unit[PORTS];
	struct iff_t *iff[PORTS];
	struct rtb *rtb;
	// fake engines and what was sent to them
	struct pfe_peer_t *engines[3];
	int nengines;
	int sends;
	int sent_entries[8];
	uint8_t sent_ops[8][4];
	uint32_t sent_ifl[8][4];
	int sent_nengines[8];
} V;

struct pfe_peer_t *fake(int i) { return reinterpret_cast<struct pfe_peer_t *>(0x1000 + 0x100 * i); }

struct pfe_peer_t **fill(struct ifl_t *ifl, struct pfe_peer_t **arr, int *count, int)
{
	// the last port's device spans two engines, the others three
	int n = ifl == V.unit[2] ? 2 : V.nengines;
	for (int i = 0; i < n; i++)
		arr[i] = fake(i);
	*count = n;
	return arr;
}

int send_query(struct pfe_peer_t **, int n, struct vpls_l2addr_entry **entries, int nentries)
{
	if (V.sends < 8) {
		V.sent_entries[V.sends] = nentries;
		V.sent_nengines[V.sends] = n;
		for (int i = 0; i < nentries && i < 4; i++) {
			V.sent_ops[V.sends][i] = entries[i]->vle_op;
			V.sent_ifl[V.sends][i] = entries[i]->vle_ifl_index;
		}
	}
	V.sends++;
	return 0;
}

// Ports: 0 a plain Ethernet unit, 1 and 2 units of aggregated devices.
void make_world()
{
	memset(&V, 0, sizeof(V));
	V.nengines = 3;
	KT_ASSERT_EQ(vpls_trunk_table_add(TID, "vpls-a"), 0);
	V.rtb = rt_table_get(AF_VPLS, TID);
	KT_ASSERT_TRUE(V.rtb != nullptr && vpls_rtb_aux_of(V.rtb) != nullptr);
	for (int i = 0; i < PORTS; i++) {
		char name[16] = "ge-0/0/0";
		if (i > 0)
			snprintf(name, sizeof(name), "ae%d", i);
		V.dev[i] = iftest::new_ifd(name, i == 0 ? 0 : 37);
		V.dev[i]->ifd_media.ifm_type = 3;
		KT_ASSERT_EQ(ifd_attach(V.dev[i]), 0);
		V.unit[i] = iftest::new_ifl(0);
		KT_ASSERT_EQ(ifl_attach(V.dev[i], V.unit[i], 0, 0), 0);
		KT_ASSERT_EQ(vpls_family_add(V.unit[i], TID, &V.iff[i]), 0);
	}
	struct vpls_hw_vectors_t hv = {};
	hv.vhw_send_query = send_query;
	hv.vhw_fill_peer_array = fill;
	vpls_hw_vectors_register(&hv);
}

uint32_t idx(int port) { return V.unit[port]->ifl_index; }

// A learning report as an engine sends it: {op, port, last MAC byte}.
struct ent {
	uint8_t op;
	int port;
	uint8_t mac;
};
uint32_t report(uint8_t *buf, const ent *e, int n)
{
	be16enc(buf, (uint16_t)n);
	be16enc(buf + 2, 0);
	uint32_t off = 4;
	for (int i = 0; i < n; i++) {
		be32enc(buf + off, idx(e[i].port));
		be16enc(buf + off + 4, 6);
		buf[off + 6] = e[i].op;
		buf[off + 7] = 0;
		const uint8_t mac[6] = { 0x02, 0, 0, 0, 0x10, e[i].mac };
		memcpy(buf + off + 8, mac, 6);
		buf[off + 14] = buf[off + 15] = 0;
		off += 16;
	}
	return off;
}

template <unsigned N> int send(const ent (&l)[N])
{
	uint8_t buf[1024];
	uint32_t len = report(buf, l, (int)N);
	return vpls_process_l2addr_msg(nullptr, buf, len);
}

int send_none()
{
	uint8_t buf[4] = {};
	return vpls_process_l2addr_msg(nullptr, buf, 4);
}

struct rtentry *mac_rt(uint8_t last)
{
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0x10, last };
	return V.rtb->rtb_ops->rn_find(V.rtb, 48, mac, 0, 0, 0, 0);
}

// A static source MAC of the port (null when refused).
struct rtentry *static_mac(int port, uint8_t last)
{
	uint8_t buf[16] = {};
	auto *req = reinterpret_cast<struct vpls_l2addr_entry *>(buf);
	req->vle_ifl_index = idx(port);
	req->vle_addr_len = 6;
	req->vle_op = VLE_OP_LEARN;
	const uint8_t smac[6] = { 0x02, 0, 0, 0, 0x10, last };
	memcpy(req->vle_addr, smac, 6);
	struct rtentry *srt = nullptr;
	return vpls_update_static_smac(req, RT_OP_ADD, nullptr, &srt, 0) == 0 ? srt : nullptr;
}

uint64_t st(int i) { return vpls_stat.c[i]; }
struct vpls_rtb_aux *inst() { return vpls_rtb_aux_of(V.rtb); }

KTEST(VplsLearn, LearnDuplicateAndMove)
{
	mtx_lock(&Giant);
	make_world();
	uint64_t learnt = st(vs_learnt), dup = st(vs_learn_dup), mv = st(vs_learn_move);
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 0, 1 } }), 0);
	struct rtentry *rt = mac_rt(1);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_EQ(rt->rt_owner, idx(0));
	KT_EXPECT_EQ(st(vs_learnt), learnt + 1);
	// the same MAC on the same unit changes nothing
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 0, 1 } }), 1);
	KT_EXPECT_EQ(st(vs_learn_dup), dup + 1);
	KT_EXPECT_TRUE(mac_rt(1) == rt);
	// on another unit it moves: one entry, the route through the new unit
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 1, 1 } }), 0);
	KT_EXPECT_EQ(st(vs_learn_move), mv + 1);
	rt = mac_rt(1);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_EQ(rt->rt_owner, idx(1));
	KT_EXPECT_TRUE(rt->rt_nh == V.iff[1]->iff_nh);
	KT_EXPECT_EQ(inst()->vpls_rtb_aux_num_learnt, 1);
	KT_EXPECT_EQ(vpls_iff_aux_lookup(idx(0))->viff_num_learnt, 0u);
	KT_EXPECT_EQ(vpls_iff_aux_lookup(idx(1))->viff_num_learnt, 1u);
	// learning off on the family: refused
	vpls_iff_aux_lookup(idx(2))->viff_status_down = 1;
	uint64_t dis = st(vs_learn_disabled);
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 2, 9 } }), 1);
	KT_EXPECT_EQ(st(vs_learn_disabled), dis + 1);
	// an entry freed while its table is marked deleted leaves the tree too:
	// the same MAC is learnt afresh afterwards
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 0, 5 } }), 0);
	V.rtb->rtb_flags |= RTBF_DELETED;
	KT_EXPECT_EQ(send({ { VLE_OP_AGE, 0, 5 } }), 0);
	V.rtb->rtb_flags &= (uint16_t)~RTBF_DELETED;
	KT_EXPECT_TRUE(mac_rt(5) == nullptr);
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 0, 5 } }), 0);
	KT_EXPECT_TRUE(mac_rt(5) != nullptr);
	// the statistics node reads the block whole
	uint8_t blk[304];
	size_t len = sizeof(blk);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "net.vpls.vpls_stat", blk, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(len, 304u);
	uint64_t w;
	memcpy(&w, blk + 8 * vs_learn_move, 8);
	KT_EXPECT_EQ(w, st(vs_learn_move));
	mtx_unlock(&Giant);
}

KTEST(VplsLearn, InstanceAndFamilyLimits)
{
	mtx_lock(&Giant);
	make_world();
	inst()->vpls_rtb_aux_max_learnt = 4;
	for (uint8_t m = 10; m < 14; m++)
		KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 0, m } }), 0);
	uint64_t lim = st(vs_limit);
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 0, 20 } }), 1);
	KT_EXPECT_EQ(st(vs_limit), lim + 1);
	KT_EXPECT_TRUE(mac_rt(20) == nullptr);
	// a static MAC makes room: the lowest learnt address goes
	struct rtentry *srt = static_mac(0, 30);
	KT_ASSERT_TRUE(srt != nullptr);
	KT_EXPECT_TRUE(mac_rt(10) == nullptr);
	KT_EXPECT_TRUE(mac_rt(11) != nullptr);
	KT_EXPECT_EQ(inst()->vpls_rtb_aux_num_learnt, 4);
	// a static MAC is neither moved nor aged
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 1, 30 } }), 1);
	KT_EXPECT_EQ(send({ { VLE_OP_AGE, 0, 30 } }), 1);
	KT_EXPECT_TRUE(mac_rt(30) == srt);
	// family limit of 1 on port 1
	inst()->vpls_rtb_aux_max_learnt = 100;
	vpls_iff_aux_lookup(idx(1))->viff_max_learn = 1;
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 1, 40 } }), 0);
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 1, 41 } }), 1);
	KT_EXPECT_TRUE(mac_rt(41) == nullptr);
	// a limit of 0 refuses every learn
	inst()->vpls_rtb_aux_max_learnt = 0;
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 2, 50 } }), 1);
	// the mastership pass ages the excess out, lowest addresses first
	inst()->vpls_rtb_aux_max_learnt = 3;
	KT_EXPECT_EQ(sysctl_mastership_vpls(nullptr), 0);
	KT_EXPECT_EQ(inst()->vpls_rtb_aux_num_learnt, 3);
	KT_EXPECT_TRUE(mac_rt(11) == nullptr && mac_rt(12) == nullptr);
	KT_EXPECT_TRUE(mac_rt(30) != nullptr);
	// on a replica a family's delete keeps its entries (the master's route
	// deletes follow); they are orphans, and a later move frees one cleanly
	inst()->vpls_rtb_aux_max_learnt = 4;
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 2, 60 } }), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct iff_t *gone = nullptr;
	KT_EXPECT_EQ(vpls_ether_iffconfig(V.unit[2], V.iff[2], IF_OP_DELETE, nullptr, &gone), 0);
	KT_EXPECT_TRUE(mac_rt(60) != nullptr);
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 1, 60 } }), 0);
	KT_EXPECT_EQ(mac_rt(60)->rt_owner, idx(1));
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	// deleting a family frees its entries, static ones too
	struct iff_t *out = nullptr;
	KT_EXPECT_EQ(vpls_ether_iffconfig(V.unit[0], V.iff[0], IF_OP_DELETE, nullptr, &out), 0);
	KT_EXPECT_TRUE(mac_rt(30) == nullptr && mac_rt(13) == nullptr);
	KT_EXPECT_EQ(inst()->vpls_rtb_aux_num_learnt, 2);
	mtx_unlock(&Giant);
}

// A replica makes no next hop of its own for a family that has none yet:
// a learning report reaching it is refused, not a panic on the index.
KTEST(VplsLearn, ReplicaReportForAFamilyWithoutANextHop)
{
	mtx_lock(&Giant);
	make_world();
	KT_ASSERT_TRUE(V.iff[0]->iff_nh == nullptr);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 0, 1 } }), 1);
	KT_EXPECT_TRUE(V.iff[0]->iff_nh == nullptr);
	KT_EXPECT_TRUE(mac_rt(1) == nullptr);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	// the master learns it as before
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 0, 1 } }), 0);
	KT_EXPECT_TRUE(mac_rt(1) != nullptr);
	mtx_unlock(&Giant);
}

KTEST(VplsLearn, AgeingAcrossEngines)
{
	mtx_lock(&Giant);
	make_world();
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 0, 1 }, { VLE_OP_LEARN, 1, 2 }, { VLE_OP_LEARN, 1, 3 },
	                    { VLE_OP_LEARN, 1, 4 } }), 0);
	// a plain unit: deleted at once, nothing asked
	uint64_t aged = st(vs_aged);
	KT_EXPECT_EQ(send({ { VLE_OP_AGE, 0, 1 } }), 0);
	KT_EXPECT_TRUE(mac_rt(1) == nullptr);
	KT_EXPECT_EQ(st(vs_aged), aged + 1);
	KT_EXPECT_EQ(V.sends, 0);
	// an aggregate: three engines asked
	KT_EXPECT_EQ(send({ { VLE_OP_AGE, 1, 2 } }), 0);
	KT_ASSERT_EQ(V.sends, 1);
	KT_EXPECT_EQ(V.sent_entries[0], 1);
	KT_EXPECT_EQ(V.sent_nengines[0], 3);
	KT_EXPECT_EQ(V.sent_ops[0][0], VLE_OP_QUERY);
	KT_EXPECT_EQ(V.sent_ifl[0][0], idx(1));
	KT_EXPECT_EQ(num_vpls_aging_timers, 1);
	uint64_t pend = st(vs_age_pending);
	KT_EXPECT_EQ(send({ { VLE_OP_AGE, 1, 2 } }), 1);
	KT_EXPECT_EQ(st(vs_age_pending), pend + 1);
	KT_EXPECT_EQ(send({ { VLE_OP_ACK, 1, 2 }, { VLE_OP_ACK, 1, 2 } }), 0);
	KT_EXPECT_TRUE(mac_rt(2) != nullptr);
	KT_EXPECT_EQ(send({ { VLE_OP_ACK, 1, 2 } }), 0);
	KT_EXPECT_TRUE(mac_rt(2) == nullptr);
	KT_EXPECT_EQ(num_vpls_aging_timers, 0);
	// two acknowledgements and a refusal: it stays
	KT_EXPECT_EQ(send({ { VLE_OP_AGE, 1, 3 } }), 0);
	uint64_t nack = st(vs_nack);
	KT_EXPECT_EQ(send({ { VLE_OP_ACK, 1, 3 }, { VLE_OP_NACK, 1, 3 }, { VLE_OP_ACK, 1, 3 } }), 0);
	KT_EXPECT_EQ(st(vs_nack), nack + 1);
	KT_EXPECT_TRUE(mac_rt(3) != nullptr);
	KT_EXPECT_EQ(num_vpls_aging_timers, 0);
	// an answer without a query matches nothing
	uint64_t nomatch = st(vs_age_nomatch);
	KT_EXPECT_EQ(send({ { VLE_OP_ACK, 1, 3 } }), 1);
	KT_EXPECT_EQ(st(vs_age_nomatch), nomatch + 1);
	// no answer: the wait times out on the clock and the MAC stays
	KT_EXPECT_EQ(send({ { VLE_OP_AGE, 1, 4 } }), 0);
	uint64_t to = st(vs_query_timeout);
	mtx_unlock(&Giant);
	pause("kt_vpls", (int)(learn_pfe_wait_timeout_sec + 2) * hz);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(st(vs_query_timeout), to + 1);
	KT_EXPECT_EQ(num_vpls_aging_timers, 0);
	KT_EXPECT_TRUE(mac_rt(4) != nullptr);
	// a later age report starts a new query
	KT_EXPECT_EQ(send({ { VLE_OP_AGE, 1, 4 } }), 0);
	KT_EXPECT_EQ(num_vpls_aging_timers, 1);
	// freeing a querying entry stops its timer
	struct iff_t *out = nullptr;
	KT_EXPECT_EQ(vpls_ether_iffconfig(V.unit[1], V.iff[1], IF_OP_DELETE, nullptr, &out), 0);
	KT_EXPECT_EQ(num_vpls_aging_timers, 0);
	mtx_unlock(&Giant);
}

// Answers that do not fit the query are counted and change nothing: for
// a MAC never learnt, from another unit, an engine's own op 3, an extra
// answer after the query ended; the query they missed still completes.
KTEST(VplsLearn, BadAnswersToAQuery)
{
	mtx_lock(&Giant);
	make_world();
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 1, 5 } }), 0);
	KT_EXPECT_EQ(send({ { VLE_OP_AGE, 1, 5 } }), 0);
	KT_EXPECT_EQ(num_vpls_aging_timers, 1);
	uint64_t nomatch = st(vs_age_nomatch), ack = st(vs_ack), nack = st(vs_nack);
	struct {
		ent e;
		uint64_t nomatch;
	} bad[] = {
		{ { VLE_OP_ACK, 1, 9 }, 1 },    // never learnt
		{ { VLE_OP_NACK, 2, 5 }, 1 },   // learnt on another unit
		{ { VLE_OP_QUERY, 1, 5 }, 0 },  // not an answer
		{ { 6, 1, 5 }, 0 },
	};
	for (const auto &b : bad) {
		uint64_t before = st(vs_age_nomatch);
		const ent one[1] = { b.e };
		KT_EXPECT_EQ(send(one), 1);
		KT_EXPECT_EQ(st(vs_age_nomatch), before + b.nomatch);
		KT_EXPECT_TRUE(mac_rt(5) != nullptr);
	}
	KT_EXPECT_EQ(st(vs_age_nomatch), nomatch + 2);
	KT_EXPECT_EQ(st(vs_ack), ack + 1);
	KT_EXPECT_EQ(st(vs_nack), nack + 1);
	KT_EXPECT_EQ(num_vpls_aging_timers, 1);
	// the three engines' own answers still end it
	KT_EXPECT_EQ(send({ { VLE_OP_ACK, 1, 5 }, { VLE_OP_ACK, 1, 5 }, { VLE_OP_ACK, 1, 5 } }), 0);
	KT_EXPECT_TRUE(mac_rt(5) == nullptr);
	KT_EXPECT_EQ(num_vpls_aging_timers, 0);
	// a late fourth answer finds nothing
	KT_EXPECT_EQ(send({ { VLE_OP_ACK, 1, 5 } }), 1);
	KT_EXPECT_EQ(st(vs_age_nomatch), nomatch + 3);
	mtx_unlock(&Giant);
}

// Lowering the instance's limit through its table attribute ages the
// excess out at once on the master, and only the excess.
KTEST(VplsLearn, LowerInstanceLimitAttributeAgesTheExcessOut)
{
	mtx_lock(&Giant);
	make_world();
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 0, 1 }, { VLE_OP_LEARN, 0, 2 }, { VLE_OP_LEARN, 0, 3 } }), 0);
	KT_ASSERT_EQ(inst()->vpls_rtb_aux_num_learnt, 3);
	uint64_t lim = st(vs_limit);
	uint8_t e[RTB_TLV_SIZE] = {};
	le32enc(e, 1);
	le32enc(e + 4, 1);
	KT_EXPECT_EQ(V.rtb->rtb_procs->tlv_info(1, V.rtb, e, 1), 1);
	KT_EXPECT_EQ(inst()->vpls_rtb_aux_max_learnt, 1);
	KT_EXPECT_EQ(inst()->vpls_rtb_aux_num_learnt, 1);
	KT_EXPECT_EQ(st(vs_limit), lim + 2);
	KT_EXPECT_EQ((mac_rt(1) != nullptr) + (mac_rt(2) != nullptr) + (mac_rt(3) != nullptr), 1);
	mtx_unlock(&Giant);
}

KTEST(VplsLearn, QueriesToOneEngineSetGoAsOneBatch)
{
	mtx_lock(&Giant);
	make_world();
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 1, 1 }, { VLE_OP_LEARN, 1, 2 }, { VLE_OP_LEARN, 2, 3 } }), 0);
	KT_EXPECT_EQ(send({ { VLE_OP_AGE, 1, 1 }, { VLE_OP_AGE, 1, 2 }, { VLE_OP_AGE, 2, 3 } }), 0);
	// the third entry's engines differ: the first two went first, together
	KT_ASSERT_EQ(V.sends, 2);
	KT_EXPECT_EQ(V.sent_entries[0], 2);
	KT_EXPECT_EQ(V.sent_nengines[0], 3);
	KT_EXPECT_EQ(V.sent_ops[0][0], VLE_OP_QUERY);
	KT_EXPECT_EQ(V.sent_ops[0][1], VLE_OP_QUERY);
	KT_EXPECT_EQ(V.sent_ifl[0][1], idx(1));   // host order
	KT_EXPECT_EQ(V.sent_entries[1], 1);
	KT_EXPECT_EQ(V.sent_nengines[1], 2);
	// no engine for the unit
	V.nengines = 0;
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 1, 7 } }), 0);
	uint64_t nofe = st(vs_query_no_fe);
	KT_EXPECT_EQ(send({ { VLE_OP_AGE, 1, 7 } }), 1);
	KT_EXPECT_EQ(st(vs_query_no_fe), nofe + 1);
	// outstanding queries at their limit
	V.nengines = 3;
	int32_t saved = vpls_max_outstanding_ask_delete_per_fe;
	vpls_max_outstanding_ask_delete_per_fe = 1;
	uint64_t ql = st(vs_query_limit);
	KT_EXPECT_EQ(send({ { VLE_OP_AGE, 1, 7 } }), 1);
	KT_EXPECT_EQ(st(vs_query_limit), ql + 1);
	vpls_max_outstanding_ask_delete_per_fe = saved;
	mtx_unlock(&Giant);
}

// Counts and lengths are checked before anything is acted on.
KTEST(VplsLearn, ReportsRunningPastTheirBodiesAreDropped)
{
	mtx_lock(&Giant);
	make_world();
	uint8_t buf[256];
	KT_EXPECT_EQ(send_none(), 0);
	// ops 3 and 6 fail alone
	const ent e3[] = { { 3, 0, 1 }, { VLE_OP_LEARN, 0, 2 }, { 6, 0, 3 } };
	uint32_t len = report(buf, e3, 3);
	KT_EXPECT_EQ(vpls_process_l2addr_msg(nullptr, buf, len), 2);
	KT_EXPECT_TRUE(mac_rt(2) != nullptr);
	struct {
		const char *what;
		uint16_t count;
		uint16_t addr_len;
		uint32_t cut;
	} bad[] = {
		{ "count past the body", 3, 6, 0 },
		{ "address past the body", 2, 200, 0 },
		{ "zero address", 2, 0, 0 },
		{ "short header", 1, 6, 30 },
		{ "padding cut", 2, 6, 1 },
	};
	for (auto &b : bad) {
		const ent e[] = { { VLE_OP_LEARN, 0, 60 }, { VLE_OP_LEARN, 0, 61 } };
		len = report(buf, e, 2);
		be16enc(buf, b.count);
		be16enc(buf + 4 + 16 + 4, b.addr_len);   // the second entry's
		len -= b.cut;
		uint64_t drops = vpls_l2addr_bad_reports;
		KT_EXPECT_EQ(vpls_process_l2addr_msg(nullptr, buf, len), EINVAL);
		KT_EXPECT_EQ(vpls_l2addr_bad_reports, drops + 1);
		KT_EXPECT_TRUE(mac_rt(60) == nullptr);
	}
	KT_EXPECT_EQ(vpls_process_l2addr_msg(nullptr, buf, 3), EINVAL);
	// random bodies: nothing read past them, nothing left behind
	rng r{ 70 };
	for (int i = 0; i < 3000; i++) {
		uint32_t n = r.below(sizeof(buf));
		for (uint32_t k = 0; k < n; k++)
			buf[k] = (uint8_t)r.next();
		if (n >= 4 && (i & 1)) {
			be16enc(buf, (uint16_t)(r.below(4)));
			for (uint32_t off = 4; off + 8 <= n; off += 16) {
				be32enc(buf + off, idx((int)r.below(PORTS)));
				be16enc(buf + off + 4, (uint16_t)(r.below(3) ? 6 : r.below(40)));
				buf[off + 6] = (uint8_t)(1 + r.below(6));
			}
		}
		uint8_t *copy = static_cast<uint8_t *>(malloc(n ? n : 1, M_TEMP, M_WAITOK));
		memcpy(copy, buf, n);
		(void)vpls_process_l2addr_msg(nullptr, copy, n);
		free(copy, M_TEMP);
	}
	int32_t total = 0;
	for (int p = 0; p < PORTS; p++)
		total += (int32_t)vpls_iff_aux_lookup(idx(p))->viff_num_learnt;
	KT_EXPECT_EQ(total, inst()->vpls_rtb_aux_num_learnt);
	mtx_unlock(&Giant);
}

KTEST(VplsToken, FirstTokensAndOtherClasses)
{
	mtx_lock(&Giant);
	int owner = 0;
	// {class, wanted, expected}: each row allocates one token
	static const struct {
		int cls;
		uint32_t wanted, want;
		bool free_after;
	} rows[] = {
		{ VPLS_TOKEN_CLASS_UCAST, 0, 97, true },        // first past the reserved range
		{ VPLS_TOKEN_CLASS_FLOOD, 0, 0x30000, false },  // first past the private range
		{ VPLS_TOKEN_CLASS_FLOOD, 0, 0x30001, false },
		{ VPLS_TOKEN_CLASS_UCAST, 0, 97, false },       // a freed token is handed out again
		{ VPLS_TOKEN_CLASS_UCAST, 500, 500, false },    // a replica takes the master's value
	};
	for (auto &r : rows) {
		uint32_t t = 0;
		KT_EXPECT_EQ(vpls_token_alloc(&t, &owner, r.wanted, r.cls), 0);
		KT_EXPECT_EQ(t, r.want);
		KT_EXPECT_TRUE(vpls_token_owner(t) == &owner);
		KT_EXPECT_EQ(vpls_token_ref(t), 0);
		KT_EXPECT_EQ(vpls_token_unref(t), 0);
		if (r.free_after) {
			KT_EXPECT_EQ(vpls_token_free(t), 0);
			KT_EXPECT_TRUE(vpls_token_owner(t) == nullptr);
		}
	}
	// classes 1, 2 and 8 and above are no tokens
	static const uint32_t others[] = { 0x10005u, 0x20005u, 0x80000u, 0xf00000u };
	for (uint32_t v : others) {
		KT_EXPECT_EQ(vpls_token_free(v), 0);
		KT_EXPECT_EQ(vpls_token_ref(v), 0);
		KT_EXPECT_EQ(vpls_token_insert(v, &owner), 0);
		KT_EXPECT_TRUE(vpls_token_owner(v) == nullptr);
	}
	uint32_t none = 7;
	KT_EXPECT_EQ(vpls_token_alloc(&none, &owner, 0, 2), 0);
	KT_EXPECT_EQ(none, 7u);
	// the token route key: bridge domain, group, token << 5
	uint8_t key[8];
	vpls_token_rt_key(key, VPLS_BD_NONE, VPLS_MESH_GROUP_NONE, 0x30001);
	const uint8_t want[7] = { 0x80, 0x00, 0xff, 0xff, 0x60, 0x00, 0x20 };
	KT_EXPECT_EQ(memcmp(key, want, 7), 0);
	mtx_unlock(&Giant);
}

struct mg_log {
	int adds, changes, deletes;
} ML;
void mg_report(int op, struct rtb *, struct mesh_group *)
{
	(op == RT_OP_ADD ? ML.adds : op == RT_OP_CHANGE ? ML.changes : ML.deletes)++;
}

struct mesh_group_req mreq(const char *name, uint16_t index, uint32_t flags = 0)
{
	struct mesh_group_req r;
	memset(&r, 0, sizeof(r));
	strlcpy(r.mgr_name, name, sizeof(r.mgr_name));
	r.mgr_name_len = (uint16_t)(strlen(name) + 1);
	r.mgr_index = index;
	r.mgr_af = AF_VPLS;
	r.mgr_rtb_id = TID;
	r.mgr_flags = flags;
	return r;
}

KTEST(MeshGroup, LifeOfAGroupWithMembers)
{
	mtx_lock(&Giant);
	make_world();
	ML = {};
	const struct mesh_group_rts_ops installed = mesh_group_rts_hooks;
	mesh_group_rts_hooks = mesh_group_rts_noops;
	mesh_group_rts_hooks.report = mg_report;
	struct rtb *t = V.rtb;
	KT_ASSERT_TRUE(mesh_group_lookup(t, 0) != nullptr && mesh_group_lookup(t, 1) != nullptr);
	KT_EXPECT_EQ(strcmp(mesh_group_lookup(t, 0)->mg_name, "__ves__"), 0);
	KT_EXPECT_EQ(strcmp(mesh_group_lookup(t, 1)->mg_name, "__all_ces__"), 0);
	struct mesh_group *g = nullptr;
	struct mesh_group_req r = mreq("east", 0xffff, 0x3);
	KT_EXPECT_EQ(mesh_group_add_req(t, &r, &g), 0);
	KT_ASSERT_TRUE(g != nullptr);
	KT_EXPECT_EQ(g->mg_index, 2);
	KT_EXPECT_EQ(g->mg_flags, 1u);   // the deleted bit is not the request's to set
	KT_EXPECT_EQ(ML.adds, 1);
	KT_EXPECT_EQ(mesh_group_add_req(t, &r, &g), EEXIST);
	struct mesh_group_req r7 = mreq("west", 7);
	KT_EXPECT_EQ(mesh_group_add_req(t, &r7, &g), 0);
	struct mesh_group_req taken = mreq("north", 7);
	KT_EXPECT_EQ(mesh_group_add_req(t, &taken, &g), EEXIST);
	struct mesh_group_req big = mreq("south", 129);
	KT_EXPECT_EQ(mesh_group_add_req(t, &big, &g), ENOENT);
	struct mesh_group_req longname = mreq("x", 0xffff);
	memset(longname.mgr_name, 'a', sizeof(longname.mgr_name));
	longname.mgr_name_len = 34;
	KT_EXPECT_EQ(mesh_group_add_req(t, &longname, &g), EINVAL);
	// get by name and get-next by index
	struct mesh_group_req q = mreq("west", 0xffff);
	KT_EXPECT_EQ(mesh_group_get_req(t, &q, &g), 0);
	KT_EXPECT_EQ(g->mg_index, 7);
	q = mreq("", 2);
	KT_EXPECT_EQ(mesh_group_getnext_req(t, &q, &g), 0);
	KT_EXPECT_EQ(g->mg_index, 7);
	q = mreq("", 7);
	KT_EXPECT_EQ(mesh_group_getnext_req(t, &q, &g), ENOENT);
	// the defaults can be neither changed nor deleted
	struct mesh_group_req d0 = mreq("__ves__", 0), d1 = mreq("__all_ces__", 1), over = mreq("z", 200);
	KT_EXPECT_EQ(mesh_group_change_req(t, &d0, &g), ENOENT);
	KT_EXPECT_EQ(mesh_group_delete_req(t, &d1), EINVAL);
	KT_EXPECT_EQ(mesh_group_delete_req(t, &over), EINVAL);
	// a group with a member: busy twice, the change reported once
	struct vpls_iff_aux *a0 = vpls_iff_aux_lookup(idx(0)), *a1 = vpls_iff_aux_lookup(idx(1));
	KT_EXPECT_EQ(mesh_group_add_iff(a0, V.iff[0], 2), 0);
	KT_EXPECT_EQ(mesh_group_add_iff(a1, V.iff[1], 2), 0);
	KT_EXPECT_EQ(mesh_group_lookup(t, 2)->mg_num_iffs, 2u);
	struct mesh_group_req del = mreq("east", 2);
	int changes = ML.changes;
	KT_EXPECT_EQ(mesh_group_delete_req(t, &del), EBUSY);
	KT_EXPECT_EQ(mesh_group_delete_req(t, &del), EBUSY);
	KT_EXPECT_EQ(ML.changes, changes + 1);
	KT_EXPECT_EQ(mesh_group_change_req(t, &del, &g), ENOENT);
	KT_EXPECT_EQ(mesh_group_del_iff(a0, V.iff[0], idx(0)), 0);
	KT_EXPECT_TRUE(mesh_group_lookup(t, 2) != nullptr);
	KT_EXPECT_EQ(a0->viff_mesh_group_index, VPLS_MESH_GROUP_NONE);
	int deletes = ML.deletes;
	// the last member's departure deletes it, through its family's delete
	struct iff_t *out = nullptr;
	KT_EXPECT_EQ(vpls_ether_iffconfig(V.unit[1], V.iff[1], IF_OP_DELETE, nullptr, &out), 0);
	KT_EXPECT_TRUE(mesh_group_lookup(t, 2) == nullptr);
	KT_EXPECT_EQ(ML.deletes, deletes + 1);
	// its index is free again
	struct mesh_group_req again = mreq("again", 2);
	KT_EXPECT_EQ(mesh_group_add_req(t, &again, &g), 0);
	// a replica takes indexes from the master only
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct mesh_group_req rep = mreq("rep", 0xffff);
	KT_EXPECT_EQ(mesh_group_add_req(t, &rep, &g), EINVAL);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	mesh_group_rts_hooks = installed;
	mtx_unlock(&Giant);
}

} // namespace

// ---- bindings and PBB ----

namespace {

struct ifbd_log {
	int adds, deletes, changes;
} IL;
void ifbd_report(int op, ifbd_t *) { (op == 1 ? IL.adds : IL.deletes)++; }
void ifbd_change(ifbd_t *) { IL.changes++; }

struct ifbdparms bparms(int port, uint16_t bd, uint8_t kind = IFBD_KIND_IF, uint32_t isid = 0)
{
	struct ifbdparms p;
	ifbdparms_set_default_values(&p, sizeof(p));
	ifbd_default_key_create(&p.ifbdp_key, idx(port), bd);
	p.ifbdp_key.kind = kind;
	if (kind == IFBD_KIND_ISID) {
		be16enc(p.ifbdp_key.bd_index, VPLS_BD_NONE);
		be32enc(p.ifbdp_key.isid, isid);
	}
	return p;
}

uint16_t bd_of(const ifbd_t *b) { return b ? be16dec(b->ifbd_key.bd_index) : 0; }

} // namespace

KTEST(VplsIfbd, BindGetGetNextAndDelete)
{
	mtx_lock(&Giant);
	make_world();
	IL = {};
	const struct ifbd_rts_ops installed = ifbd_rts_hooks;
	ifbd_rts_hooks = ifbd_rts_noops;
	ifbd_rts_hooks.report = ifbd_report;
	ifbd_rts_hooks.change = ifbd_change;
	KT_ASSERT_TRUE(kt_bd_at(10, "bd10", TID) && kt_bd_at(11, "bd11", TID) && kt_bd_at(12, "bd12", TID));
	bd_lookup_index(12)->bd_deleted = 1;
	struct vpls_iff_aux *trunk = vpls_iff_aux_lookup(idx(1));
	ifbd_t *b = nullptr;
	struct ifbdparms p = bparms(1, 11);
	KT_EXPECT_EQ(vpls_ifbd_config(trunk, 1, &p, &b), 0);
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_EQ(b->ifbd_gen, 129u);
	p = bparms(1, 10);
	p.ifbdp_set = IFBD_OPT_MAX_LEARN | IFBD_OPT_SEQ;
	p.ifbdp_max_learn = 7;
	p.ifbdp_seq_delta = 3;
	KT_EXPECT_EQ(vpls_ifbd_config(trunk, 1, &p, &b), 0);
	KT_EXPECT_EQ(b->ifbd_gen, 130u);
	KT_EXPECT_EQ(b->ifbd_max_learn, 7u);
	KT_EXPECT_EQ(b->ifbd_opt_present, 0x3);
	KT_EXPECT_EQ(IL.adds, 2);
	// refusals: exists, no such domain, a domain marked deleted
	struct {
		uint16_t bd;
		int want;
	} refused[] = { { 10, EEXIST }, { 99, EINVAL }, { 12, ENOENT } };
	for (auto &r : refused) {
		p = bparms(1, r.bd);
		KT_EXPECT_EQ(vpls_ifbd_config(trunk, 1, &p, &b), r.want);
	}
	// get, get-next from the first, get-next after a key
	struct ifbd_key k;
	ifbd_default_key_create(&k, idx(1), 11);
	KT_EXPECT_EQ(bd_of(ifbd_lookup(&k, 4)), 11);
	ifbd_default_key_create(&k, idx(1), VPLS_BD_NONE);
	KT_EXPECT_EQ(bd_of(ifbd_lookup(&k, 5)), 10);
	ifbd_default_key_create(&k, idx(1), 10);
	KT_EXPECT_EQ(bd_of(ifbd_lookup(&k, 5)), 11);
	ifbd_default_key_create(&k, idx(1), 11);
	KT_EXPECT_TRUE(ifbd_lookup(&k, 5) == nullptr);
	// a change applies options and is reported; clearing drops the value
	p = bparms(1, 10);
	p.ifbdp_clear = IFBD_OPT_MAX_LEARN;
	p.ifbdp_flag_mask = 0x5;
	p.ifbdp_flag_values = 0x4;
	KT_EXPECT_EQ(vpls_ifbd_config(trunk, 2, &p, &b), 0);
	KT_EXPECT_EQ(b->ifbd_max_learn, 0u);
	KT_EXPECT_EQ(b->ifbd_opt_present, 0x1);
	KT_EXPECT_EQ(vpls_get_ifbd_flags(b), 0x4u);
	KT_EXPECT_EQ(IL.changes, 1);
	// deleting one that does not exist succeeds; deleting one is reported
	p = bparms(1, 55);
	KT_EXPECT_EQ(vpls_ifbd_config(trunk, 3, &p, &b), 0);
	p = bparms(1, 11);
	KT_EXPECT_EQ(vpls_ifbd_config(trunk, 3, &p, &b), 0);
	KT_EXPECT_EQ(IL.deletes, 1);
	KT_EXPECT_EQ(ifbd_kern_stats.explicit_n, 1u);
	// an access family: its one implicit binding answers any get, no get-next
	struct vpls_iff_aux *access = vpls_iff_aux_lookup(idx(0));
	access->viff_has_default_bd = true;
	access->viff_def_bd_index = 10;
	p = bparms(0, 10);
	KT_EXPECT_EQ(ifbd_create_node(access, &p, bd_lookup_index(10), &b, 0), 0);
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_EQ(b->ifbd_gen, 1u);
	KT_EXPECT_EQ(ifbd_kern_stats.implicit_n, 1u);
	KT_EXPECT_EQ(IL.adds, 2);
	ifbd_default_key_create(&k, idx(0), 777);
	KT_EXPECT_TRUE(ifbd_lookup(&k, 4) == b);
	KT_EXPECT_TRUE(ifbd_lookup(&k, 5) == nullptr);
	// the dump of the counts
	char text[128] = {};
	size_t len = sizeof(text);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "debug.ifbd.dump_stats", text, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_TRUE(strstr(text, "explicit ifbds : 1") != nullptr);
	// a family's flush reports no deletion; the counts go back
	struct iff_t *out = nullptr;
	KT_EXPECT_EQ(vpls_ifbd_config(trunk, 1, (p = bparms(1, 11), &p), &b), 0);
	int deletes = IL.deletes;
	KT_EXPECT_EQ(vpls_ether_iffconfig(V.unit[1], V.iff[1], IF_OP_DELETE, nullptr, &out), 0);
	KT_EXPECT_EQ(vpls_ether_iffconfig(V.unit[0], V.iff[0], IF_OP_DELETE, nullptr, &out), 0);
	KT_EXPECT_EQ(IL.deletes, deletes);
	KT_EXPECT_EQ(ifbd_kern_stats.total, 0u);
	KT_EXPECT_TRUE(bd_lookup_index(10)->bd_ifbd_list == nullptr);
	// a replica takes the master's generation and numbers past it
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct vpls_iff_aux *third = vpls_iff_aux_lookup(idx(2));
	p = bparms(2, 10);
	p.ifbdp_generation = 500;
	KT_EXPECT_EQ(vpls_ifbd_config(third, 1, &p, &b), 0);
	KT_EXPECT_EQ(b->ifbd_gen, 500u);
	KT_EXPECT_TRUE(ifbd_generation >= 501u);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	ifbd_rts_hooks = installed;
	mtx_unlock(&Giant);
}

namespace {

int walk_count(ifbd_t *, void *arg)
{
	++*static_cast<int *>(arg);
	return 0;
}
int walk_stop(ifbd_t *, void *arg)
{
	++*static_cast<int *>(arg);
	return 7;
}
int walk_delete(ifbd_t *b, void *arg)
{
	++*static_cast<int *>(arg);
	return ifbd_delete_node(b, 1);
}

} // namespace

// A bridge domain finds its bindings by whole key on its own list, and
// walks them, also with a handler that deletes the binding it is given.
KTEST(VplsIfbd, ABridgeDomainsBindingsByKeyAndItsWalk)
{
	mtx_lock(&Giant);
	make_world();
	const struct ifbd_rts_ops installed = ifbd_rts_hooks;
	ifbd_rts_hooks = ifbd_rts_noops;
	KT_ASSERT_TRUE(kt_bd_at(20, "bd20", TID) && kt_bd_at(21, "bd21", TID));
	struct bridge_domain *bd = bd_lookup_index(20);
	ifbd_t *b1 = nullptr, *b2 = nullptr;
	struct ifbdparms p = bparms(1, 20);
	KT_ASSERT_EQ(vpls_ifbd_config(vpls_iff_aux_lookup(idx(1)), 1, &p, &b1), 0);
	p = bparms(2, 20);
	KT_ASSERT_EQ(vpls_ifbd_config(vpls_iff_aux_lookup(idx(2)), 1, &p, &b2), 0);
	KT_ASSERT_TRUE(b1 != nullptr && b2 != nullptr);
	ifbd_t *first = bd->bd_ifbd_list, *second = first->ifbd_next;
	KT_ASSERT_TRUE(second != nullptr && second->ifbd_next == nullptr);
	struct ifbd_key k = b1->ifbd_key;
	k.pad = 0x5a;   // never part of the key
	KT_EXPECT_TRUE(ifbd_get_by_bd(bd, &k, 4) == b1);
	KT_EXPECT_TRUE(ifbd_get_by_bd(bd, &first->ifbd_key, 5) == second);
	KT_EXPECT_TRUE(ifbd_get_by_bd(bd, &second->ifbd_key, 5) == nullptr);
	KT_EXPECT_TRUE(ifbd_get_by_bd(bd, &b1->ifbd_key, 6) == nullptr);
	KT_EXPECT_TRUE(ifbd_get_by_bd(bd_lookup_index(21), &b1->ifbd_key, 4) == nullptr);
	k = b1->ifbd_key;
	k.kind = IFBD_KIND_NH;
	KT_EXPECT_TRUE(ifbd_get_by_bd(bd, &k, 4) == nullptr);
	// a next-hop key names no family; a unit without one has no binding
	KT_EXPECT_TRUE(iff_ifbd_lookup(&k, 4) == nullptr);
	k = b1->ifbd_key;
	uint32_t none = 0x7ffe;
	memcpy(k.index, &none, 4);
	KT_EXPECT_TRUE(iff_ifbd_lookup(&k, 4) == nullptr);
	k.kind = IFBD_KIND_ISID;
	KT_EXPECT_TRUE(isid_ifbd_lookup(&k, 5) == nullptr);
	KT_EXPECT_TRUE(iff_ifbd_lookup(&b1->ifbd_key, 4) == b1);

	int n = 0;
	KT_EXPECT_EQ(vpls_ifbd_bd_list_walk(20, walk_count, &n), 0);
	KT_EXPECT_EQ(n, 2);
	n = 0;
	KT_EXPECT_EQ(vpls_ifbd_bd_list_walk(20, walk_stop, &n), 7);
	KT_EXPECT_EQ(n, 1);
	KT_EXPECT_EQ(vpls_ifbd_bd_list_walk(99, walk_count, &n), EINVAL);
	KT_EXPECT_EQ(vpls_ifbd_bd_list_walk(20, nullptr, nullptr), EINVAL);
	n = 0;
	KT_EXPECT_EQ(vpls_ifbd_bd_list_walk(21, walk_count, &n), 0);
	KT_EXPECT_EQ(n, 0);
	n = 0;
	KT_EXPECT_EQ(vpls_ifbd_bd_list_walk(20, walk_delete, &n), 0);
	KT_EXPECT_EQ(n, 2);
	KT_EXPECT_TRUE(bd->bd_ifbd_list == nullptr);
	ifbd_rts_hooks = installed;
	mtx_unlock(&Giant);
}

namespace {

struct mbuf *pbb_sent[4];
int pbb_nsent;
int pbb_capture(struct ether_dev *, struct mbuf *m)
{
	if (pbb_nsent < 4)
		pbb_sent[pbb_nsent++] = m;
	else
		m_freem(m);
	return 0;
}

struct ether_dev pbb_ed[PORTS];
const uint8_t bda[6] = { 0x02, 0, 0, 0, 0x40, 9 };

// Port 0 in customer domain 20 (ISID 0x123456), bound to backbone domain
// 21 whose address bda is reached through port 2; every port's frames are
// captured. The binding is returned.
ifbd_t *pbb_world(struct bridge_domain **cust_out, struct bridge_domain **bb_out)
{
	make_world();
	pbb_nsent = 0;
	struct ether_dev *ed = pbb_ed;
	for (int i = 0; i < PORTS; i++) {
		memset(&ed[i], 0, sizeof(ed[i]));
		const uint8_t mac[6] = { 0x02, 0, 0, 0, 0x30, (uint8_t)(i + 1) };
		memcpy(ed[i].ed_mac, mac, 6);
		ed[i].ed_output = pbb_capture;
		V.dev[i]->ifd_lladdr = &ed[i];
	}
	struct bridge_domain *cust = kt_bd_at(20, "customer", TID), *bb = kt_bd_at(21, "backbone", TID);
	if (cust == nullptr || bb == nullptr)
		return nullptr;
	cust->bd_pbn_isid = 0x123456;
	bb->bd_rtb_id = TID;
	struct ifbdparms p = bparms(0, 0, IFBD_KIND_ISID, 0x123456);
	p.ifbdp_set = IFBD_OPT_PBN_BD;
	p.ifbdp_pbn_bd_index = 21;
	ifbd_t *b = nullptr;
	if (vpls_isidbd_config(vpls_iff_aux_lookup(idx(0)), 1, &p, &b) != 0)
		return nullptr;
	// the backbone address is reached through port 2
	uint8_t key[10];
	be16enc(key, 21);
	be16enc(key + 2, 0);
	memcpy(key + 4, bda, 6);
	struct rnh_t *out = nullptr;
	if (vpls_iff_nhrequest(V.iff[2], &out, nullptr) != 0 ||
	    rt_add(V.rtb, 80, key, 0, RTT_USER, idx(2), 0, out, nullptr) == nullptr)
		return nullptr;
	*cust_out = cust;
	*bb_out = bb;
	return b;
}

// An le next hop towards mac; link false gives it an address of another
// family.
struct rnh_t *pbb_le_nh(const uint8_t mac[6], bool link = true)
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_le_t), 0, RNH_SCOPE_PUBLIC);
	if (nh == nullptr)
		return nh;
	nh->rnh_type = RNH_LE;
	nh->rnh_output = ifoutput_discard;
	struct pbb_le_addr a = { sizeof(a), (uint8_t)(link ? ETHER_SDL_FAMILY : 2), {} };
	memcpy(a.mac, mac, 6);
	memcpy(rnh_le_of(nh)->rnhle_addr, &a, sizeof(a));
	return rnh_attach(nh) == 0 ? nh : nullptr;
}

} // namespace

// An ISID binding names the backbone domain; a customer frame leaves its
// port with the backbone header and the I-TAG in front.
KTEST(Pbb, CustomerFrameIntoTheBackbone)
{
	mtx_lock(&Giant);
	struct bridge_domain *cust = nullptr, *bb = nullptr;
	ifbd_t *b = pbb_world(&cust, &bb);
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_EQ(bb->bd_pbn_refs, 1u);
	struct ether_dev *ed = pbb_ed;
	struct ifbdparms p = bparms(0, 0, IFBD_KIND_ISID, 0x123456);
	const uint8_t frame[60] = { 0x02, 0, 0, 0, 0x50, 1, 0x02, 0, 0, 0, 0x50, 2, 0x08, 0x00 };
	const uint8_t other[6] = { 0x02, 0, 0, 0, 0x40, 10 };
	struct rnh_t *nh = pbb_le_nh(bda), *nh_other = pbb_le_nh(other);
	KT_ASSERT_TRUE(nh != nullptr && nh_other != nullptr);
	const uint32_t to_bda = nh->rnh_index;
	// two tags on the backbone domain: refused, the header carries one
	bb->bd_vtag.bv_outer = 300;
	bb->bd_vtag.bv_inner = 400;
	KT_EXPECT_EQ(pbb_interface_fwd(idx(0), to_bda, 20, m_devget((char *)frame, sizeof(frame), 0, 0, nullptr)), EINVAL);
	KT_EXPECT_EQ(pbb_nsent, 0);
	bb->bd_vtag.bv_inner = 4095;
	for (int tagged = 0; tagged < 2; tagged++) {
		bb->bd_vtag.bv_outer = tagged ? 300 : 4095;
		bb->bd_vtag.bv_tpid = 0x88a8;
		struct mbuf *m = m_devget((char *)frame, sizeof(frame), 0, 0, nullptr);
		KT_EXPECT_EQ(pbb_interface_fwd(idx(0), to_bda, 20, m), 0);
		KT_ASSERT_EQ(pbb_nsent, tagged + 1);
		struct mbuf *o = pbb_sent[tagged];
		const int hl = tagged ? 18 : 14;
		KT_EXPECT_EQ(o->m_pkthdr.len, 60 + 4 + hl);
		uint8_t h[96] = {};
		m_copydata(o, 0, o->m_pkthdr.len, (caddr_t)h);
		KT_EXPECT_EQ(memcmp(h, bda, 6), 0);
		KT_EXPECT_EQ(memcmp(h + 6, ed[0].ed_mac, 6), 0);
		if (tagged) {
			KT_EXPECT_EQ(be16dec(h + 12), 0x88a8);
			KT_EXPECT_EQ(be16dec(h + 14), 300);
		}
		KT_EXPECT_EQ(be16dec(h + hl - 2), 0x88e7);
		KT_EXPECT_EQ(be32dec(h + hl), 0x123456u);
		KT_EXPECT_EQ(memcmp(h + hl + 4, frame, sizeof(frame)), 0);
		m_freem(o);
	}
	// no backbone route: dropped
	KT_EXPECT_EQ(pbb_interface_fwd(idx(0), nh_other->rnh_index, 20, m_devget((char *)frame, sizeof(frame), 0, 0, nullptr)),
	    ENOENT);
	// no such next hop
	KT_EXPECT_EQ(pbb_interface_fwd(idx(0), 0x7ffffe, 20, m_devget((char *)frame, sizeof(frame), 0, 0, nullptr)), EINVAL);
	// clearing the option drops the backbone reference
	p.ifbdp_set = 0;
	p.ifbdp_clear = IFBD_OPT_PBN_BD;
	KT_EXPECT_EQ(vpls_isidbd_config(vpls_iff_aux_lookup(idx(0)), 2, &p, &b), 0);
	KT_EXPECT_EQ(bb->bd_pbn_refs, 0u);
	KT_EXPECT_EQ(b->ifbd_pbn_bd_index, VPLS_BD_NONE);
	KT_EXPECT_EQ(pbb_interface_fwd(idx(0), to_bda, 20, m_devget((char *)frame, sizeof(frame), 0, 0, nullptr)), ENOENT);
	rnh_free(nh);
	rnh_free(nh_other);
	mtx_unlock(&Giant);
}

// A CFM frame a daemon sends on a customer port towards a backbone next
// hop goes into the backbone with the I-TAG, to the address the next hop
// carries; a next hop whose address is no MAC address sends nothing.
KTEST(Pbb, CfmFramesOfABackboneNextHopGoIntoTheBackbone)
{
	mtx_lock(&Giant);
	struct bridge_domain *cust = nullptr, *bb = nullptr;
	KT_ASSERT_TRUE(pbb_world(&cust, &bb) != nullptr);
	// the bridge domain in an engine's tag 51, or, from a daemon, as the
	// send's VLAN index
	auto cfm = [](uint32_t nh_index, bool daemon = false) {
		uint8_t f[64] = { 0x02, 0, 0, 0, 0x50, 7, 0x02, 0, 0, 0, 0x50, 8 };
		be16enc(f + 12, 0x8902);
		struct mbuf *m = m_devget((char *)f, sizeof(f), 0, 0, nullptr);
		m->m_pkthdr.fwdidx = idx(0);
		struct m_tag *t = nullptr;
		if (daemon) {
			(void)bridge_pkthdr_set_vidx(m, 20);
		} else {
			t = m_tag_alloc(MTAG_ABI_COMPAT, 51, 2, M_WAITOK);
			le16enc(m_tag_data(t), 20);
			m_tag_prepend(m, t);
		}
		t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_NEXTHOP_IDX, 4, M_WAITOK);
		le32enc(m_tag_data(t), nh_index);
		m_tag_prepend(m, t);
		return m;
	};
	struct rnh_t *nh = pbb_le_nh(bda), *odd = pbb_le_nh(bda, false);
	KT_ASSERT_TRUE(nh != nullptr && odd != nullptr);
	KT_ASSERT_TRUE(nhid_lookup_idx(nh->rnh_index) == static_cast<void *>(nh));

	KT_EXPECT_EQ(ethoam_cfm_proto_output(cfm(nh->rnh_index)), 0);
	KT_ASSERT_EQ(pbb_nsent, 1);
	struct mbuf *o = pbb_sent[0];
	KT_EXPECT_EQ(o->m_pkthdr.len, 64 + 4 + 14);
	uint8_t h[96] = {};
	m_copydata(o, 0, o->m_pkthdr.len, (caddr_t)h);
	KT_EXPECT_EQ(memcmp(h, bda, 6), 0);
	KT_EXPECT_EQ(memcmp(h + 6, pbb_ed[0].ed_mac, 6), 0);
	KT_EXPECT_EQ(be16dec(h + 12), 0x88e7);
	KT_EXPECT_EQ(be32dec(h + 14), 0x123456u);
	KT_EXPECT_EQ(be16dec(h + 18 + 12), 0x8902);
	// the engine is told the frame has no domain of its own to be bridged in
	struct m_tag *bs = m_tag_find(o, 58, nullptr);
	KT_ASSERT_TRUE(bs != nullptr);
	KT_EXPECT_EQ(static_cast<const uint8_t *>(m_tag_data(bs))[0], 0x2);
	m_freem(o);

	KT_EXPECT_EQ(ethoam_cfm_proto_output(cfm(nh->rnh_index, true)), 0);
	KT_ASSERT_EQ(pbb_nsent, 2);
	m_copydata(pbb_sent[1], 0, 18, (caddr_t)h);
	KT_EXPECT_EQ(memcmp(h, bda, 6), 0);
	KT_EXPECT_EQ(be32dec(h + 14), 0x123456u);
	m_freem(pbb_sent[1]);

	KT_EXPECT_EQ(ethoam_cfm_proto_output(cfm(odd->rnh_index)), EINVAL);
	KT_EXPECT_EQ(pbb_nsent, 2);
	rnh_free(nh);
	rnh_free(odd);
	mtx_unlock(&Giant);
}

// ---- a family's items ----

// One item as the routing socket hands it: the decoded record whole.
template <typename R> struct if_info_item item_of(uint32_t type, const R &r)
{
	return { type, &r, 4, (uint32_t)sizeof(R) };
}

int apply(int port, const struct if_info_item &it, int *changed = nullptr)
{
	int dummy = 0;
	return vpls_set_iff_tlv_info(V.iff[port], &it, 1, changed ? changed : &dummy);
}

KTEST(VplsFamilyItems, SettingsLimitsAndRefusals)
{
	mtx_lock(&Giant);
	make_world();
	struct vpls_iff_aux *a = vpls_iff_aux_lookup(idx(0));
	for (uint8_t m = 1; m <= 5; m++)
		KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 0, m } }), 0);
	KT_ASSERT_EQ(a->viff_num_learnt, 5u);
	// a static MAC of the port stays through every limit and flush below
	struct rtentry *srt = static_mac(0, 30);
	KT_ASSERT_TRUE(srt != nullptr);
	const uint32_t with_static = a->viff_num_learnt;

	// a lower limit deletes the surplus of learnt entries, no static one
	int changed = 0;
	ifftlv_viff_max_learn_rec lim = { with_static - 2 };
	KT_EXPECT_EQ(apply(0, item_of(161, lim), &changed), 0);
	KT_EXPECT_EQ(changed, 1);
	KT_EXPECT_EQ(a->viff_max_learn, with_static - 2);
	KT_EXPECT_EQ(a->viff_num_learnt, with_static - 2);
	KT_EXPECT_TRUE(mac_rt(30) == srt);
	// the same limit again changes nothing
	changed = 0;
	KT_EXPECT_EQ(apply(0, item_of(161, lim), &changed), 0);
	KT_EXPECT_EQ(changed, 0);

	// refusals: values out of range, records cut short or missing
	struct bad_case {
		uint32_t type;
		uint32_t value;
		int32_t cut;        // bytes taken off the record (-1: no data at all)
		int want;
	};
	const bad_case bad[] = {
		{ 165, 2, 0, EINVAL },     // status down is 0 or 1
		{ 194, 3, 0, EINVAL },     // MAC statistics is 0 or 1
		{ 244, 2, 0, EINVAL },     // MAC flush is 0 or 1
		{ 244, 0, 0, EINVAL },     // the master flushes on 1 only
		{ 161, 7, 1, EINVAL },     // a limit of three bytes
		{ 162, 1, 1, EINVAL },
		{ 208, 1, -1, EINVAL },
	};
	for (const bad_case &b : bad) {
		ifftlv_viff_max_learn_rec r = { b.value };
		struct if_info_item it = { b.type, &r, 4, 0 };
		const uint32_t need = b.type == 161 ? 4 : b.type == 162 || b.type == 165 || b.type == 208 ? 2 : 1;
		it.rec_len = b.cut < 0 ? 0 : need - (uint32_t)b.cut;
		if (b.cut < 0)
			it.data = nullptr;
		KT_EXPECT_EQ(apply(0, it), b.want);
	}
	KT_EXPECT_EQ(a->viff_status_down, 0u);
	KT_EXPECT_EQ(a->viff_max_learn, with_static - 2);

	// flags that follow their values, each flagging a change once
	struct flag_case {
		uint32_t type;
		uint64_t bit;
	};
	const flag_case flags[] = {
		{ 193, VIFF_F_MAC_LIMIT_ACTION }, { 194, VIFF_F_MAC_STATS }, { 163, VIFF_F_MAC_LIMIT_REACHED },
		{ 164, VIFF_F_LEARN_DISABLED }, { 209, VIFF_F_STP }, { 216, VIFF_F_CFM }, { 286, VIFF_F_MMRP },
	};
	for (const flag_case &f : flags) {
		ifftlv_mac_limit_action_rec on = { 1 }, off = { 0 };   // each flag item is one byte
		changed = 0;
		KT_EXPECT_EQ(apply(0, item_of(f.type, on), &changed), 0);
		KT_EXPECT_TRUE((V.iff[0]->iff_flags & f.bit) != 0);
		KT_EXPECT_EQ(changed, 1);
		changed = 0;
		KT_EXPECT_EQ(apply(0, item_of(f.type, on), &changed), 0);
		KT_EXPECT_EQ(changed, 0);
		KT_EXPECT_EQ(apply(0, item_of(f.type, off), &changed), 0);
		KT_EXPECT_TRUE((V.iff[0]->iff_flags & f.bit) == 0);
	}

	// MAC flush: learnt entries go, the static one stays, the sequence moves
	const uint16_t seq = a->viff_seq_no;
	ifftlv_viff_mac_flush_rec one = { 1 };
	KT_EXPECT_EQ(apply(0, item_of(244, one)), 0);
	KT_EXPECT_EQ(a->viff_num_learnt, 1u);
	KT_EXPECT_TRUE(mac_rt(30) == srt && mac_rt(1) == nullptr);
	KT_EXPECT_EQ(a->viff_seq_no, (uint16_t)(seq + 1));
	// status down: learning stops; a second identical item is no change
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 0, 9 } }), 0);
	ifftlv_viff_status_down_rec down = { 1 };
	KT_EXPECT_EQ(apply(0, item_of(165, down)), 0);
	KT_EXPECT_EQ(a->viff_status_down, 1u);
	KT_EXPECT_TRUE(mac_rt(9) == nullptr && mac_rt(30) == srt);
	KT_EXPECT_EQ(send({ { VLE_OP_LEARN, 0, 10 } }), 1);
	changed = 0;
	KT_EXPECT_EQ(apply(0, item_of(165, down), &changed), 0);
	KT_EXPECT_EQ(changed, 0);
	// a pseudowire-facing family without its VE flag is not set down
	struct vpls_iff_aux *b = vpls_iff_aux_lookup(idx(1));
	b->viff_not_ve = 0;
	KT_EXPECT_EQ(apply(1, item_of(165, down)), 0);
	KT_EXPECT_EQ(b->viff_status_down, 0u);
	b->viff_not_ve = 1;

	// Ethernet segment: an identical item is no change, all zero removes it
	ifftlv_viff_esi_info_rec esi = {};
	esi.esi_value[0] = 0x11;
	esi.esi_value[9] = 0x99;
	esi.sh_label = 0x1234;
	changed = 0;
	KT_EXPECT_EQ(apply(0, item_of(386, esi), &changed), 0);
	KT_EXPECT_TRUE(changed == 1 && a->viff_esi != nullptr && a->viff_esi->ve_sh_label == 0x1234);
	changed = 0;
	KT_EXPECT_EQ(apply(0, item_of(386, esi), &changed), 0);
	KT_EXPECT_EQ(changed, 0);
	ifftlv_viff_esi_info_rec none = {};
	KT_EXPECT_EQ(apply(0, item_of(386, none), &changed), 0);
	KT_EXPECT_TRUE(a->viff_esi == nullptr);

	// local bias: at most 64 endpoints; the rest of the slots are cleared
	// records the decoder made live in kernel memory (32-bit pointers)
	auto *ends = static_cast<uint32_rec_rec *>(malloc(65 * sizeof(uint32_rec_rec), M_TEMP, M_WAITOK));
	KT_ASSERT_TRUE(ends != nullptr);
	for (uint32_t i = 0; i < 65; i++)
		ends[i].value = 100 + i;
	ifftlv_viff_esi_local_bias_rec lb = {};
	lb.rvtep_ifls.ptr.set(ends);
	lb.rvtep_ifls.count = 65;
	KT_EXPECT_EQ(apply(0, item_of(407, lb)), EINVAL);
	lb.rvtep_ifls.count = 3;
	KT_EXPECT_EQ(apply(0, item_of(407, lb)), 0);
	KT_ASSERT_TRUE(a->viff_esi_bias != nullptr);
	KT_EXPECT_EQ(a->viff_esi_bias->vb_count, 3);
	KT_EXPECT_EQ(a->viff_esi_bias->vb_ifl[2], 102u);
	KT_EXPECT_EQ(a->viff_esi_bias->vb_ifl[3], 0u);
	lb.rvtep_ifls.ptr.set(nullptr);
	KT_EXPECT_EQ(apply(0, item_of(407, lb)), EINVAL);

	// dynamic profile: the name is cut to 80 characters and kept once
	ifftlv_dyn_prof_name_rec pn;
	memset(pn.dyn_prof_name, 'p', sizeof(pn.dyn_prof_name));
	KT_EXPECT_EQ(apply(0, item_of(248, pn)), 0);
	KT_ASSERT_TRUE(a->viff_prof != nullptr);
	KT_EXPECT_EQ(strlen(a->viff_prof->vdp_name), 80u);
	free(ends, M_TEMP);
	mtx_unlock(&Giant);
}

// Items in a list: unknown ones are skipped and counted, the first refused
// one stops the list; a family delete frees what the items hung on it.
KTEST(VplsFamilyItems, ListsUnknownItemsAndTheReport)
{
	mtx_lock(&Giant);
	make_world();
	struct vpls_iff_aux *a = vpls_iff_aux_lookup(idx(0));
	ifftlv_viff_max_learn_rec lim = { 9 }, junk = { 7 };
	ifftlv_rtg_intf_info_rec rtg = { { 44 } };
	ifftlv_viff_status_down_rec bad_down = { 5 };
	ifftlv_mac_stat_enable_rec stats = { 1 };
	const struct if_info_item list[] = {
		item_of(0x7777, junk), item_of(161, lim), item_of(999, junk), item_of(194, stats),
		item_of(165, bad_down), item_of(351, rtg),
	};
	const uint64_t unknown = vpls_iff_unknown_tlvs;
	int changed = 0;
	KT_EXPECT_EQ(vpls_set_iff_tlv_info(V.iff[0], list, 6, &changed), EINVAL);
	KT_EXPECT_EQ(vpls_iff_unknown_tlvs, unknown + 2);
	KT_EXPECT_EQ(a->viff_max_learn, 9u);
	KT_EXPECT_TRUE((V.iff[0]->iff_flags & VIFF_F_MAC_STATS) != 0);
	KT_EXPECT_EQ(a->viff_rtg_ifl, 0u);
	// not a VPLS family, no family record, an index past the list
	struct iff_t other = {};
	other.iff_af = 2;
	KT_EXPECT_EQ(vpls_set_iff_tlv_info(&other, list, 1, &changed), EINVAL);
	KT_EXPECT_EQ(vpls_iff_pointchange_tlv_idl(V.iff[0], list, 6, 6, &changed), EINVAL);
	KT_EXPECT_EQ(vpls_iff_pointchange_tlv_idl(V.iff[0], list, 6, 5, &changed), 0);
	KT_EXPECT_EQ(a->viff_rtg_ifl, 44u);
	KT_EXPECT_TRUE(vpls_iff_is_vpls_iff_tlv(407) && vpls_iff_is_vpls_iff_tlv(282));
	KT_EXPECT_TRUE(!vpls_iff_is_vpls_iff_tlv(196) && !vpls_iff_is_vpls_iff_tlv(406));
	// the profile and segment records go with the family
	ifftlv_dyn_prof_name_rec pn = {};
	strcpy(pn.dyn_prof_name, "prof-a");
	ifftlv_viff_esi_info_rec esi = {};
	esi.esi_value[4] = 1;
	KT_EXPECT_EQ(apply(1, item_of(248, pn)), 0);
	KT_EXPECT_EQ(apply(1, item_of(386, esi)), 0);
	struct iff_t *gone = nullptr;
	KT_EXPECT_EQ(vpls_ether_iffconfig(V.unit[1], V.iff[1], IF_OP_DELETE, nullptr, &gone), 0);
	KT_EXPECT_TRUE(vpls_iff_aux_lookup(idx(1)) == nullptr);
	mtx_unlock(&Giant);
}

int bd_alloc_stub(void *) { return 0; }

// An instance that learns in hardware reaches each active port by its
// token: the token route (bridge domain none, the port's mesh group, its
// token) goes while the port is down and with the port.
KTEST(VplsFamilyItems, TokenRouteFollowsThePort)
{
	mtx_lock(&Giant);
	struct vpls_hw_vectors_t hv = {};
	hv.vhw_bd_alloc = bd_alloc_stub;
	vpls_hw_vectors_register(&hv);
	constexpr uint16_t HW_TID = 6;
	KT_ASSERT_EQ(vpls_trunk_table_add(HW_TID, "vpls-hw"), 0);
	struct rtb *rtb = rt_table_get(AF_VPLS, HW_TID);
	KT_ASSERT_TRUE(rtb != nullptr && (vpls_rtb_aux_of(rtb)->rtb_vpls_flags & RTB_VPLS_HW_LEARNING));
	struct ifd_t *dev = iftest::new_ifd("ge-0/0/9", 0);
	dev->ifd_media.ifm_type = 3;
	KT_ASSERT_EQ(ifd_attach(dev), 0);
	struct ifl_t *unit = iftest::new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(dev, unit, 0, 0), 0);
	struct iff_t *iff = nullptr;
	KT_ASSERT_EQ(vpls_family_add(unit, HW_TID, &iff), 0);
	struct vpls_iff_aux *a = vpls_iff_aux_lookup(unit->ifl_index);
	KT_ASSERT_TRUE(a != nullptr && (a->viff_flags & VIFF_HAS_TOKEN));
	uint8_t key[8];
	vpls_token_rt_key(key, VPLS_BD_NONE, VPLS_MESH_GROUP_NONE, a->viff_token);
	auto token_rt = [&] { return rtb->rtb_ops->rn_find(rtb, VPLS_TOKEN_RT_PLEN, key, 0, 0, 0, 0); };
	struct rtentry *rt = token_rt();
	KT_ASSERT_TRUE(rt != nullptr && rt == a->viff_token_rt);
	KT_EXPECT_EQ(rt->rt_plen, VPLS_TOKEN_RT_PLEN);
	KT_EXPECT_TRUE(rt->rt_nh == iff->iff_nh);
	KT_EXPECT_EQ(rt->rt_owner, unit->ifl_index);
	KT_EXPECT_EQ(rt->rt_flags & 0x2020u, 0x2020u);
	ifftlv_viff_status_down_rec down = { 1 }, up = { 0 };
	int changed = 0;
	struct if_info_item it = item_of(165, down);
	KT_EXPECT_EQ(vpls_set_iff_tlv_info(iff, &it, 1, &changed), 0);
	KT_EXPECT_TRUE(a->viff_token_rt == nullptr);
	KT_EXPECT_TRUE(token_rt() == nullptr || token_rt()->rt_plen != VPLS_TOKEN_RT_PLEN);
	it = item_of(165, up);
	KT_EXPECT_EQ(vpls_set_iff_tlv_info(iff, &it, 1, &changed), 0);
	KT_ASSERT_TRUE(a->viff_token_rt != nullptr);
	KT_EXPECT_TRUE(token_rt() == a->viff_token_rt);
	struct iff_t *gone = nullptr;
	KT_EXPECT_EQ(vpls_ether_iffconfig(unit, iff, IF_OP_DELETE, nullptr, &gone), 0);
	KT_EXPECT_TRUE(token_rt() == nullptr || token_rt()->rt_plen != VPLS_TOKEN_RT_PLEN);
	// a family naming no instance comes and goes without a token route
	KT_ASSERT_EQ(vpls_family_add(unit, 4000, &iff), 0);
	KT_EXPECT_TRUE(vpls_iff_aux_lookup(unit->ifl_index)->viff_token_rt == nullptr);
	KT_EXPECT_EQ(vpls_ether_iffconfig(unit, iff, IF_OP_DELETE, nullptr, &gone), 0);
	struct vpls_hw_vectors_t none = {};
	vpls_hw_vectors_register(&none);
	mtx_unlock(&Giant);
}

namespace {

// A pseudowire entry of item 282 (unit, circuit, remote; states; action).
ifftlv_l2ckt_pw_msg_rec pw(uint32_t ifl, uint32_t vc, uint32_t state, uint8_t action)
{
	ifftlv_l2ckt_pw_msg_rec e = {};
	e.key.ifli.value = ifl;
	e.key.vc_id = vc;
	e.key.remote_addr.value = 0x010200c0;
	e.la_status = e.pa_status = e.oper_state = state;
	e.action = action;
	return e;
}

// A family change carrying the entries as its item 282.
int pw_change(int port, ifftlv_l2ckt_pw_msg_rec *l, uint32_t n)
{
	ifftlv_l2ckt_pw_msg_list_rec list = {};
	list.entries.ptr.set(l);
	list.entries.count = n;
	const struct if_info_item it = item_of(282, list);
	struct iff_req req = {};
	req.af = AF_VPLS;
	req.rtbid = TID;
	req.iff_flags = V.iff[port]->iff_flags;
	req.items = &it;
	req.nitems = 1;
	struct iff_t *out = nullptr;
	return vpls_ether_iffconfig(V.unit[port], V.iff[port], IF_OP_CHANGE, &req, &out);
}

uint32_t pw_count(int port)
{
	const struct iff_topo_hdr *t = vpls_iff_aux_lookup(idx(port))->viff_topology;
	return t != nullptr ? t->topo_node_count : 0;
}

} // namespace

// The master keeps a family's entries across changes; a replica is sent
// the master's whole list with every change and keeps only that; the
// family's delete releases them.
KTEST(VplsFamilyItems, PseudowireEntriesOnMasterAndReplica)
{
	mtx_lock(&Giant);
	make_world();
	ifftlv_l2ckt_pw_msg_rec two[2] = { pw(7, 1, 1, 0), pw(7, 2, 1, 0) };
	KT_ASSERT_EQ(pw_change(0, two, 2), 0);
	KT_EXPECT_EQ(pw_count(0), 2u);
	ifftlv_l2ckt_pw_msg_rec third = pw(7, 3, 1, 2);
	KT_ASSERT_EQ(pw_change(0, &third, 1), 0);
	KT_EXPECT_EQ(pw_count(0), 3u);
	// a refused entry ends the list; the change itself is taken
	ifftlv_l2ckt_pw_msg_rec bad[2] = { pw(7, 9, 1, 7), pw(7, 4, 1, 0) };
	KT_EXPECT_EQ(pw_change(0, bad, 2), 0);
	KT_EXPECT_EQ(pw_count(0), 3u);

	const uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_ASSERT_EQ(pw_change(1, two, 2), 0);
	KT_EXPECT_EQ(pw_count(1), 2u);
	// the master deleted circuit 1: its next report lists circuit 2 alone
	ifftlv_l2ckt_pw_msg_rec left = pw(7, 2, 5, 2);
	KT_ASSERT_EQ(pw_change(1, &left, 1), 0);
	KT_EXPECT_EQ(pw_count(1), 1u);
	const struct iff_topo_node *n = iff_topo_next(vpls_iff_aux_lookup(idx(1))->viff_topology, nullptr);
	KT_ASSERT_TRUE(n != nullptr);
	KT_EXPECT_EQ(memcmp(n->tn_value, &left, sizeof(left)), 0);
	// and a report without entries leaves none
	KT_ASSERT_EQ(pw_change(1, nullptr, 0), 0);
	KT_EXPECT_EQ(pw_count(1), 0u);
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved;

	// the entries go with the family: a family with entries frees more
	// than one without
	struct iff_t *gone = nullptr;
	uint64_t freed[PORTS];
	const int order[PORTS] = { 0, 2, 1 };
	for (int i : order) {
		const uint64_t at = malloc_type_inuse(M_IFFAMILY);
		KT_EXPECT_EQ(vpls_ether_iffconfig(V.unit[i], V.iff[i], IF_OP_DELETE, nullptr, &gone), 0);
		freed[i] = at - malloc_type_inuse(M_IFFAMILY);
	}
	KT_EXPECT_EQ(freed[1], freed[2]);
	KT_EXPECT_TRUE(freed[0] >= freed[2] + 3 * sizeof(struct iff_topo_node) + sizeof(struct iff_topo_hdr));
	mtx_unlock(&Giant);
}

namespace {

// A token table of the platform with binding-VXLAN methods only.
struct {
	int allocs, frees, fail;
	uint32_t next, last_freed;
} VT;
int vt_alloc(uint32_t *token)
{
	VT.allocs++;
	if (VT.fail)
		return VT.fail;
	*token = VT.next++;
	return 0;
}
int vt_free(uint32_t token)
{
	VT.frees++;
	VT.last_freed = token;
	return 0;
}

} // namespace

// Bindings into a VXLAN bridge domain take a binding token from the
// platform's methods and give it back when they go; other bindings keep
// the token their request gave and never free it; a refused token refuses
// the binding; a tunnel endpoint's own unit takes none.
KTEST(VplsIfbd, VxlanBindingTokens)
{
	mtx_lock(&Giant);
	make_world();
	VT = {};
	VT.next = 500;
	struct hw_token_procs_t procs = {};
	procs.ifbd_vxlan_alloc_hw_token = vt_alloc;
	procs.ifbd_vxlan_free_hw_token = vt_free;
	const struct hw_token_procs_t *was = hw_token_procs;
	hw_token_procs = &procs;
	const struct ifbd_rts_ops installed = ifbd_rts_hooks;
	ifbd_rts_hooks = ifbd_rts_noops;
	ifbd_rts_hooks.report = ifbd_report;
	ifbd_rts_hooks.change = ifbd_change;
	KT_ASSERT_TRUE(kt_bd_at(20, "vx20", TID) && kt_bd_at(21, "plain21", TID));
	bd_lookup_index(20)->bd_cfg_flags |= BD_CFG_VXLAN;
	struct vpls_iff_aux *trunk = vpls_iff_aux_lookup(idx(1));
	ifbd_t *b = nullptr;

	struct ifbdparms p = bparms(1, 20);
	KT_ASSERT_EQ(vpls_ifbd_config(trunk, 1, &p, &b), 0);
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_EQ(b->ifbd_hw_token, 500u);
	KT_EXPECT_EQ(VT.allocs, 1);
	p = bparms(1, 21);
	p.ifbdp_hw_token = 77;
	KT_ASSERT_EQ(vpls_ifbd_config(trunk, 1, &p, &b), 0);
	KT_EXPECT_EQ(b->ifbd_hw_token, 77u);
	KT_EXPECT_EQ(VT.allocs, 1);
	// the plain binding's token is not the allocator's to take back
	KT_EXPECT_EQ(vpls_ifbd_config(trunk, 3, &p, &b), 0);
	KT_EXPECT_EQ(VT.frees, 0);
	p = bparms(1, 20);
	KT_EXPECT_EQ(vpls_ifbd_config(trunk, 3, &p, &b), 0);
	KT_EXPECT_EQ(VT.frees, 1);
	KT_EXPECT_EQ(VT.last_freed, 500u);

	// no token, no binding: nothing left in the domain or the family
	VT.fail = ENOSPC;
	p = bparms(1, 20);
	KT_EXPECT_EQ(vpls_ifbd_config(trunk, 1, &p, &b), ENOSPC);
	struct ifbd_key k;
	ifbd_default_key_create(&k, idx(1), 20);
	KT_EXPECT_TRUE(ifbd_lookup(&k, 4) == nullptr);
	KT_EXPECT_TRUE(bd_lookup_index(20)->bd_ifbd_list == nullptr);
	VT.fail = 0;

	// an implicit binding gives its token back at its delete
	struct vpls_iff_aux *access = vpls_iff_aux_lookup(idx(0));
	access->viff_has_default_bd = true;
	access->viff_def_bd_index = 20;
	p = bparms(0, 20);
	KT_ASSERT_EQ(ifbd_create_node(access, &p, bd_lookup_index(20), &b, 0), 0);
	KT_ASSERT_TRUE(b != nullptr);
	const uint32_t implicit_token = b->ifbd_hw_token;
	KT_EXPECT_EQ(implicit_token, 501u);
	KT_EXPECT_EQ(ifbd_delete_node(b, 1), 0);
	KT_EXPECT_EQ(VT.last_freed, implicit_token);
	KT_EXPECT_EQ(VT.frees, 2);

	// a tunnel endpoint's unit takes none
	const int allocs = VT.allocs;
	V.unit[1]->ifl_linktype = IFL_LINKTYPE_VTEP;
	p = bparms(1, 20);
	KT_ASSERT_EQ(vpls_ifbd_config(trunk, 1, &p, &b), 0);
	KT_EXPECT_EQ(VT.allocs, allocs);
	KT_EXPECT_EQ(vpls_ifbd_config(trunk, 3, &p, &b), 0);
	KT_EXPECT_EQ(VT.frees, 2);
	V.unit[1]->ifl_linktype = 0;

	struct iff_t *out = nullptr;
	for (int i = 0; i < PORTS; i++)
		KT_EXPECT_EQ(vpls_ether_iffconfig(V.unit[i], V.iff[i], IF_OP_DELETE, nullptr, &out), 0);
	ifbd_rts_hooks = installed;
	hw_token_procs = was;
	mtx_unlock(&Giant);
}
