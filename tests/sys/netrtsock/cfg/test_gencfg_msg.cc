// Configuration blobs on the routing socket: add, change, delete, get and
// get-next with their replies and errnos, dependencies that keep a deleted
// blob until its last dependent goes, the peer-set conversions, the
// ifstate stream and topic, and the store's settings and statistics.
#include "schema/gencfg.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netrtsock/cfg/rtsock_gencfg_stats_wire.h"
#include "sys/netrtsock/rt/rtsock_dfw.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/sys/endian.h"
#include "sys/sys/sysctl.h"
#include <initializer_list>
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "tests/ktest.h"
#include "tests/sys/netbridge/kt_bd.h"
#include "tests/sys/netbridge/vpls_table_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"

MALLOC_DECLARE(M_GENCFG);

using namespace ifmsgtest;

namespace {

struct blob {
	uint8_t op = RTM_ADD;
	uint16_t major = 5, minor = 1;
	const char *key = nullptr;     // keyed when set
	uint32_t flags = 0;
	uint32_t id = 0;
	const char *data = nullptr;
	uint16_t version = 0;
	std::initializer_list<gencfg_depinfo_rec> deps = {};
	std::initializer_list<gencfg_peerinfo_rec> peers = {};
};

gencfg_msg_rec *rec_of(const blob &b)
{
	auto *m = new_rec<gencfg_msg_rec>(RTS_TYPE_GENCFG, b.op, RTS_GENCFG_VERSION);
	m->gm_major = b.major;
	m->gm_minor = b.minor;
	m->gm_flags = b.flags | (b.key != nullptr ? GENCFG_F_KEYED : 0) | (b.deps.size() ? GENCFG_F_DEPINFO : 0);
	m->gm_kernel_id = b.id;
	m->gm_blob_version = b.version;
	if (b.key != nullptr)
		set_name(&m->gm_key, b.key, (int32_t)strlen(b.key));
	if (b.data != nullptr)
		set_name(&m->gm_blob, b.data, (int32_t)strlen(b.data));
	if (b.deps.size() != 0) {
		auto *d = (gencfg_depinfo_rec *)mem((uint32_t)(sizeof(gencfg_depinfo_rec) * b.deps.size()));
		uint32_t i = 0;
		for (const gencfg_depinfo_rec &e : b.deps)
			d[i++] = e;
		m->gm_depinfo.ptr.set(d);
		m->gm_depinfo.count = i;
	}
	if (b.peers.size() != 0) {
		auto *p = (gencfg_peerinfo_rec *)mem((uint32_t)(sizeof(gencfg_peerinfo_rec) * b.peers.size()));
		uint32_t i = 0;
		for (const gencfg_peerinfo_rec &e : b.peers)
			p[i++] = e;
		m->gm_peerinfo.ptr.set(p);
		m->gm_peerinfo.count = i;
	}
	return m;
}

int request(struct socket *so, const blob &b) { return ktidl::send(so, RTS_TYPE_GENCFG, rec_of(b)); }

gencfg_depinfo_rec dep_on_key(const char *key, uint16_t major = 5, uint16_t minor = 1, uint8_t type = 39)
{
	gencfg_depinfo_rec d = {};
	d.type = type;
	d.key_flags = GENCFG_DEP_COUNTED | GENCFG_DEP_BY_KEY;
	d.major = major;
	d.minor = minor;
	set_name(&d.key, key, (int32_t)strlen(key));
	return d;
}

gencfg_peerinfo_rec peer(uint8_t kind, uint16_t value)
{
	gencfg_peerinfo_rec p = {};
	p.kind = kind;
	p.index.sel = GENCFG_TYPE_DEFAULT;
	p.index.u.gencfg_type_default.slot = value;
	return p;
}

gencfg_peerinfo_rec mask_peer(uint32_t w0, uint32_t w1 = 0)
{
	gencfg_peerinfo_rec p = {};
	p.index.sel = GENCFG_TYPE_PEER_MASK;
	p.index.u.gencfg_type_peer_mask.mask[0] = w0;
	p.index.u.gencfg_type_peer_mask.mask[1] = w1;
	return p;
}

struct reply {
	struct mbuf *chain = nullptr;
	gencfg_msg_rec *m = nullptr;
	~reply() { m_freem(chain); }
	bool take(struct socket *so)
	{
		static uint8_t buf[4096];
		void *v;
		chain = ktidl::decode(buf, kt_rts_read(so, buf, sizeof(buf)), &v, RTS_TYPE_GENCFG);
		m = static_cast<gencfg_msg_rec *>(v);
		return chain != nullptr;
	}
	static bool is(const idl_bytes &b, const char *want)
	{
		size_t n = want != nullptr ? strlen(want) : 0;
		return b.len == n && (n == 0 || memcmp(b.ptr.get(), want, n) == 0);
	}
	bool key_is(const char *want) const { return is(m->gm_key, want); }
	bool data_is(const char *want) const { return is(m->gm_blob, want); }
};

const char *sysctl_text(const char *name)
{
	static char buf[16384];
	size_t len = sizeof(buf) - 1;
	size_t out = 0;
	if (kernel_sysctlbyname(&thread0, name, buf, &len, nullptr, 0, &out, 0) != 0)
		return "";
	buf[out < sizeof(buf) ? out : sizeof(buf) - 1] = 0;
	return buf;
}

int sysctl_set_uint(const char *name, uint32_t v)
{
	size_t out = 0;
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &v, sizeof(v), &out, 0);
}

} // namespace

