// The kernel firewall engine: images the sanitizer refuses (each with its
// error counter) and the other byte order it accepts, the interpreter's
// terms, trees, next-term chains, routing instances and policers, the
// packet log, and the filter table's carry-over of counters and its shared
// policers.
#include <initializer_list>

#include "sys/net/dfw/dfw.h"
#include "sys/netinet/in_dfw.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/time.h"
#include "tests/ktest.h"
#include "tests/sys/net/dfw/kt_dfw.h"

using namespace dfwasm;

namespace {

constexpr uint32_t SRC = 0xc0000202;   // 192.0.2.2

// A key of IPv4 format 0 and its 35-byte summary.
struct pkt {
	uint8_t key[DFW_KEY_BUF];
	uint8_t sum[DFW_SUMMARY_LEN];
};

void make(struct pkt *p, uint8_t proto, uint32_t src, uint8_t l4_0 = 0, uint16_t len = 84)
{
	memset(p, 0, sizeof(*p));
	p->key[V4_PROTO] = proto;
	be32enc(p->key + V4_SRC, src);
	be32enc(p->key + V4_DST, 0xc0000201);
	p->key[V4_L4] = l4_0;
	be16enc(p->sum + 4, len);
	be32enc(p->sum + 12, 0xc0000201);
	be32enc(p->sum + 16, src);
	p->sum[20] = proto;
}

struct run_out {
	uint8_t code;
	struct dfw_ri_out ri;
	int mark;
	struct dfw_flag_out cls, dscp;
};

int police_calls;
int police(const struct dpp *p, struct dps *s, const struct dfw_summary *sum, uint64_t speed)
{
	police_calls++;
	return in_dfw_police(p, s, sum, speed);
}

uint8_t run(uint32_t index, struct pkt *p, struct run_out *o = nullptr)
{
	static struct run_out scratch;
	if (o == nullptr)
		o = &scratch;
	memset(o, 0, sizeof(*o));
	struct dfw_filter *f = dfw_filter_lookup(index);
	if (f == nullptr)
		return 0xff;
	return dfw_filter_match(f, f->key_len, p->key, 35, reinterpret_cast<const struct dfw_summary *>(p->sum), police,
	    nullptr, nullptr, &o->code, nullptr, &o->ri, 0, &o->mark, &o->cls, &o->dscp);
}

// The acceptance's filter: ICMP echo from 192.0.2.2 discarded and counted,
// TCP rejected with a reset, UDP with unreachable code 13, the rest
// accepted and counted.
void acceptance_filter(struct program *p)
{
	init(p, DPH_PROTO_INET, 0, "host-in");
	uint32_t c_echo = counter(p, "echo"), c_rest = counter(p, "rest");
	int discard = (int)action(p, act(DPA_DISCARD, 0, DPA_COUNT | DPA_LOG, c_echo));
	int reset = (int)action(p, act(DPA_REJECT, 255, DPA_LOG));
	int unreach = (int)action(p, act(DPA_REJECT, 13));
	int accept = (int)action(p, act(DPA_ACCEPT, 0, DPA_COUNT, c_rest));
	term_begin(p);
	eq8(p, V4_PROTO, 1);
	eq32(p, V4_SRC, SRC);
	eq8(p, V4_L4, 8);
	term_end(p, discard);
	term_begin(p);
	eq8(p, V4_PROTO, 6);
	term_end(p, reset);
	term_begin(p);
	eq8(p, V4_PROTO, 17);
	term_end(p, unreach);
	term_begin(p);
	term_end(p, accept);
}

struct program P, Q;

int check(const struct program &p, bool swapped = false)
{
	uint32_t size = 0;
	uint8_t *b = ktdfw::image(p, &size, swapped);
	if (b == nullptr)
		return -1;
	int e = dfw_check_image(size, b);
	free(b, M_IPFW);
	return e;
}

} // namespace

void no_spoil(uint8_t *, uint32_t *) {}

