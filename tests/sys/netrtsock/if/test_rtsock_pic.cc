// Interface cards on the routing socket: add, change, delete, get and
// get-next with their errnos, the card's messages on the ifstate stream,
// and a card deleted while a client has not taken the delete: made again
// in its slot, it follows that delete.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/if/rtsock_pic.h"
#include "schema/info.h"
#include "schema/pic.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

using namespace ifmsgtest;

namespace {

constexpr uint32_t IFS_TYPE_PIC = 34;
constexpr uint32_t PICTLV_PRESENCE = 0x01000002;
constexpr uint32_t PICTLV_OTHER_OPTIONS = 0x01000005;

struct card {
	uint8_t op = RTM_ADD;
	uint16_t index = 0;
	uint16_t type = 600;
	uint16_t flags = 0;
	uint32_t req_flags = 0;
	int state = -1;
	int options = -1;
};

pic_msg_rec *rec_of(const card &c)
{
	auto *m = new_rec<pic_msg_rec>(RTS_TYPE_PIC, c.op, 99);
	m->addr = c.index;
	m->pic_type = c.type;
	m->flags = c.flags;
	m->req_flags = c.req_flags;
	uint32_t n = 0;
	auto *items = (idl_ptr<rts_msg_info_rec> *)mem(2 * sizeof(idl_ptr<rts_msg_info_rec>));
	if (c.state >= 0) {
		auto *it = (rts_msg_info_rec *)mem(sizeof(rts_msg_info_rec));
		it->sel = PICTLV_PRESENCE;
		it->u.pictlv_presence.present = (uint8_t)c.state;
		items[n++].set(it);
	}
	if (c.options >= 0) {
		auto *it = (rts_msg_info_rec *)mem(sizeof(rts_msg_info_rec));
		it->sel = PICTLV_OTHER_OPTIONS;
		it->u.pictlv_other_options.options = (uint8_t)c.options;
		items[n++].set(it);
	}
	if (n != 0) {
		m->hdr.info.ptr.set(items);
		m->hdr.info.count = n;
		m->has_items = 1;
	}
	return m;
}

int request(struct socket *so, const card &c) { return send(so, RTS_TYPE_PIC, rec_of(c)); }

// The next card message on the socket, or null.
const pic_msg_rec *next_card(struct socket *so, msg *m)
{
	while (recv(so, m)) {
		if (m->type == RTS_TYPE_PIC)
			return (const pic_msg_rec *)m->member;
		m_freem(m->chain);
		m->chain = nullptr;
	}
	return nullptr;
}

uint8_t other_options(const pic_msg_rec *r)
{
	const idl_ptr<rts_msg_info_rec> *items = r->hdr.info.ptr.get();
	for (uint32_t i = 0; items != nullptr && i < r->hdr.info.count; i++)
		if (items[i].get() != nullptr && items[i].get()->sel == PICTLV_OTHER_OPTIONS)
			return items[i].get()->u.pictlv_other_options.options;
	return 0xff;
}

void remove_all()
{
	for (uint16_t f = 0; f < if_platform()->max_fpc_slots; f++)
		for (uint16_t n = 0; n < PIC_PER_FPC; n++) {
			struct pic *p = pic_find(f, n);
			if (p != nullptr) {
				p->pic_ifd_count = 0;
				p->pic_config(RTM_DELETE, p, nullptr);
			}
		}
}

} // namespace

