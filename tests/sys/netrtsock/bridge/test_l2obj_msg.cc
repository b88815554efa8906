// Mesh-group (type 87), bridge-domain (89), binding (90) and
// fabric-multicast-group (93) messages through the routing socket: add,
// read, change and delete with their replies and errnos, and ifstate types
// 44, 46 and 47 as a reader of the stream sees them.
#include <initializer_list>

#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/bd.h"
#include "schema/ifbd.h"
#include "schema/info.h"
#include "sys/net/tree/itable.h"
#include "schema/fmgrp.h"
#include "sys/net/fab_mc_grp.h"
#include "sys/netrtsock/bridge/rtsock_bd.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/netrtsock/rt/rtsock_fmgrp.h"
#include "schema/mesh_group.h"
#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/bridge/rtsock_ifbd.h"
#include "sys/netrtsock/bridge/rtsock_mesh_group.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/irb.h"
#include "sys/net/if/if_ioctl.h"
#include "tests/sys/netbridge/kt_bd.h"
#include "tests/sys/netbridge/kt_bd_tokens.h"
#include "tests/sys/netrtsock/kt_filter_kinds.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netbridge/vpls_token.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe_l2.h"
#include "sys/sys/endian.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netbridge/vpls_table_fixture.h"
#include "tests/sys/net/dfw/kt_dfw.h"

using namespace ifmsgtest;

namespace {

constexpr uint16_t TID = 5;

struct world {
	struct rtb *rtb;
	struct ifl_t *unit[2];
	struct iff_t *iff[2];
} W;

void make_world()
{
	setup();
	memset(&W, 0, sizeof(W));
	KT_ASSERT_EQ(vpls_trunk_table_add(TID, "vpls-a"), 0);
	W.rtb = rt_table_get(AF_VPLS, TID);
	KT_ASSERT_TRUE(W.rtb != nullptr);
	for (int i = 0; i < 2; i++) {
		char name[16];
		snprintf(name, sizeof(name), "ge-0/0/%d", i);
		struct ifd_t *d = iftest::new_ifd(name);
		d->ifd_media.ifm_type = 3;
		KT_ASSERT_EQ(ifd_attach(d), 0);
		W.unit[i] = iftest::new_ifl(0);
		KT_ASSERT_EQ(ifl_attach(d, W.unit[i], 0, 0), 0);
		KT_ASSERT_EQ(vpls_family_add(W.unit[i], TID, &W.iff[i]), 0);
	}
}

uint32_t idx(int port) { return W.unit[port]->ifl_index; }

// ---- mesh groups ----

struct mg_args {
	uint8_t op = RTM_ADD;
	const char *name = nullptr;
	int32_t name_len = -1;               // -1: the name's length with its NUL
	uint16_t index = 0xffff;
	uint8_t af = AF_VPLS;
	uint16_t table = TID;
	uint32_t config = 0, flags = 0;
};

int request(struct socket *so, const mg_args &a)
{
	auto *m = new_rec<mesh_group_msg_rec>(RTS_TYPE_MESH_GROUP, a.op, RTS_MESH_GROUP_VERSION);
	m->mgm_index.index = a.index;
	m->mgm_af = a.af;
	m->mgm_rtb_id = a.table;
	m->mgm_config = a.config;
	m->mgm_flags = a.flags;
	if (a.name != nullptr)
		set_name(&m->mgm_name, a.name, a.name_len);
	return ktidl::send(so, RTS_TYPE_MESH_GROUP, m);
}

template <typename R> struct reply {
	struct mbuf *chain = nullptr;
	R *m = nullptr;
	~reply() { m_freem(chain); }
	bool take(struct socket *so, uint32_t type)
	{
		static uint8_t buf[4096];
		void *v;
		m_freem(chain);
		chain = ktidl::decode(buf, kt_rts_read(so, buf, sizeof(buf)), &v, type);
		m = static_cast<R *>(v);
		return chain != nullptr;
	}
};

struct mg_reply : reply<mesh_group_msg_rec> {
	bool take(struct socket *so) { return reply::take(so, RTS_TYPE_MESH_GROUP); }
	const char *name() const { return m->mgm_name.ptr.get() ? (const char *)m->mgm_name.ptr.get() : ""; }
};

} // namespace

KTEST(MeshGroupMsg, AddReadChangeDeleteAndRefusals)
{
	make_world();
	struct socket *so = kt_rts_socket();
	mg_args a;
	a.op = RTM_ADDGET;
	a.name = "east";
	a.config = 0x55;
	a.flags = 0x1 | MG_F_DELETED;
	KT_ASSERT_EQ(request(so, a), 0);
	mg_reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->mgm_hdr.op, RTM_GET);
	KT_EXPECT_EQ(r.m->mgm_hdr.seq, 0x1234u);
	KT_EXPECT_EQ(r.m->mgm_hdr.version, RTS_MESH_GROUP_VERSION);
	KT_EXPECT_EQ(r.m->mgm_hdr.msglen, 64u);
	KT_EXPECT_EQ(strcmp(r.name(), "east"), 0);
	KT_EXPECT_EQ(r.m->mgm_name.len, 5u);
	KT_EXPECT_EQ(r.m->mgm_config, 0x55u);
	KT_EXPECT_EQ(r.m->mgm_flags, 1u);   // the deleted state is the kernel's
	KT_EXPECT_EQ(r.m->mgm_af, AF_VPLS);
	KT_EXPECT_EQ(r.m->mgm_rtb_id, TID);
	const uint16_t east = r.m->mgm_index.index;
	KT_EXPECT_EQ(east, 2);

	// a plain add answers nothing; get by name, by index, get-next
	mg_args b;
	b.name = "west";
	b.index = 9;
	KT_ASSERT_EQ(request(so, b), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	mg_args g;
	g.op = RTM_GET;
	g.name = "west";
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->mgm_index.index, 9);
	g.name = nullptr;
	g.index = 0;
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(strcmp(r.name(), "__ves__"), 0);
	g.op = RTM_GETNEXT;
	g.index = east;
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->mgm_index.index, 9);
	KT_EXPECT_EQ(r.m->mgm_hdr.op, RTM_GET);

	// a change-and-get answers the new flags
	mg_args c;
	c.op = RTM_CHANGEGET;
	c.index = 9;
	c.flags = 0x10;
	KT_ASSERT_EQ(request(so, c), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->mgm_flags, 0x10u);

	char longname[40];
	memset(longname, 'a', sizeof(longname));
	longname[34] = 0;
	struct {
		mg_args a;
		int want;
	} cases[] = {
		{ [] { mg_args x; x.name = "x"; x.table = 77; return x; }(), ENOENT },   // no such instance
		{ [] { mg_args x; x.name = "x"; x.af = 2; return x; }(), ENOENT },       // the instance's family
		{ [] { mg_args x; return x; }(), EINVAL },                               // no name
		{ [] { mg_args x; x.name = ""; return x; }(), EINVAL },
		{ [&] { mg_args x; x.name = longname; return x; }(), EINVAL },           // 34 characters
		{ [] { mg_args x; x.name = "east"; return x; }(), EEXIST },
		{ [] { mg_args x; x.name = "nine"; x.index = 9; return x; }(), EEXIST },
		{ [] { mg_args x; x.name = "x"; x.name_len = 1; return x; }(), EINVAL },   // count without its NUL
		{ [] { mg_args x; x.op = RTM_GET; x.name = "nowhere"; return x; }(), ENOENT },
		{ [] { mg_args x; x.op = RTM_DELETE; x.index = 0; return x; }(), EINVAL },  // a default group
		{ [] { mg_args x; x.op = RTM_DELETE; x.index = 50; return x; }(), ENOENT },
		{ [] { mg_args x; x.op = 7; x.name = "x"; return x; }(), EOPNOTSUPP },
	};
	for (auto &t : cases) {
		KT_EXPECT_EQ(request(so, t.a), t.want);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
	}

	// a group with a member is busy; its last member's leave deletes it
	struct vpls_iff_aux *aux = vpls_iff_aux_lookup(idx(0));
	KT_ASSERT_EQ(mesh_group_add_iff(aux, W.iff[0], east), 0);
	mg_args d;
	d.op = RTM_DELETE;
	d.index = east;
	KT_EXPECT_EQ(request(so, d), EBUSY);
	KT_EXPECT_EQ(mesh_group_del_iff(aux, W.iff[0], idx(0)), 0);
	d.index = 9;
	KT_EXPECT_EQ(request(so, d), 0);
	g.op = RTM_GET;
	g.index = 9;
	KT_EXPECT_EQ(request(so, g), ENOENT);
	soclose(so);
}