KTEST(Dfw, BrokenImagesRefusedWithTheirCounters)
{
	struct bad {
		const char *what;
		void (*make)(struct program *p);
		void (*spoil)(uint8_t *img, uint32_t *size);
		int slot;
	} cases[] = {
		{ "header only", [](struct program *p) { init(p, DPH_PROTO_INET, 0, "f"); }, no_spoil, DFWS_NO_TEXT },
		{ "short", acceptance_filter, [](uint8_t *, uint32_t *size) { *size = 300; }, DFWS_BAD_SIZE },
		{ "lengths disagree", acceptance_filter, [](uint8_t *, uint32_t *size) { *size -= 4; }, DFWS_BAD_SIZE },
		{ "version", acceptance_filter,
		    [](uint8_t *img, uint32_t *) { reinterpret_cast<struct dph *>(img)->dph_version = 3; },
		    DFWS_BAD_VERSION },
		{ "magic", acceptance_filter,
		    [](uint8_t *img, uint32_t *) { reinterpret_cast<struct dph *>(img)->dph_magic = 0x12345678; },
		    DFWS_BAD_MAGIC },
		{ "text of 6 bytes", acceptance_filter,
		    [](uint8_t *img, uint32_t *size) {
			    struct dph *h = reinterpret_cast<struct dph *>(img);
			    h->dph_text_len -= 2;
			    *size -= 2;
		    },
		    DFWS_BAD_SEGSIZE },
		{ "chip-0 offset 29",
		    [](struct program *p) {
			    init(p, DPH_PROTO_INET, 0, "f");
			    int d = (int)action(p, act(DPA_DISCARD));
			    term_begin(p);
			    eq8(p, 29, 1);
			    term_end(p, d);
			    term_begin(p);
			    term_end(p, -1);
		    },
		    no_spoil, DFWS_BAD_DATA_OFFSET },
		{ "falls off the end",
		    [](struct program *p) {
			    init(p, DPH_PROTO_INET, 0, "f");
			    emit(p, w_cmp8(V4_PROTO, EQ, false, 0, 1));
			    emit(p, w_jump(0, 0));
		    },
		    no_spoil, DFWS_TRUNCATED },
		{ "compare cut short",
		    [](struct program *p) {
			    init(p, DPH_PROTO_INET, 0, "f");
			    emit(p, w_cmp32(V4_SRC, EQ, false, 0));
		    },
		    no_spoil, DFWS_TRUNCATED },
		{ "word nothing reaches",
		    [](struct program *p) {
			    init(p, DPH_PROTO_INET, 0, "f");
			    emit(p, w_discard());
			    emit(p, w_discard());
		    },
		    no_spoil, DFWS_INS_UNREACHED },
		{ "two actions one terminal",
		    [](struct program *p) {
			    init(p, DPH_PROTO_INET, 0, "f");
			    uint32_t a = action(p, act(DPA_ACCEPT)), b = action(p, act(DPA_DISCARD));
			    action_word(p, a);
			    p->actions[b].dpa_term_off = 0;
		    },
		    no_spoil, DFWS_MULTIPLE_REFERENCE },
		{ "counter out of range",
		    [](struct program *p) {
			    init(p, DPH_PROTO_INET, 0, "f");
			    action_word(p, action(p, act(DPA_ACCEPT, 0, DPA_COUNT, 3)));
		    },
		    no_spoil, DFWS_BAD_COUNTER },
		// what the interpreter would otherwise read outside the image
		{ "next term outside the text",
		    [](struct program *p) {
			    init(p, DPH_PROTO_INET, 0, "f");
			    struct action_spec s = act(DPA_NEXT_TERM);
			    s.next = 1000;
			    action_word(p, action(p, s));
		    },
		    no_spoil, DFWS_BRANCH_TOO_FAR },
		{ "routing instance without entry",
		    [](struct program *p) {
			    init(p, DPH_PROTO_INET, 0, "f");
			    action_word(p, action(p, act(DPA_ROUTING_INSTANCE)));
		    },
		    no_spoil, DFWS_BAD_ACTION },
		{ "counter name of 200 bytes",
		    [](struct program *p) {
			    init(p, DPH_PROTO_INET, 0, "f");
			    uint32_t c = counter(p, "c");
			    p->counters[c].dpc_name_len = 200;
			    action_word(p, action(p, act(DPA_ACCEPT, 0, DPA_COUNT, c)));
		    },
		    no_spoil, DFWS_BAD_COUNTER },
		// an image the walk skips still has its names copied
		{ "unchecked image with a policer name of 200 bytes",
		    [](struct program *p) {
			    init(p, DPH_PROTO_INET, 0, "f");
			    p->target = DPH_TARGET_UNCHECKED;
			    uint32_t q = policer(p, "shared", 0, 1000, 0x08);
			    p->policers[q].dpp_name_len = 200;
			    emit(p, w_discard());
		    },
		    no_spoil, DFWS_BAD_POLICER },
		{ "directory entry outside the text",
		    [](struct program *p) {
			    init(p, DPH_PROTO_INET, 0, "f");
			    emit(p, w_discard());
			    p->dir[0] = 0;
			    p->dir[1] = 77;
			    p->ndir = 2;
		    },
		    no_spoil, DFWS_BAD_DIRECTORY_OFFSET },
		// one array read as a leaf by one node and as a branch by another
		{ "array of two kinds",
		    [](struct program *p) {
			    init(p, DPH_PROTO_INET, 0, "f");
			    emit(p, w_tree(V4_SRC, 0, 0, 1));   // 0: root array at 2
			    emit(p, w_jump(0, 5));              // 1: on to 7
			    emit(p, w_node(8, 2, 1));           // 2: leaf array at 4
			    emit(p, w_node(4, 0, 0));           // 3: branch array at 4
			    emit(p, w_discard());               // 4: leaf result
			    emit(p, 0xc0000000);                // 5: prefix
			    emit(p, 0);                         // 6
			    emit(p, w_discard());               // 7
		    },
		    no_spoil, DFWS_WTREE_MISALIGN },
		// a node of a tree at key offset 56 whose array lies in the node area
		// of a later tree at offset 0: its bit 400 is inside the later tree's
		// key, far past its own
		{ "array in another tree's node area",
		    [](struct program *p) {
			    init(p, DPH_PROTO_INET, 3, "f");
			    emit(p, w_tree(56, 0, 0, 1));       // 0: bit limit 64, array at 2
			    emit(p, w_jump(0, 2));              // 1: on to 4
			    emit(p, w_node(400, 0, 5));         // 2: a branch at bit 400, array at 8
			    emit(p, w_node(0, 2, 8));           // 3: a leaf at 12
			    emit(p, w_tree(0, 0, 2, 1));        // 4: bit limit 512, leaf at 6
			    emit(p, w_jump(0, 8));              // 5: on to 14
			    emit(p, w_discard());               // 6, 7: leaf and padding
			    emit(p, 0);
			    emit(p, w_node(0, 2, 1));           // 8: leaf at 10
			    emit(p, w_node(0, 2, 0));           // 9: leaf at 10
			    emit(p, w_discard());               // 10, 11
			    emit(p, 0);
			    emit(p, w_discard());               // 12, 13
			    emit(p, 0);
			    emit(p, w_discard());               // 14
		    },
		    no_spoil, DFWS_BAD_WTREE_BIT },
	};
	for (auto &c : cases) {
		c.make(&P);
		uint32_t size = 0;
		uint8_t *img = ktdfw::image(P, &size);
		KT_ASSERT_TRUE(img != nullptr);
		c.spoil(img, &size);
		uint32_t before = dfw_stats[c.slot];
		int e = dfw_check_image(size, img);
		if (e != EINVAL || dfw_stats[c.slot] != before + 1)
			printf("case %s: %d, counter %u -> %u\n", c.what, e, before, dfw_stats[c.slot]);
		KT_EXPECT_EQ(e, EINVAL);
		KT_EXPECT_EQ(dfw_stats[c.slot], before + 1);
		free(img, M_IPFW);
	}
	// the limit itself: offset 28 is the last byte of the chip-0 key
	init(&P, DPH_PROTO_INET, 0, "f");
	term_begin(&P);
	eq8(&P, 28, 1);
	term_end(&P, -1);
	term_begin(&P);
	term_end(&P, -1);
	KT_EXPECT_EQ(check(P), 0);
	// a next term into the middle of a three-word compare
	init(&P, DPH_PROTO_INET, 0, "f");
	term_begin(&P);
	prefix32(&P, V4_SRC, SRC, 24);
	struct action_spec s = act(DPA_NEXT_TERM);
	s.next = 1;
	term_end(&P, (int)action(&P, s));
	term_begin(&P);
	term_end(&P, -1);
	uint32_t before = dfw_stats[DFWS_BAD_BRANCH];
	KT_EXPECT_EQ(check(P), EINVAL);
	KT_EXPECT_EQ(dfw_stats[DFWS_BAD_BRANCH], before + 1);
}

