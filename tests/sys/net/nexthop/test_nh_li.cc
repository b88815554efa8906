// li and le next hops through rnh_request: the support probe, life on a
// unit's family, the encapsulation's address bounds, and le next hops
// bound to a device of type 141 with their index from the layer-2
// handlers.
#include "schema/rnhld.h"
#include "sys/net/nexthop/rnh_li.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/vpls_lenh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/net/nh_fixture.h"

using namespace nhtest;

namespace {

void install_li(bool replicated = false)
{
	install(replicated);
	struct rnh_kind_ops k = rnh_kind_hooks;
	for (uint8_t kind = RNH_LI_FIRST; kind <= RNH_LE; kind++)
		k.kind_request[kind] = rnh_li_kind_request;
	rnh_kind_ops_register(&k);
}

struct rnh_req_t li(int op, uint8_t kind, uint8_t af, uint32_t ifl, struct rnh_t **out, uint32_t value = 0)
{
	struct rnh_req_t r = req(op, kind, 0, out);
	r.rnh_req_af = af;
	r.rnh_req_ifl_index = ifl;
	r.rnh_req_aux = value;
	return r;
}

bool log_has(u_int seq, const char *text)
{
	static char got[4096];
	mbt::log_since(seq, got, sizeof(got));
	return strstr(got, text) != nullptr;
}

// An address holder of one element whose image is len bytes long.
struct holder {
	uint8_t sa[32];
	sockaddr_idl_rec el;
	void make(idl_list<sockaddr_idl_rec> *l, uint8_t len, uint8_t fill)
	{
		memset(sa, fill, sizeof(sa));
		sa[0] = len;
		sa[1] = 2;
		memset(&el, 0, sizeof(el));
		el.sa.set(sa);
		l->ptr.set(&el);
		l->count = 1;
	}
};

} // namespace

// Unit 0 and family 0 only probe for support: nothing is made.
KTEST(NhLi, SupportProbe)
{
	install_li();
	int fd = kt_klog_open();
	static const struct {
		uint8_t kind;
		const char *line;
	} cases[] = {
		{ RNH_LINH, "rnh_li_add: LINH - ifl=0 af=0 detection SUCCESS" },
		{ RNH_LINH2, "rnh_li_add: LINH - ifl=0 af=0 detection SUCCESS" },
		{ RNH_LIMD, "rnh_limd_add: LIMD - ifl=0 af=0 detection SUCCESS" },
	};
	for (const auto &c : cases) {
		struct rnh_t *out = reinterpret_cast<struct rnh_t *>(1);
		u_int seq = msgbufp->write_seq;
		struct rnh_req_t r = li(RNH_OP_ADD, c.kind, 0, 0, &out);
		out = reinterpret_cast<struct rnh_t *>(1);
		KT_EXPECT_EQ(rnh_li_kind_request(&r, nullptr), 0);
		KT_EXPECT_TRUE(out == nullptr);
		KT_EXPECT_TRUE(log_has(seq, c.line));
	}
	if (fd >= 0)
		kt_klog_close(fd);
}