// A reader of the stream gets a group's add, change and delete; until it
// has read the delete, the group's index stays taken in its instance, and
// an instance made again under the same id is not given the old index.
KTEST(MeshGroupMsg, StreamKeepsTheIndexInItsOwnInstance)
{
	make_world();
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_MESH_GROUP), 0);
	mg_reply r;
	// caught up first: the instance's two default groups
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(strcmp(r.name(), "__ves__"), 0);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(strcmp(r.name(), "__all_ces__"), 0);
	KT_EXPECT_FALSE(r.take(reader));

	mg_args a;
	a.name = "red";
	a.index = 4;
	a.config = 3;
	KT_ASSERT_EQ(request(w, a), 0);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->mgm_hdr.op, RTM_ADD);
	KT_EXPECT_EQ(r.m->mgm_index.index, 4);
	mg_args c;
	c.op = RTM_CHANGE;
	c.index = 4;
	c.flags = 0x20;
	KT_ASSERT_EQ(request(w, c), 0);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->mgm_hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(r.m->mgm_flags, 0x20u);

	mg_args d;
	d.op = RTM_DELETE;
	d.index = 4;
	KT_ASSERT_EQ(request(w, d), 0);
	a.name = "blue";
	KT_EXPECT_EQ(request(w, a), EEXIST);   // index 4 is still taken
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->mgm_hdr.op, RTM_DELETE);
	KT_EXPECT_EQ(r.m->mgm_index.index, 4);
	KT_EXPECT_EQ(r.m->mgm_config, 3u);
	KT_EXPECT_EQ(strcmp(r.name(), "red"), 0);
	KT_EXPECT_FALSE(r.take(reader));
	KT_EXPECT_EQ(request(w, a), 0);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(strcmp(r.name(), "blue"), 0);

	// deleted again, and before the reader reads the delete the table
	// becomes another one under the same id (as a deleted and re-made
	// instance is): the index is not released in it
	KT_ASSERT_EQ(request(w, d), 0);
	W.rtb->rtb_seqno += 1000;
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->mgm_hdr.op, RTM_DELETE);
	KT_EXPECT_FALSE(r.take(reader));
	a.name = "green";
	KT_EXPECT_EQ(request(w, a), EEXIST);
	soclose(reader);
	soclose(w);
}

// ---- bindings ----

namespace {

struct ifbd_args {
	uint8_t op = RTM_ADD;
	uint32_t unit = 0;
	uint16_t bd = 0;
	uint8_t kind = IFBD_KIND_IF;
	uint32_t isid = 0;
	uint16_t set = 0, clear = 0;
	uint32_t max_learn = 0;
	uint16_t stp = 0xffff;
	uint16_t vlan = 0;
	uint32_t flag_mask = 0, flag_values = 0;
};

ifbd_msg_rec *ifbd_rec(const ifbd_args &a)
{
	auto *m = new_rec<ifbd_msg_rec>(RTS_TYPE_IFBD, a.op, RTS_IFBD_VERSION);
	m->ifbdm_key.ifl_nh_index.value = a.unit;
	m->ifbdm_key.bd_index = a.bd;
	m->ifbdm_key.type = a.kind;
	m->ifbdm_key.isid = a.isid;
	m->ifbdm_set_mask = a.set;
	m->ifbdm_reset_mask = a.clear;
	m->ifbdm_learn_max = a.max_learn;
	m->ifbdm_stp_index = a.stp;
	m->ifbdm_vlan_id = a.vlan;
	m->ifbdm_flags_mask = a.flag_mask;
	m->ifbdm_flags = a.flag_values;
	m->ifbdm_pbbn_bd_index = VPLS_BD_NONE;
	return m;
}

int request(struct socket *so, const ifbd_args &a) { return ktidl::send(so, RTS_TYPE_IFBD, ifbd_rec(a)); }

struct ifbd_reply : reply<ifbd_msg_rec> {
	bool take(struct socket *so) { return reply::take(so, RTS_TYPE_IFBD); }
};

} // namespace