// An image written in the other byte order comes out as the same image in
// host order, and checks again.
KTEST(Dfw, OtherByteOrderAccepted)
{
	acceptance_filter(&P);
	policer(&P, "pol", 125000, 15000);
	P.dir[0] = 0;
	P.dir[1] = 0;
	P.ndir = 2;
	uint32_t n1 = 0, n2 = 0;
	uint8_t *native = ktdfw::image(P, &n1), *other = ktdfw::image(P, &n2, true);
	KT_ASSERT_TRUE(native != nullptr && other != nullptr);
	KT_EXPECT_NE(memcmp(native, other, n1), 0);
	KT_EXPECT_EQ(dfw_check_image(n1, native), 0);
	KT_EXPECT_EQ(dfw_check_image(n2, other), 0);
	KT_EXPECT_EQ(reinterpret_cast<struct dph *>(other)->dph_magic, DPH_MAGIC);
	KT_EXPECT_EQ(memcmp(native, other, n1), 0);
	KT_EXPECT_EQ(dfw_check_image(n2, other), 0);
	struct dfw_sections s;
	dfw_sections_of(reinterpret_cast<struct dph *>(other), &s);
	KT_EXPECT_EQ(s.policers[0].dpp_rate, 125000u);
	KT_EXPECT_EQ(s.policers[0].dpp_burst, 15000u);
	free(native, M_IPFW);
	free(other, M_IPFW);
}

KTEST(Dfw, TermsCountAndDecide)
{
	ktdfw::remove_all();
	acceptance_filter(&P);
	KT_ASSERT_EQ(ktdfw::install(5, P), 0);
	struct pkt k;
	struct run_out o;
	struct {
		uint8_t proto;
		uint32_t src;
		uint8_t l4;
		uint8_t verdict, code;
	} cases[] = {
		{ 1, SRC, 8, DFW_V_DISCARD, 0 },
		{ 1, SRC, 0, DFW_V_ACCEPT, 0 },            // an echo reply passes
		{ 1, SRC + 1, 8, DFW_V_ACCEPT, 0 },        // another sender
		{ 6, SRC, 0, DFW_V_REJECT, 255 },
		{ 17, SRC, 0, DFW_V_REJECT, 13 },
		{ 1, SRC, 8, DFW_V_DISCARD, 0 },
	};
	int logged = dfw_log_n_entries;
	for (auto &c : cases) {
		make(&k, c.proto, c.src, c.l4);
		KT_EXPECT_EQ(run(5, &k, &o), c.verdict);
		KT_EXPECT_EQ(o.code, c.code);
	}
	KT_EXPECT_EQ(ktdfw::counter(5, "echo")->dpc_packets, 2u);
	KT_EXPECT_EQ(ktdfw::counter(5, "echo")->dpc_bytes, 168u);
	KT_EXPECT_EQ(ktdfw::counter(5, "rest")->dpc_packets, 2u);
	// the discards and the reset logged; their entries say what and whose
	int want = logged + 3 > DFW_LOG_ENTRIES ? DFW_LOG_ENTRIES : logged + 3;
	KT_EXPECT_EQ(dfw_log_n_entries, want);
	const struct dfw_log_entry *e = &dfw_log_entries[dfw_log_last_entry];
	KT_EXPECT_EQ(e->family, 2);
	KT_EXPECT_EQ(e->action, DFW_V_DISCARD);
	KT_EXPECT_EQ(be16dec(e->index), 5u);
	KT_EXPECT_EQ(be32dec(e->summary + 32 - 17), SRC);   // summary 16..19 at entry byte 32
	ktdfw::remove_all();
}

// More than 256 next terms accept; a routing instance of kind 8 and
// reference 0 is the default instance and accepts; another fills the
// record.
KTEST(Dfw, NextTermsAndRoutingInstances)
{
	ktdfw::remove_all();
	init(&P, DPH_PROTO_INET, 0, "loop");
	struct action_spec s = act(DPA_NEXT_TERM);
	s.next = 0;
	action_word(&P, action(&P, s));
	KT_ASSERT_EQ(ktdfw::install(6, P), 0);
	struct pkt k;
	make(&k, 1, SRC);
	uint32_t loops = dfw_stats[DFWS_WTREE_SECTION_LOOP];
	KT_EXPECT_EQ(run(6, &k), DFW_V_ACCEPT);
	KT_EXPECT_EQ(dfw_stats[DFWS_WTREE_SECTION_LOOP], loops + 1);

	for (uint32_t ref : { 0u, 5u }) {
		init(&P, DPH_PROTO_INET, 0, "ri");
		struct action_spec r = act(DPA_ROUTING_INSTANCE);
		r.ri = routing_instance(&P, DPR_KIND_INSTANCE, ref);
		action_word(&P, action(&P, r));
		KT_ASSERT_EQ(ktdfw::install(7 + ref, P), 0);
		struct run_out o;
		KT_EXPECT_EQ(run(7 + ref, &k, &o), ref == 0 ? DFW_V_ACCEPT : DFW_V_RI);
		if (ref != 0) {
			KT_EXPECT_EQ(o.ri.kind, DPR_KIND_INSTANCE);
			uint32_t got;
			memcpy(&got, o.ri.ref, 4);
			KT_EXPECT_EQ(got, ref);
		}
	}
	ktdfw::remove_all();
}

// A two-way node with a prefix of its own over a /24 leaf, and a four-way
// node at the last bit of a key word.
KTEST(Dfw, TreeLookups)
{
	ktdfw::remove_all();
	init(&P, DPH_PROTO_INET, 0, "tree");
	uint32_t a = action(&P, act(DPA_DISCARD, 1)), c = action(&P, act(DPA_REJECT, 3)),
		 acc = action(&P, act(DPA_ACCEPT));
	emit(&P, w_tree(V4_SRC, 8, 1, 1));   // 0: root, prefixed node at bit 8, array at 2
	emit(&P, w_jump(0, 6));              // 1: no match: on to 8
	emit(&P, w_node(24, 2, 3));          // 2: bit 8 clear: the /24 leaf at 6
	emit(&P, w_node(DFW_NO_NODE, 0, 0)); // 3: bit 8 set: none
	action_word(&P, c);                  // 4: the node's own leaf, 192/8
	emit(&P, 0xc0000000);                // 5
	action_word(&P, a);                  // 6: 192.0.2/24
	emit(&P, 0xc0000200);                // 7
	action_word(&P, acc);                // 8
	KT_ASSERT_EQ(ktdfw::install(9, P), 0);
	struct pkt k;
	struct {
		uint32_t src;
		uint8_t verdict;
	} cases[] = {
		{ 0xc0000205, DFW_V_DISCARD },   // the /24
		{ 0xc0000305, DFW_V_REJECT },    // differs past bit 8: back to 192/8
		{ 0xc0800001, DFW_V_REJECT },    // the missing child: 192/8
		{ 0x0a000001, DFW_V_ACCEPT },    // nothing
	};
	for (auto &t : cases) {
		make(&k, 1, t.src);
		KT_EXPECT_EQ(run(9, &k), t.verdict);
	}

	init(&P, DPH_PROTO_INET, 0, "four");
	uint32_t x = action(&P, act(DPA_DISCARD, 1)), y = action(&P, act(DPA_DISCARD, 2)),
		 z = action(&P, act(DPA_DISCARD, 3)), acc2 = action(&P, act(DPA_ACCEPT));
	emit(&P, w_tree(V4_SRC, 31, 3, 1));  // 0: four-way node at bit 31, array at 2
	emit(&P, w_jump(0, 10));             // 1: on to 12
	emit(&P, w_node(0, 2, 3));           // 2: 00: leaf at 6
	emit(&P, w_node(DFW_NO_NODE, 0, 0)); // 3: 01
	emit(&P, w_node(0, 2, 2));           // 4: 10: leaf at 7... see below
	emit(&P, w_node(0, 2, 3));           // 5: 11: leaf at 9
	// leaves of length 0: a result and one word of padding each
	P.text[4] = w_node(0, 2, 3);         // 10: leaf at 8
	P.text[5] = w_node(0, 2, 4);         // 11: leaf at 10
	action_word(&P, x);                  // 6
	emit(&P, 0);                         // 7 padding
	action_word(&P, y);                  // 8
	emit(&P, 0);                         // 9
	action_word(&P, z);                  // 10
	emit(&P, 0);                         // 11
	action_word(&P, acc2);               // 12
	KT_ASSERT_EQ(ktdfw::install(10, P), 0);
	struct run_out o;
	make(&k, 0xff, 0xc0000203);          // bit 31 set, and the next key byte all ones
	KT_EXPECT_EQ(run(10, &k, &o), DFW_V_DISCARD);
	KT_EXPECT_EQ(o.code, 2);             // 10, not 11
	make(&k, 0xff, 0xc0000202);
	KT_EXPECT_EQ(run(10, &k, &o), DFW_V_DISCARD);
	KT_EXPECT_EQ(o.code, 1);
	ktdfw::remove_all();
}

