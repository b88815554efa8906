// Sampling instances (message type 40) through a routing socket: the class
// check, adds that are changes and changes that are adds, walks across
// instances, replies and notifications; and the engines' message built
// from a configuration and from the copy its delete leaves.
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/sample.h"
#include "sys/netpfe/feat/sample_pfe.h"
#include "sys/netpfe/feat/sample_pfe_wire.h"
#include "sys/netrtsock/sample/rtsock_sample.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/kt_rtsock.h"
#include <initializer_list>

using ifmsgtest::mem;
using ifmsgtest::new_rec;

namespace {

sample_msg_rec *smsg(uint8_t op, uint16_t inst, uint16_t cls, uint8_t proto)
{
	auto *m = new_rec<sample_msg_rec>(RTS_TYPE_SAMPLE, op, RTS_SAMPLE_VERSION);
	m->inst_id = inst;
	m->sample_class = cls;
	m->proto = proto;
	m->rate = 100;
	return m;
}

int send(struct socket *so, sample_msg_rec *m) { return ktidl::send(so, RTS_TYPE_SAMPLE, m); }

// The next type-40 message on the socket, decoded; chain holds its memory.
struct reply {
	struct mbuf *chain = nullptr;
	sample_msg_rec *m = nullptr;
	~reply() { m_freem(chain); }
	bool take(struct socket *so)
	{
		static uint8_t buf[8192];
		void *v;
		for (int n; (n = kt_rts_recv(so, buf, sizeof(buf))) > 0;) {
			chain = ktidl::decode(buf, n, &v, RTS_TYPE_SAMPLE);
			if (chain != nullptr) {
				m = static_cast<sample_msg_rec *>(v);
				return true;
			}
		}
		return false;
	}
};

// The next type-40 record read through the family's receive routine (an
// ifstate stream's records are made as the reader takes them).
bool take_stream(struct socket *so, reply &r)
{
	static uint8_t buf[8192];
	void *v;
	for (int n; (n = kt_rts_read(so, buf, sizeof(buf))) > 0;) {
		r.chain = ktidl::decode(buf, n, &v, RTS_TYPE_SAMPLE);
		if (r.chain != nullptr) {
			r.m = static_cast<sample_msg_rec *>(v);
			return true;
		}
	}
	return false;
}

void drain_all(struct socket *so)
{
	uint8_t buf[64];
	while (kt_rts_recv(so, buf, sizeof(buf)) > 0)
		;
}

// A TLV message whose presence map carries the class and protocol (and
// the instance when asked), as a master's daemon leaves fields out.
int send_tlv(struct socket *so, sample_msg_rec *m, bool with_inst)
{
	static sample_msg_map map;
	memset(&map, 0, sizeof(map));
	idl_map_set(&map, sample_msg_map::has_hdr);
	map.hdr.flags0 = ~0u & ~rts_hdr_map::has_info.mask;
	idl_map_set(&map, sample_msg_map::has_sample_class);
	idl_map_set(&map, sample_msg_map::has_proto);
	idl_map_set(&map, sample_msg_map::has_rate);
	if (with_inst)
		idl_map_set(&map, sample_msg_map::has_inst_id);
	rts_msg_rec msg = {};
	msg.rts_msg_type = RTS_TYPE_SAMPLE;
	msg.member.set(m);
	rts_msg_map mmap = {};
	mmap.member_map.set(&map);
	static uint8_t buf[4096];
	uint32_t n = tlv_encode_rts_msg_0(&msg, &mmap, buf, sizeof(buf));
	if (n == 0 || n > sizeof(buf))
		panic("sample tlv: %u", n);
	struct mbuf *mb = m_gethdr(M_WAITOK, MT_DATA);
	mb->m_len = mb->m_pkthdr.len = 0;
	m_append(mb, (int)n, buf);
	return kt_rts_send(so, mb);
}

void del(struct socket *so, uint16_t inst, uint16_t cls, uint8_t proto) { send(so, smsg(RTM_DELETE, inst, cls, proto)); }

} // namespace