KTEST(IfbdMsg, BindReadChangeDeleteAndRefusals)
{
	make_world();
	KT_ASSERT_TRUE(kt_bd_at(10, "bd10", TID) && kt_bd_at(11, "bd11", TID));
	vpls_iff_aux_lookup(idx(0))->viff_max_learn = 40;
	struct socket *so = kt_rts_socket();
	ifbd_args a;
	a.op = RTM_ADDGET;
	a.unit = idx(0);
	a.bd = 10;
	a.vlan = 100;
	a.set = IFBD_OPT_SEQ | IFBD_OPT_STP;
	a.stp = 3;
	a.flag_mask = 0x3;
	a.flag_values = 0x2;
	KT_ASSERT_EQ(request(so, a), 0);
	ifbd_reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->ifbdm_hdr.op, RTM_GET);
	KT_EXPECT_EQ(r.m->ifbdm_hdr.version, RTS_IFBD_VERSION);
	KT_EXPECT_EQ(r.m->ifbdm_hdr.seq, 0x1234u);
	KT_EXPECT_EQ(r.m->ifbdm_key.ifl_nh_index.value, idx(0));
	KT_EXPECT_EQ(r.m->ifbdm_key.bd_index, 10);
	KT_EXPECT_EQ(r.m->ifbdm_key.type, IFBD_KIND_IF);
	KT_EXPECT_EQ(r.m->ifbdm_vlan_id, 100);
	KT_EXPECT_EQ(r.m->ifbdm_flags_mask, 0xffffffffu);
	KT_EXPECT_EQ(r.m->ifbdm_flags, 0x2u);
	KT_EXPECT_EQ(r.m->ifbdm_stp_index, 3);
	// every option reported; those the binding does not set come from its
	// family or a default and are marked in the clear mask too
	KT_EXPECT_EQ(r.m->ifbdm_set_mask, IFBD_OPT_MAX_LEARN | IFBD_OPT_SEQ | IFBD_OPT_PARAM_B | IFBD_OPT_STP |
					IFBD_OPT_PARAM_A | IFBD_OPT_VALUE32 | IFBD_OPT_FLAG7 | IFBD_OPT_EXTRA |
					IFBD_OPT_PARAM_D);
	KT_EXPECT_EQ(r.m->ifbdm_reset_mask, IFBD_OPT_MAX_LEARN | IFBD_OPT_PARAM_B | IFBD_OPT_PARAM_A | IFBD_OPT_VALUE32 |
					  IFBD_OPT_FLAG7 | IFBD_OPT_EXTRA | IFBD_OPT_PARAM_D);
	KT_EXPECT_EQ(r.m->ifbdm_learn_max, 40u);
	const uint32_t gen = r.m->ifbdm_gen_num;
	KT_EXPECT_NE(gen, 0u);

	ifbd_args b;
	b.unit = idx(0);
	b.bd = 11;
	b.set = IFBD_OPT_MAX_LEARN;
	b.max_learn = 7;
	KT_ASSERT_EQ(request(so, b), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	// get, get-next from the first, get-next after a key
	ifbd_args g;
	g.op = RTM_GET;
	g.unit = idx(0);
	g.bd = 11;
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->ifbdm_hdr.op, RTM_GET);
	KT_EXPECT_EQ(r.m->ifbdm_learn_max, 7u);
	KT_EXPECT_EQ(r.m->ifbdm_reset_mask & IFBD_OPT_MAX_LEARN, 0);
	g.op = RTM_GETNEXT;
	g.bd = VPLS_BD_NONE;
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->ifbdm_hdr.op, RTM_GETNEXT);
	KT_EXPECT_EQ(r.m->ifbdm_key.bd_index, 10);
	g.bd = 10;
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->ifbdm_key.bd_index, 11);
	g.bd = 11;
	KT_EXPECT_EQ(request(so, g), ENOENT);
	// a change-and-get answers with operation 4 and the new option
	ifbd_args c;
	c.op = RTM_CHANGEGET;
	c.unit = idx(0);
	c.bd = 11;
	c.clear = IFBD_OPT_MAX_LEARN;
	KT_ASSERT_EQ(request(so, c), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->ifbdm_hdr.op, RTM_GET);
	KT_EXPECT_EQ(r.m->ifbdm_learn_max, 40u);
	KT_EXPECT_NE(r.m->ifbdm_reset_mask & IFBD_OPT_MAX_LEARN, 0);

	struct {
		ifbd_args a;
		int want;
	} cases[] = {
		{ [&] { ifbd_args x; x.unit = idx(0); x.bd = 10; return x; }(), EEXIST },
		{ [&] { ifbd_args x; x.unit = idx(0); x.bd = 99; return x; }(), EINVAL },          // no such domain
		{ [] { ifbd_args x; x.unit = 4000; x.bd = 10; return x; }(), ENOENT },             // no VPLS family
		{ [&] { ifbd_args x; x.unit = idx(0); x.bd = 10; x.kind = IFBD_KIND_NH; return x; }(), ENOENT },
		{ [&] { ifbd_args x; x.op = RTM_ADDGET; x.kind = 9; return x; }(), ENOENT },         // no binding answers
		{ [&] { ifbd_args x; x.op = RTM_GET; x.unit = idx(1); x.bd = 10; return x; }(), ENOENT },
		{ [&] { ifbd_args x; x.op = RTM_CHANGE; x.unit = idx(1); x.bd = 10; return x; }(), ENOENT },
		{ [&] { ifbd_args x; x.op = 7; x.unit = idx(0); return x; }(), EOPNOTSUPP },
	};
	for (auto &t : cases) {
		KT_EXPECT_EQ(request(so, t.a), t.want);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
	}
	// a kind the kernel keeps nothing of: accepted, nothing made
	ifbd_args other;
	other.kind = 9;
	KT_EXPECT_EQ(request(so, other), 0);
	// an access family's single binding takes no service instance (its
	// table would panic on one)
	struct vpls_iff_aux *access = vpls_iff_aux_lookup(idx(1));
	access->viff_has_default_bd = true;
	ifbd_args isid;
	isid.unit = idx(1);
	isid.kind = IFBD_KIND_ISID;
	isid.isid = 4660;
	isid.bd = VPLS_BD_NONE;
	KT_EXPECT_EQ(request(so, isid), EINVAL);
	access->viff_has_default_bd = false;
	KT_EXPECT_EQ(request(so, isid), 0);

	ifbd_args d;
	d.op = RTM_DELETE;
	d.unit = idx(0);
	d.bd = 10;
	KT_EXPECT_EQ(request(so, d), 0);
	g.op = RTM_GET;
	g.bd = 10;
	KT_EXPECT_EQ(request(so, g), ENOENT);
	soclose(so);
}

// The stream carries a binding's add, change and delete; the delete still
// carries the key once the binding is gone. A TLV add that leaves out the
// key's unit names it in the first word and gets option 0x200 set to 1.
KTEST(IfbdMsg, StreamAndOlderDaemonsAdd)
{
	make_world();
	KT_ASSERT_TRUE(kt_bd_at(10, "bd10", TID) != nullptr);
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_IFBD), 0);
	drain(reader);

	// the TLV form with a map: the key's unit word and param_d left out
	ifbd_args a;
	a.op = RTM_ADDGET;
	a.bd = 10;
	a.kind = 0;
	ifbd_msg_rec *m = ifbd_rec(a);
	m->ifbdm_key.attr1.value = idx(0);
	ifbd_msg_map map;
	memset(&map, 0xff, sizeof(map));
	idl_map_clear(&map.ifbdm_key, ifbd_key_map::has_ifl_nh_index);
	idl_map_clear(&map, ifbd_msg_map::has_ifbdm_aux_flag);
	rts_msg_rec msg = {};
	msg.rts_msg_type = RTS_TYPE_IFBD;
	msg.member.set(m);
	rts_msg_map mm = {};
	mm.member_map.set(&map);
	static uint8_t buf[1024];
	uint32_t n = tlv_encode_rts_msg_0(&msg, &mm, buf, sizeof(buf));
	KT_ASSERT_TRUE(n > 0 && n <= sizeof(buf));
	struct mbuf *req = m_gethdr(M_WAITOK, MT_DATA);
	req->m_len = req->m_pkthdr.len = 0;
	m_append(req, (int)n, buf);
	KT_ASSERT_EQ(kt_rts_send(w, req), 0);
	ifbd_reply r;
	KT_ASSERT_TRUE(r.take(w));
	KT_EXPECT_EQ(r.m->ifbdm_key.ifl_nh_index.value, idx(0));
	KT_EXPECT_EQ(r.m->ifbdm_key.attr1.value, 0u);
	KT_EXPECT_EQ(r.m->ifbdm_key.type, IFBD_KIND_IF);
	KT_EXPECT_EQ(r.m->ifbdm_aux_flag, 1);
	KT_EXPECT_EQ(r.m->ifbdm_reset_mask & IFBD_OPT_PARAM_D, 0);

	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->ifbdm_hdr.op, RTM_ADD);
	KT_EXPECT_EQ(r.m->ifbdm_key.ifl_nh_index.value, idx(0));
	const uint32_t gen = r.m->ifbdm_gen_num;
	ifbd_args c;
	c.op = RTM_CHANGE;
	c.unit = idx(0);
	c.bd = 10;
	c.set = IFBD_OPT_MAX_LEARN;
	c.max_learn = 9;
	KT_ASSERT_EQ(request(w, c), 0);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->ifbdm_hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(r.m->ifbdm_learn_max, 9u);
	c.op = RTM_DELETE;
	KT_ASSERT_EQ(request(w, c), 0);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->ifbdm_hdr.op, RTM_DELETE);
	KT_EXPECT_EQ(r.m->ifbdm_key.ifl_nh_index.value, idx(0));
	KT_EXPECT_EQ(r.m->ifbdm_key.bd_index, 10);
	KT_EXPECT_EQ(r.m->ifbdm_gen_num, gen);
	KT_EXPECT_FALSE(r.take(reader));
	soclose(reader);
	soclose(w);
}

// ---- bridge domains ----