KTEST(GencfgMsg, AddGetChangeWalkAndDelete)
{
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(request(so, {.key = "alpha", .data = "one", .version = 7}), 0);
	KT_ASSERT_EQ(request(so, {.key = "beta", .flags = GENCFG_F_KERNEL_ID, .data = "two"}), 0);
	KT_ASSERT_EQ(request(so, {.major = 6, .minor = 0, .key = "gamma"}), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);

	KT_ASSERT_EQ(request(so, {.op = RTM_GET, .key = "alpha"}), 0);
	reply g;
	KT_ASSERT_TRUE(g.take(so));
	KT_EXPECT_EQ(g.m->hdr.version, RTS_GENCFG_VERSION);
	KT_EXPECT_EQ(g.m->hdr.type, RTS_TYPE_GENCFG);
	KT_EXPECT_EQ(g.m->hdr.op, RTM_GET);
	KT_EXPECT_EQ(g.m->hdr.seq, 0x1234u);
	KT_EXPECT_EQ(g.m->hdr.flags, 0);
	KT_EXPECT_EQ(g.m->gm_major, 5);
	KT_EXPECT_EQ(g.m->gm_minor, 1);
	KT_EXPECT_EQ(g.m->gm_blob_version, 7);
	KT_EXPECT_TRUE(g.key_is("alpha"));
	KT_EXPECT_TRUE(g.data_is("one"));
	KT_EXPECT_EQ(g.m->gm_flags & GENCFG_F_KEYED, GENCFG_F_KEYED);
	KT_EXPECT_EQ(g.m->gm_kernel_id, 0u);
	KT_EXPECT_EQ(g.m->gm_alloc_type, 0);

	// A kernel id was made for beta; a get by that id alone finds it,
	// whatever types the message names.
	KT_ASSERT_EQ(request(so, {.op = RTM_GET, .key = "beta"}), 0);
	reply b;
	KT_ASSERT_TRUE(b.take(so));
	uint32_t beta_id = b.m->gm_kernel_id;
	KT_EXPECT_NE(beta_id, 0u);
	KT_ASSERT_EQ(request(so, {.op = RTM_GET, .major = 9, .minor = 9, .flags = GENCFG_F_KERNEL_ID, .id = beta_id}), 0);
	reply byid;
	KT_ASSERT_TRUE(byid.take(so));
	KT_EXPECT_TRUE(byid.key_is("beta"));

	// Add-and-get is answered as an add, change-and-get as a change.
	KT_ASSERT_EQ(request(so, {.op = RTM_ADDGET, .key = "delta", .data = "four"}), 0);
	reply ag;
	KT_ASSERT_TRUE(ag.take(so));
	KT_EXPECT_EQ(ag.m->hdr.op, RTM_ADD);
	KT_EXPECT_TRUE(ag.data_is("four"));
	KT_ASSERT_EQ(request(so, {.op = RTM_CHANGEGET, .key = "alpha", .data = "uno!", .version = 8}), 0);
	reply cg;
	KT_ASSERT_TRUE(cg.take(so));
	KT_EXPECT_EQ(cg.m->hdr.op, RTM_CHANGE);
	KT_EXPECT_TRUE(cg.data_is("uno!"));
	KT_EXPECT_EQ(cg.m->gm_blob_version, 8);

	// Get-next walks the major and minor type in key order and stops
	// after the last; a walk of everything crosses types.
	const char *order[] = {"alpha", "beta", "delta"};
	const char *from = nullptr;
	for (const char *want : order) {
		KT_ASSERT_EQ(request(so, {.op = RTM_GETNEXT, .key = from}), 0);
		reply n;
		KT_ASSERT_TRUE(n.take(so));
		KT_EXPECT_EQ(n.m->hdr.op, RTM_GETNEXT);
		KT_EXPECT_TRUE(n.key_is(want));
		from = want;
	}
	KT_EXPECT_EQ(request(so, {.op = RTM_GETNEXT, .key = "delta"}), ENOENT);
	int seen = 0;
	from = nullptr;
	uint16_t major = 0, minor = 0;
	for (;;) {
		int e = request(so, {.op = RTM_GETNEXT, .major = major, .minor = minor, .key = from,
					.flags = GENCFG_F_WALK_ALL});
		if (e != 0) {
			KT_EXPECT_EQ(e, ENOENT);
			break;
		}
		reply n;
		KT_ASSERT_TRUE(n.take(so));
		static char last[64];
		memset(last, 0, sizeof(last));
		memcpy(last, n.m->gm_key.ptr.get(), n.m->gm_key.len < 63 ? n.m->gm_key.len : 63);
		from = last;
		major = n.m->gm_major;
		minor = n.m->gm_minor;
		seen++;
		if (seen >= 10)
			break;
	}
	KT_EXPECT_EQ(seen, 4);

	KT_EXPECT_EQ(request(so, {.op = RTM_DELETE, .key = "alpha"}), 0);
	KT_EXPECT_EQ(request(so, {.op = RTM_GET, .key = "alpha"}), ENOENT);
	KT_EXPECT_EQ(request(so, {.op = RTM_DELETE, .flags = GENCFG_F_KERNEL_ID, .id = beta_id}), 0);
	KT_EXPECT_EQ(request(so, {.op = RTM_GET, .key = "beta"}), ENOENT);
	soclose(so);
}

KTEST(GencfgMsg, RefusalsLeaveTheStoreAsItWas)
{
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(request(so, {.key = "k"}), 0);
	gencfg_depinfo_rec bad_type = dep_on_key("k");
	bad_type.type = 55;
	bad_type.key_flags = GENCFG_DEP_BY_KEY;
	gencfg_depinfo_rec uncounted54 = dep_on_key("k");
	uncounted54.type = 54;
	uncounted54.key_flags = GENCFG_DEP_BY_KEY;
	struct refused {
		const char *what;
		blob b;
		int error;
	} cases[] = {
		{"an existing key", {.key = "k", .data = "other"}, EEXIST},
		{"operation 6", {.op = 6, .key = "x"}, EOPNOTSUPP},
		{"major type 0 but get-next", {.major = 0, .key = "x"}, EOPNOTSUPP},
		{"major type 74", {.major = 74, .key = "x"}, EOPNOTSUPP},
		{"an unsupported major type", {.major = 17, .key = "x"}, EOPNOTSUPP},
		{"reserved indexes without their record", {.major = 29, .minor = 1, .key = "x"}, EINVAL},
		{"reserved indexes of minor type 3", {.major = 29, .minor = 3, .key = "x"}, EOPNOTSUPP},
		{"a change of nothing", {.op = RTM_CHANGE, .key = "none"}, ENOENT},
		{"a delete of nothing", {.op = RTM_DELETE, .key = "none"}, ENOENT},
		{"a get of nothing", {.op = RTM_GET, .key = "none"}, ENOENT},
		{"a dependency type past 54", {.key = "x", .deps = {bad_type}}, EINVAL},
		{"a missing dependee", {.key = "x", .deps = {dep_on_key("nobody")}}, ENOENT},
		{"a blob its own dependee", {.key = "self", .deps = {dep_on_key("self")}}, EINVAL},
		{"slot 24 in a mask type", {.major = 15, .key = "x", .peers = {peer(GENCFG_PEER_SLOT, 24)}}, EINVAL},
		{"engine 96 in a mask type", {.major = 15, .key = "x", .peers = {peer(GENCFG_PEER_PFE, 96)}}, EINVAL},
		{"a peer change of another choice",
		    {.op = RTM_CHANGE, .key = "k", .flags = GENCFG_F_PEERS_ADD, .peers = {peer(GENCFG_PEER_SLOT, 1)}},
		    EOPNOTSUPP},
	};
	for (const refused &c : cases) {
		int e = request(so, c.b);
		if (e != c.error)
			ktest_fail(__FILE__, __LINE__, "%s: %d, not %d", c.what, e, c.error);
		if (request(so, {.op = RTM_GET, .key = "x"}) != ENOENT || request(so, {.op = RTM_GET, .key = "self"}) != ENOENT)
			ktest_fail(__FILE__, __LINE__, "%s left a blob", c.what);
	}
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	// An uncounted entry of type 54 is only checked.
	KT_EXPECT_EQ(request(so, {.key = "x", .deps = {uncounted54}}), 0);
	KT_ASSERT_EQ(request(so, {.op = RTM_GET, .key = "k"}), 0);
	reply k;
	KT_ASSERT_TRUE(k.take(so));
	KT_EXPECT_TRUE(k.data_is(""));
	soclose(so);
}

