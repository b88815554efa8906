// Firewall filter messages (type 14) through a routing socket: a program
// in chunks gathered on the socket and installed byte for byte, the chunk
// errors a daemon is told, requests the engine refuses, broken programs
// refused with nothing installed, and the replies of get and get-next.
#include "schema/dfw.h"
#include "sys/net/dfw/dfw.h"
#include "sys/netrtsock/rt/rtsock_dfw.h"
#include "sys/netrtsock/rt/rtsock_dfw_wire.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/platform_hooks.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/dfw/kt_dfw.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

using namespace dfwasm;
using ifmsgtest::mem;
using ifmsgtest::new_rec;

namespace {

struct program P;

// A program of about 2,500 bytes: a discard term and many counters.
uint8_t *big_image(uint32_t *size)
{
	init(&P, DPH_PROTO_INET, 0, "big");
	char name[16];
	for (int i = 0; i < 14; i++) {
		snprintf(name, sizeof(name), "c%d", i);
		counter(&P, name);
	}
	struct action_spec d = {};
	d.kind = DPA_DISCARD;
	d.flags = DPA_COUNT;
	d.counter = 3;
	term_begin(&P);
	eq8(&P, V4_PROTO, 1);
	term_end(&P, (int)action(&P, d));
	term_begin(&P);
	struct action_spec a = {};
	term_end(&P, (int)action(&P, a));
	return ktdfw::image(P, size);
}

int chunk(struct socket *so, uint8_t op, uint32_t index, uint32_t size, uint32_t offset, const uint8_t *data,
    uint32_t len, uint8_t whole = 0)
{
	auto *m = new_rec<dfw_msg_rec>(RTS_TYPE_DFW, op, RTS_DFW_VERSION);
	m->dm_af = 2;
	m->dm_index = index;
	m->dm_size = size;
	m->dm_offset = offset;
	m->dm_whole = whole;
	if (len != 0) {
		auto *p = static_cast<uint8_t *>(mem(len));
		memcpy(p, data, len);
		m->dm_data.ptr.set(p);
		m->dm_data.len = len;
	}
	return ktidl::send(so, RTS_TYPE_DFW, m);
}

// The reply to a get or get-next: its record, in r (chain released by the
// caller).
struct mbuf *reply(struct socket *so, dfw_msg_rec **r)
{
	static uint8_t buf[70000];
	void *v = nullptr;
	struct mbuf *chain = ktidl::decode(buf, kt_rts_read(so, buf, sizeof(buf)), &v, RTS_TYPE_DFW);
	*r = static_cast<dfw_msg_rec *>(v);
	return chain;
}

} // namespace

KTEST(DfwMsg, ChunksGatheredAndInstalled)
{
	struct socket *so = kt_rts_socket();
	uint32_t size = 0;
	uint8_t *img = big_image(&size);
	KT_ASSERT_TRUE(img != nullptr && size > 2000 && size < 3000);
	// 1000, 1000 and the rest, each at the bytes received so far
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 5, size, 0, img, 1000), 0);
	KT_EXPECT_TRUE(dfw_filter_lookup(5) == nullptr);
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 5, size, 1000, img + 1000, 1000), 0);
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 5, size, 2000, img + 2000, size - 2000), 0);
	struct dfw_filter *f = dfw_filter_lookup(5);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(f->image_len, size);
	KT_EXPECT_EQ(memcmp(f->image, img, size), 0);
	// the whole program comes back as it went
	dfw_msg_rec *r = nullptr;
	KT_ASSERT_EQ(chunk(so, RTM_GET, 5, 0, 0, nullptr, 0, 1), 0);
	struct mbuf *c = reply(so, &r);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(r->dm_size, size);
	KT_EXPECT_EQ(r->dm_data.len, size);
	KT_EXPECT_EQ(memcmp(r->dm_data.ptr.get(), img, size), 0);
	m_freem(c);
	// get-next of its head only: the next filter's index, its full size
	KT_ASSERT_EQ(chunk(so, RTM_GETNEXT, 1, 0, 0, nullptr, 0, 0), 0);
	c = reply(so, &r);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(r->dm_index, 5u);
	KT_EXPECT_EQ(r->dm_size, size);
	KT_EXPECT_EQ(r->dm_data.len, DPH_SIZE);
	m_freem(c);
	KT_EXPECT_EQ(chunk(so, RTM_DELETE, 5, 0, 0, nullptr, 0), 0);
	KT_EXPECT_TRUE(dfw_filter_lookup(5) == nullptr);
	free(img, M_IPFW);
	soclose(so);
}