namespace {

struct bd_args {
	uint8_t op = RTM_ADD;
	const char *name = nullptr, *config = nullptr;
	uint16_t index = BD_INDEX_NONE, table = TID;
	uint32_t flags = 0, cfg = 0, pbn_isid = 77;
	rts_msg_info_rec items[4];
	uint32_t nitems = 0;
};

int request(struct socket *so, const bd_args &a)
{
	auto *m = new_rec<bd_msg_rec>(RTS_TYPE_BD, a.op, RTS_BD_VERSION);
	m->bdm_index = a.index;
	m->bdm_rtb_id = a.table;
	m->bdm_msg_flags = a.flags;
	m->bdm_config_flags = a.cfg;
	m->bdm_pbn_isid = a.pbn_isid;
	le16enc(m->bdm_vtag.vlan_ids, 100);
	le16enc(m->bdm_vtag.vlan_ids + 2, 4095);
	if (a.name != nullptr)
		set_name(&m->bdm_name, a.name);
	if (a.config != nullptr)
		set_name(&m->bdm_config_name, a.config);
	if (a.nitems != 0) {
		auto *arr = static_cast<idl_ptr<rts_msg_info_rec> *>(mem(sizeof(idl_ptr<rts_msg_info_rec>) * a.nitems));
		for (uint32_t i = 0; i < a.nitems; i++) {
			auto *x = static_cast<rts_msg_info_rec *>(mem(sizeof(rts_msg_info_rec)));
			*x = a.items[i];
			arr[i].set(x);
		}
		m->bdm_hdr.info.ptr.set(arr);
		m->bdm_hdr.info.count = a.nitems;
	}
	return ktidl::send(so, RTS_TYPE_BD, m);
}

struct bd_reply : reply<bd_msg_rec> {
	bool take(struct socket *so) { return reply::take(so, RTS_TYPE_BD); }
	const char *name() const { return m->bdm_name.ptr.get() ? (const char *)m->bdm_name.ptr.get() : ""; }
	const rts_msg_info_rec *item(uint32_t sel) const
	{
		for (uint32_t i = 0; m->bdm_hdr.info.ptr.get() && i < m->bdm_hdr.info.count; i++)
			if (const rts_msg_info_rec *it = m->bdm_hdr.info.ptr.get()[i].get(); it && it->sel == sel)
				return it;
		return nullptr;
	}
};

rts_msg_info_rec item(uint32_t sel, uint16_t value, uint16_t mask = 0)
{
	rts_msg_info_rec it;
	memset(&it, 0, sizeof(it));
	it.sel = sel;
	it.u.bdtlv_config_flags.flags_value = value;   // the 16-bit items share the first word
	it.u.bdtlv_config_flags.flags_mask = mask;
	return it;
}

} // namespace