// A LINH next hop on a unit's family: refused families, the value, the
// move to family 0 (only the unit remembered), the delete.
KTEST(NhLi, LinhLife)
{
	install_li();
	struct ifl_t *l = make_unit(21, 2);
	struct rnh_t *out;
	// Family 51 and one the unit lacks: ENOENT; past 80 the dispatcher refuses.
	static const struct {
		uint8_t af;
		int error;
	} refused[] = { { 51, ENOENT }, { 28, ENOENT }, { 81, EINVAL } };
	for (const auto &c : refused)
		KT_EXPECT_EQ(run(li(RNH_OP_ADD, RNH_LINH, c.af, l->ifl_index, &out, 7)), c.error);
	struct rnh_req_t r = li(RNH_OP_ADD, RNH_LINH, 2, l->ifl_index, &out, 0x1234);
	r.rnh_req_uflags = RNH_LI_UF_COPY;
	KT_ASSERT_EQ(run(r), 0);
	KT_ASSERT_TRUE(out != nullptr);
	struct rnh_t *nh = out;
	KT_EXPECT_EQ(nh->rnh_type, RNH_LINH);
	KT_EXPECT_TRUE(nh->rnh_iff == iff_get_by_index(2, l->ifl_index));
	KT_EXPECT_EQ(rnh_li_value(nh), 0x1234u);
	KT_EXPECT_EQ(nh->rnh_uflags & RNH_LI_UF_COPY, RNH_LI_UF_COPY);
	KT_EXPECT_TRUE(nh->rnh_output == ifoutput_discard);
	KT_EXPECT_TRUE(rnh_iff_list_head(rnh_iff_find_list(l->ifl_index, 2)) == nh);
	KT_EXPECT_EQ(nh->rnh_refcnt, 1u);
	uint32_t index = nh->rnh_index;
	// A change stores the value and tells every client.
	int changes = rec.change;
	struct rnh_req_t c = li(RNH_OP_CHANGE, RNH_LINH, 2, l->ifl_index, &out, 0x99);
	c.rnh_req_index = index;
	KT_EXPECT_EQ(run(c), 0);
	KT_EXPECT_EQ(rnh_li_value(nh), 0x99u);
	KT_EXPECT_GT(rec.change, changes);
	// A change to a family the unit lacks is refused and changes nothing.
	c = li(RNH_OP_CHANGE, RNH_LINH, 28, l->ifl_index, &out, 5);
	c.rnh_req_index = index;
	KT_EXPECT_EQ(run(c), ENOENT);
	KT_EXPECT_EQ(rnh_li_value(nh), 0x99u);
	// Delete drops the creation reference: the next hop goes with it and
	// leaves its family's list.
	c = li(RNH_OP_DELETE, RNH_LINH, 2, l->ifl_index, &out);
	c.rnh_req_index = index;
	KT_EXPECT_EQ(run(c), 0);
	KT_EXPECT_TRUE(nhid_lookup_idx(index) != nh);
	KT_EXPECT_TRUE(rnh_iff_find_list(l->ifl_index, 2) == nullptr);
	// Direct calls: a delete without next hop and an unknown operation.
	struct rnh_li_args a;
	memset(&a, 0, sizeof(a));
	a.kind = RNH_LINH;
	a.op = RNH_OP_DELETE;
	KT_EXPECT_EQ(rnh_li_request(&a), EINVAL);
	a.op = RNH_OP_GET;
	KT_EXPECT_EQ(rnh_li_request(&a), EOPNOTSUPP);
	a.op = RNH_OP_CHANGE;
	KT_EXPECT_EQ(rnh_li_request(&a), 0);
}

// A LINH next hop of family 0 remembers only its unit; a family that goes
// away leaves a listed one without family record.
KTEST(NhLi, LinhWithoutFamily)
{
	install_li();
	struct ifl_t *l = make_unit(22, 2);
	struct rnh_t *out;
	KT_ASSERT_EQ(run(li(RNH_OP_ADD, RNH_LINH2, 0, l->ifl_index, &out, 1)), 0);
	KT_EXPECT_TRUE(out->rnh_iff == nullptr);
	KT_EXPECT_EQ(out->rnh_ifl_index, l->ifl_index);
	KT_ASSERT_EQ(run(li(RNH_OP_ADD, RNH_LINH, 2, l->ifl_index, &out, 1)), 0);
	struct rnh_t *listed = out;
	rnh_iff_delete_notify(listed->rnh_iff);
	KT_EXPECT_TRUE(listed->rnh_iff == nullptr);
}

