// Analyzer messages (type 88) through the routing socket: add, read,
// change and delete with their replies and errnos, the plain form of an
// upgrade, and ifstate type 45 as a reader of the stream sees it (the
// index and replaced next hops held until the reader has consumed).
#include <initializer_list>

#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/analyzer.h"
#include "sys/net/if/if.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/analyzer.h"
#include "sys/netrtsock/bridge/rtsock_analyzer.h"
#include "sys/netrtsock/bridge/rtsock_vlan.h"
#include "sys/sys/endian.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"

using namespace ifmsgtest;

namespace {

uint32_t U[3];

void make_units()
{
	setup();
	for (int i = 0; i < 3; i++) {
		char name[16];
		snprintf(name, sizeof(name), "ge-0/1/%d", i);
		struct ifd_t *d = iftest::new_ifd(name);
		d->ifd_media.ifm_type = 3;
		KT_ASSERT_EQ(ifd_attach(d), 0);
		struct ifl_t *l = iftest::new_ifl(0);
		KT_ASSERT_EQ(ifl_attach(d, l, 0, 0), 0);
		U[i] = l->ifl_index;
	}
}

struct ana_args {
	uint8_t op = RTM_ADD;
	const char *name = nullptr;
	int32_t name_len = -1;
	uint16_t index = 0;
	uint32_t flags = 0, change = 0, output_nh = 0, output_ifl = 0, value120 = 0;
	uint16_t output_vlan = 0, value16 = 0;
	uint8_t value8 = 0;
	// lists held by value: a braced list would not outlive its statement
	template <typename T> struct values {
		T v[8] = {};
		uint32_t n = 0;
		values() = default;
		values(std::initializer_list<T> l)
		{
			for (T x : l)
				v[n++] = x;
		}
	};
	values<uint32_t> ingress, egress;
	values<uint16_t> list1, list2;
	uint32_t many_units = 0;             // a list of this many units instead
	uint32_t ingress_nh = 0, ingress_iflt = 0;
};

template <typename E, typename T> void set_list(idl_list<E> *l, const ana_args::values<T> &v)
{
	static_assert(sizeof(E) == sizeof(T));
	if (v.n == 0)
		return;
	auto *p = static_cast<E *>(mem((uint32_t)(sizeof(T) * v.n)));
	memcpy(p, v.v, sizeof(T) * v.n);
	l->ptr.set(p);
	l->count = v.n;
}

int request(struct socket *so, const ana_args &a)
{
	auto *m = new_rec<analyzer_msg_rec>(RTS_TYPE_ANALYZER, a.op, RTS_ANALYZER_VERSION);
	m->anm_index = a.index;
	m->anm_flags = a.flags;
	m->anm_change_mask = a.change;
	m->anm_output_nh.index = a.output_nh;
	m->anm_output_alt = a.output_ifl;
	m->anm_vlan_index = a.output_vlan;
	m->anm_aux32 = a.value120;
	m->anm_aux16 = a.value16;
	m->anm_aux8 = a.value8;
	m->anm_ingr_nh.index = a.ingress_nh;
	m->anm_ingr_ifle_index = a.ingress_iflt;
	if (a.name != nullptr)
		set_name(&m->anm_name, a.name, a.name_len);
	set_list(&m->anm_ingr_ifls, a.ingress);
	set_list(&m->anm_egr_ifls, a.egress);
	set_list(&m->anm_u16_list_a, a.list1);
	set_list(&m->anm_u16_list_b, a.list2);
	if (a.many_units != 0) {
		auto *p = static_cast<ifl_idx_rec *>(mem(4 * a.many_units));
		for (uint32_t i = 0; i < a.many_units; i++)
			p[i].index = 1000 + i;
		m->anm_ingr_ifls.ptr.set(p);
		m->anm_ingr_ifls.count = a.many_units;
	}
	return ktidl::send(so, RTS_TYPE_ANALYZER, m);
}

struct reply {
	struct mbuf *chain = nullptr;
	analyzer_msg_rec *m = nullptr;
	~reply() { m_freem(chain); }
	bool take(struct socket *so)
	{
		static uint8_t buf[8192];
		void *v;
		m_freem(chain);
		chain = ktidl::decode(buf, kt_rts_read(so, buf, sizeof(buf)), &v, RTS_TYPE_ANALYZER);
		m = static_cast<analyzer_msg_rec *>(v);
		return chain != nullptr;
	}
	const char *name() const { return m->anm_name.ptr.get() ? (const char *)m->anm_name.ptr.get() : ""; }
	uint32_t unit(bool ingress, uint32_t i) const { return (ingress ? m->anm_ingr_ifls : m->anm_egr_ifls).ptr.get()[i].index; }
};

uint32_t refs(uint32_t nh_index)
{
	struct rnh_t *nh = rnh_lookup_check(nh_index);
	return nh != nullptr ? nh->rnh_refcnt : 0xdead;
}

} // namespace