KTEST(Dfw, PolicerArithmetic)
{
	struct dpp p = {};
	p.dpp_burst = 1500;
	struct dps s = {};
	KT_EXPECT_EQ(dfw_police(&p, &s, 1500, 0), 0);       // the first fills the bucket
	KT_EXPECT_EQ(s.dps_credit, 1500u);
	KT_EXPECT_EQ(dfw_police(&p, &s, 1500, 0), 1);       // as long as the credit: out
	KT_EXPECT_EQ(s.dps_oop_packets, 1u);
	KT_EXPECT_EQ(dfw_police(&p, &s, 1499, 0), 0);
	KT_EXPECT_EQ(s.dps_credit, 1u);
	// a second counts 2^20 microseconds of credit
	p.dpp_rate = 1000000;
	p.dpp_burst = 10000000;
	s.dps_credit = 0;
	struct timeval now;
	microuptime(&now);
	s.dps_last[0] = (uint32_t)now.tv_sec - 1;
	s.dps_last[1] = (uint32_t)now.tv_usec;
	KT_EXPECT_EQ(dfw_police(&p, &s, 100, 0), 0);
	KT_EXPECT_GE(s.dps_credit, 1048576u - 100);
	KT_EXPECT_LT(s.dps_credit, 1048576u + 100000);
	// a percentage of the device speed
	p.dpp_flags = DPP_F_PERCENT;
	p.dpp_rate = 10;
	s.dps_credit = 0;
	microuptime(&now);
	s.dps_last[0] = (uint32_t)now.tv_sec - 1;
	s.dps_last[1] = (uint32_t)now.tv_usec;
	KT_EXPECT_EQ(dfw_police(&p, &s, 100, 1000000), 0);   // 10 % of 1,000,000 a second
	KT_EXPECT_GE(s.dps_credit, 104857u - 100);
	KT_EXPECT_LT(s.dps_credit, 104857u + 10000);
	KT_EXPECT_EQ(dfw_police(nullptr, &s, 100, 0), 0);
}

// The ring holds 400 entries, written downwards; the 401st replaces the
// oldest.
KTEST(Dfw, PacketLogRing)
{
	dfw_log_clear_all();
	uint8_t sum[DFW_SUMMARY_LEN] = {};
	be16enc(sum + 4, 1234);
	sum[31] = 0x40;
	for (int i = 0; i < 401; i++) {
		sum[12] = (uint8_t)i;
		dfw_log(0x10005, 35, sum, DPH_PROTO_INET, DFW_V_DISCARD, 7);
		if (i == 0)
			KT_EXPECT_EQ(dfw_log_last_entry, 399);
	}
	KT_EXPECT_EQ(dfw_log_n_entries, 400);
	KT_EXPECT_EQ(dfw_log_last_entry, 399);
	const struct dfw_log_entry *e = &dfw_log_entries[399];
	KT_EXPECT_EQ(e->summary[28 - 17], (uint8_t)400);
	KT_EXPECT_EQ(e->code, 7);
	KT_EXPECT_EQ(be16dec(e->index), 5u);
	uint16_t len;
	memcpy(&len, e->summary + 1, 2);
	KT_EXPECT_EQ(len, 1234u);
	KT_EXPECT_EQ(e->summary[50 - 17], 0x40);
	dfw_log_clear_all();
	KT_EXPECT_EQ(dfw_log_n_entries, 0);
}

// A change keeps counters by name; a byte-identical add changes nothing;
// two filters share one shared policer until the last goes.
// A policer long idle is full again: an idle time of 4096 seconds counts
// 2^32 microseconds, which 32 bits would wrap to nothing.
KTEST(Dfw, APolicerIdleForHoursIsFullAgain)
{
	struct dpp p = {};
	p.dpp_burst = 1500;
	p.dpp_rate = 1000;
	struct dps s = {};
	KT_EXPECT_EQ(dfw_police(&p, &s, 1500, 0), 0);
	KT_EXPECT_EQ(dfw_police(&p, &s, 1499, 0), 0);       // the bucket drained
	KT_EXPECT_EQ(s.dps_credit, 1u);
	pause("kt_dfw", 4096 * hz);
	KT_EXPECT_EQ(dfw_police(&p, &s, 100, 0), 0);
	KT_EXPECT_EQ(s.dps_credit, 1400u);
	KT_EXPECT_EQ(s.dps_oop_packets, 0u);
}