// A blob that others depend on stays, delete-pending, after its delete and
// goes with its last dependent; a dependency by kernel id works the same.
KTEST(GencfgMsg, DependeesStayUntilTheirLastDependentGoes)
{
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(request(so, {.key = "base", .flags = GENCFG_F_KERNEL_ID, .data = "b"}), 0);
	KT_ASSERT_EQ(request(so, {.op = RTM_GET, .key = "base"}), 0);
	reply base;
	KT_ASSERT_TRUE(base.take(so));
	gencfg_depinfo_rec by_id = {};
	by_id.type = GENCFG_DEP_TYPE_BLOB;
	by_id.key_flags = GENCFG_DEP_COUNTED | GENCFG_DEP_BY_ID;
	uint32_t id = base.m->gm_kernel_id;
	set_name(&by_id.key, (const char *)&id, 4);
	KT_ASSERT_EQ(request(so, {.key = "one", .deps = {dep_on_key("base")}}), 0);
	KT_ASSERT_EQ(request(so, {.key = "two", .deps = {by_id}}), 0);

	KT_EXPECT_EQ(request(so, {.op = RTM_DELETE, .key = "base"}), 0);
	KT_ASSERT_EQ(request(so, {.op = RTM_GET, .key = "base"}), 0);
	reply pending;
	KT_ASSERT_TRUE(pending.take(so));
	KT_EXPECT_EQ(pending.m->gm_flags & GENCFG_F_DEL_PENDING, GENCFG_F_DEL_PENDING);
	// The dependents' replies mark their dependee as delete-pending.
	KT_ASSERT_EQ(request(so, {.op = RTM_GET, .key = "one"}), 0);
	reply one;
	KT_ASSERT_TRUE(one.take(so));
	KT_ASSERT_EQ(one.m->gm_depinfo.count, 1u);
	KT_EXPECT_EQ(one.m->gm_depinfo.ptr.get()[0].key_flags & GENCFG_DEP_PENDING, GENCFG_DEP_PENDING);
	uint64_t kernel_ref = one.m->gm_depinfo.ptr.get()[0].v5;   // a 4-byte-aligned 64-bit field
	KT_EXPECT_EQ(kernel_ref, 0u);

	KT_EXPECT_EQ(request(so, {.op = RTM_DELETE, .key = "one"}), 0);
	KT_EXPECT_EQ(request(so, {.op = RTM_GET, .key = "base"}), 0);
	reply still;
	KT_ASSERT_TRUE(still.take(so));
	// A change moves the second's dependency elsewhere: the base goes.
	KT_ASSERT_EQ(request(so, {.key = "other"}), 0);
	KT_EXPECT_EQ(request(so, {.op = RTM_CHANGE, .key = "two", .deps = {dep_on_key("other")}}), 0);
	KT_EXPECT_EQ(request(so, {.op = RTM_GET, .key = "base"}), ENOENT);
	// A failed dependency change keeps the old dependency.
	KT_EXPECT_EQ(request(so, {.op = RTM_CHANGE, .key = "two", .deps = {dep_on_key("gone")}}), ENOENT);
	KT_EXPECT_EQ(request(so, {.op = RTM_DELETE, .key = "other"}), 0);
	KT_EXPECT_EQ(request(so, {.op = RTM_GET, .key = "other"}), 0);
	reply o;
	KT_ASSERT_TRUE(o.take(so));
	KT_EXPECT_EQ(request(so, {.op = RTM_DELETE, .key = "two"}), 0);
	KT_EXPECT_EQ(request(so, {.op = RTM_GET, .key = "other"}), ENOENT);
	soclose(so);
}

// A peer-mask type folds slot and engine entries into one mask; another
// type expands a mask into entries in slot order.
KTEST(GencfgMsg, PeerSetsAreConvertedByMajorType)
{
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(request(so, {.major = 15, .key = "fw",
				     .peers = {peer(GENCFG_PEER_PFE, 14), peer(GENCFG_PEER_SLOT, 5), peer(GENCFG_PEER_SLOT, 7)}}),
	    0);
	KT_ASSERT_EQ(request(so, {.op = RTM_GET, .major = 15, .key = "fw"}), 0);
	reply fw;
	KT_ASSERT_TRUE(fw.take(so));
	KT_ASSERT_EQ(fw.m->gm_peerinfo.count, 1u);
	const gencfg_peerinfo_rec &pm = fw.m->gm_peerinfo.ptr.get()[0];
	KT_EXPECT_EQ(pm.index.sel, GENCFG_TYPE_PEER_MASK);
	// Card 14 is slot 3, card 2: bit 18; slot 5 bit 25; slot 7 word 1 bit 5.
	KT_EXPECT_EQ(pm.index.u.gencfg_type_peer_mask.mask[0], (1u << 18) | (1u << 25));
	KT_EXPECT_EQ(pm.index.u.gencfg_type_peer_mask.mask[1], 1u << 5);

	KT_ASSERT_EQ(request(so, {.major = 5, .key = "cfg", .peers = {mask_peer((1u << 25) | (1u << 18) | 1u)}}), 0);
	KT_ASSERT_EQ(request(so, {.op = RTM_GET, .key = "cfg"}), 0);
	reply cfg;
	KT_ASSERT_TRUE(cfg.take(so));
	KT_ASSERT_EQ(cfg.m->gm_peerinfo.count, 3u);
	const gencfg_peerinfo_rec *p = cfg.m->gm_peerinfo.ptr.get();
	KT_EXPECT_EQ(p[0].kind, GENCFG_PEER_SLOT);
	KT_EXPECT_EQ(p[0].index.u.gencfg_type_default.slot, 0);
	KT_EXPECT_EQ(p[1].kind, GENCFG_PEER_PFE);
	KT_EXPECT_EQ(p[1].index.u.gencfg_type_default.slot, 14);
	KT_EXPECT_EQ(p[2].kind, GENCFG_PEER_SLOT);
	KT_EXPECT_EQ(p[2].index.u.gencfg_type_default.slot, 5);

	// A peer change of a mask blob: an equal mask changes nothing, a new
	// one replaces it.
	KT_EXPECT_EQ(request(so, {.op = RTM_CHANGE, .major = 15, .key = "fw", .flags = GENCFG_F_PEERS_ADD,
				     .peers = {mask_peer(1u << 5)}}),
	    0);
	KT_ASSERT_EQ(request(so, {.op = RTM_GET, .major = 15, .key = "fw"}), 0);
	reply changed;
	KT_ASSERT_TRUE(changed.take(so));
	KT_ASSERT_EQ(changed.m->gm_peerinfo.count, 1u);
	KT_EXPECT_EQ(changed.m->gm_peerinfo.ptr.get()[0].index.u.gencfg_type_peer_mask.mask[0], 1u << 5);
	KT_EXPECT_EQ(changed.m->gm_flags & GENCFG_F_PEERS_ADD, GENCFG_F_PEERS_ADD);
	soclose(so);
}

// A reader of the ifstate stream gets each blob's add, change and delete
// as type-72 messages; the delete carries the deleted blob's key. The
// topic tells another daemon of the same changes.
KTEST(GencfgMsg, StreamAndTopicCarryTheBlobs)
{
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket(), *sub = kt_rts_socket();
	sotortcb(sub)->rtcb_pid += 1000;
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_GENCFG), 0);
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_GENCFG), 0);
	drain(reader);
	struct step {
		uint8_t op;
		const char *data;
	} steps[] = {{RTM_ADD, "v1"}, {RTM_CHANGE, "v2"}, {RTM_DELETE, nullptr}};
	for (const step &s : steps) {
		KT_ASSERT_EQ(request(w, {.op = s.op, .key = "streamed", .data = s.data}), 0);
		reply r;
		KT_ASSERT_TRUE(r.take(reader));
		KT_EXPECT_EQ(r.m->hdr.op, s.op);
		KT_EXPECT_TRUE(r.key_is("streamed"));
		KT_EXPECT_TRUE(r.data_is(s.op == RTM_DELETE ? "v2" : s.data));
		reply t;
		KT_ASSERT_TRUE(t.take(sub));
		KT_EXPECT_EQ(t.m->hdr.op, s.op);
		KT_EXPECT_TRUE(t.key_is("streamed"));
	}
	KT_EXPECT_EQ(kt_rts_records(sub), 0);
	soclose(reader);
	soclose(w);
	soclose(sub);
}