KTEST(SampleMsg, TheClassAndTheOperationAreChecked)
{
	struct socket *so = kt_rts_socket();
	struct {
		uint8_t op;
		uint16_t cls;
		int error;
	} const cases[] = {
		{ RTM_ADD, 3, EINVAL }, { RTM_ADD, 0, EINVAL }, { RTM_GET, 9, EINVAL }, { RTM_ADD, 10, EINVAL },
		// A walk may start from any class; a class above 9 names nothing.
		{ RTM_GETNEXT, 3, ENOENT }, { RTM_GETNEXT, 10, EINVAL },
		{ RTM_CLEAR, 2, EOPNOTSUPP }, { RTM_DELETE, 2, ENOENT }, { RTM_GET, 5, ENOENT },
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(send(so, smsg(c.op, 40, c.cls, 0)), c.error);
	sample_msg_rec *m = smsg(RTM_ADD, 40, 2, 6);
	KT_EXPECT_EQ(send(so, m), EINVAL);
	// More inline templates than the engines' message holds.
	m = smsg(RTM_ADD, 40, 2, 0);
	m->inline_enable = 1;
	m->inline_params.template_params.count = 9;
	m->inline_params.template_params.ptr.set((sample_template_params_rec *)mem(9 * sizeof(sample_template_params_rec)));
	KT_EXPECT_EQ(send(so, m), EINVAL);
	KT_EXPECT_EQ(sample_conf_lookup(40, 2, 0), (struct pfe_conf *)nullptr);
	// Lists longer than the engines' message can carry.
	for (uint32_t n : { 3467u, 3468u }) {
		m = smsg(RTM_ADD, 40, 2, 0);
		auto *l = (uint32_rec_rec *)mem(n * sizeof(uint32_rec_rec));
		m->sample_ingr_ifl_info.ptr.set(l);
		m->sample_ingr_ifl_info.count = n;
		KT_EXPECT_EQ(send(so, m), n == 3467u ? 0 : E2BIG);
	}
	del(so, 40, 2, 0);
	soclose(so);
}

KTEST(SampleMsg, AddsChangeAndChangesAddAndDeletesFreeTheBlock)
{
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send(so, smsg(RTM_CHANGE, 41, 2, 1)), 0);
	struct pfe_conf *c = sample_conf_lookup(41, 2, 1);
	KT_ASSERT_NE(c, (struct pfe_conf *)nullptr);
	KT_EXPECT_EQ(c->last_subtype, SAMPLE_PFE_ADD);
	KT_EXPECT_EQ(c->active, 1);
	KT_EXPECT_NE(c->ifstate, (struct rts_ifstate *)nullptr);
	sample_msg_rec *m = smsg(RTM_ADD, 41, 2, 1);
	m->rate = 7;
	KT_ASSERT_EQ(send(so, m), 0);
	KT_EXPECT_EQ(sample_conf_lookup(41, 2, 1), c);
	KT_EXPECT_EQ(c->last_subtype, SAMPLE_PFE_CHANGE);
	KT_EXPECT_EQ(c->rate, 7);
	KT_ASSERT_EQ(send(so, smsg(RTM_ADD, 41, 5, 0)), 0);
	del(so, 41, 2, 1);
	KT_EXPECT_EQ(sample_conf_lookup(41, 2, 1), (struct pfe_conf *)nullptr);
	KT_EXPECT_NE(sample_conf_lookup(41, 5, 0), (struct pfe_conf *)nullptr);
	del(so, 41, 5, 0);
	KT_EXPECT_EQ(send(so, smsg(RTM_GETNEXT, 41, 0, 0)), ENOENT);
	// Instance 0 and the highest instance are instances like any other.
	for (uint16_t inst : { (uint16_t)0, (uint16_t)0xffff }) {
		KT_EXPECT_EQ(send(so, smsg(RTM_ADD, inst, 2, 0)), 0);
		KT_EXPECT_NE(sample_conf_lookup(inst, 2, 0), (struct pfe_conf *)nullptr);
		del(so, inst, 2, 0);
		KT_EXPECT_EQ(sample_conf_lookup(inst, 2, 0), (struct pfe_conf *)nullptr);
	}
	soclose(so);
}