KTEST(AnalyzerMsg, AddReadChangeDeleteAndRefusals)
{
	make_units();
	struct socket *so = kt_rts_socket();
	ana_args a;
	a.op = RTM_ADDGET;
	a.name = "mirror-a";
	a.flags = 0x6;
	a.value16 = 0x1234;
	a.value8 = 7;
	a.value120 = 99;
	a.ingress = { U[1], U[0] };
	a.egress = { U[2] };
	a.list1 = { 10, 11, 12 };
	a.list2 = { 20 };
	KT_ASSERT_EQ(request(so, a), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->anm_hdr.op, RTM_GET);   // add-and-get answers as a get
	KT_EXPECT_EQ(r.m->anm_hdr.seq, 0x1234u);
	KT_EXPECT_EQ(r.m->anm_hdr.version, RTS_ANALYZER_VERSION);
	// 132, the name's 9 bytes down to 8, three units, the lists' 6 and 2
	// bytes up to words
	KT_EXPECT_EQ(r.m->anm_hdr.msglen, 132u + 8 + 12 + 8 + 4);
	KT_EXPECT_EQ(strcmp(r.name(), "mirror-a"), 0);
	const uint16_t ia = r.m->anm_index;
	KT_EXPECT_NE(ia, 0);
	KT_EXPECT_EQ(r.m->anm_flags, 0x6u);
	KT_EXPECT_EQ(r.m->anm_aux16, 0x1234);
	KT_EXPECT_EQ(r.m->anm_aux8, 7);
	KT_EXPECT_EQ(r.m->anm_aux32, 99u);
	KT_ASSERT_EQ(r.m->anm_ingr_ifls.count, 2u);
	KT_EXPECT_EQ(r.unit(true, 0), U[0] < U[1] ? U[0] : U[1]);   // the list keeps its units in order
	KT_ASSERT_EQ(r.m->anm_egr_ifls.count, 1u);
	KT_EXPECT_EQ(r.unit(false, 0), U[2]);
	KT_EXPECT_NE(r.m->anm_ingr_nh.index, 0u);
	KT_EXPECT_NE(r.m->anm_egr_nh.index, 0u);
	KT_EXPECT_NE(r.m->anm_ingr_ifle_index, 0u);
	KT_ASSERT_EQ(r.m->anm_u16_list_a.count, 3u);
	KT_EXPECT_EQ(r.m->anm_u16_list_a.ptr.get()[2], 12);
	KT_ASSERT_EQ(r.m->anm_u16_list_b.count, 1u);
	const uint32_t ingress_nh = r.m->anm_ingr_nh.index;
	KT_EXPECT_EQ(refs(ingress_nh), 1u);

	// a plain add answers nothing; both input next hops 0 without lists
	ana_args b;
	b.name = "mirror-b";
	b.output_nh = ingress_nh;   // an existing next hop is held
	KT_ASSERT_EQ(request(so, b), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	KT_EXPECT_EQ(refs(ingress_nh), 2u);
	ana_args g;
	g.op = RTM_GETNEXT;
	g.index = ia;
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->anm_hdr.op, RTM_GET);
	KT_EXPECT_EQ(strcmp(r.name(), "mirror-b"), 0);
	KT_EXPECT_EQ(r.m->anm_ingr_nh.index, 0u);
	KT_EXPECT_EQ(r.m->anm_egr_nh.index, 0u);
	KT_EXPECT_EQ(r.m->anm_output_nh.index, ingress_nh);
	KT_EXPECT_EQ(r.m->anm_hdr.msglen, 132u + 8);
	const uint16_t ib = r.m->anm_index;
	g.index = ib;
	KT_EXPECT_EQ(request(so, g), ENOENT);

	// a change of the output unit drops the output next hop at once
	ana_args c;
	c.op = RTM_CHANGEGET;
	c.index = ib;
	c.change = ANALYZER_CHG_OUTPUT_IFL | ANALYZER_CHG_VALUE8 | ANALYZER_CHG_FLAG2;
	c.output_ifl = U[2];
	c.value8 = 3;
	c.flags = 0x4;
	KT_ASSERT_EQ(request(so, c), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->anm_output_nh.index, 0u);
	KT_EXPECT_EQ(r.m->anm_output_alt, U[2]);
	KT_EXPECT_EQ(r.m->anm_aux8, 3);
	KT_EXPECT_EQ(r.m->anm_flags, 0x4u);
	KT_EXPECT_EQ(refs(ingress_nh), 1u);

	// a name that differs only past its 128th character is the same name
	char longname[200];
	memset(longname, 'n', sizeof(longname));
	longname[199] = 0;
	ana_args l;
	l.name = longname;
	KT_ASSERT_EQ(request(so, l), 0);
	longname[150] = 'x';
	KT_EXPECT_EQ(request(so, l), EEXIST);

	struct {
		ana_args a;
		int want;
	} cases[] = {
		{ [] { ana_args x; x.name = "mirror-a"; return x; }(), EEXIST },
		{ [] { ana_args x; return x; }(), EINVAL },                                  // no name
		{ [] { ana_args x; x.op = RTM_ADDGET; return x; }(), EINVAL },
		{ [] { ana_args x; x.name = "big"; x.many_units = 513; return x; }(), EINVAL },   // past the cluster
		{ [] { ana_args x; x.name = "dup"; x.ingress = { 5, 5 }; return x; }(), EINVAL },
		{ [] { ana_args x; x.op = RTM_GET; x.index = 999; return x; }(), ENOENT },
		{ [] { ana_args x; x.op = RTM_CHANGE; x.index = 999; return x; }(), ENOENT },
		{ [] { ana_args x; x.op = RTM_DELETE; x.index = 999; return x; }(), ENOENT },
		{ [] { ana_args x; x.op = 7; x.name = "z"; return x; }(), EOPNOTSUPP },
	};
	for (auto &t : cases) {
		KT_EXPECT_EQ(request(so, t.a), t.want);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
	}
	// a refused change leaves the analyzer whole
	ana_args bad;
	bad.op = RTM_CHANGE;
	bad.index = ia;
	bad.change = ANALYZER_CHG_INGRESS | ANALYZER_CHG_VALUE16;
	bad.ingress = { 9, 9 };
	bad.value16 = 1;
	KT_EXPECT_EQ(request(so, bad), EINVAL);
	KT_EXPECT_EQ(analyzer_lookup_index(ia)->analyzer_ingress_nh, ingress_nh);
	KT_EXPECT_EQ(analyzer_lookup_index(ia)->analyzer_value16, 0x1234);
	KT_EXPECT_EQ(refs(ingress_nh), 1u);

	ana_args d;
	d.op = RTM_DELETE;
	d.index = ia;
	KT_ASSERT_EQ(request(so, d), 0);
	KT_EXPECT_EQ(request(so, d), ENOENT);
	g.op = RTM_GET;
	g.index = ia;
	KT_EXPECT_EQ(request(so, g), ENOENT);
	soclose(so);
}