KTEST(PicCard, CardsAreAddedReadBackChangedAndDeleted)
{
	setup();
	remove_all();
	struct socket *w = kt_rts_socket();
	KT_ASSERT_EQ(request(w, {.index = 3, .type = 615, .options = 0x21}), 0);
	KT_EXPECT_EQ(request(w, {.index = 3}), EEXIST);
	KT_ASSERT_EQ(request(w, {.index = 4, .type = 616}), 0);
	struct pic *p = pic_find(0, 3);
	KT_ASSERT_NE(p, nullptr);
	KT_EXPECT_EQ(p->pic_type_id, 615);
	KT_EXPECT_TRUE((p->flags & PIC_F_PRESENT) != 0);
	KT_EXPECT_EQ(pic_pfe_get_id(1, 0), 616u);

	// Get, and get-next from FPC 0 PIC 3 lands on FPC 1 PIC 0.
	msg g;
	KT_ASSERT_EQ(request(w, {.op = RTM_GET, .index = 3}), 0);
	const pic_msg_rec *r = next_card(w, &g);
	KT_ASSERT_NE(r, nullptr);
	KT_EXPECT_EQ(r->hdr.op, RTM_GET);
	KT_EXPECT_EQ(r->addr, 3);
	KT_EXPECT_EQ(r->pic_type, 615);
	KT_EXPECT_EQ(other_options(r), 0x21);
	msg n;
	KT_ASSERT_EQ(request(w, {.op = RTM_GETNEXT, .index = 3}), 0);
	r = next_card(w, &n);
	KT_ASSERT_NE(r, nullptr);
	KT_EXPECT_EQ(r->addr, 4);
	KT_EXPECT_EQ(r->pic_type, 616);
	KT_EXPECT_EQ(request(w, {.op = RTM_GETNEXT, .index = 4}), ENOENT);
	KT_EXPECT_EQ(request(w, {.op = RTM_GET, .index = 5}), ENOENT);
	KT_EXPECT_EQ(request(w, {.op = 6, .index = 3}), EOPNOTSUPP);

	// A change through the option hook takes the card down and up; a
	// change without a state item changes nothing.
	KT_ASSERT_EQ(request(w, {.op = RTM_CHANGE, .index = 3, .req_flags = 1, .state = 0}), 0);
	KT_EXPECT_EQ(p->flags & PIC_F_PRESENT, 0);
	KT_ASSERT_EQ(request(w, {.op = RTM_CHANGE, .index = 3, .req_flags = 1}), 0);
	KT_EXPECT_EQ(p->flags & PIC_F_PRESENT, 0);
	KT_ASSERT_EQ(request(w, {.op = RTM_CHANGE, .index = 3, .req_flags = 1, .state = 1}), 0);
	KT_EXPECT_TRUE((p->flags & PIC_F_PRESENT) != 0);
	// A configuration change only on a mirroring engine.
	KT_EXPECT_EQ(request(w, {.op = RTM_CHANGE, .index = 3, .flags = 8}), EPERM);
	KT_EXPECT_EQ(request(w, {.op = RTM_CHANGE, .index = 9}), ENOENT);

	// Not deleted while devices sit on it.
	p->pic_ifd_count = 1;
	KT_EXPECT_EQ(request(w, {.op = RTM_DELETE, .index = 3}), 66);
	KT_EXPECT_EQ(pic_find(0, 3), p);
	p->pic_ifd_count = 0;
	KT_EXPECT_EQ(request(w, {.op = RTM_DELETE, .index = 3}), 0);
	KT_EXPECT_EQ(pic_find(0, 3), nullptr);
	KT_EXPECT_EQ(request(w, {.op = RTM_DELETE, .index = 3}), ENOENT);
	KT_EXPECT_EQ(request(w, {.op = RTM_DELETE, .index = 4}), 0);
	soclose(w);
}