KTEST(SampleMsg, GetsAndWalksAnswerWithTheStoredConfiguration)
{
	struct socket *so = kt_rts_socket();
	sample_msg_rec *m = smsg(RTM_ADD, 50, 7, 2);
	m->nh_id = 0x102;
	m->clip_size = 1500;
	m->attr5 = 11;
	uint16_t *vl = (uint16_t *)mem(4);
	vl[0] = 10;
	vl[1] = 20;
	m->sample_egr_vlan_info.ptr.set(vl);
	m->sample_egr_vlan_info.count = 2;
	KT_ASSERT_EQ(send(so, m), 0);
	KT_ASSERT_EQ(send(so, smsg(RTM_ADD, 52, 1, 0)), 0);
	drain_all(so);
	// A get answers on the requester's own socket.
	KT_ASSERT_EQ(send(so, smsg(RTM_GET, 50, 7, 2)), 0);
	{
		reply r;
		KT_ASSERT_TRUE(r.take(so));
		KT_EXPECT_EQ(r.m->hdr.op, RTM_GET);
		KT_EXPECT_EQ(r.m->hdr.seq, 0x1234u);
		KT_EXPECT_EQ(r.m->nh_id, 0x102u);
		KT_EXPECT_EQ(r.m->clip_size, 1500u);
		KT_EXPECT_EQ(r.m->attr5, 11);
		KT_ASSERT_EQ(r.m->sample_egr_vlan_info.count, 2u);
		KT_EXPECT_EQ(r.m->sample_egr_vlan_info.ptr.get()[1], 20);
	}
	// From the last position of instance 50 the walk goes on to 52, then ends.
	KT_ASSERT_EQ(send(so, smsg(RTM_GETNEXT, 50, 9, 5)), 0);
	{
		reply r;
		KT_ASSERT_TRUE(r.take(so));
		KT_EXPECT_EQ(r.m->inst_id, 52);
		KT_EXPECT_EQ(r.m->sample_class, 1);
	}
	KT_EXPECT_EQ(send(so, smsg(RTM_GETNEXT, 52, 1, 0)), ENOENT);
	del(so, 50, 7, 2);
	del(so, 52, 1, 0);
	soclose(so);
}

KTEST(SampleMsg, SubscribersHearEveryOperation)
{
	struct socket *writer = kt_rts_socket(), *reader = kt_rts_socket();
	// The test is the writer's process too: the reader asks for its own changes.
	KT_ASSERT_EQ(kt_rts_set_topics(reader, 1ull << RTS_TOPIC_SAMPLE | RTCB_FLAG_OWN_ALL), 0);
	KT_ASSERT_EQ(send(writer, smsg(RTM_ADD, 60, 2, 3)), 0);
	KT_ASSERT_EQ(send(writer, smsg(RTM_CHANGE, 60, 2, 3)), 0);
	del(writer, 60, 2, 3);
	for (uint8_t op : { RTM_ADD, RTM_CHANGE, RTM_DELETE }) {
		reply r;
		KT_ASSERT_TRUE(r.take(reader));
		KT_EXPECT_EQ(r.m->hdr.op, op);
		KT_EXPECT_EQ(r.m->inst_id, 60);
		KT_EXPECT_EQ(r.m->proto, 3);
	}
	soclose(reader);
	soclose(writer);
}

KTEST(SamplePfe, TheEnginesMessageCarriesListsEntriesAndCounts)
{
	struct socket *so = kt_rts_socket();
	sample_msg_rec *m = smsg(RTM_ADD, 70, 2, 0);
	auto *in = (uint32_rec_rec *)mem(3 * sizeof(uint32_rec_rec));
	for (uint32_t i = 0; i < 3; i++)
		in[i].value = 0x1000 + i;
	m->sample_ingr_ifl_info.ptr.set(in);
	m->sample_ingr_ifl_info.count = 3;
	uint16_t *vl = (uint16_t *)mem(4);
	vl[0] = 0x0a0b;
	vl[1] = 0x0c0d;
	m->sample_egr_vlan_info.ptr.set(vl);
	m->sample_egr_vlan_info.count = 2;
	m->inline_enable = 1;
	auto *t = (sample_template_params_rec *)mem(sizeof(sample_template_params_rec));
	t->attr3 = 0xc0000201;
	t->attr9 = 9;
	m->inline_params.template_params.ptr.set(t);
	m->inline_params.template_params.count = 1;
	KT_ASSERT_EQ(send(so, m), 0);
	struct pfe_conf *c = sample_conf_lookup(70, 2, 0);
	KT_ASSERT_NE(c, (struct pfe_conf *)nullptr);
	static uint8_t buf[4096];
	KT_ASSERT_EQ(sample_pfe_fill(c, false, buf, sizeof(buf)), 2512u);
	auto *b = reinterpret_cast<const sample_pfe_body *>(buf);
	KT_EXPECT_EQ(be32dec(b->list_count[SAMPLE_INGR_IFL]), 3u);
	KT_EXPECT_EQ(be32dec(b->list_count[SAMPLE_EGR_VLAN]), 2u);
	KT_EXPECT_EQ(b->ntmpl, 1);
	// An IPv4 template: its address in the first word, big-endian.
	KT_EXPECT_EQ(be32dec(&b->tmpl[0].addr[0]), 0xc0000201u);
	KT_EXPECT_EQ(b->tmpl[0].addr[1], 0u);
	KT_EXPECT_EQ(be32dec(&b->tmpl[0].w72), 9u);
	KT_EXPECT_EQ(be32dec(buf + 2496 + 8), 0x1002u);
	KT_EXPECT_EQ(be16dec(buf + 2496 + 12 + 2), 0x0c0d);
	// A buffer one byte short builds nothing.
	KT_EXPECT_EQ(sample_pfe_fill(c, false, buf, 2511), 0u);
	// The delete's body is the fixed part with the counts and no entries.
	struct pfe_conf frozen = *c;
	KT_ASSERT_EQ(sample_pfe_fill(&frozen, true, buf, sizeof(buf)), 2496u);
	KT_EXPECT_EQ(be32dec(b->list_count[SAMPLE_INGR_IFL]), 3u);
	KT_EXPECT_EQ(b->ntmpl, 0);
	KT_EXPECT_EQ(b->tmpl[0].addr[0], 0u);
	del(so, 70, 2, 0);
	soclose(so);
}