KTEST(BdMsg, AddReadItemsAndRefusals)
{
	make_world();
	struct socket *so = kt_rts_socket();
	bd_args a;
	a.op = RTM_ADDGET;
	a.name = "blue+100";
	a.config = "vpls-a/blue";
	a.index = 900;   // the master chooses
	KT_ASSERT_EQ(request(so, a), 0);
	bd_reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->bdm_hdr.op, RTM_ADDGET);
	KT_EXPECT_EQ(r.m->bdm_hdr.seq, 0x1234u);
	KT_EXPECT_EQ(r.m->bdm_hdr.msglen, 184u);
	KT_EXPECT_EQ(strcmp(r.name(), "blue+100"), 0);
	KT_EXPECT_EQ(strcmp((const char *)r.m->bdm_config_name.ptr.get(), "vpls-a/blue"), 0);
	const uint16_t blue = r.m->bdm_index;
	KT_EXPECT_NE(blue, 900);
	KT_EXPECT_TRUE(bd_lookup_index(blue) != nullptr);
	KT_EXPECT_EQ(r.m->bdm_rtb_id, TID);
	KT_EXPECT_EQ(le16dec(r.m->bdm_vtag.vlan_ids), 100);
	KT_EXPECT_EQ(r.m->bdm_pbn_isid, 77u);   // the IDR form carries it as given
	KT_EXPECT_EQ(r.m->bdm_vxlan_vnid, 0x00FFFFFFu);   // no VXLAN configured
	KT_EXPECT_EQ(r.m->bdm_vxlan_l3_rtt, 0xFFFFu);
	const uint32_t gen = r.m->bdm_gbl_generation;
	KT_EXPECT_NE(gen, 0u);
	KT_EXPECT_EQ(r.m->bdm_hdr.info.count, 5u);
	KT_EXPECT_TRUE(r.item(0x08000001) && r.item(0x0800000b) && r.item(0x0800000c) && r.item(0x0800000d) &&
	    r.item(0x0800000e));

	bd_args b;
	b.name = "red";
	b.config = "vpls-a/red";
	KT_ASSERT_EQ(request(so, b), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	// get by index, by key; get-next by index and by key
	bd_args g;
	g.op = RTM_GET;
	g.index = blue;
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->bdm_hdr.op, RTM_GET);
	KT_EXPECT_EQ(strcmp(r.name(), "blue+100"), 0);
	g.index = BD_INDEX_NONE;
	g.name = "red";
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	const uint16_t red = r.m->bdm_index;
	KT_EXPECT_EQ(r.m->bdm_gbl_generation, gen + 1);
	g.op = RTM_GETNEXT;
	g.name = nullptr;
	g.index = blue;
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->bdm_index, red);
	g.index = BD_INDEX_NONE;
	g.name = "blue+100";
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->bdm_hdr.op, RTM_GETNEXT);
	KT_EXPECT_EQ(strcmp(r.name(), "red"), 0);

	// items alone: applied, answered by nothing, even for change-and-get
	bd_args c;
	c.op = RTM_CHANGEGET;
	c.index = blue;
	c.flags = RTS_BD_F_ITEMS_ONLY;
	c.items[0] = item(0x08000003, 0x0002, 0x0002);
	c.items[1] = item(0x0800000b, 333);
	c.nitems = 2;
	KT_ASSERT_EQ(request(so, c), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	struct bridge_domain *bd = bd_lookup_index(blue);
	KT_EXPECT_EQ(bd->bd_seq, 1);
	KT_EXPECT_EQ(bd->bd_cfg_flags, BD_CFG_LEARNING);
	KT_EXPECT_EQ(bd->bd_shared_vlan_id, 333u);
	// an item the table does not take stops the list; those before it stay
	c.op = RTM_CHANGE;
	c.items[0] = item(0x0800000c, 44);
	c.items[1] = item(0x08000006, 1);
	c.items[2] = item(0x0800000d, 55);
	c.nitems = 3;
	KT_EXPECT_EQ(request(so, c), EINVAL);
	KT_EXPECT_EQ(bd->bd_shared_l2_domain_id, 44);
	KT_EXPECT_EQ(bd->bd_pvlan_primary_bd_id, 0);

	struct {
		bd_args a;
		int want;
	} cases[] = {
		{ [] { bd_args x; x.name = "green"; x.config = "vpls-a/blue"; return x; }(), EINVAL },   // config name
		{ [] { bd_args x; x.name = "green"; return x; }(), EINVAL },                               // none
		{ [] { bd_args x; x.config = "vpls-a/"; return x; }(), EINVAL },                           // no name
		{ [] { bd_args x; x.name = "green"; x.config = "vpls-a/green"; x.table = 77; return x; }(), ENOENT },
		{ [] { bd_args x; x.name = "red"; x.config = "vpls-a/red"; return x; }(), EEXIST },
		{ [] { bd_args x; x.name = "green"; x.config = "vpls-a/green"; x.flags = 1; x.index = 999; return x; }(),
		    ENOENT },   // items for a bridge domain that does not exist
		{ [] { bd_args x; x.op = RTM_CHANGE; x.index = 1; return x; }(), EOPNOTSUPP },   // a whole change
		{ [] { bd_args x; x.op = RTM_GET; x.table = 0xFFFF; return x; }(), ENOENT },
		{ [] { bd_args x; x.op = RTM_GETNEXT; x.table = 0xFFFF; return x; }(), ENOENT },
		{ [] { bd_args x; x.op = RTM_GET; x.name = "nowhere"; return x; }(), ENOENT },
		{ [] { bd_args x; x.op = RTM_DELETE; x.index = 999; return x; }(), ENOENT },
		{ [] { bd_args x; x.op = 7; return x; }(), EOPNOTSUPP },
	};
	for (auto &t : cases) {
		KT_EXPECT_EQ(request(so, t.a), t.want);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
	}
	// the backup's whole change keeps the shared and private-VLAN ids
	// its items do not name
	c.op = RTM_CHANGE;
	c.flags = RTS_BD_F_ITEMS_ONLY;
	c.items[0] = item(0x0800000d, 55);
	c.items[1] = item(0x0800000e, 66);
	c.nitems = 2;
	KT_ASSERT_EQ(request(so, c), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	bd_args w;
	w.op = RTM_CHANGE;
	w.index = blue;
	w.name = "blue+100";
	w.config = "vpls-a/blue";
	w.cfg = BD_CFG_LEARNING;
	KT_EXPECT_EQ(request(so, w), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_EXPECT_EQ(bd->bd_pbn_isid, 77u);
	KT_EXPECT_TRUE(bd->bd_shared_vlan_id == 333u && bd->bd_shared_l2_domain_id == 44 &&
	    bd->bd_pvlan_primary_bd_id == 55 && bd->bd_pvlan_group_id == 66);
	// the configuration name ignores the name's "+suffix"
	KT_EXPECT_EQ(strcmp(bd_get_config_name("+x", TID), "vpls-a/"), 0);
	KT_EXPECT_EQ(strcmp(bd_get_config_name("x", 77), ""), 0);
	soclose(so);
}

// A TLV add without the service id and ownership fields takes their
// defaults (0x00FFFFFF and 1); the same add in IDR takes the fields' values.
KTEST(BdMsg, TlvAddLeavesOutTheServiceId)
{
	make_world();
	struct socket *so = kt_rts_socket();
	auto *m = new_rec<bd_msg_rec>(RTS_TYPE_BD, RTM_ADDGET, RTS_BD_VERSION);
	m->bdm_index = BD_INDEX_NONE;
	m->bdm_rtb_id = TID;
	m->bdm_pbn_isid = 55;
	m->bdm_ownership_flags = 0;
	set_name(&m->bdm_name, "blue");
	set_name(&m->bdm_config_name, "vpls-a/blue");
	bd_msg_map map;
	memset(&map, 0xff, sizeof(map));
	idl_map_clear(&map, bd_msg_map::has_bdm_pbn_isid);
	idl_map_clear(&map, bd_msg_map::has_bdm_ownership_flags);
	idl_map_clear(&map, bd_msg_map::has_bdm_vtag);
	rts_msg_rec msg = {};
	msg.rts_msg_type = RTS_TYPE_BD;
	msg.member.set(m);
	rts_msg_map mm = {};
	mm.member_map.set(&map);
	static uint8_t buf[2048];
	uint32_t n = tlv_encode_rts_msg_0(&msg, &mm, buf, sizeof(buf));
	KT_ASSERT_TRUE(n > 0 && n <= sizeof(buf));
	struct mbuf *req = m_gethdr(M_WAITOK, MT_DATA);
	req->m_len = req->m_pkthdr.len = 0;
	m_append(req, (int)n, buf);
	KT_ASSERT_EQ(kt_rts_send(so, req), 0);
	bd_reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->bdm_pbn_isid, 0x00FFFFFFu);
	KT_EXPECT_EQ(r.m->bdm_ownership_flags, 1);
	bd_args a;
	a.name = "red";
	a.config = "vpls-a/red";
	a.op = RTM_ADDGET;
	a.pbn_isid = 55;
	KT_ASSERT_EQ(request(so, a), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->bdm_pbn_isid, 55u);
	KT_EXPECT_EQ(r.m->bdm_ownership_flags, 0);
	soclose(so);
}

// A delete with a binding defers: the bridge domain stays marked deleted
// until the binding goes; its index is not given again until a reader of
// the stream has consumed the delete.
KTEST(BdMsg, DeferredDeleteAndIndexHeldForTheStream)
{
	make_world();
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_BD | 1ull << RTS_TOPIC_IFBD), 0);
	drain(reader);
	bd_args a;
	a.op = RTM_ADDGET;
	a.name = "blue";
	a.config = "vpls-a/blue";
	KT_ASSERT_EQ(request(w, a), 0);
	bd_reply r;
	KT_ASSERT_TRUE(r.take(w));
	const uint16_t blue = r.m->bdm_index;
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->bdm_hdr.op, RTM_ADD);
	KT_EXPECT_EQ(r.m->bdm_index, blue);

	ifbd_args bind;
	bind.unit = idx(0);
	bind.bd = blue;
	KT_ASSERT_EQ(request(w, bind), 0);
	ifbd_reply br;
	KT_ASSERT_TRUE(br.take(reader));
	KT_EXPECT_EQ(br.m->ifbdm_key.bd_index, blue);

	bd_args d;
	d.op = RTM_DELETE;
	d.index = blue;
	KT_ASSERT_EQ(request(w, d), 0);
	KT_ASSERT_TRUE(bd_lookup_index(blue) != nullptr);
	KT_EXPECT_EQ(bd_lookup_index(blue)->bd_deleted, 1);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->bdm_hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(r.m->bdm_msg_flags, RTS_BD_F_DELETED);
	KT_EXPECT_EQ(request(w, d), ENOENT);
	// a new binding to a deleted domain is refused
	bind.unit = idx(1);
	KT_EXPECT_EQ(request(w, bind), ENOENT);

	// the binding's delete completes the bridge domain's
	ifbd_args unbind;
	unbind.op = RTM_DELETE;
	unbind.unit = idx(0);
	unbind.bd = blue;
	KT_ASSERT_EQ(request(w, unbind), 0);
	KT_EXPECT_TRUE(bd_lookup_index(blue) == nullptr);
	// until the reader has the delete, the index is not given again
	a.name = "red";
	a.config = "vpls-a/red";
	KT_ASSERT_EQ(request(w, a), 0);
	KT_ASSERT_TRUE(r.take(w));
	KT_EXPECT_NE(r.m->bdm_index, blue);
	KT_EXPECT_TRUE(bridge_domain_table != nullptr &&
	    itable16_lookup_including_invalid(bridge_domain_table, &blue) != nullptr);
	KT_ASSERT_TRUE(br.take(reader));
	KT_EXPECT_EQ(br.m->ifbdm_hdr.op, RTM_DELETE);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->bdm_hdr.op, RTM_DELETE);
	KT_EXPECT_EQ(r.m->bdm_index, blue);
	KT_EXPECT_EQ(strcmp(r.name(), "blue"), 0);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(strcmp(r.name(), "red"), 0);
	KT_EXPECT_FALSE(r.take(reader));
	KT_EXPECT_TRUE(itable16_lookup_including_invalid(bridge_domain_table, &blue) == nullptr);
	soclose(reader);
	soclose(w);
}