// The stream carries the add, the change and the delete; a card deleted
// while the slow client has not taken the delete is tracked under its
// slot; made again, it is marked and follows the old delete for that
// client, and the entry goes once the client took the delete.
KTEST(PicCard, ADeletedCardIsTrackedUntilEveryClientTookIt)
{
	setup();
	remove_all();
	const uint8_t saved = if_platform()->track_unconsumed;
	if_platform()->track_unconsumed = 1;
	struct socket *w = kt_rts_socket(), *slow = stream_socket();
	KT_ASSERT_EQ(kt_rts_setflags(slow, 0xfull | (1ull << RTS_TOPIC_PIC)), 0);
	drain(slow);

	KT_ASSERT_EQ(request(w, {.index = 9, .type = 700, .options = 5}), 0);
	struct pic *p = pic_find(2, 1);
	KT_ASSERT_NE(p, nullptr);
	struct rts_ifstate *old = p->pic_ifstate;
	KT_ASSERT_NE(old, nullptr);
	{
		msg a;
		const pic_msg_rec *r = next_card(slow, &a);
		KT_ASSERT_NE(r, nullptr);
		KT_EXPECT_EQ(r->hdr.op, RTM_ADD);
		KT_EXPECT_EQ(r->addr, 9);
		KT_EXPECT_EQ(other_options(r), 5);
	}
	KT_ASSERT_EQ(request(w, {.op = RTM_CHANGE, .index = 9, .req_flags = 1, .state = 0}), 0);
	{
		msg c;
		const pic_msg_rec *r = next_card(slow, &c);
		KT_ASSERT_NE(r, nullptr);
		KT_EXPECT_EQ(r->hdr.op, RTM_CHANGE);
		KT_EXPECT_EQ(r->flags & PIC_F_PRESENT, 0);
	}
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_find(IFS_TYPE_PIC, nullptr, 2, 1), nullptr);

	KT_ASSERT_EQ(request(w, {.op = RTM_DELETE, .index = 9}), 0);
	rtsock_peer_unconsumed_obj *e = rtsock_peer_unconsumed_obj_find(IFS_TYPE_PIC, nullptr, 2, 1);
	KT_ASSERT_NE(e, nullptr);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_get_last_node(e)->ifs, old);
	{
		// The deleted card's record speaks from its delete identity.
		const rts_ifstate_methods *m = rts_ifstate_type_methods(IFS_TYPE_PIC);
		KT_ASSERT_NE(m, nullptr);
		uint8_t info[6];
		KT_EXPECT_EQ(m->ifstate_info(old->rts_ifs_ptr, &old->rts_ifs_ident, nullptr), 6);
		KT_EXPECT_EQ(m->ifstate_info(old->rts_ifs_ptr, &old->rts_ifs_ident, info), 6);
		uint16_t w3[3];
		memcpy(w3, info, 6);
		KT_EXPECT_EQ(w3[0], 9);
		KT_EXPECT_EQ(w3[1], 700);
		KT_EXPECT_EQ(w3[2], 0);
		char line[80];
		m->log(old, "t", line, sizeof line, 0);
		KT_EXPECT_STREQ(line, "t  PIC: idx 0x9 i2c id 0x2bc flags 0x0\n");
		KT_EXPECT_EQ(rts_picmlen(), 72u);
		KT_EXPECT_EQ(rts_picdelmlen(), 72u);
		struct mbuf *list = nullptr;
		KT_ASSERT_EQ(rts_picdelmput(&old->rts_ifs_ident, &list), 0);
		KT_EXPECT_NE(list, nullptr);
		m_freem(list);
		KT_EXPECT_EQ(rts_picdelmput(nullptr, &list), ENOENT);
	}

	KT_ASSERT_EQ(request(w, {.index = 9, .type = 701}), 0);
	p = pic_find(2, 1);
	KT_ASSERT_NE(p, nullptr);
	struct rts_ifstate *now = p->pic_ifstate;
	KT_ASSERT_NE(now, nullptr);
	KT_EXPECT_EQ(e->data, now);
	KT_EXPECT_TRUE((now->rts_ifs_ident.ifs_flags & RTS_IFSTATE_ID_PENDING_DEL) != 0);
	struct rts_ifstate_client *cl = sotortcb(slow)->rtcb_client;
	KT_ASSERT_NE(cl, nullptr);
	const rts_ifstate_methods *mt = rts_ifstate_type_methods(IFS_TYPE_PIC);
	KT_ASSERT_NE(mt, nullptr);
	KT_EXPECT_EQ(mt->get_parent(cl, now->rts_ifs_ptr), old);

	// The old card's delete first, then the new card.
	{
		msg d;
		const pic_msg_rec *r = next_card(slow, &d);
		KT_ASSERT_NE(r, nullptr);
		KT_EXPECT_EQ(r->hdr.op, RTM_DELETE);
		KT_EXPECT_EQ(r->addr, 9);
		KT_EXPECT_EQ(r->pic_type, 700);
		KT_EXPECT_EQ(r->flags, 0);
	}
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_find(IFS_TYPE_PIC, nullptr, 2, 1), nullptr);
	KT_EXPECT_FALSE((now->rts_ifs_ident.ifs_flags & RTS_IFSTATE_ID_PENDING_DEL) != 0);
	{
		msg a;
		const pic_msg_rec *r = next_card(slow, &a);
		KT_ASSERT_NE(r, nullptr);
		KT_EXPECT_EQ(r->hdr.op, RTM_ADD);
		KT_EXPECT_EQ(r->pic_type, 701);
	}

	// Taken at once: nothing stays.
	KT_ASSERT_EQ(request(w, {.op = RTM_DELETE, .index = 9}), 0);
	drain(slow);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_find(IFS_TYPE_PIC, nullptr, 2, 1), nullptr);
	soclose(slow);
	soclose(w);
	if_platform()->track_unconsumed = saved;
}

// Subscribers of the card topic are told of every add, change and delete
// (the kind-4 options record is not built: only the other-options item);
// the requester's own socket is not.
KTEST(PicCard, SubscribersHearEveryCardAddChangeAndDelete)
{
	setup();
	remove_all();
	struct socket *w = kt_rts_socket(), *sub = kt_rts_socket();
	// another process's socket
	sotortcb(sub)->rtcb_pid += 1000;
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_PIC), 0);
	KT_ASSERT_EQ(kt_rts_set_topics(w, 1ull << RTS_TOPIC_PIC), 0);
	drain(sub);
	KT_ASSERT_EQ(request(w, {.index = 6, .type = 640, .options = 2}), 0);
	KT_ASSERT_EQ(request(w, {.op = RTM_CHANGE, .index = 6, .req_flags = 1, .state = 0}), 0);
	KT_ASSERT_EQ(request(w, {.op = RTM_DELETE, .index = 6}), 0);
	const uint8_t ops[] = { RTM_ADD, RTM_CHANGE, RTM_DELETE };
	for (uint8_t op : ops) {
		msg m;
		const pic_msg_rec *r = next_card(sub, &m);
		KT_ASSERT_NE(r, nullptr);
		KT_EXPECT_EQ(r->hdr.op, op);
		KT_EXPECT_EQ(r->addr, 6);
		KT_EXPECT_EQ(r->pic_type, 640);
		KT_EXPECT_EQ(other_options(r), 2);
		KT_EXPECT_EQ(r->flags & PIC_F_PRESENT, op == RTM_ADD ? PIC_F_PRESENT : 0);
	}
	msg extra;
	KT_EXPECT_EQ(next_card(sub, &extra), nullptr);
	msg own;
	KT_EXPECT_EQ(next_card(w, &own), nullptr);
	soclose(sub);
	soclose(w);
}