// A replica takes what its master left out as the defaults: an add without
// an instance is the global instance's; elsewhere it stays instance 0.
KTEST(SampleMsg, AReplicaTakesTheGlobalInstanceForAMissingOne)
{
	struct socket *so = kt_rts_socket();
	const int was = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(send_tlv(so, smsg(RTM_ADD, 0, 2, 4), false), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = was;
	struct pfe_conf *c = sample_conf_lookup(SAMPLE_GLOBAL_INSTANCE, 2, 4);
	KT_ASSERT_NE(c, (struct pfe_conf *)nullptr);
	KT_EXPECT_EQ(strcmp(c->name_a, "&global_instance"), 0);
	KT_EXPECT_EQ(sample_conf_lookup(0, 2, 4), (struct pfe_conf *)nullptr);
	del(so, SAMPLE_GLOBAL_INSTANCE, 2, 4);
	// Not a replica: the missing instance is 0.
	KT_EXPECT_EQ(send_tlv(so, smsg(RTM_ADD, 0, 2, 4), false), 0);
	KT_EXPECT_NE(sample_conf_lookup(0, 2, 4), (struct pfe_conf *)nullptr);
	KT_EXPECT_EQ(sample_conf_lookup(SAMPLE_GLOBAL_INSTANCE, 2, 4), (struct pfe_conf *)nullptr);
	del(so, 0, 2, 4);
	soclose(so);
}

// A reader of the chain gets the add from the live configuration and the
// delete from the copy the record froze, with the key and the scalars the
// delete carried; the record's information is that copy once deleted.
KTEST(SampleMsg, AChainReaderGetsTheAddAndTheFrozenDelete)
{
	struct socket *so = kt_rts_socket(), *st = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(st, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(st, 1ull << RTS_TOPIC_SAMPLE), 0);
	sample_msg_rec *m = smsg(RTM_ADD, 80, 5, 2);
	m->pps = 33;
	KT_ASSERT_EQ(send(so, m), 0);
	{
		reply r;
		KT_ASSERT_TRUE(take_stream(st, r));
		KT_EXPECT_EQ(r.m->hdr.op, RTM_ADD);
		KT_EXPECT_EQ(r.m->inst_id, 80);
		KT_EXPECT_EQ(r.m->pps, 33);
	}
	struct rts_ifstate *ifs = sample_conf_lookup(80, 5, 2)->ifstate;
	KT_ASSERT_NE(ifs, (struct rts_ifstate *)nullptr);
	m = smsg(RTM_DELETE, 80, 5, 2);
	m->pps = 44;
	KT_ASSERT_EQ(send(so, m), 0);
	// The record waits for its reader; its information is the frozen copy.
	const struct rts_ifstate_methods *mt = rts_ifstate_type_methods(IFS_TYPE_SAMPLE);
	struct pfe_conf info;
	KT_EXPECT_EQ(mt->ifstate_info(nullptr, &ifs->rts_ifs_ident, nullptr), (int)sizeof(info));
	KT_EXPECT_EQ(mt->ifstate_info(ifs->rts_ifs_ptr.get(), &ifs->rts_ifs_ident, &info), (int)sizeof(info));
	KT_EXPECT_EQ(info.inst_id, 80);
	KT_EXPECT_EQ(info.pps, 44);
	KT_EXPECT_EQ(info.lists[0].v, (uint32_t *)nullptr);
	{
		reply r;
		KT_ASSERT_TRUE(take_stream(st, r));
		KT_EXPECT_EQ(r.m->hdr.op, RTM_DELETE);
		KT_EXPECT_EQ(r.m->inst_id, 80);
		KT_EXPECT_EQ(r.m->sample_class, 5);
		KT_EXPECT_EQ(r.m->proto, 2);
		KT_EXPECT_EQ(r.m->pps, 44);
	}
	soclose(st);
	soclose(so);
}