// A flood of 1000-byte packets, ten every tick of the virtual clock, far
// above a policer's 125,000 bytes a second: the policer passes its burst
// and then its rate, and after an idle time it passes what that time
// refilled, a whole second counting 2^20 microseconds. Each within 1 %.
KTEST(Dfw, APolicerUnderAFloodPassesWhatItsRateAdmits)
{
	ktdfw::remove_all();
	init(&P, DPH_PROTO_INET, 0, "flood");
	struct action_spec s = act(DPA_ACCEPT, 0, DPA_POLICE);
	const uint64_t rate = 125000, burst = 1000000;
	s.policer = policer(&P, "flood", rate, burst);
	term_begin(&P);
	term_end(&P, (int)action(&P, s));
	KT_ASSERT_EQ(ktdfw::install(21, P), 0);
	struct pkt k;
	make(&k, 17, SRC, 0, 1000);
	auto flood = [&](int seconds) {
		uint64_t passed = 0;
		for (int tick = 0; tick < seconds * hz; tick++) {
			for (int i = 0; i < 10; i++)
				passed += run(21, &k) == DFW_V_ACCEPT ? 1000 : 0;
			pause("kt_dfw", 1);
		}
		return passed;
	};
	auto within = [](uint64_t got, double want) { return got >= want * 0.99 && got <= want * 1.01; };
	pause("kt_dfw", 1);
	uint64_t first = flood(2);
	KT_EXPECT_TRUE(within(first, (double)burst + 2.0 * (double)rate));
	// Idle for three seconds and a half: 3 x 2^20 + 500,000 microseconds
	// of credit, then two seconds more of flood.
	pause("kt_dfw", 3 * hz + hz / 2);
	uint64_t second = flood(2);
	KT_EXPECT_TRUE(within(second, (double)rate * (3 * 1048576 + 500000) / 1e6 + 2.0 * (double)rate));
	// Read back through the statistics: offered and passed as counted.
	const struct dfw_filter *f = dfw_filter_lookup(21);
	KT_ASSERT_TRUE(f != nullptr && f->dps != nullptr);
	uint64_t offered = f->dps[0].dps_offered_bytes, oop = f->dps[0].dps_oop_bytes;
	KT_EXPECT_EQ(offered, (uint64_t)4 * hz * 10 * 1000);
	KT_EXPECT_EQ(offered - oop, first + second);
	ktdfw::remove_all();
}

// The assembler's prefix sets: one tree lookup takes what a term a prefix
// would, the sanitizer accepts the tree, and every key gets the verdict
// and code of the member it falls in (none: past the set, to the default),
// over members of many lengths and a failing protocol condition.
KTEST(Dfw, PrefixSetsAreOneTreeWithEachMembersAction)
{
	static struct prefix_rule set[300];
	uint32_t n = 0, seed = 12345;
	auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
	while (n < 300) {
		uint8_t plen = (uint8_t)(8 + next() % 25);   // /8 to /32
		uint32_t keep = prefix_mask32(plen);
		uint32_t v = next() & keep;
		bool overlaps = false;
		for (uint32_t i = 0; i < n && !overlaps; i++) {
			uint8_t m = set[i].plen < plen ? set[i].plen : plen;
			uint32_t k = prefix_mask32(m);
			overlaps = ((set[i].value ^ v) & k) == 0;
		}
		if (!overlaps)
			set[n++] = { v, plen, 0 };
	}
	ktdfw::remove_all();
	init(&P, DPH_PROTO_INET, 0, "set");
	for (uint32_t i = 0; i < n; i++)
		set[i].action = action(&P, act(i % 2 ? DPA_DISCARD : DPA_REJECT, (uint8_t)(i % 250)));
	term_begin(&P);
	eq8(&P, V4_PROTO, 6);
	KT_ASSERT_TRUE(term_prefix_set(&P, V4_DST, set, n));
	action_word(&P, action(&P, act(DPA_ACCEPT, 251)));
	KT_ASSERT_EQ(ktdfw::install(22, P), 0);
	struct pkt k;
	auto expect = [&](uint8_t proto, uint32_t dst) {
		uint8_t verdict = DFW_V_ACCEPT, code = 251;
		for (uint32_t i = 0; proto == 6 && i < n; i++) {
			uint32_t keep = prefix_mask32(set[i].plen);
			if ((dst & keep) == set[i].value) {
				verdict = i % 2 ? DFW_V_DISCARD : DFW_V_REJECT;
				code = (uint8_t)(i % 250);
			}
		}
		make(&k, proto, SRC);
		be32enc(k.key + V4_DST, dst);
		struct run_out o;
		return run(22, &k, &o) == verdict && o.code == code;
	};
	uint32_t wrong = 0;
	for (uint32_t i = 0; i < n; i++)
		wrong += !expect(6, set[i].value | (next() & ~prefix_mask32(set[i].plen)));
	for (uint32_t i = 0; i < 3000; i++)
		wrong += !expect(i % 10 ? 6 : 17, next());
	KT_EXPECT_EQ(wrong, 0u);
	// overlapping members cannot be one tree
	struct prefix_rule nested[2] = { { 0xc0000000, 8, 0 }, { 0xc0000200, 24, 0 } };
	init(&P, DPH_PROTO_INET, 0, "nested");
	term_begin(&P);
	KT_EXPECT_FALSE(term_prefix_set(&P, V4_DST, nested, 2));
	ktdfw::remove_all();
}