// A reader of the stream sees add, change and delete; a change's replaced
// ingress next hop stays held until the reader has read the change; the
// index is not given again before the reader has the delete.
KTEST(AnalyzerMsg, StreamDelayedReleaseAndIndexHeld)
{
	make_units();
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_ANALYZER), 0);
	drain(reader);
	ana_args a;
	a.op = RTM_ADDGET;
	a.name = "span";
	a.ingress = { U[0] };
	KT_ASSERT_EQ(request(w, a), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(w));
	const uint16_t idx = r.m->anm_index;
	const uint32_t old_nh = r.m->anm_ingr_nh.index;
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->anm_hdr.op, RTM_ADD);
	KT_EXPECT_EQ(r.m->anm_index, idx);
	KT_ASSERT_EQ(r.m->anm_ingr_ifls.count, 1u);

	ana_args c;
	c.op = RTM_CHANGE;
	c.index = idx;
	c.change = ANALYZER_CHG_INGRESS;
	c.ingress = { U[1] };
	KT_ASSERT_EQ(request(w, c), 0);
	const uint32_t new_nh = analyzer_lookup_index(idx)->analyzer_ingress_nh;
	KT_EXPECT_NE(new_nh, old_nh);
	KT_EXPECT_EQ(refs(old_nh), 1u);   // the reader has not read the change
	// the change masks record what changed for the reader
	auto *ifs = static_cast<struct rts_ifstate *>(analyzer_lookup_index(idx)->analyzer_ifstate);
	auto *h = static_cast<rts_ifstate_flags_handle *>(
	    rts_ifstate_type_methods(IFS_TYPE_ANALYZER)->get_handle(ifs, IFS_HANDLE_FLAGS));
	KT_ASSERT_TRUE(h != nullptr);
	KT_EXPECT_TRUE(h->summary & 0x4);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->anm_hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(r.m->anm_ingr_nh.index, new_nh);
	KT_EXPECT_EQ(r.unit(true, 0), U[1]);
	KT_EXPECT_NE(refs(old_nh), 1u);   // released (or gone) once read
	KT_EXPECT_EQ(refs(new_nh), 1u);

	ana_args d;
	d.op = RTM_DELETE;
	d.index = idx;
	KT_ASSERT_EQ(request(w, d), 0);
	KT_EXPECT_TRUE(analyzer_lookup_index(idx) == nullptr);
	KT_EXPECT_TRUE(itable16_lookup_including_invalid(analyzer_table, &idx) != nullptr);
	ana_args n;
	n.op = RTM_ADDGET;
	n.name = "span";   // the name is free at once
	KT_ASSERT_EQ(request(w, n), 0);
	KT_ASSERT_TRUE(r.take(w));
	KT_EXPECT_NE(r.m->anm_index, idx);
	const uint16_t second = r.m->anm_index;
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->anm_hdr.op, RTM_DELETE);
	KT_EXPECT_EQ(r.m->anm_index, idx);
	KT_EXPECT_EQ(strcmp(r.name(), "span"), 0);
	KT_EXPECT_EQ(r.m->anm_hdr.msglen, 132u + 4);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->anm_index, second);
	KT_EXPECT_FALSE(r.take(reader));
	KT_EXPECT_TRUE(itable16_lookup_including_invalid(analyzer_table, &idx) == nullptr);
	soclose(reader);
	soclose(w);
}