// A selective change of a bridge domain or a binding reaches the client
// types it names and no other: a daemon reading the stream is told only
// when the daemons' type is in the mask.
KTEST(BdMsg, SelectiveChangesReachOnlyTheTypesNamed)
{
	make_world();
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_BD | 1ull << RTS_TOPIC_IFBD), 0);
	drain(reader);
	bd_args a;
	a.op = RTM_ADDGET;
	a.name = "blue";
	a.config = "vpls-a/blue";
	KT_ASSERT_EQ(request(w, a), 0);
	bd_reply r;
	KT_ASSERT_TRUE(r.take(w));
	const uint16_t blue = r.m->bdm_index;
	ifbd_args bind;
	bind.unit = idx(0);
	bind.bd = blue;
	KT_ASSERT_EQ(request(w, bind), 0);
	drain(reader);
	struct bridge_domain *bd = bd_lookup_index(blue);
	KT_ASSERT_TRUE(bd != nullptr);
	struct ifbd_key key;
	memset(&key, 0, sizeof(key));
	memcpy(key.index, &bind.unit, 4);
	be16enc(key.bd_index, blue);
	key.kind = IFBD_KIND_IF;
	ifbd_t *b = ifbd_lookup(&key, RTM_GET);
	KT_ASSERT_TRUE(b != nullptr);

	const uint32_t engines = 1u << IFSTATE_CLIENT_PFE_PEER, daemons = 1u << IFSTATE_CLIENT_USER_DAEMON;
	KT_EXPECT_EQ(rts_bd_ifstate_selective_change(bd, engines), 0);
	KT_EXPECT_EQ(rts_ifbd_ifstate_selective_change(b, engines), 0);
	KT_EXPECT_EQ(kt_rts_records(reader), 0);
	KT_EXPECT_EQ(rts_bd_ifstate_selective_change(bd, daemons), 0);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->bdm_hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(r.m->bdm_index, blue);
	KT_EXPECT_EQ(rts_ifbd_ifstate_selective_change(b, daemons), 0);
	ifbd_reply br;
	KT_ASSERT_TRUE(br.take(reader));
	KT_EXPECT_EQ(br.m->ifbdm_hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(br.m->ifbdm_key.bd_index, blue);
	KT_EXPECT_FALSE(r.take(reader));
	soclose(reader);
	soclose(w);
}

// One usable layer-2 member of a bridge domain: the first of its list
// (the last bound) that is up; none for an unknown or memberless domain,
// each counted.
KTEST(BdMsg, AnyUnderlyingLayerTwoUnit)
{
	make_world();
	struct socket *w = kt_rts_socket();
	bd_args a;
	a.op = RTM_ADDGET;
	a.name = "blue";
	a.config = "vpls-a/blue";
	KT_ASSERT_EQ(request(w, a), 0);
	bd_reply r;
	KT_ASSERT_TRUE(r.take(w));
	const uint16_t blue = r.m->bdm_index;
	const uint32_t no_bd = irb_glob_stats.no_bd, no_l2 = irb_glob_stats.no_l2_ifl;
	uint32_t got = 77;
	KT_EXPECT_EQ(bd_get_any_underlying_l2_ifl(999, &got), ENOENT);
	KT_EXPECT_EQ(got, null_ifl_idx);
	KT_EXPECT_EQ(irb_glob_stats.no_bd, no_bd + 1);
	got = 77;
	KT_EXPECT_EQ(bd_get_any_underlying_l2_ifl(blue, &got), ENOENT);
	KT_EXPECT_EQ(got, null_ifl_idx);
	KT_EXPECT_EQ(irb_glob_stats.no_l2_ifl, no_l2 + 1);
	for (int port = 0; port < 2; port++) {
		ifbd_args bind;
		bind.unit = idx(port);
		bind.bd = blue;
		KT_ASSERT_EQ(request(w, bind), 0);
	}
	KT_EXPECT_EQ(bd_get_any_underlying_l2_ifl(blue, &got), 0);
	KT_EXPECT_EQ(got, idx(1));
	KT_EXPECT_TRUE(bd_get_ifl_bd(W.unit[1]) == bd_lookup_index(blue));
	W.unit[1]->ifl_flags |= 0x1;
	KT_EXPECT_EQ(bd_get_any_underlying_l2_ifl(blue, &got), 0);
	KT_EXPECT_EQ(got, idx(0));
	W.unit[0]->ifl_dev->ifd_flags |= IFD_F_DOWN;
	KT_EXPECT_EQ(bd_get_any_underlying_l2_ifl(blue, &got), ENOENT);
	W.unit[0]->ifl_dev->ifd_flags &= ~IFD_F_DOWN;
	W.unit[1]->ifl_flags &= ~0x1u;
	soclose(w);
}

// Only an instance whose table carries flag 0x2 has explicit bridge
// domains: elsewhere a daemon's bridge domain lives in the kernel only, no
// reader is told of it, a get does not find it, and its index is free
// again as soon as it is deleted.
KTEST(BdMsg, OnlyAnInstanceWithTheFlagHasExplicitBridgeDomains)
{
	make_world();
	struct rt_table_req t;
	memset(&t, 0, sizeof(t));
	t.af = AF_VPLS;
	t.id = 6;
	t.type = 12;
	t.name = "vpls-b";
	t.namelen = 7;
	t.options = RTB_OPT_NO_DEFAULT_BD;
	t.options_present = 1;
	struct rtb *rtb = nullptr;
	KT_ASSERT_EQ(rt_table_request(IF_OP_ADD, &t, &rtb, nullptr), 0);
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_BD), 0);
	drain(reader);
	bd_args a;
	a.op = RTM_ADDGET;
	a.name = "kept";
	a.config = "vpls-b/kept";
	a.table = 6;
	KT_ASSERT_EQ(request(w, a), 0);
	bd_reply r;
	KT_ASSERT_TRUE(r.take(w));
	const uint16_t kept = r.m->bdm_index;
	struct bridge_domain *bd = bd_lookup_index(kept);
	KT_ASSERT_TRUE(bd != nullptr);
	KT_EXPECT_EQ(bd->bd_private, 1u);
	KT_EXPECT_TRUE(bd->bd_ifstate == nullptr);
	KT_EXPECT_FALSE(r.take(reader));
	bd_args g;
	g.op = RTM_GET;
	g.index = kept;
	KT_EXPECT_EQ(request(w, g), ENOENT);
	// the same in the instance with the flag: explicit
	a.name = "told";
	a.config = "vpls-a/told";
	a.table = TID;
	KT_ASSERT_EQ(request(w, a), 0);
	KT_ASSERT_TRUE(r.take(w));
	KT_EXPECT_EQ(bd_lookup_index(r.m->bdm_index)->bd_private, 0u);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(strcmp(r.name(), "told"), 0);
	bd_args d;
	d.op = RTM_DELETE;
	d.index = kept;
	KT_ASSERT_EQ(request(w, d), 0);
	KT_EXPECT_FALSE(r.take(reader));
	KT_EXPECT_TRUE(itable16_lookup_including_invalid(bridge_domain_table, &kept) == nullptr);
	soclose(reader);
	soclose(w);
}

// A bridge domain's notification names no object kind to the sockets'
// object filters (kind 58): they are asked of none of the topic's kinds.
KTEST(BdMsg, NotificationsNameNoFilterObjectKind)
{
	make_world();
	struct socket *reader = kt_ifilter_socket(), *w = kt_rts_socket();
	KT_ASSERT_TRUE(sotortcb(reader)->rtcb_opts & RTCB_OPT_IFILTER);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_BD), 0);
	bd_args a;
	a.op = RTM_ADDGET;
	a.name = "kinds";
	a.config = "vpls-a/kinds";
	a.table = TID;
	KT_ASSERT_EQ(request(w, a), 0);
	bd_reply r;
	KT_ASSERT_TRUE(r.take(w));
	struct bridge_domain *bd = bd_lookup_index(r.m->bdm_index);
	KT_ASSERT_TRUE(bd != nullptr);
	drain(reader);
	{
		kt_filter_kinds rec;
		rts_bd_reporter(&rts_topics[RTS_TOPIC_BD], RTM_CHANGE, bd);
	}
	KT_EXPECT_EQ(kt_filter_kinds::asked, 1);
	KT_EXPECT_EQ(kt_filter_kinds::kinds[0], (int)RTS_TOPIC_NONE);
	KT_EXPECT_TRUE(r.take(reader));
	soclose(reader);
	soclose(w);
}