KTEST(Dfw, TableCarriesCountersAndSharesPolicers)
{
	ktdfw::remove_all();
	init(&P, DPH_PROTO_INET, 0, "f");
	uint32_t c1 = counter(&P, "kept"), c2 = counter(&P, "dropped");
	term_begin(&P);
	eq8(&P, V4_PROTO, 1);
	term_end(&P, (int)action(&P, act(DPA_ACCEPT, 0, DPA_COUNT, c1)));
	term_begin(&P);
	term_end(&P, (int)action(&P, act(DPA_ACCEPT, 0, DPA_COUNT, c2)));
	KT_ASSERT_EQ(ktdfw::install(11, P), 0);
	struct pkt k;
	make(&k, 1, SRC);
	run(11, &k);
	run(11, &k);
	make(&k, 6, SRC);
	run(11, &k);
	uint32_t gen = dfw_filter_lookup(11)->generation;
	// the same image again: nothing changes
	KT_EXPECT_EQ(ktdfw::install(11, P), 0);
	KT_EXPECT_EQ(dfw_filter_lookup(11)->generation, gen);
	KT_EXPECT_EQ(ktdfw::counter(11, "kept")->dpc_packets, 2u);
	// another program with one of the names
	init(&Q, DPH_PROTO_INET, 0, "f");
	uint32_t n1 = counter(&Q, "new"), n2 = counter(&Q, "kept");
	term_begin(&Q);
	eq8(&Q, V4_PROTO, 17);
	term_end(&Q, (int)action(&Q, act(DPA_ACCEPT, 0, DPA_COUNT, n1)));
	term_begin(&Q);
	term_end(&Q, (int)action(&Q, act(DPA_ACCEPT, 0, DPA_COUNT, n2)));
	KT_ASSERT_EQ(ktdfw::install(11, Q), 0);
	KT_EXPECT_NE(dfw_filter_lookup(11)->generation, gen);
	KT_EXPECT_EQ(ktdfw::counter(11, "kept")->dpc_packets, 2u);
	KT_EXPECT_EQ(ktdfw::counter(11, "kept")->dpc_bytes, 168u);
	KT_EXPECT_EQ(ktdfw::counter(11, "new")->dpc_packets, 0u);
	KT_EXPECT_TRUE(ktdfw::counter(11, "dropped") == nullptr);
	// the policer index table is in name order
	struct dfw_filter *f = dfw_filter_lookup(11);
	KT_EXPECT_EQ(f->seq[0][0], 1u);   // "kept" before "new"
	KT_EXPECT_EQ(f->seq[0][1], 0u);

	// one shared policer named by two filters
	for (uint32_t idx : { 12u, 13u }) {
		init(&P, DPH_PROTO_INET, 0, idx == 12 ? "a" : "b");
		struct action_spec s = act(DPA_ACCEPT, 0, DPA_POLICE);
		s.policer = policer(&P, "shared", 0, 100000, 0x08);
		action_word(&P, action(&P, s));
		KT_ASSERT_EQ(ktdfw::install(idx, P), 0);
	}
	struct dfw_sections sa, sb;
	dfw_sections_of(dfw_filter_lookup(12)->image, &sa);
	dfw_sections_of(dfw_filter_lookup(13)->image, &sb);
	struct dps *st = dfw_get_shared_policer_state(&sa.policers[0]);
	KT_ASSERT_TRUE(st != nullptr);
	KT_EXPECT_TRUE(dfw_get_shared_policer_state(&sb.policers[0]) == st);
	KT_EXPECT_EQ(dfw_shared_policer_refs(&sa.policers[0]), 2);
	run(12, &k);
	run(13, &k);
	KT_EXPECT_EQ(st->dps_offered_packets, 2u);
	KT_EXPECT_EQ(st->dps_passed_packets, 2u);
	struct dpp keep = sa.policers[0];
	KT_EXPECT_EQ(dfw_request(DFW_OP_DELETE, 2, 12, 0, nullptr, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(dfw_shared_policer_refs(&keep), 1);
	KT_EXPECT_EQ(dfw_get_shared_policer_state(&keep)->dps_offered_packets, 2u);
	KT_EXPECT_EQ(dfw_request(DFW_OP_DELETE, 2, 13, 0, nullptr, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(dfw_shared_policer_refs(&keep), -1);

	// refused requests
	KT_EXPECT_EQ(ktdfw::install(0, P), EINVAL);
	KT_EXPECT_EQ(ktdfw::install(0xffff, P), EINVAL);
	KT_EXPECT_EQ(dfw_request(DFW_OP_DELETE, 2, 4242, 0, nullptr, nullptr, nullptr, nullptr), ENOENT);
	KT_EXPECT_EQ(dfw_request(6, 2, 11, 0, nullptr, nullptr, nullptr, nullptr), EOPNOTSUPP);
	uint32_t next = 0;
	struct dph *img = nullptr;
	KT_EXPECT_EQ(dfw_request(DFW_OP_GETNEXT, 2, 1, 0, nullptr, &next, nullptr, &img), 0);
	KT_EXPECT_EQ(next, 11u);
	ktdfw::remove_all();
}

// Counter records ten at a time in name order; a policer as three records;
// clearing one named counter leaves the others.
KTEST(Dfw, CounterRecordsPagedAndCleared)
{
	ktdfw::remove_all();
	init(&P, DPH_PROTO_INET, 0, "many");
	char name[8];
	for (int i = 24; i >= 0; i--) {
		snprintf(name, sizeof(name), "c%02d", i);
		counter(&P, name);
	}
	struct action_spec s = act(DPA_ACCEPT, 0, DPA_COUNT | DPA_POLICE, 24);   // "c00"
	s.policer = policer(&P, "pol", 0, 100000);
	action_word(&P, action(&P, s));
	KT_ASSERT_EQ(ktdfw::install(14, P), 0);
	struct pkt k;
	make(&k, 1, SRC);
	run(14, &k);
	const struct dfw_filter *f = dfw_filter_lookup(14);
	struct {
		uint32_t start, records;
		const char *first;
	} pages[] = { { 0, 10, "c00" }, { 10, 10, "c10" }, { 20, 5, "c20" }, { 25, 0, nullptr } };
	for (auto &pg : pages) {
		uint8_t *out = nullptr;
		uint32_t len = 0;
		KT_EXPECT_EQ(dfw_counter_get(f, nullptr, 0, pg.start, 0, false, &out, &len), 0);
		KT_EXPECT_EQ(len, pg.records * (uint32_t)sizeof(struct dfw_counter_rec));
		if (pg.first != nullptr && out != nullptr) {
			auto *r = reinterpret_cast<const struct dfw_counter_rec *>(out);
			KT_EXPECT_STREQ(r->name, pg.first);
			KT_EXPECT_EQ(r->name_len, 4);
			uint64_t packets = r->packets;     // a packed field: read, not bound
			KT_EXPECT_EQ(packets, pg.start == 0 ? 1u : 0u);
		}
		if (out != nullptr)
			free(out, M_TEMP);
	}
	uint8_t *out = nullptr;
	uint32_t len = 0;
	KT_EXPECT_EQ(dfw_counter_get(f, nullptr, 0, 0, 1, true, &out, &len), 0);
	KT_ASSERT_EQ(len, 3 * (uint32_t)sizeof(struct dfw_counter_rec));
	auto *r = reinterpret_cast<const struct dfw_counter_rec *>(out);
	KT_EXPECT_EQ(r[0].which, 0);
	KT_EXPECT_EQ(r[1].which, 1);
	uint64_t offered = r[1].packets, passed = r[2].packets;   // packed fields: read, not bound
	KT_EXPECT_EQ(offered, 1u);
	KT_EXPECT_EQ(passed, 1u);
	free(out, M_TEMP);
	run(14, &k);
	KT_EXPECT_EQ(dfw_counter_reset(DFW_WHERE_KERNEL, 14, "c00", 3, 0), 0);
	KT_EXPECT_EQ(ktdfw::counter(14, "c00")->dpc_packets, 0u);
	KT_EXPECT_EQ(dfw_counter_reset(DFW_WHERE_KERNEL, 14, "zz", 2, 0), ENOENT);
	KT_EXPECT_EQ(dfw_counter_reset(DFW_WHERE_KERNEL, 4242, nullptr, 0, 0), ENOENT);
	ktdfw::remove_all();
}

// A clear of every filter sleeps after each 256 and still clears them all;
// a clear asked for while one sleeps returns at once.
KTEST(Dfw, ClearOfEveryFilterYieldsAndClearsThemAll)
{
	ktdfw::remove_all();
	init(&P, DPH_PROTO_INET, 0, "each");
	counter(&P, "c0");
	action_word(&P, action(&P, act(DPA_ACCEPT, 0, DPA_COUNT, 0)));
	const uint32_t n = 300;
	for (uint32_t i = 1; i <= n; i++)
		KT_ASSERT_EQ(ktdfw::install(1000 + i, P), 0);
	struct pkt k;
	make(&k, 1, SRC);
	for (uint32_t i = 1; i <= n; i++)
		run(1000 + i, &k);
	busy_clearing = 1;
	KT_EXPECT_EQ(dfwstats_reset(DFW_WHERE_KERNEL, 0, nullptr, 0, 0), 0);
	KT_EXPECT_EQ(ktdfw::counter(1001, "c0")->dpc_packets, 1u);
	busy_clearing = 0;
	KT_EXPECT_EQ(dfwstats_reset(DFW_WHERE_KERNEL, 0, nullptr, 0, 0), 0);
	KT_EXPECT_EQ(yield_count, n);
	KT_EXPECT_EQ(busy_clearing, 0);
	for (uint32_t i = 1; i <= n; i++)
		KT_EXPECT_EQ(ktdfw::counter(1000 + i, "c0")->dpc_packets, 0u);
	ktdfw::remove_all();
}

namespace {

// A small generator of the programs the decoded form must run as their
// words do: terms of compares of every class, mode and sense, with prefix
// sets, next-term chains, routing instances and actions of every flag.
struct diff_rng {
	uint64_t s;
	uint32_t next()
	{
		s = s * 6364136223846793005ull + 1442695040888963407ull;
		return (uint32_t)(s >> 33);
	}
	uint32_t below(uint32_t n) { return next() % n; }
};

struct diff_field {
	uint32_t off, width, value;
};

struct diff_program {
	struct program p;
	struct diff_field fields[64];
	uint32_t nfields;
	uint32_t term_starts[16];
	uint32_t nterms;
};

struct diff_program DP;

void diff_note(struct diff_program *d, uint32_t off, uint32_t width, uint32_t value)
{
	if (d->nfields < 64)
		d->fields[d->nfields++] = { off, width, value };
}

void diff_make(struct diff_program *d, diff_rng &r)
{
	struct program *p = &d->p;
	d->nfields = d->nterms = 0;
	init(p, DPH_PROTO_INET, 2, "diff");   // a 35-byte key
	uint32_t c[3] = { counter(p, "c0"), counter(p, "c1"), counter(p, "c2") };
	uint32_t pol = policer(p, "p", 1000, 1500, r.below(2) ? 0 : 0x08, (uint8_t)r.below(2));
	uint32_t ri[2] = { routing_instance(p, DPR_KIND_INSTANCE, 0), routing_instance(p, 5, 9) };
	const uint32_t flag_set[] = { DPA_COUNT, DPA_LOG, DPA_MARK, DPA_POLICE, DPA_SET_DSCP };
	uint32_t acts[8], nacts = 1 + r.below(8);
	for (uint32_t i = 0; i < nacts; i++) {
		struct action_spec s = act((uint8_t)r.below(5), (uint8_t)r.below(256));
		for (uint32_t f : flag_set)
			if (r.below(3) == 0)
				s.flags |= f;
		s.counter = c[r.below(3)];
		s.policer = pol;
		s.ri = ri[r.below(2)];
		s.dscp = (uint8_t)r.below(64);
		if (r.below(2)) {
			s.flags2 = DPA_F2_CLASS;
			s.fclass = (uint8_t)r.below(256);
		}
		acts[i] = action(p, s);
	}
	// half the programs have runs of terms comparing the same fields, each
	// its own values from a few (the decoded program scans them as rows)
	struct {
		uint32_t off, cls, plen, pool[3];
	} like[4];
	uint32_t nlike = r.below(2) ? 1 + r.below(4) : 0;
	for (uint32_t j = 0; j < nlike; j++) {
		like[j].off = r.below(28);
		like[j].cls = r.below(4);
		like[j].plen = r.below(33);
		for (uint32_t &v : like[j].pool)
			v = r.next();
	}
	uint32_t nterms = 1 + r.below(12);
	for (uint32_t t = 0; t < nterms; t++) {
		if (d->nterms < 16)
			d->term_starts[d->nterms++] = here(p);
		term_begin(p);
		if (nlike != 0 && r.below(4) != 0) {
			for (uint32_t j = 0; j < nlike; j++) {
				uint32_t off = like[j].off, v = like[j].pool[r.below(3)];
				switch (like[j].cls) {
				case 0: eq8(p, off, (uint8_t)v); diff_note(d, off, 1, v & 0xff); break;
				case 1: eq16(p, off, (uint16_t)v); diff_note(d, off, 2, v & 0xffff); break;
				case 2: eq32(p, off, v); diff_note(d, off, 4, v); break;
				default: prefix32(p, off, v, like[j].plen); diff_note(d, off, 4, v); break;
				}
			}
			term_end(p, r.below(5) == 0 ? -1 : (int)acts[r.below(nacts)]);
			continue;
		}
		if (r.below(6) == 0) {
			// a prefix set over the source
			struct prefix_rule set[8];
			uint32_t n = 1 + r.below(8);
			for (uint32_t i = 0; i < n; i++) {
				uint32_t v = 0xc0000000u | (r.below(16) << 20) | (r.below(4) << 8);
				set[i] = { v, (uint8_t)(8 + r.below(25)), acts[r.below(nacts)] };
				diff_note(d, V4_SRC, 4, v);
			}
			if (!term_prefix_set(p, V4_SRC, set, n))
				p->overflow = true;
			continue;
		}
		uint32_t conds = r.below(5), patch[4], npatch = 0;
		for (uint32_t i = 0; i < conds; i++) {
			uint32_t off = r.below(31), v = r.next();
			switch (r.below(7)) {
			case 0: eq8(p, off, (uint8_t)v); diff_note(d, off, 1, v & 0xff); break;
			case 1: eq16(p, off, (uint16_t)v); diff_note(d, off, 2, v & 0xffff); break;
			case 2: eq32(p, off, v); diff_note(d, off, 4, v); break;
			case 3: prefix32(p, off, v, r.below(33)); diff_note(d, off, 4, v); break;
			case 4: any8(p, off, (uint8_t)v); break;
			case 5:
			case 6:
				// a compare at the offset the one before set (byte 16 on;
				// sometimes whatever came before, another term's last)
				if (r.below(3) != 0) {
					eq8(p, 16, 6);
					diff_note(d, 16, 1, 6);
				}
				if (npatch < 4)
					patch[npatch++] = emit(p, r.below(2) ? w_cmp16p(r.below(4), r.below(2), 0, (uint16_t)v)
									       : w_mcmp8p(r.below(4), r.below(2), 0, (uint8_t)(v >> 8),
										   (uint8_t)v));
				break;
			}
		}
		term_end(p, r.below(5) == 0 ? -1 : (int)acts[r.below(nacts)]);
		for (uint32_t i = 0; i < npatch; i++) {
			uint32_t skip = here(p) - (patch[i] + 1);
			p->text[patch[i]] = (p->text[patch[i]] & ~(0x3ffu << 6)) | ((skip & 0x3ff) << 6);
		}
	}
	term_begin(p);
	term_end(p, r.below(2) ? -1 : (int)acts[0]);
	// every mode and sense of the term compares (fewer where the runs of
	// like terms would be broken up)
	for (uint32_t i = 0; i < p->ntext; i++) {
		uint32_t w = p->text[i], wc = w & 7;
		if ((wc == 1 || wc == 3 || wc == 6 || wc == 7) && r.below(nlike != 0 ? 12 : 3) == 0)
			p->text[i] = (w & ~0x38u) | (r.below(8) << 3);
		if (wc == 7 || wc == 3 || wc == 6)
			i += wc == 7 ? 2 : 1;
	}
	for (uint32_t i = 0; i < p->nactions; i++)
		if (p->actions[i].dpa_kind == DPA_NEXT_TERM)
			p->actions[i].dpa_next = d->term_starts[r.below(d->nterms)];
}

} // namespace

// The decoded program does what the words do: for generated programs of
// every compare class, mode and sense, trees, next terms and actions, each
// key gives the same verdict, outputs, statistics, counters and log.
KTEST(Dfw, DecodedRunsAsTheWordsDo)
{
	ktdfw::remove_all();
	diff_rng r = { 0x5eed };
	int programs = 0, runs = 0, tries = 0, scanned = 0, led = 0;
	while (programs < 300 && tries < 20000) {
		tries++;
		diff_make(&DP, r);
		if (DP.p.overflow || ktdfw::install(40, DP.p) != 0)
			continue;
		const struct dfw_filter *f = dfw_filter_lookup(40);
		KT_ASSERT_TRUE(f != nullptr && f->prog != nullptr);
		programs++;
		scanned += f->prog->nscans != 0;
		led += f->prog->lead != nullptr;
		for (int k = 0; k < 40; k++) {
			struct pkt key;
			make(&key, (uint8_t)r.below(256), r.next(), (uint8_t)r.below(256), (uint16_t)(40 + r.below(1400)));
			for (uint32_t i = 0; i < 35; i++)
				if (r.below(3) == 0)
					key.key[i] = (uint8_t)r.next();
			for (uint32_t i = 0; i < DP.nfields; i++)
				if (r.below(2)) {
					const struct diff_field &x = DP.fields[i];
					for (uint32_t b = 0; b < x.width; b++)
						key.key[x.off + b] = (uint8_t)(x.value >> (8 * (x.width - 1 - b)));
				}
			const char *why;
			bool same = ktdfw::runs_agree(f, key.key, key.sum, (int)r.below(2), &why);
			KT_EXPECT_TRUE(same);
			if (!same) {
				printf("program %d key %d: %s\n", programs, k, why);
				ktdfw::remove_all();
				return;
			}
			runs++;
		}
		ktdfw::remove_all();
	}
	KT_EXPECT_GE(programs, 100);
	KT_EXPECT_GE(runs, 40 * 100);
	// runs of like terms were scanned in a good share of them
	KT_EXPECT_GE(scanned, 50);
	// and some are one scan, run without the walk
	KT_EXPECT_GE(led, 1);
	ktdfw::remove_all();
}

// A filter of like terms whose every end is a plain terminal or a discard
// runs as one scan: each row, the end for none, the catch-all's kind; a
// catch-all that logs keeps the walk. Both ways as the words do.
KTEST(Dfw, AScanOfPlainTermsRunsAsTheWordsDo)
{
	constexpr uint32_t ROWS = 6;
	const struct {
		const char *name;
		int end;                      // -1 discard, else the catch-all's flags
		bool lead;
	} ends[] = {
		{ "discard", -1, true },
		{ "counted accept", DPA_COUNT, true },
		{ "logged accept", DPA_COUNT | DPA_LOG, false },
	};
	for (const auto &e : ends) {
		ktdfw::remove_all();
		init(&P, DPH_PROTO_INET, 0, "rows");
		uint32_t hit = counter(&P, "hit"), rest = counter(&P, "rest");
		int other = e.end < 0 ? -1 : (int)action(&P, act(DPA_ACCEPT, 0, (uint32_t)e.end, rest));
		for (uint32_t i = 0; i < ROWS; i++) {
			term_begin(&P);
			eq8(&P, V4_PROTO, 6);
			prefix32(&P, V4_SRC, 0xc6330000u | (i << 8), 24);
			// an action a terminal: each row its own, one counter
			term_end(&P, (int)action(&P, act(DPA_REJECT, 13, DPA_COUNT, hit)));
		}
		term_begin(&P);
		term_end(&P, other);
		KT_ASSERT_EQ(ktdfw::install(41, P), 0);
		const struct dfw_filter *f = dfw_filter_lookup(41);
		KT_ASSERT_TRUE(f != nullptr && f->prog != nullptr);
		KT_EXPECT_EQ(f->prog->lead != nullptr, e.lead);
		struct {
			uint8_t proto;
			uint32_t src;
			uint8_t verdict;              // DFW_V_ACCEPT: the end's
		} keys[] = {
			{ 6, 0xc6330007, DFW_V_REJECT },                  // the first row
			{ 6, 0xc6330000u | ((ROWS - 1) << 8), DFW_V_REJECT },   // the last
			{ 6, 0xc6330000u | (ROWS << 8), DFW_V_ACCEPT },     // none: the end
			{ 17, 0xc6330007, DFW_V_ACCEPT },                   // the first field differs
		};
		uint64_t hits = 0, others = 0;
		for (const auto &k : keys) {
			struct pkt p;
			make(&p, k.proto, k.src);
			const char *why;
			for (int out = 0; out < 2; out++) {
				bool same = ktdfw::runs_agree(f, p.key, p.sum, out, &why);
				if (!same)
					printf("    %s, %08x, output %d: %s\n", e.name, k.src, out, why);
				KT_EXPECT_TRUE(same);
			}
			uint8_t want = k.verdict != DFW_V_ACCEPT ? k.verdict : e.end < 0 ? DFW_V_DISCARD : DFW_V_ACCEPT;
			struct run_out o;
			KT_EXPECT_EQ(run(41, &p, &o), want);
			KT_EXPECT_EQ(o.code, want == DFW_V_REJECT ? 13 : 0);
			// each runs_agree leaves its run's counts, as run() does
			hits += want == DFW_V_REJECT ? 3 : 0;
			others += want == DFW_V_ACCEPT ? 3 : 0;
		}
		KT_EXPECT_EQ(ktdfw::counter(41, "hit")->dpc_packets, hits);
		KT_EXPECT_EQ(ktdfw::counter(41, "rest")->dpc_packets, others);
	}
	ktdfw::remove_all();
}