KTEST(DfwMsg, ChunkAndRequestErrors)
{
	struct socket *so = kt_rts_socket();
	uint32_t size = 0;
	uint8_t *img = big_image(&size);
	KT_ASSERT_TRUE(img != nullptr);
	// a chunk out of sequence drops the transfer; a chunk not at 0 then has
	// none to continue
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 5, size, 0, img, 1000), 0);
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 5, size, 1500, img + 1500, 500), ENETRESET);
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 5, size, 1000, img + 1000, 1000), EINVAL);
	// a size that changes mid-way, and more data than is left
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 5, size, 0, img, 1000), 0);
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 5, size + 4, 1000, img + 1000, 1000), ENETRESET);
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 5, size, 0, img, 1000), 0);
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 5, size, 1000, img + 1000, size), ENETRESET);
	// a first chunk of a program below its head's size
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 5, 343, 0, img, 343), EMSGSIZE);
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 5, 500, 0, img, 1000), EMSGSIZE);
	// indexes the engine refuses, a delete of nothing, an unknown op
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 0, size, 0, img, size), EINVAL);
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 0xffff, size, 0, img, size), EINVAL);
	KT_EXPECT_EQ(chunk(so, RTM_DELETE, 4242, 0, 0, nullptr, 0), ENOENT);
	KT_EXPECT_EQ(chunk(so, RTM_CLEAR, 5, 0, 0, nullptr, 0), EOPNOTSUPP);
	KT_EXPECT_EQ(chunk(so, RTM_GET, 5, 0, 0, img, 100), EINVAL);
	KT_EXPECT_EQ(chunk(so, RTM_GET, 5, 0, 0, nullptr, 0), ENOENT);
	// broken programs: refused with their counters, nothing installed
	struct {
		uint32_t size;
		int slot;
	} bad[] = { { DPH_SIZE, DFWS_NO_TEXT } };
	for (auto &b : bad) {
		uint32_t before = dfw_stats[b.slot];
		uint8_t head[DPH_SIZE];
		memcpy(head, img, DPH_SIZE);
		auto *h = reinterpret_cast<struct dph *>(head);
		h->dph_action_len = h->dph_ri_len = h->dph_counter_len = h->dph_policer_len = h->dph_text_len = 0;
		KT_EXPECT_EQ(chunk(so, RTM_ADD, 8, b.size, 0, head, b.size), EINVAL);
		KT_EXPECT_EQ(dfw_stats[b.slot], before + 1);
	}
	init(&P, DPH_PROTO_INET, 0, "deep");
	term_begin(&P);
	eq8(&P, 29, 1);
	term_end(&P, -1);
	term_begin(&P);
	term_end(&P, -1);
	uint32_t n = 0;
	uint8_t *off29 = ktdfw::image(P, &n);
	uint32_t before = dfw_stats[DFWS_BAD_DATA_OFFSET];
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 8, n, 0, off29, n), EINVAL);
	KT_EXPECT_EQ(dfw_stats[DFWS_BAD_DATA_OFFSET], before + 1);
	KT_EXPECT_TRUE(dfw_filter_lookup(8) == nullptr);
	// the other byte order is taken
	uint8_t *swapped = ktdfw::image(P, &n, true);
	init(&P, DPH_PROTO_INET, 0, "swapped");
	term_begin(&P);
	eq8(&P, 28, 1);
	term_end(&P, -1);
	term_begin(&P);
	term_end(&P, -1);
	free(swapped, M_IPFW);
	swapped = ktdfw::image(P, &n, true);
	KT_EXPECT_EQ(chunk(so, RTM_ADD, 8, n, 0, swapped, n), 0);
	KT_ASSERT_TRUE(dfw_filter_lookup(8) != nullptr);
	KT_EXPECT_EQ(dfw_filter_lookup(8)->image->dph_magic, DPH_MAGIC);
	free(swapped, M_IPFW);
	free(off29, M_IPFW);
	free(img, M_IPFW);
	soclose(so);
}