KTEST(GencfgMsg, SettingsAndStatistics)
{
	KT_EXPECT_EQ(sysctl_set_uint("kern.nmbgencfgblobs", 1000000), EINVAL);
	KT_EXPECT_EQ(sysctl_set_uint("kern.nmbgencfgblobs", 1000001), 0);
	KT_EXPECT_EQ(nmbgencfgblobs, 1000001u);
	KT_EXPECT_STREQ(rts_gencfg_majortype(0x8001), rts_gencfg_majortype(1));
	KT_EXPECT_STREQ(rts_gencfg_majortype(74), "Unknown");

	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(request(so, {.key = "s1", .data = "12345"}), 0);
	KT_ASSERT_EQ(request(so, {.key = "s2", .data = "abc"}), 0);
	KT_ASSERT_EQ(request(so, {.op = RTM_CHANGE, .key = "s2", .data = "abcdef"}), 0);
	KT_ASSERT_EQ(request(so, {.op = RTM_DELETE, .key = "s1"}), 0);
	const gencfg_blob_stats_row &r = gencfg_blob_stats[5];
	KT_EXPECT_EQ(r.adds, 2u);
	KT_EXPECT_EQ(r.changes, 1u);
	KT_EXPECT_EQ(r.deletes, 1u);
	const char *text = sysctl_text("kern.gencfg_stats");
	KT_EXPECT_TRUE(strstr(text, "              Type     Add Deletes Change Pending Data Size Total size Extmem size") != nullptr);
	KT_EXPECT_TRUE(strstr(text, "--Total--") != nullptr);
	char row[128];
	snprintf(row, sizeof(row), "%18s%6u%8u%7u%8u", rts_gencfg_majortype(5), 2u, 1u, 1u, 0u);
	if (strstr(text, row) == nullptr)
		ktest_fail(__FILE__, __LINE__, "no row \"%s\" in\n%s", row, text);

	// A key longer than 32 bytes prints truncated.
	gencfg_t n = {};
	uint8_t k[40];
	memset(k, 0xab, sizeof(k));
	n.gc_keyrec = (struct gencfg_key *)mem(sizeof(k) + 5);
	memcpy(n.gc_keyrec->key, k, 33);
	n.gc_keylen = 33;
	char buf[256];
	const char *printed = gencfg_print_key(&n, buf, sizeof(buf));
	// The kernel prints hexadecimal digits in lower case.
	KT_EXPECT_EQ(strncmp(printed, "(trunc) 0X ab ", 14), 0);
	KT_EXPECT_EQ(strlen(printed), strlen("(trunc) 0X ") + 32 * 3);
	soclose(so);
}

namespace {

gencfg_depinfo_rec dep_on_unit(uint32_t index)
{
	gencfg_depinfo_rec d = {};
	d.type = 1;
	d.key_flags = GENCFG_DEP_COUNTED | GENCFG_DEP_BY_KEY;
	set_name(&d.key, (const char *)&index, 4);
	return d;
}

// The proxies of major type 1 and the minor type (the object's type) in
// the store.
int proxies(struct socket *so, uint16_t minor = 1)
{
	int n = 0;
	const char *from = nullptr;
	static char last[64];
	uint32_t last_len = 0;
	for (;;) {
		auto *m = rec_of({.op = RTM_GETNEXT, .major = GENCFG_MAJOR_PROXY, .minor = minor, .key = from});
		if (from != nullptr) {
			set_name(&m->gm_key, last, (int32_t)last_len);
			m->gm_flags |= GENCFG_F_KEYED;
		}
		if (ktidl::send(so, RTS_TYPE_GENCFG, m) != 0)
			return n;
		reply r;
		if (!r.take(so) || r.m->gm_key.len > sizeof(last))
			return -1;
		last_len = r.m->gm_key.len;
		memcpy(last, r.m->gm_key.ptr.get(), last_len);
		from = last;
		n++;
	}
}

} // namespace

// Two blobs on one unit share one proxy; the unit's delete marks it
// delete-pending; it goes with the second blob; a unit of the same index
// made again gets a proxy of its own; a failed add takes its proxy away.
KTEST(GencfgMsg, ProxiesStandForOneIncarnationOfAnObject)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFD, ifd_rec(RTM_ADD, "ge-0/0/0")), 0);
	uint32_t u = add_unit(so, "ge-0/0/0", 3);
	KT_ASSERT_NE(u, 0u);
	KT_ASSERT_EQ(request(so, {.key = "a", .deps = {dep_on_unit(u)}}), 0);
	KT_ASSERT_EQ(request(so, {.key = "b", .deps = {dep_on_unit(u)}}), 0);
	KT_EXPECT_EQ(proxies(so), 1);
	// The dependents name the proxy by its whole key: the unit's index and
	// its generation.
	KT_ASSERT_EQ(request(so, {.op = RTM_GET, .key = "a"}), 0);
	reply a;
	KT_ASSERT_TRUE(a.take(so));
	KT_ASSERT_EQ(a.m->gm_depinfo.count, 1u);
	KT_EXPECT_EQ(a.m->gm_depinfo.ptr.get()[0].key.len, 8u);
	KT_EXPECT_EQ(memcmp(a.m->gm_depinfo.ptr.get()[0].key.ptr.get(), &u, 4), 0);

	KT_ASSERT_EQ(send(so, RTS_TYPE_IFL, ifl_rec(RTM_DELETE, nullptr, 0, u)), 0);
	KT_EXPECT_EQ(request(so, {.op = RTM_DELETE, .key = "a"}), 0);
	KT_EXPECT_EQ(proxies(so), 1);
	KT_EXPECT_EQ(request(so, {.op = RTM_DELETE, .key = "b"}), 0);
	KT_EXPECT_EQ(proxies(so), 0);

	uint32_t u2 = add_unit(so, "ge-0/0/0", 3);
	KT_ASSERT_NE(u2, 0u);
	KT_ASSERT_EQ(request(so, {.key = "c", .deps = {dep_on_unit(u2)}}), 0);
	KT_EXPECT_EQ(proxies(so), 1);
	// A dependency on a unit and on a missing blob: the add fails and
	// leaves no second proxy behind (the unit's stays, held by c).
	uint32_t u3 = add_unit(so, "ge-0/0/0", 4);
	KT_ASSERT_NE(u3, 0u);
	KT_EXPECT_EQ(request(so, {.key = "d", .deps = {dep_on_unit(u3), dep_on_key("none")}}), ENOENT);
	KT_EXPECT_EQ(proxies(so), 1);
	// Families outside 1..80 and missing objects cannot be depended on.
	gencfg_depinfo_rec fam = {};
	fam.type = 2;
	fam.key_flags = GENCFG_DEP_COUNTED | GENCFG_DEP_BY_KEY;
	uint8_t fk[5];
	memcpy(fk, &u2, 4);
	fk[4] = 81;
	set_name(&fam.key, (const char *)fk, 5);
	KT_EXPECT_EQ(request(so, {.key = "e", .deps = {fam}}), ENOENT);
	KT_EXPECT_EQ(request(so, {.key = "e", .deps = {dep_on_unit(999999)}}), ENOENT);
	KT_EXPECT_EQ(request(so, {.op = RTM_DELETE, .key = "c"}), 0);
	// The live unit's proxy goes with its last dependent.
	KT_EXPECT_EQ(proxies(so), 0);
	soclose(so);
}