// The encapsulation's address images hold at most 16 bytes; a refused
// change keeps the old encapsulation and family.
KTEST(NhLi, LimdAddressBound)
{
	install_li();
	struct ifl_t *l = make_unit(23, 2);
	struct ifl_t *l6 = make_unit(24, 28);
	iff_attach(l6, iftest::new_iff(2));
	static const struct {
		uint8_t src_len, dst_len;
		int error;
	} cases[] = { { 16, 8, 0 }, { 8, 16, 0 }, { 17, 8, EINVAL }, { 8, 17, EINVAL } };
	for (const auto &cs : cases) {
		rnh_limd_info_rec info;
		memset(&info, 0, sizeof(info));
		holder s, d;
		s.make(&info.rlmi_src_addrs, cs.src_len, 0xa1);
		d.make(&info.rlmi_dst_addrs, cs.dst_len, 0xb2);
		info.rlmi_flags = 1;
		info.rlmi_dst_port = 4000;
		info.rlmi_src_port = 5000;
		info.rlmi_ttl = 9;
		struct rnh_t *out;
		struct rnh_req_t r = li(RNH_OP_ADD, RNH_LIMD, 2, l->ifl_index, &out);
		r.rnh_req_info = &info;
		r.rnh_req_info_sel = 13;
		KT_EXPECT_EQ(run(r), cs.error);
		if (cs.error != 0) {
			KT_EXPECT_TRUE(out == nullptr);
			continue;
		}
		const struct rnh_limd_encap *e = rnh_limd_encap_of(out);
		KT_ASSERT_TRUE(e != nullptr);
		KT_EXPECT_EQ(e->src[0], cs.src_len);
		KT_EXPECT_EQ(e->dst[0], cs.dst_len);
		KT_EXPECT_EQ(e->src[cs.src_len - 1], 0xa1);
		KT_EXPECT_EQ(e->dst_port, 4000);
		KT_EXPECT_EQ(e->ttl, 9);
		// A change moving it to another unit with a 17-byte address: refused,
		// nothing moves.
		struct rnh_t *nh = out;
		info.rlmi_af = 2;
		holder big;
		big.make(&info.rlmi_src_addrs, 17, 0xcc);
		struct rnh_req_t c = li(RNH_OP_CHANGE, RNH_LIMD, 2, l6->ifl_index, &out);
		c.rnh_req_index = nh->rnh_index;
		c.rnh_req_info = &info;
		c.rnh_req_info_sel = 13;
		KT_EXPECT_EQ(run(c), EINVAL);
		KT_EXPECT_EQ(e->src[0], cs.src_len);
		KT_EXPECT_TRUE(nh->rnh_iff == iff_get_by_index(2, l->ifl_index));
		// Without a source holder the old source image stays; the move is made.
		info.rlmi_src_addrs.count = 0;
		info.rlmi_ttl = 3;
		KT_EXPECT_EQ(run(c), 0);
		KT_EXPECT_EQ(e->src[0], cs.src_len);
		KT_EXPECT_EQ(e->ttl, 3);
		KT_EXPECT_TRUE(nh->rnh_iff == iff_get_by_index(2, l6->ifl_index));
	}
	// LIMD needs a family record: family 0 is not enough.
	struct rnh_t *out;
	KT_EXPECT_EQ(run(li(RNH_OP_ADD, RNH_LIMD, 0, l->ifl_index, &out)), ENOENT);
}

namespace {

struct le_rec {
	int adds, deletes, releases;
	uint32_t wanted, given, released;
	int fail;
};
le_rec le;

const struct rnh_le_handlers le_handlers = {
	.op = [](struct rnh_t *, int op) { (op == RNH_OP_ADD ? le.adds : le.deletes)++; },
	.index_alloc = [](uint32_t *p) {
		le.wanted = *p;
		if (le.fail)
			return ENOSPC;
		*p = le.given;
		return 0;
	},
	.index_release = [](uint32_t *p) {
		le.releases++;
		le.released = *p;
	},
};

struct ifd_t *le_device(const char *name, uint16_t type, uint32_t gen)
{
	struct ifd_t *d = iftest::new_ifd(name, type);
	d->ifd_gen = gen;
	ifd_attach(d);
	return d;
}

struct le_msg {
	struct rnh_msg_item items[3];
	struct rnh_msg msg;
	void make(uint32_t seq, uint32_t dev, uint32_t gen, bool with_seq = true)
	{
		memset(this, 0, sizeof(*this));
		uint8_t n = 0;
		if (with_seq)
			items[n++] = { RNH_ITEM_SEQ_NO, 4, seq, 0, nullptr };
		items[n++] = { RNH_ITEM_PIP_INDEX, 2, dev, 0, nullptr };
		items[n++] = { RNH_ITEM_PIP_GEN, 4, gen, 0, nullptr };
		msg = { 0, 0, n, items };
	}
};

} // namespace