// The platform's tokens: a VXLAN bridge domain takes all four, a plain one
// its VLAN token; a failing method undoes the add and gives back what was
// taken; a deleted domain's tokens go back only when its ifstate record is
// freed, after the reader has the delete; the backup takes the master's.
KTEST(BdMsg, HardwareTokensLiveUntilTheIfstateRecordIsFreed)
{
	make_world();
	kt_bd_tokens::installed tokens;
	using kt_bd_tokens::frees;
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_BD), 0);
	drain(reader);
	bd_args a;
	a.op = RTM_ADDGET;
	a.name = "blue";
	a.config = "vpls-a/blue";
	a.cfg = BD_CFG_VXLAN;
	KT_ASSERT_EQ(request(w, a), 0);
	bd_reply r;
	KT_ASSERT_TRUE(r.take(w));
	const uint16_t blue = r.m->bdm_index;
	KT_EXPECT_EQ(r.m->bdm_vlan_token, 100u);
	KT_EXPECT_EQ(r.m->bdm_vxlan_token, 200u);
	KT_EXPECT_EQ(r.m->bdm_vxlan_ifbd_token, 300u);
	KT_EXPECT_EQ(r.m->bdm_mc_token, 400u);
	// the flood method is asked for a token on a flood next hop
	KT_EXPECT_TRUE((kt_bd_tokens::mc_req_flags & HW_MC_F_TOKEN) && kt_bd_tokens::mc_nh_flood);
	a.name = "red";
	a.config = "vpls-a/red";
	a.cfg = 0;
	KT_ASSERT_EQ(request(w, a), 0);
	KT_ASSERT_TRUE(r.take(w));
	const uint16_t red = r.m->bdm_index;
	KT_EXPECT_EQ(r.m->bdm_vlan_token, 101u);
	KT_EXPECT_TRUE(r.m->bdm_vxlan_token == 0 && r.m->bdm_vxlan_ifbd_token == 0 && r.m->bdm_mc_token == 0);

	kt_bd_tokens::mc_fails = true;
	a.name = "green";
	a.config = "vpls-a/green";
	a.cfg = BD_CFG_VXLAN;
	KT_EXPECT_EQ(request(w, a), ENOMEM);
	kt_bd_tokens::mc_fails = false;
	KT_EXPECT_TRUE(bd_get_by_key(TID, "green") == nullptr);
	KT_EXPECT_EQ(frees.size(), 3u);
	KT_EXPECT_TRUE(kt_bd_tokens::installed::freed_all({ { 5, 102 }, { 7, 201 }, { 9, 301 } }));
	frees.clear();
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->bdm_index, blue);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->bdm_index, red);
	KT_EXPECT_FALSE(r.take(reader));   // the failed add reported nothing

	bd_args d;
	d.op = RTM_DELETE;
	d.index = blue;
	KT_ASSERT_EQ(request(w, d), 0);
	KT_EXPECT_TRUE(bd_lookup_index(blue) == nullptr);
	KT_EXPECT_EQ(frees.size(), 0u);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->bdm_hdr.op, RTM_DELETE);
	KT_EXPECT_EQ(frees.size(), 4u);
	KT_EXPECT_TRUE(kt_bd_tokens::installed::freed_all({ { 5, 100 }, { 7, 200 }, { 9, 300 }, { 26, 400 } }));
	frees.clear();
	d.index = red;
	KT_ASSERT_EQ(request(w, d), 0);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(frees.size(), 1u);
	KT_EXPECT_TRUE(kt_bd_tokens::installed::freed_all({ { 5, 101 } }));

	// the backup: the master's tokens, none of its own
	struct bd_params p = kt_bd_params();
	p.bd_cfg_flags = BD_CFG_VXLAN;
	p.bd_vlan_token = 900;
	p.bd_vxlan_token = 910;
	p.bd_ifbd_vxlan_token = 920;
	p.bd_mc_token = 930;
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct bridge_domain *bd = nullptr;
	KT_EXPECT_EQ(bd_alloc_index(60, "copy", TID, &p, &bd), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_ASSERT_TRUE(bd != nullptr);
	KT_EXPECT_TRUE(bd->bd_vlan_token == 900 && bd->bd_vxlan_token == 910 && bd->bd_ifbd_vxlan_token == 920 &&
	    bd->bd_mc_token == 930);
	KT_EXPECT_EQ(kt_bd_tokens::next[0], 3u);   // blue, red, green
	soclose(reader);
	soclose(w);
}

// ---- fabric multicast groups ----

namespace {

int fmgrp_request(struct socket *so, uint8_t op, uint16_t index, std::initializer_list<uint16_t> devs = {})
{
	auto *m = new_rec<fmgrp_msg_rec>(RTS_TYPE_FMGRP, op, RTS_FMGRP_VERSION);
	m->fm_index = index;
	if (devs.size() != 0) {
		auto *p = static_cast<uint16_t *>(mem((uint32_t)(2 * devs.size())));
		uint32_t i = 0;
		for (uint16_t d : devs)
			p[i++] = d;
		m->fm_devices.ptr.set(p);
		m->fm_devices.count = i;
	}
	return ktidl::send(so, RTS_TYPE_FMGRP, m);
}

} // namespace

// The backup follows the master's groups; the master refuses adds, anyone
// reads; each group has its ifstate record while it lives.
KTEST(FmgrpMsg, BackupFollowsAndAnyoneReads)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_EXPECT_EQ(fmgrp_request(so, RTM_ADD, 7, { 3, 1, 2 }), EOPNOTSUPP);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_ASSERT_EQ(fmgrp_request(so, RTM_ADD, 7, { 3, 1, 2 }), 0);
	KT_ASSERT_EQ(fmgrp_request(so, RTM_ADD, 9, { 4 }), 0);
	KT_EXPECT_EQ(fmgrp_request(so, RTM_ADDGET, 11, { 5 }), EOPNOTSUPP);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	struct fab_mc_grp *g = nullptr;
	KT_ASSERT_EQ(fab_mc_grp_get_req(7, &g), 0);
	KT_EXPECT_TRUE(g->fmg_ifstate != nullptr);

	reply<fmgrp_msg_rec> r;
	KT_ASSERT_EQ(fmgrp_request(so, RTM_GET, 7), 0);
	KT_ASSERT_TRUE(r.take(so, RTS_TYPE_FMGRP));
	KT_EXPECT_EQ(r.m->fm_hdr.op, RTM_GET);
	KT_EXPECT_EQ(r.m->fm_index, 7);
	KT_EXPECT_EQ(r.m->fm_hdr.msglen, 66u);
	KT_ASSERT_EQ(r.m->fm_devices.count, 3u);
	KT_EXPECT_EQ(r.m->fm_devices.ptr.get()[0], 3);   // in the group's order
	KT_ASSERT_EQ(fmgrp_request(so, RTM_GETNEXT, 7), 0);
	KT_ASSERT_TRUE(r.take(so, RTS_TYPE_FMGRP));
	KT_EXPECT_EQ(r.m->fm_hdr.op, RTM_GETNEXT);
	KT_EXPECT_EQ(r.m->fm_index, 9);
	KT_EXPECT_EQ(fmgrp_request(so, RTM_GETNEXT, 9), ENOENT);
	KT_EXPECT_EQ(fmgrp_request(so, RTM_GET, 8), ENOENT);
	KT_EXPECT_EQ(fmgrp_request(so, RTM_DELETE, 9), EOPNOTSUPP);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(fmgrp_request(so, RTM_DELETE, 9), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_EXPECT_EQ(fmgrp_request(so, RTM_GET, 9), ENOENT);
	soclose(so);
}