// A blob may depend on a bridge domain (type 46, its index) and on an
// interface binding (47, its key): the proxy stands for that incarnation,
// the dependent's reply shows it delete-pending once the object goes (a
// bridge domain's delete deferred by its binding too), and the proxy goes
// with its last dependent.
KTEST(GencfgMsg, BridgeDomainsAndBindingsHaveProxies)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(vpls_trunk_table_add(7, "vpls-g"), 0);
	struct bridge_domain *bd = kt_bd_at(40, "blue", 7);
	KT_ASSERT_TRUE(bd != nullptr);
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFD, ifd_rec(RTM_ADD, "ge-0/0/0")), 0);
	uint32_t u = add_unit(so, "ge-0/0/0", 3);
	KT_ASSERT_NE(u, 0u);
	struct iff_t *iff = nullptr;
	KT_ASSERT_EQ(kt_vpls_family(ifl_get_by_index(u), 7, 0, &iff), 0);
	struct ifbdparms bp;
	ifbdparms_set_default_values(&bp, sizeof(bp));
	ifbd_default_key_create(&bp.ifbdp_key, u, 40);
	ifbd_t *b = nullptr;
	KT_ASSERT_EQ(vpls_ifbd_config(vpls_iff_aux_lookup(u), 1, &bp, &b), 0);
	KT_ASSERT_TRUE(b != nullptr);

	gencfg_depinfo_rec on_bd = {}, on_bind = {};
	on_bd.type = 46;
	on_bd.key_flags = GENCFG_DEP_COUNTED | GENCFG_DEP_BY_KEY;
	const uint16_t index = 40;
	set_name(&on_bd.key, (const char *)&index, 2);
	on_bind.type = 47;
	on_bind.key_flags = GENCFG_DEP_COUNTED | GENCFG_DEP_BY_KEY;
	set_name(&on_bind.key, (const char *)&b->ifbd_key, sizeof(b->ifbd_key));
	KT_ASSERT_EQ(request(so, {.key = "on-bd", .deps = {on_bd}}), 0);
	KT_ASSERT_EQ(request(so, {.key = "on-bind", .deps = {on_bind}}), 0);
	KT_EXPECT_EQ(proxies(so, 46), 1);
	KT_EXPECT_EQ(proxies(so, 47), 1);
	// the dependent names the proxy by the index and the generation
	KT_ASSERT_EQ(request(so, {.op = RTM_GET, .key = "on-bd"}), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_ASSERT_EQ(r.m->gm_depinfo.count, 1u);
	KT_EXPECT_EQ(r.m->gm_depinfo.ptr.get()[0].key.len, 6u);
	KT_EXPECT_EQ(r.m->gm_depinfo.ptr.get()[0].key_flags & GENCFG_DEP_PENDING, 0);

	// the delete waits for the binding; the binding's goes at once
	KT_ASSERT_EQ(bd_delete_index(40), 0);
	KT_ASSERT_TRUE(bd_lookup_index(40) != nullptr);
	KT_ASSERT_EQ(vpls_ifbd_config(vpls_iff_aux_lookup(u), 3, &bp, &b), 0);
	KT_EXPECT_TRUE(bd_lookup_index(40) == nullptr);
	for (const char *k : { "on-bd", "on-bind" }) {
		KT_ASSERT_EQ(request(so, {.op = RTM_GET, .key = k}), 0);
		KT_ASSERT_TRUE(r.take(so));
		KT_ASSERT_EQ(r.m->gm_depinfo.count, 1u);
		KT_EXPECT_EQ(r.m->gm_depinfo.ptr.get()[0].key_flags & GENCFG_DEP_PENDING, GENCFG_DEP_PENDING);
	}
	KT_EXPECT_EQ(proxies(so, 46) + proxies(so, 47), 2);
	KT_EXPECT_EQ(request(so, {.op = RTM_DELETE, .key = "on-bd"}), 0);
	KT_EXPECT_EQ(request(so, {.op = RTM_DELETE, .key = "on-bind"}), 0);
	KT_EXPECT_EQ(proxies(so, 46) + proxies(so, 47), 0);
	// a bridge domain that does not exist cannot be depended on
	KT_EXPECT_EQ(request(so, {.key = "gone", .deps = {on_bd}}), ENOENT);
	soclose(so);
}

namespace {

// A type-86 request: the header, then the key and a baseline.
int stats_request(struct socket *so, uint8_t op, const char *key, const char *base = nullptr,
    void (*edit)(rts_gencfg_stats_msg *, uint32_t *) = nullptr)
{
	uint8_t b[256] = {};
	rts_gencfg_stats_msg h = {};
	h.version = RTS_GENCFG_STATS_VERSION;
	h.type = RTS_TYPE_GENCFG_STATS;
	h.op = op;
	h.seq = 77;
	h.var_off = RTS_GENCFG_STATS_HDRLEN;
	h.major = 5;
	h.minor = 1;
	h.flags = GENCFG_F_KEYED;
	uint32_t at = RTS_GENCFG_STATS_HDRLEN;
	h.key_len = (uint16_t)strlen(key);
	h.key_off = (uint16_t)at;
	memcpy(b + at, key, h.key_len);
	at += (h.key_len + 3u) & ~3u;
	if (base != nullptr) {
		h.base_len = (uint16_t)strlen(base);
		h.base_off = (uint16_t)at;
		memcpy(b + at, base, h.base_len);
		at += (h.base_len + 3u) & ~3u;
	}
	if (edit != nullptr)
		edit(&h, &at);
	h.msglen = at;
	memcpy(b, &h, sizeof(h));
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, (int)at, b);
	return kt_rts_send(so, m);
}

} // namespace