// The backup takes the master's indexes; one already used is refused.
KTEST(AnalyzerMsg, BackupTakesTheMastersIndex)
{
	make_units();
	struct socket *so = kt_rts_socket();
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	ana_args a;
	a.name = "m1";
	a.index = 40;
	KT_EXPECT_EQ(request(so, a), 0);
	a.name = "m2";
	KT_EXPECT_EQ(request(so, a), EEXIST);
	a.index = 0;
	KT_EXPECT_EQ(request(so, a), EEXIST);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	struct analyzer *x = analyzer_lookup_index(40);
	KT_ASSERT_TRUE(x != nullptr);
	KT_EXPECT_EQ(strcmp(x->analyzer_name, "m1"), 0);
	ana_args d;
	d.op = RTM_DELETE;
	d.index = 40;
	KT_EXPECT_EQ(request(so, d), 0);
	soclose(so);
}

namespace {

// A plain analyzer request: the fixed part, then name, units and lists.
struct mbuf *plain(uint8_t op, uint16_t index, const char *name, uint16_t lens_override = 0)
{
	uint8_t b[256] = {};
	auto *p = reinterpret_cast<rts_analyzer_plain *>(b);
	uint32_t at = sizeof(*p);
	p->index = index;
	p->change_mask = ANALYZER_CHG_VALUE16;
	p->value16 = 77;
	if (name != nullptr) {
		p->name_len = (uint8_t)(strlen(name) + 1);
		memcpy(b + at, name, p->name_len);
		at += (p->name_len + 3u) & ~3u;
	}
	p->list1_len = 4;
	le16enc(b + at, 30);
	le16enc(b + at + 2, 31);
	at += 4;
	if (lens_override != 0)
		p->ingress_len = p->egress_len = lens_override;
	kt_rts_plain_hdr(b, RTS_TYPE_ANALYZER, RTS_ANALYZER_VERSION, op, at, sizeof(*p), 1);
	le16enc(b + RTS_PLAIN_VAROFF, sizeof(*p));
	return kt_rts_mbuf(b, at);
}

} // namespace