// le next hops: the handler table, the device checks, the index through
// the handlers, the change of the sequence number and the delete.
KTEST(NhLi, LeLife)
{
	install_li();
	memset(&le, 0, sizeof(le));
	// The test's handlers in place of the layer-2 code's.
	rnh_le_procs = nullptr;
	KT_EXPECT_EQ(rnh_le_register_callback(&le_handlers), 0);
	KT_EXPECT_EQ(rnh_le_register_callback(&le_handlers), EEXIST);
	KT_ASSERT_TRUE(rnh_le_procs == &le_handlers);
	struct ifd_t *dev = le_device("lsi-le0", RNH_LE_DEVTYPE, 5);
	struct ifd_t *other = le_device("lsi-le1", 29, 5);
	rnh_le_info_rec info;
	memset(&info, 0, sizeof(info));
	holder a;
	a.make(&info.rlei_addrs, 8, 0x42);
	info.rlei_value = 0x77;
	struct rnh_t *out;
	le_msg m;
	auto le_req = [&](int op, uint32_t index) {
		struct rnh_req_t r = req(op, RNH_LE, index, &out, &m.msg);
		r.rnh_req_info = &info;
		r.rnh_req_info_sel = 15;
		return r;
	};
	// Refusals: another device type or an older generation (35), a missing
	// device item (22), a missing table (2), no information (22).
	static const struct {
		bool right_dev;
		uint32_t gen;
		bool drop_dev_item;
		int error;
	} refused[] = { { false, 5, false, EDEADLK }, { true, 4, false, EDEADLK }, { true, 5, true, EINVAL } };
	for (const auto &c : refused) {
		m.make(1, (c.right_dev ? dev : other)->ifd_index, c.gen);
		if (c.drop_dev_item)
			m.msg.nitems = 2;   // without the generation
		KT_EXPECT_EQ(run(le_req(RNH_OP_ADD, 0)), c.error);
	}
	m.make(1, dev->ifd_index, 5);
	struct rnh_req_t r = le_req(RNH_OP_ADD, 0);
	r.rnh_req_rtb_index = 4000;
	KT_EXPECT_EQ(run(r), ENOENT);
	r = le_req(RNH_OP_ADD, 0);
	r.rnh_req_info = nullptr;
	KT_EXPECT_EQ(run(r), EINVAL);
	// Another selector's records are not le information.
	r = le_req(RNH_OP_ADD, 0);
	r.rnh_req_info_sel = 13;
	KT_EXPECT_EQ(run(r), EINVAL);
	KT_EXPECT_EQ(le.adds, 0);
	// The handler's platform index maps to the next-hop index.
	uint32_t m_ext = nhid_get_rnhtable_ext_maxindex();
	le.given = 0x8005;
	m.make(10, dev->ifd_index, 5);
	KT_ASSERT_EQ(run(le_req(RNH_OP_ADD, 0)), 0);
	KT_ASSERT_TRUE(out != nullptr);
	struct rnh_t *nh = out;
	KT_EXPECT_EQ(le.wanted, 0u);
	KT_EXPECT_EQ(nh->rnh_index, 0x8005u + m_ext - 0x8000u);
	KT_EXPECT_EQ(rnh_le_platform_index(nh->rnh_index), 0x8005u);
	KT_EXPECT_EQ(le.adds, 1);
	const struct rnh_le_t *x = rnh_le_of(nh);
	KT_EXPECT_EQ(x->rnhle_seq, 10u);
	KT_EXPECT_EQ(x->rnhle_value, 0x77u);
	KT_EXPECT_EQ(x->rnhle_dev_index, dev->ifd_index);
	KT_EXPECT_EQ(x->rnhle_dev_gen, 5u);
	KT_EXPECT_EQ(x->rnhle_addr[0], 8);
	struct rtb *t = rt_table_get(2, 0);
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_EQ(t->rtb_le_nhs, 1u);
	// A change on the master adds the message's sequence number; an
	// unchanged change tells nobody.
	int changes = rec.change;
	m.make(3, dev->ifd_index, 5);
	KT_EXPECT_EQ(run(le_req(RNH_OP_CHANGE, nh->rnh_index)), 0);
	KT_EXPECT_EQ(x->rnhle_seq, 13u);
	KT_EXPECT_GT(rec.change, changes);
	changes = rec.change;
	m.make(0, dev->ifd_index, 5);
	KT_EXPECT_EQ(run(le_req(RNH_OP_CHANGE, nh->rnh_index)), 0);
	KT_EXPECT_EQ(rec.change, changes);
	// A 17-byte address is refused and keeps the old one.
	a.make(&info.rlei_addrs, 17, 0x43);
	KT_EXPECT_EQ(run(le_req(RNH_OP_CHANGE, nh->rnh_index)), EINVAL);
	KT_EXPECT_EQ(x->rnhle_addr[0], 8);
	// A failed index leaves nothing behind.
	le.fail = 1;
	a.make(&info.rlei_addrs, 8, 0x42);
	m.make(1, dev->ifd_index, 5);
	KT_EXPECT_EQ(run(le_req(RNH_OP_ADD, 0)), ENOMEM);
	le.fail = 0;
	KT_EXPECT_EQ(le.adds, 1);
	// Delete tells the handler, drops the record; a second delete on the
	// master finds no next hop.
	uint32_t index = nh->rnh_index;
	KT_EXPECT_EQ(run(le_req(RNH_OP_DELETE, index)), 0);
	KT_EXPECT_EQ(le.deletes, 1);
	KT_EXPECT_TRUE(nhid_lookup_idx(index) != nh);
	KT_EXPECT_EQ(t->rtb_le_nhs, 0u);
	KT_EXPECT_EQ(run(le_req(RNH_OP_DELETE, index)), ENOENT);
	KT_EXPECT_EQ(le.deletes, 1);
	r = le_req(RNH_OP_GET + 2, 0);
	KT_EXPECT_EQ(rnh_le_request(&r, nullptr), EOPNOTSUPP);
	KT_EXPECT_EQ(rnh_le_request(nullptr, nullptr), EINVAL);
}