// Type 86: a baseline stored with a blob comes back with its identity in
// a fetch; a drop forgets it; malformed requests are refused. The routing
// socket's side alone: no engine layer asks the engines.
KTEST(GencfgMsg, StatisticsMessageKeepsTheBaseline)
{
	struct socket *so = kt_rts_socket();
	gencfg_stats_fetch_hook = nullptr;
	KT_ASSERT_EQ(request(so, {.key = "stk", .peers = {peer(GENCFG_PEER_SLOT, 2)}}), 0);
	KT_ASSERT_EQ(stats_request(so, RTM_ADD, "stk", "base1"), 0);
	KT_ASSERT_EQ(stats_request(so, RTM_ADD, "stk", "base2"), 0);
	KT_ASSERT_EQ(stats_request(so, RTM_GET, "stk"), 0);
	static uint8_t buf[512];
	int n = kt_rts_read(so, buf, sizeof(buf));
	// 64 + one peer entry + the key padded to 4 + the baseline padded.
	KT_ASSERT_EQ(n, 64 + 24 + 4 + 8);
	rts_gencfg_stats_msg r;
	memcpy(&r, buf, sizeof(r));
	KT_EXPECT_EQ(r.version, RTS_GENCFG_STATS_VERSION);
	KT_EXPECT_EQ(r.type, RTS_TYPE_GENCFG_STATS);
	KT_EXPECT_EQ(r.op, RTM_GET);
	KT_EXPECT_EQ(r.msglen, (uint32_t)n);
	KT_EXPECT_EQ(r.seq, 77u);
	KT_EXPECT_EQ(r.var_off, 64);
	KT_EXPECT_EQ(r.major, 5);
	KT_EXPECT_EQ(r.npeers, 1);
	KT_EXPECT_EQ(r.peers_off, 64);
	KT_EXPECT_EQ(r.key_len, 3);
	KT_EXPECT_EQ(r.key_off, 88);
	KT_EXPECT_EQ(memcmp(buf + 88, "stk", 3), 0);
	KT_EXPECT_EQ(r.stats_len, 0u);
	KT_EXPECT_EQ(r.base_len, 5);
	KT_EXPECT_EQ(r.base_off, 92);
	KT_EXPECT_EQ(memcmp(buf + 92, "base2", 5), 0);
	KT_EXPECT_EQ(r.flags & GENCFG_F_KEYED, GENCFG_F_KEYED);

	KT_ASSERT_EQ(stats_request(so, RTM_DELETE, "stk"), 0);
	KT_ASSERT_EQ(stats_request(so, RTM_GET, "stk"), 0);
	n = kt_rts_read(so, buf, sizeof(buf));
	KT_EXPECT_EQ(n, 64 + 24 + 4);
	KT_EXPECT_EQ(stats_request(so, GENCFG_STATS_OP_QUIET, "stk"), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);

	struct refused {
		const char *what;
		uint8_t op;
		const char *base;
		void (*edit)(rts_gencfg_stats_msg *, uint32_t *);
		int error;
	} cases[] = {
		{"a short variable offset", RTM_GET, nullptr, [](rts_gencfg_stats_msg *h, uint32_t *) { h->var_off = 63; },
		    EINVAL},
		{"a cut message", RTM_GET, nullptr, [](rts_gencfg_stats_msg *, uint32_t *at) { *at = 40; }, EINVAL},
		{"major type 74", RTM_GET, nullptr, [](rts_gencfg_stats_msg *h, uint32_t *) { h->major = 74; }, EINVAL},
		{"operation 2", RTM_CHANGE, nullptr, nullptr, EOPNOTSUPP},
		{"non-blocking alone", RTM_GET, nullptr,
		    [](rts_gencfg_stats_msg *h, uint32_t *) { h->stats_flags = GENCFG_STATS_NONBLOCK; }, EINVAL},
		{"non-blocking without relay", RTM_GET, nullptr, [](rts_gencfg_stats_msg *h, uint32_t *) { h->stats_flags = 3; },
		    EINVAL},
		{"the second flag alone", RTM_GET, nullptr,
		    [](rts_gencfg_stats_msg *h, uint32_t *) { h->stats_flags = GENCFG_STATS_NONBLOCK_ACK; }, EINVAL},
		{"a key past the message", RTM_GET, nullptr, [](rts_gencfg_stats_msg *h, uint32_t *) { h->key_off = 200; },
		    EINVAL},
		{"a baseline without offset", RTM_ADD, "x", [](rts_gencfg_stats_msg *h, uint32_t *) { h->base_off = 0; },
		    EINVAL},
		{"a baseline past the message", RTM_ADD, "x",
		    [](rts_gencfg_stats_msg *h, uint32_t *) { h->base_len = 100; }, EINVAL},
		{"an old short request naming no blob", RTM_GET, nullptr,
		    [](rts_gencfg_stats_msg *h, uint32_t *at) {
			    h->version = 104;
			    h->flags = 0;
			    *at = 40;
		    },
		    ENOENT},
	};
	for (const refused &c : cases) {
		int e = stats_request(so, c.op, "stk", c.base, c.edit);
		if (e != c.error)
			ktest_fail(__FILE__, __LINE__, "%s: %d, not %d", c.what, e, c.error);
	}
	KT_EXPECT_EQ(stats_request(so, RTM_GET, "none"), ENOENT);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}

// The reply builders: a key of 5 bytes is padded to 8; a reply past 2048
// bytes is built aside and copied, with the same bytes as the image.
KTEST(GencfgMsg, StatisticsRepliesOfEverySize)
{
	struct socket *so = kt_rts_socket();
	gencfg_stats_fetch_hook = nullptr;
	KT_ASSERT_EQ(request(so, {.key = "fivek"}), 0);
	KT_ASSERT_EQ(stats_request(so, RTM_ADD, "fivek", "b"), 0);
	gencfg_t *node = gencfg_get(rec_of({.key = "fivek"}));
	KT_ASSERT_NE(node, nullptr);
	KT_EXPECT_EQ(rts_gencfg_stats_mlen(node), 64u + 8u + 4u);
	for (uint32_t stats : {0u, 3000u}) {
		auto *a = static_cast<struct gencfg_stats_area *>(node->gc_stats);
		KT_ASSERT_NE(a, nullptr);
		if (stats != 0) {
			a->stats = static_cast<uint8_t *>(malloc(stats, M_GENCFG, M_WAITOK));
			for (uint32_t i = 0; i < stats; i++)
				a->stats[i] = (uint8_t)i;
			a->stats_len = stats;
			gencfg_blob_stats[gencfg_slot(node->gc_major)].total_size += stats;
		}
		uint32_t len = rts_gencfg_stats_mlen(node);
		KT_EXPECT_EQ(len, 64u + 8u + stats + 4u);
		auto *img = static_cast<uint8_t *>(malloc(len, M_TEMP, M_WAITOK));
		KT_EXPECT_EQ(rts_gencfg_stats_mput(RTM_GET, 3, 0, node, img, len), len);
		rts_gencfg_stats_msg h;
		memcpy(&h, img, sizeof h);
		KT_EXPECT_EQ(h.key_len, 5);
		KT_EXPECT_EQ(h.key_off, 64);
		KT_EXPECT_EQ(h.stats_off, 72);
		KT_EXPECT_EQ(h.base_off, 72 + stats);
		KT_EXPECT_EQ(img[69], 0);
		struct mbuf *chain = nullptr;
		KT_ASSERT_EQ(rts_gencfg_stats_mput_chain(RTM_GET, 3, 0, node, &chain), 0);
		KT_ASSERT_NE(chain, nullptr);
		KT_EXPECT_EQ((uint32_t)m_length(chain, nullptr), len);
		auto *got = static_cast<uint8_t *>(malloc(len, M_TEMP, M_WAITOK));
		m_copydata(chain, 0, (int)len, got);
		KT_EXPECT_EQ(memcmp(got, img, len), 0);
		m_freem(chain);
		free(got, M_TEMP);
		free(img, M_TEMP);
	}
	KT_EXPECT_EQ(request(so, {.op = RTM_DELETE, .key = "fivek"}), 0);
	soclose(so);
}