// Only during an upgrade; adds refused, changes and deletes taken; lengths
// that run past the message refused, also when their sum wraps 16 bits.
KTEST(AnalyzerMsg, PlainFormOnlyInUpgrade)
{
	make_units();
	struct socket *so = kt_rts_socket();
	ana_args a;
	a.name = "old";
	KT_ASSERT_EQ(request(so, a), 0);
	ana_args g;
	g.op = RTM_GETNEXT;
	KT_ASSERT_EQ(request(so, g), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(so));
	const uint16_t idx = r.m->anm_index;

	KT_EXPECT_EQ(kt_rts_send(so, plain(RTM_DELETE, idx, nullptr)), 0);
	KT_EXPECT_TRUE(analyzer_lookup_index(idx) != nullptr);   // ignored outside the window
	int saved = qzv_issu_state;
	qzv_issu_state = 100;
	KT_EXPECT_EQ(kt_rts_send(so, plain(RTM_ADD, 0, "new")), EINVAL);
	KT_EXPECT_EQ(kt_rts_send(so, plain(RTM_GET, idx, nullptr)), EOPNOTSUPP);
	KT_EXPECT_EQ(kt_rts_send(so, plain(RTM_CHANGE, idx, "old", 0x8000)), EMSGSIZE);
	KT_EXPECT_EQ(kt_rts_send(so, plain(RTM_CHANGE, idx, "old", 0xFFFE)), EMSGSIZE);
	KT_EXPECT_EQ(kt_rts_send(so, plain(RTM_CHANGE, idx, "old")), 0);
	KT_EXPECT_EQ(analyzer_lookup_index(idx)->analyzer_value16, 77);
	KT_EXPECT_EQ(kt_rts_send(so, plain(RTM_DELETE, idx, nullptr)), 0);
	KT_EXPECT_TRUE(analyzer_lookup_index(idx) == nullptr);
	uint8_t shortb[40] = {};
	kt_rts_plain_hdr(shortb, RTS_TYPE_ANALYZER, RTS_ANALYZER_VERSION, RTM_DELETE, sizeof(shortb), 24, 1);
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_mbuf(shortb, sizeof(shortb))), EMSGSIZE);
	qzv_issu_state = saved;
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}