// What the backup routing engine is sent of a binding, written on a
// replica, makes the binding again with the master's generation; the
// routing-engine vector carries type 47 through it.
KTEST(IfbdMsg, TheBackupTakesTheMastersBinding)
{
	make_world();
	KT_ASSERT_TRUE(kt_bd_at(10, "bd10", TID) != nullptr);
	struct socket *so = kt_rts_socket();
	ifbd_args a;
	a.unit = idx(0);
	a.bd = 10;
	a.vlan = 100;
	a.set = IFBD_OPT_STP;
	a.stp = 3;
	KT_ASSERT_EQ(request(so, a), 0);
	struct ifbd_key key = {};
	memcpy(key.index, &a.unit, sizeof(key.index));
	be16enc(key.bd_index, 10);
	key.kind = IFBD_KIND_IF;
	ifbd_t *b = ifbd_lookup(&key, RTM_GET);
	KT_ASSERT_TRUE(b != nullptr && b->ifbd_ifstate != nullptr);
	const uint32_t gen = b->ifbd_gen;
	KT_EXPECT_TRUE(re_peer_update_vector[IFS_TYPE_IFBD] == ifbd_re_update);

	struct mbuf *list = nullptr;
	KT_ASSERT_EQ(rts_ifbd_ifstate_mput(static_cast<struct rts_ifstate *>(b->ifbd_ifstate), RTM_ADD, 1, &list), 0);
	KT_ASSERT_TRUE(list != nullptr);
	auto *m = static_cast<ifbd_msg_rec *>(rts_idl_head(list)->msg.member.get());
	KT_EXPECT_EQ(m->ifbdm_hdr.op, RTM_ADD);
	KT_EXPECT_EQ(m->ifbdm_gen_num, gen);

	ifbd_args d;
	d.op = RTM_DELETE;
	d.unit = idx(0);
	d.bd = 10;
	KT_ASSERT_EQ(request(so, d), 0);
	KT_EXPECT_TRUE(ifbd_lookup(&key, RTM_GET) == nullptr);
	// a master would give the binding a new generation; a replica takes
	// the one in the message
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(ktidl::send(so, RTS_TYPE_IFBD, m), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	rts_free_mbuf_pktlist(list);
	b = ifbd_lookup(&key, RTM_GET);
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_EQ(b->ifbd_gen, gen);
	KT_EXPECT_EQ(b->ifbd_vlan_id, 100);
	KT_EXPECT_EQ(b->ifbd_stp_index, 3);
	KT_EXPECT_EQ(request(so, d), 0);
	soclose(so);
}

// A reader takes a bridge domain only after the filters it names, in the
// item's element order; once it has read them nothing holds the domain.
KTEST(BdMsg, FiltersComeBeforeTheDomain)
{
	make_world();
	ktdfw::remove_all();
	struct socket *reader = stream_socket(true);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 0xf | 1ull << RTS_TOPIC_BD | 1ull << RTS_TOPIC_DFW), 0);
	struct rts_ifstate_client *cl = sotortcb(reader)->rtcb_client;
	KT_ASSERT_TRUE(cl != nullptr);
	struct socket *w = kt_rts_socket();
	bd_args a;
	a.op = RTM_ADDGET;
	a.name = "blue";
	a.config = "vpls-a/blue";
	KT_ASSERT_EQ(request(w, a), 0);
	bd_reply r;
	KT_ASSERT_TRUE(r.take(w));
	struct bridge_domain *bd = bd_lookup_index(r.m->bdm_index);
	KT_ASSERT_TRUE(bd != nullptr);
	drain(reader);
	static dfwasm::program prog;
	dfwasm::init(&prog, DPH_PROTO_INET, 0, "bd-in");
	int accept = (int)dfwasm::action(&prog, dfwasm::act(DPA_ACCEPT));
	dfwasm::term_begin(&prog);
	dfwasm::term_end(&prog, accept);
	KT_ASSERT_EQ(ktdfw::install(21, prog), 0);
	KT_ASSERT_EQ(ktdfw::install(22, prog), 0);
	// element 1 (the item's last) names 21, element 3 names 22
	bd_args c;
	c.op = RTM_CHANGE;
	c.index = bd->bd_index;
	c.flags = RTS_BD_F_ITEMS_ONLY;
	memset(&c.items[0], 0, sizeof(c.items[0]));
	c.items[0].sel = 0x08000001;
	c.items[0].u.bdtlv_filter_index.bdf_filter_4 = 21;
	c.items[0].u.bdtlv_filter_index.bdf_filters[0] = 22;
	c.nitems = 1;
	KT_ASSERT_EQ(request(w, c), 0);
	KT_EXPECT_EQ(bd->bd_filter_index[1], 21u);
	KT_EXPECT_EQ(bd->bd_filter_index[3], 22u);
	const struct rts_ifstate_methods *mt = rts_ifstate_type_methods(IFS_TYPE_BD);
	KT_ASSERT_TRUE(mt != nullptr);
	auto **field = reinterpret_cast<struct rts_ifstate **>(&bd->bd_ifstate);
	struct rts_ifstate *f21 = dfw_filter_get_ifstate(21), *f22 = dfw_filter_get_ifstate(22);
	KT_ASSERT_TRUE(f21 != nullptr && f22 != nullptr);
	struct rts_ifstate *first = mt->get_parent(cl, field);
	KT_EXPECT_TRUE(first == f21);
	drain(reader);
	KT_EXPECT_TRUE(mt->get_parent(cl, field) == nullptr);
	soclose(w);
	soclose(reader);
	ktdfw::remove_all();
}

// Group listeners: eight at most, removal keeps the others' order, and
// every operation reaches them.
KTEST(FmgrpMsg, ListenersTakeEveryOperation)
{
	static int seen[16], nseen;
	static int ops[16];
	nseen = 0;
	auto cb = [](void *arg, int op, struct fab_mc_grp *) {
		seen[nseen] = (int)(intptr_t)arg;
		ops[nseen++] = op;
	};
	for (intptr_t i = 0; i < 8; i++)
		KT_EXPECT_EQ(rts_fmgrpregister(0, cb, (void *)i), 1);
	KT_EXPECT_EQ(rts_fmgrpregister(0, cb, (void *)8), 0);
	KT_EXPECT_EQ(rts_fmgrpregister(1, cb, (void *)3), 1);
	KT_EXPECT_EQ(rts_fmgrpregister(1, cb, (void *)3), 0);
	rts_fmgrpreport(RTM_GET, nullptr);
	KT_ASSERT_EQ(nseen, 7);
	const int order[] = { 0, 1, 2, 4, 5, 6, 7 };
	for (int i = 0; i < 7; i++) {
		KT_EXPECT_EQ(seen[i], order[i]);
		KT_EXPECT_EQ(ops[i], RTM_GET);
	}
	for (intptr_t i = 0; i < 8; i++)
		(void)rts_fmgrpregister(1, cb, (void *)i);
	nseen = 0;
	rts_fmgrpreport(RTM_ADD, nullptr);
	KT_EXPECT_EQ(nseen, 0);
}