// A keyed blob deleted while a client has not taken the delete is tracked
// under its key (NUL bytes and all): made again, it is parked in the entry,
// marked, and follows the old delete for that client; once the client takes
// the delete the entry goes and the new blob is unmarked. A blob the client
// took the delete of leaves nothing.
KTEST(GencfgMsg, ADeletedBlobIsTrackedUntilEveryClientTookIt)
{
	struct socket *w = kt_rts_socket(), *slow = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(slow, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(slow, 1ull << RTS_TOPIC_GENCFG), 0);
	drain(slow);
	const blob b = {.major = 6, .minor = 2, .key = "tracked", .data = "v1"};
	KT_ASSERT_EQ(request(w, b), 0);
	drain(slow);
	gencfg_t *node = gencfg_get(rec_of(b));
	KT_ASSERT_NE(node, nullptr);
	KT_ASSERT_NE(node->gc_keyrec, nullptr);
	uint8_t key[RTS_UNCONSUMED_KEYLEN];
	uint32_t keylen = node->gc_keylen + 5u;
	KT_ASSERT_TRUE(keylen <= sizeof(key));
	memcpy(key, node->gc_keyrec, keylen);
	struct rts_ifstate *old = node->gc_ifstate;
	KT_ASSERT_NE(old, nullptr);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_find(IFS_TYPE_GENCFG, key, keylen, 0), nullptr);

	blob del = b;
	del.op = RTM_DELETE;
	KT_ASSERT_EQ(request(w, del), 0);
	rtsock_peer_unconsumed_obj *e = rtsock_peer_unconsumed_obj_find(IFS_TYPE_GENCFG, key, keylen, 0);
	KT_ASSERT_NE(e, nullptr);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_get_last_node(e)->ifs, old);

	blob again = b;
	again.data = "v2";
	KT_ASSERT_EQ(request(w, again), 0);
	node = gencfg_get(rec_of(b));
	KT_ASSERT_NE(node, nullptr);
	struct rts_ifstate *now = node->gc_ifstate;
	KT_ASSERT_NE(now, nullptr);
	KT_EXPECT_EQ(e->data, now);
	KT_EXPECT_TRUE((now->rts_ifs_ident.ifs_flags & RTS_IFSTATE_ID_PENDING_DEL) != 0);
	struct rts_ifstate_client *cl = sotortcb(slow)->rtcb_client;
	KT_ASSERT_NE(cl, nullptr);
	const rts_ifstate_methods *mt = rts_ifstate_type_methods(IFS_TYPE_GENCFG);
	KT_EXPECT_EQ(mt->get_parent(cl, now->rts_ifs_ptr), old);

	// The delete first, then the new blob; the entry goes with the delete.
	reply r1;
	KT_ASSERT_TRUE(r1.take(slow));
	KT_EXPECT_EQ(r1.m->hdr.op, RTM_DELETE);
	KT_EXPECT_TRUE(r1.data_is("v1"));
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_find(IFS_TYPE_GENCFG, key, keylen, 0), nullptr);
	KT_EXPECT_FALSE((now->rts_ifs_ident.ifs_flags & RTS_IFSTATE_ID_PENDING_DEL) != 0);
	reply r2;
	KT_ASSERT_TRUE(r2.take(slow));
	KT_EXPECT_EQ(r2.m->hdr.op, RTM_ADD);
	KT_EXPECT_TRUE(r2.data_is("v2"));

	// Taken at once: nothing stays.
	KT_ASSERT_EQ(request(w, del), 0);
	drain(slow);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_find(IFS_TYPE_GENCFG, key, keylen, 0), nullptr);
	soclose(slow);
	soclose(w);
}

// The firewall's filter blobs (major 15, minor 21, keyed by the index
// big-endian) found by index, and the next one after an index: a blob of
// another minor type is not a filter's.
KTEST(GencfgMsg, FirewallFilterHeadsByIndex)
{
	struct socket *so = kt_rts_socket();
	auto blob_at = [&](uint16_t minor, uint32_t index, uint8_t op = RTM_ADD) {
		gencfg_msg_rec *m =
		    rec_of({.op = op, .major = GENCFG_MAJOR_FIREWALL, .minor = minor, .key = "....", .data = "f"});
		uint8_t key[4];
		be32enc(key, index);
		set_name(&m->gm_key, reinterpret_cast<const char *>(key), 4);
		return ktidl::send(so, RTS_TYPE_GENCFG, m);
	};
	KT_ASSERT_EQ(blob_at(21, 3), 0);
	KT_ASSERT_EQ(blob_at(21, 0x107), 0);
	KT_ASSERT_EQ(blob_at(22, 0x200), 0);
	gencfg_t *a = dfw_get_filter_head(3), *b = dfw_get_filter_head(0x107);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	KT_EXPECT_EQ(a->gc_minor, 21);
	KT_EXPECT_EQ(a->gc_keylen, 4);
	KT_EXPECT_EQ(be32dec(a->gc_keyrec->key), 3u);
	KT_EXPECT_TRUE(dfw_get_filter_head(4) == nullptr);
	KT_EXPECT_TRUE(dfw_get_filter_head(0x200) == nullptr);
	KT_EXPECT_TRUE(dfw_get_next_filter_head(0) == a);
	KT_EXPECT_TRUE(dfw_get_next_filter_head(3) == b);
	KT_EXPECT_TRUE(dfw_get_next_filter_head(4) == b);
	KT_EXPECT_TRUE(dfw_get_next_filter_head(0x107) == nullptr);
	KT_EXPECT_EQ(blob_at(21, 3, RTM_DELETE), 0);
	KT_EXPECT_EQ(blob_at(21, 0x107, RTM_DELETE), 0);
	KT_EXPECT_EQ(blob_at(22, 0x200, RTM_DELETE), 0);
	KT_EXPECT_TRUE(dfw_get_filter_head(3) == nullptr);
	soclose(so);
}