// The ifstate stream: an add and a change carry the program's full size and
// its 344-byte head, a delete size 0 and a head holding only the name.
KTEST(DfwMsg, IfstateStreamTellsAddsChangesAndDeletes)
{
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << 15), 0);
	uint32_t size = 0;
	uint8_t *img = big_image(&size);
	KT_ASSERT_TRUE(img != nullptr);
	KT_ASSERT_EQ(chunk(w, RTM_ADD, 5, size, 0, img, size), 0);
	dfw_msg_rec *r = nullptr;
	struct mbuf *c = reply(reader, &r);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(r->dm_hdr.op, RTM_ADD);
	KT_EXPECT_EQ(r->dm_index, 5u);
	KT_EXPECT_EQ(r->dm_size, size);
	KT_EXPECT_EQ(r->dm_data.len, DPH_SIZE);
	KT_EXPECT_EQ(memcmp(r->dm_data.ptr.get(), img, DPH_SIZE), 0);
	m_freem(c);
	// a change to a counter-less program
	init(&P, DPH_PROTO_INET, 0, "big");
	term_begin(&P);
	term_end(&P, -1);
	uint32_t n2 = 0;
	uint8_t *img2 = ktdfw::image(P, &n2);
	KT_ASSERT_EQ(chunk(w, RTM_CHANGE, 5, n2, 0, img2, n2), 0);
	c = reply(reader, &r);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(r->dm_hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(r->dm_size, n2);
	m_freem(c);

	// The record: a live filter's trace shows flavour 0, a deleted one's
	// log its saved flavour; the filter object goes with the filter.
	struct dfw_filter *f = dfw_filter_lookup(5);
	KT_ASSERT_TRUE(f != nullptr && f->ifstate != nullptr && f->image != nullptr);
	auto *rec = static_cast<struct rts_ifstate *>(f->ifstate);
	const rts_ifstate_methods *mt = rts_ifstate_type_methods(IFS_TYPE_DFW);
	KT_ASSERT_TRUE(mt != nullptr);
	uint8_t info[20];
	memset(info, 0xee, sizeof info);
	KT_EXPECT_EQ(mt->ifstate_info(rec->rts_ifs_ptr, &rec->rts_ifs_ident, info), 20);
	uint32_t idx;
	memcpy(&idx, info, 4);
	KT_EXPECT_EQ(idx, 5u);
	KT_EXPECT_EQ(info[4], DPH_PROTO_INET);
	KT_EXPECT_EQ(info[5], 0);
	int kind = 0;
	KT_EXPECT_TRUE(mt->filter_object(rec, &kind) == f);
	KT_EXPECT_EQ(kind, 15);
	uint8_t flavour = f->image->dph_target;
	KT_ASSERT_EQ(chunk(w, RTM_DELETE, 5, 0, 0, nullptr, 0), 0);
	KT_EXPECT_TRUE(mt->filter_object(rec, &kind) == nullptr);
	char line[96], want[96];
	mt->log(rec, "x", line, sizeof line, 0);
	snprintf(want, sizeof want, "x  DFW: af %d fil 5 flav %d\n", DPH_PROTO_INET, flavour);
	KT_EXPECT_STREQ(line, want);
	KT_EXPECT_EQ(mt->ifstate_info(rec->rts_ifs_ptr, &rec->rts_ifs_ident, info), 20);
	KT_EXPECT_EQ(info[5], flavour);
	KT_EXPECT_EQ(rts_dfwdelmlen(), 68u);
	c = reply(reader, &r);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(r->dm_hdr.op, RTM_DELETE);
	KT_EXPECT_EQ(r->dm_index, 5u);
	KT_EXPECT_EQ(r->dm_size, 0u);
	KT_ASSERT_EQ(r->dm_data.len, DPH_SIZE);
	const uint8_t *h = r->dm_data.ptr.get();
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(h) + 11, "big");
	uint8_t zero[DPH_SIZE] = {};
	KT_EXPECT_EQ(memcmp(h, zero, 11), 0);
	KT_EXPECT_EQ(memcmp(h + 14, zero, DPH_SIZE - 14), 0);
	m_freem(c);
	free(img, M_IPFW);
	free(img2, M_IPFW);
	soclose(reader);
	soclose(w);
}