// The sequence-number item: required on a replicated engine, 0 on the
// master when absent.
KTEST(NhLi, LeSequenceItem)
{
	le_msg m;
	m.make(0, 1, 1, false);
	static const struct {
		bool replicated;
		int error;
	} cases[] = { { false, 0 }, { true, EINVAL } };
	for (const auto &c : cases) {
		install(c.replicated);
		uint32_t seq = 77;
		KT_EXPECT_EQ(rnh_le_get_seq_no_tlv(&m.msg, &seq), c.error);
		KT_EXPECT_EQ(seq, 77u);
	}
	m.make(9, 1, 1);
	uint32_t seq = 0;
	KT_EXPECT_EQ(rnh_le_get_seq_no_tlv(&m.msg, &seq), 0);
	KT_EXPECT_EQ(seq, 9u);
	install(false);
}

// The layer-2 side's platform indexes: a wanted one is taken once, any free
// one is handed out, a released one is free again; past the table, refused.
KTEST(NhLi, LayerTwoPlatformIndexes)
{
	vpls_lenh_aux_init();
	KT_ASSERT_TRUE(lenhtable != nullptr);
	uint32_t want = 0x1234;
	KT_EXPECT_EQ(vpls_lenh_index_alloc(&want), 0);
	KT_EXPECT_EQ(want, 0x1234u);
	uint32_t again = 0x1234;
	KT_EXPECT_EQ(vpls_lenh_index_alloc(&again), EEXIST);
	uint32_t any = 0, other = 0;
	KT_EXPECT_EQ(vpls_lenh_index_alloc(&any), 0);
	KT_EXPECT_EQ(vpls_lenh_index_alloc(&other), 0);
	KT_EXPECT_TRUE(any != 0 && other != 0 && any != other && any != 0x1234 && other != 0x1234);
	KT_EXPECT_TRUE(any < VPLS_LENH_MAX_INDEX && other < VPLS_LENH_MAX_INDEX);
	uint32_t past = VPLS_LENH_MAX_INDEX;
	KT_EXPECT_EQ(vpls_lenh_index_alloc(&past), EINVAL);
	vpls_lenh_index_free(&want);
	KT_EXPECT_EQ(vpls_lenh_index_alloc(&again), 0);
	vpls_lenh_index_free(&again);
	vpls_lenh_index_free(&any);
	vpls_lenh_index_free(&other);
	// The next hop of an index is held from its add to its delete.
	struct rnh_t nh = {};
	uint32_t p = 0x20;
	KT_ASSERT_EQ(vpls_lenh_index_alloc(&p), 0);
	nh.rnh_index = rnh_le_nh_index(p);
	uint16_t i = (uint16_t)p;
	vpls_lenh_op_handler(&nh, 1);
	KT_EXPECT_TRUE(itable16_lookup(lenhtable, &i) == &nh);
	vpls_lenh_op_handler(&nh, 3);
	// Deleted, the index stays taken until it is released.
	KT_EXPECT_TRUE(itable16_lookup(lenhtable, &i) != nullptr && itable16_lookup(lenhtable, &i) != &nh);
	uint32_t same = p;
	KT_EXPECT_EQ(vpls_lenh_index_alloc(&same), EEXIST);
	vpls_lenh_index_free(&p);
	KT_EXPECT_TRUE(itable16_lookup(lenhtable, &i) == nullptr);
}