// A peer-set change waits on the node's record until the readers have taken
// it: its masks name the peers gained, lost and kept, and a second peer
// change while it waits is refused. An equal mask queues nothing.
KTEST(GencfgMsg, PeerChangesQueueOneSubstructureAtATime)
{
	struct socket *w = kt_rts_socket(), *slow = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(slow, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(slow, 1ull << RTS_TOPIC_GENCFG), 0);
	drain(slow);
	KT_ASSERT_EQ(request(w, {.major = 15, .key = "pm", .peers = {mask_peer((1u << 5) | (1u << 10))}}), 0);
	drain(slow);
	gencfg_t *node = gencfg_get(rec_of({.major = 15, .key = "pm"}));
	KT_ASSERT_NE(node, nullptr);
	KT_ASSERT_NE(node->gc_ifstate, nullptr);

	const blob same = {.op = RTM_CHANGE, .major = 15, .key = "pm", .flags = GENCFG_F_PEERS_ADD | GENCFG_F_PEERS_ONLY,
		.peers = {mask_peer((1u << 5) | (1u << 10))}};
	KT_EXPECT_EQ(request(w, same), 0);
	KT_EXPECT_EQ(rts_gencfg_peer_subs_data(node->gc_ifstate), nullptr);
	KT_EXPECT_EQ(node->gc_subs_pending & 1, 0);
	drain(slow);

	const blob next = {.op = RTM_CHANGE, .major = 15, .key = "pm", .flags = GENCFG_F_PEERS_ADD | GENCFG_F_PEERS_ONLY,
		.peers = {mask_peer((1u << 5) | (1u << 20), 1u << 3)}};
	KT_ASSERT_EQ(request(w, next), 0);
	const gencfg_peer_subs_data *d = rts_gencfg_peer_subs_data(node->gc_ifstate);
	KT_ASSERT_NE(d, nullptr);
	KT_EXPECT_EQ(node->gc_subs_pending & 1, 1);
	KT_EXPECT_EQ(d->added[0], 1u << 20);
	KT_EXPECT_EQ(d->added[1], 1u << 3);
	KT_EXPECT_EQ(d->removed[0], 1u << 10);
	KT_EXPECT_EQ(d->kept[0], 1u << 5);

	blob busy = {.op = RTM_CHANGE, .major = 15, .key = "pm", .flags = GENCFG_F_PEERS_ADD | GENCFG_F_PEERS_ONLY,
		.peers = {mask_peer(1u << 7)}};
	KT_EXPECT_EQ(request(w, busy), EBUSY);
	KT_ASSERT_EQ(request(w, {.op = RTM_GET, .major = 15, .key = "pm"}), 0);
	reply kept;
	KT_ASSERT_TRUE(kept.take(w));
	KT_EXPECT_EQ(kept.m->gm_peerinfo.ptr.get()[0].index.u.gencfg_type_peer_mask.mask[0], (1u << 5) | (1u << 20));

	// Read by every client: done, and the next change goes through. A
	// delete-only change keeps no peers.
	drain(slow);
	KT_EXPECT_EQ(rts_gencfg_peer_subs_data(node->gc_ifstate), nullptr);
	KT_EXPECT_EQ(node->gc_subs_pending & 1, 0);
	busy.flags = GENCFG_F_PEERS_DEL;
	KT_EXPECT_EQ(request(w, busy), 0);
	d = rts_gencfg_peer_subs_data(node->gc_ifstate);
	KT_ASSERT_NE(d, nullptr);
	KT_EXPECT_EQ(d->added[0], 1u << 7);
	KT_EXPECT_EQ(d->removed[0], (1u << 5) | (1u << 20));
	KT_EXPECT_EQ(d->kept[0], 0u);

	// Deleted while the change waits: the node goes, the queued change
	// with its record.
	KT_EXPECT_EQ(request(w, {.op = RTM_DELETE, .major = 15, .key = "pm"}), 0);
	drain(slow);
	soclose(slow);
	soclose(w);
}

// The record of a blob: its log line (and the type's own view of the bytes
// on request), the replication block of major type 25, and the dependee a
// reader is given first.
KTEST(GencfgMsg, RecordsLogBlockAndOrderTheirDependees)
{
	struct socket *w = kt_rts_socket();
	KT_ASSERT_EQ(request(w, {.major = 6, .minor = 3, .key = "lg", .data = "abcd"}), 0);
	gencfg_t *node = gencfg_get(rec_of({.major = 6, .minor = 3, .key = "lg"}));
	KT_ASSERT_NE(node, nullptr);
	const rts_ifstate_methods *mt = rts_ifstate_type_methods(IFS_TYPE_GENCFG);
	KT_ASSERT_NE(mt, nullptr);
	char line[256];
	mt->log(node->gc_ifstate, "pfx", line, sizeof line, 1);
	char want[128];
	snprintf(want, sizeof want, "pfx GENCFG: major type %s minor type 3 bloblen 4\n", rts_gencfg_majortype(6));
	KT_EXPECT_STREQ(line, want);
	mt->log(node->gc_ifstate, "pfx", line, 8, 0);
	KT_EXPECT_EQ(strlen(line), 7u);

	// The info fits the 16 + key length bytes it asks for, a key of a
	// multiple of 4 bytes too.
	KT_ASSERT_EQ(request(w, {.major = 6, .minor = 3, .key = "four", .data = "z"}), 0);
	gencfg_t *four = gencfg_get(rec_of({.major = 6, .minor = 3, .key = "four"}));
	KT_ASSERT_NE(four, nullptr);
	struct rts_ifstate *fr = four->gc_ifstate;
	uint8_t info[24];
	memset(info, 0xa5, sizeof info);
	KT_ASSERT_EQ(mt->ifstate_info(fr->rts_ifs_ptr, &fr->rts_ifs_ident, nullptr), 20);
	KT_ASSERT_EQ(mt->ifstate_info(fr->rts_ifs_ptr, &fr->rts_ifs_ident, info), 20);
	for (int i = 20; i < 24; i++)
		KT_EXPECT_EQ(info[i], 0xa5);
	uint16_t mm[2];
	memcpy(mm, info, 4);
	KT_EXPECT_EQ(mm[0], 6);
	KT_EXPECT_EQ(mm[1], 3);
	uint32_t kid;
	memcpy(&kid, info + 4, 4);
	KT_EXPECT_EQ(kid, four->gc_kernel_id);
	KT_EXPECT_EQ(info[12], 4);
	KT_EXPECT_EQ(memcmp(info + 13, "four", 4), 0);
	KT_EXPECT_EQ(request(w, {.op = RTM_DELETE, .major = 6, .minor = 3, .key = "four"}), 0);

	KT_EXPECT_EQ(node->gc_ifstate->rts_ifs_ident.ifs_flags & 0x80, 0);
	KT_ASSERT_EQ(request(w, {.major = 25, .key = "blk", .data = "x"}), 0);
	gencfg_t *blk = gencfg_get(rec_of({.major = 25, .key = "blk"}));
	KT_ASSERT_NE(blk, nullptr);
	KT_ASSERT_NE(blk->gc_ifstate, nullptr);
	KT_EXPECT_EQ(blk->gc_ifstate->rts_ifs_ident.ifs_flags & 0x80, 0x80);

	KT_ASSERT_EQ(request(w, {.major = 6, .minor = 3, .key = "dep", .data = "y", .deps = {dep_on_key("lg", 6, 3)}}), 0);
	gencfg_t *dep = gencfg_get(rec_of({.major = 6, .minor = 3, .key = "dep"}));
	KT_ASSERT_NE(dep, nullptr);
	KT_ASSERT_EQ(dep->gc_ndeps, 1u);
	KT_EXPECT_EQ(rts_gencfg_dependency_ifstate(dep, &dep->gc_depinfo[0]), node->gc_ifstate);
	gencfg_depinfo odd = dep->gc_depinfo[0];
	odd.ref = nullptr;
	odd.dep_type = 9;
	KT_EXPECT_EQ(rts_gencfg_dependency_ifstate(dep, &odd), nullptr);

	KT_EXPECT_EQ(request(w, {.op = RTM_DELETE, .major = 6, .minor = 3, .key = "dep"}), 0);
	KT_EXPECT_EQ(request(w, {.op = RTM_DELETE, .major = 6, .minor = 3, .key = "lg"}), 0);
	KT_EXPECT_EQ(request(w, {.op = RTM_DELETE, .major = 25, .key = "blk"}), 0);

	// Every exit undoes the request's frame, a refusal's too.
	routecb_t *before = current_rtcb;
	KT_EXPECT_EQ(request(w, {.op = 7, .major = 6, .key = "x"}), EOPNOTSUPP);
	KT_EXPECT_EQ(request(w, {.op = RTM_GET, .major = 0, .key = "x"}), EOPNOTSUPP);
	KT_EXPECT_EQ(current_rtcb, before);
	KT_EXPECT_EQ(sotortcb(w)->rtcb_type, 0);
	KT_EXPECT_EQ(sotortcb(w)->rtcb_op, 0);
	soclose(w);
}