// The firewall topic: another daemon subscribed to bit 15 hears each add,
// change and delete with the program's head and size; a refused request
// tells nothing, and an unsubscribed socket hears nothing.
KTEST(DfwMsg, FirewallTopicTellsAddsChangesAndDeletes)
{
	struct socket *w = kt_rts_socket(), *sub = kt_rts_socket(), *quiet = kt_rts_socket();
	sotortcb(sub)->rtcb_pid += 1000;
	sotortcb(quiet)->rtcb_pid += 1000;
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_DFW), 0);
	uint32_t size = 0;
	uint8_t *img = big_image(&size);
	KT_ASSERT_TRUE(img != nullptr);
	KT_ASSERT_EQ(chunk(w, RTM_ADD, 9, size, 0, img, 1000), 0);
	KT_EXPECT_EQ(kt_rts_records(sub), 0);   // not whole yet
	KT_ASSERT_EQ(chunk(w, RTM_ADD, 9, size, 1000, img + 1000, size - 1000), 0);
	struct {
		uint8_t op;
		uint32_t size;
	} want[] = { { RTM_ADD, size }, { RTM_CHANGE, 0 }, { RTM_DELETE, 0 } };
	// a change to a counter-less program, then the delete
	init(&P, DPH_PROTO_INET, 0, "big");
	term_begin(&P);
	term_end(&P, -1);
	uint32_t n2 = 0;
	uint8_t *img2 = ktdfw::image(P, &n2);
	want[1].size = want[2].size = n2;
	const uint8_t *heads[] = { img, img2, img2 };
	for (int i = 0; i < 3; i++) {
		if (i == 1)
			KT_ASSERT_EQ(chunk(w, RTM_CHANGE, 9, n2, 0, img2, n2), 0);
		if (i == 2) {
			KT_EXPECT_EQ(chunk(w, RTM_DELETE, 10, 0, 0, nullptr, 0), ENOENT);
			KT_EXPECT_EQ(kt_rts_records(sub), 0);
			KT_ASSERT_EQ(chunk(w, RTM_DELETE, 9, 0, 0, nullptr, 0), 0);
		}
		dfw_msg_rec *r = nullptr;
		struct mbuf *c = reply(sub, &r);
		KT_ASSERT_TRUE(r != nullptr);
		KT_EXPECT_EQ(r->dm_hdr.op, want[i].op);
		KT_EXPECT_EQ(r->dm_index, 9u);
		KT_EXPECT_EQ(r->dm_size, want[i].size);
		KT_ASSERT_EQ(r->dm_data.len, DPH_SIZE);
		KT_EXPECT_EQ(memcmp(r->dm_data.ptr.get(), heads[i], DPH_SIZE), 0);
		m_freem(c);
		KT_EXPECT_EQ(kt_rts_records(sub), 0);
	}
	KT_EXPECT_EQ(kt_rts_records(quiet), 0);
	// Once unsubscribed, nothing more.
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 0), 0);
	uint8_t *again = ktdfw::image(P, &n2);
	KT_ASSERT_EQ(chunk(w, RTM_ADD, 9, n2, 0, again, n2), 0);
	KT_EXPECT_EQ(kt_rts_records(sub), 0);
	KT_EXPECT_EQ(chunk(w, RTM_DELETE, 9, 0, 0, nullptr, 0), 0);
	free(img, M_IPFW);
	free(img2, M_IPFW);
	free(again, M_IPFW);
	soclose(w);
	soclose(sub);
	soclose(quiet);
}

// A statistics request for the engines' counters and logs on a routing
// engine of no known type, away from a chassis of engines, is answered from
// the kernel's own filters; once the routing engine's type is known the
// engines are asked (none here: nothing comes back).
KTEST(DfwMsg, AStandaloneRoutingEngineAnswersForTheEngines)
{
	ktdfw::remove_all();
	init(&P, DPH_PROTO_INET, 0, "alone");
	uint32_t c = counter(&P, "seen");
	term_begin(&P);
	term_end(&P, (int)action(&P, act(DPA_ACCEPT, 0, DPA_COUNT, c)));
	KT_ASSERT_EQ(ktdfw::install(8, P), 0);
	const_cast<struct dpc *>(ktdfw::counter(8, "seen"))->dpc_packets = 7;
	uint32_t saved_type = qzv_re_type;
	uint8_t saved_chassis = tnp_chassis_id;
	struct socket *so = kt_rts_socket();
	KT_ASSERT_TRUE(so != nullptr);
	struct {
		uint32_t re_type;
		uint32_t records;
	} cases[] = { { 0, 1 }, { 5, 0 } };
	for (auto &k : cases) {
		qzv_re_type = k.re_type;
		tnp_chassis_id = 0;
		struct rts_dfws_msg m = {};
		m.h.version = RTS_DFWS_VERSION;
		m.h.type = RTS_TYPE_DFWSTATS;
		m.h.op = RTM_GET;
		m.h.msglen = sizeof(m);
		m.h.hdrlen = sizeof(m);
		m.source = RTS_DFW_SRC_PFE;
		m.index = 8;
		KT_EXPECT_EQ(kt_rts_send(so, kt_rts_mbuf(reinterpret_cast<const uint8_t *>(&m), sizeof(m))), 0);
		static uint8_t buf[4096];
		int n = kt_rts_recv(so, buf, sizeof(buf));
		KT_ASSERT_TRUE(n >= (int)sizeof(m));
		struct rts_dfws_msg r;
		memcpy(&r, buf, sizeof(r));
		KT_EXPECT_EQ((uint32_t)r.name_len, k.records * (uint32_t)sizeof(struct dfw_counter_rec));
		if (k.records != 0 && n >= (int)(sizeof(m) + sizeof(struct dfw_counter_rec))) {
			struct dfw_counter_rec rec;
			memcpy(&rec, buf + sizeof(m), sizeof(rec));
			uint64_t packets = rec.packets;
			KT_EXPECT_STREQ(rec.name, "seen");
			KT_EXPECT_EQ(packets, 7u);
		}
	}
	qzv_re_type = saved_type;
	tnp_chassis_id = saved_chassis;
	soclose(so);
	ktdfw::remove_all();
}
