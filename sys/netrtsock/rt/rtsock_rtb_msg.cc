// Route-table messages (type 1): the request handler, the route-table
// message and its delete form, the route-table topic (subscription bit 13)
// and the table dump of net.routetable.
#include "schema/ifinfo.h"
#include "schema/info.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rtb.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

// Translates between route-table messages and the route layer. A request is flattened by fill_req
// into an rt_table_req, run by rt_table_request, and answered for the two reads with a message
// from rts_rtbmput. That same builder serves the topic reports and the table dump, while deletes
// of tables that may be gone are built from their identity by rts_rtbdelmput. Builders grow a
// private mbuf chain and append it to the caller's list only when it is finished.
static_assert(sizeof(rttable_tlvs_rec) == RTB_TLV_SIZE, "attributes travel in the route layer's form");

namespace {

// Bits of rtbm_msg_flags. The first is both sent and accepted, the second is set by put_attrs, and
// the third is only read, in fill_req.
constexpr uint16_t MSGF_REP = 0x1, MSGF_ATTRS = 0x2, MSGF_VNODE = 0x4;
// Slots from 0 up hold the permanent next hops, 8 and 9 the two VPLS words, and 10 the local
// unit's channel.
constexpr uint32_t OBJ_ENTRIES = 11;

// Giant guards the table; its count is the route layer's rts_rtblisteners.
rts_listener<rts_rtb_listener_fn> rts_rtbreporters[RTS_MAX_LISTENERS];

// A name as the message carries it: at most 127 characters and the NUL.
int put_name(struct mbuf **chain, idl_bytes *out, const char *name)
{
	if (name == nullptr)
		return 0;
	// The space is rounded up to four bytes with room for the NUL: a 5-character name takes (5 +
	// 4) & ~3 = 8 bytes and is sent with len 6, and a 4-character one also takes 8, with len 5.
	// The memory belongs to the chain and goes when the chain is freed.
	uint32_t n = (uint32_t)strnlen(name, RTB_NAMELEN - 1);
	auto *p = static_cast<uint8_t *>(rts_idl_alloc((n + 4) & ~3u, chain));
	if (p == nullptr || !out->ptr.set(p))
		return ENOBUFS;
	memset(p, 0, (n + 4) & ~3u);
	memcpy(p, name, n);
	out->len = n + 1;
	return 0;
}

// The object-index item of eleven triples: the permanent next hops, two
// VPLS words and a word of the local unit.
int put_obj_item(struct mbuf **chain, rtb_msg_rec *m, const struct rtb *rtb)
{
	rts_msg_info_rec *it = rts_rnh_info_add(&m->rtbm_hdr, chain, RTS_TLV_OBJ_ARRAY);
	auto *e = static_cast<iftlv_type_id_idx_idl_rec *>(
	    rts_idl_alloc(OBJ_ENTRIES * (uint32_t)sizeof(iftlv_type_id_idx_idl_rec), chain));
	if (it == nullptr || e == nullptr)
		return ENOBUFS;
	// Each slot gets its type and id up front, so an absent object still appears, with index 0.
	for (uint32_t i = 0; i < OBJ_ENTRIES; i++) {
		e[i] = {};
		e[i].type = 2;
		e[i].id = i;
	}
	for (int i = 0; i < RTB_PERM_NHS; i++) {
		// The const is cast away only because the slot lookup wants a plain pointer; the table is
		// just read here.
		struct rnh_t *nh = *rtb_perm_nh_slot(const_cast<struct rtb *>(rtb), i);
		e[i].index = nh != nullptr ? nh->rnh_index : 0;
	}
	// Bit 0x01 wins over 0x40: options 0x41 send both words, 0x40 alone sends only the second, and
	// with neither bit slots 8 and 9 stay 0.
	if (rtb->rtb_af == 50) {
		if (rtb->rtb_options & 0x01) {
			e[8].index = rtb->rtb_rep_ext[0];
			e[9].index = rtb->rtb_rep_ext[1];
		} else if (rtb->rtb_options & 0x40) {
			e[9].index = rtb->rtb_rep_ext[1];
		}
	}
	struct ifl_t *l = ifl_local_find(rtb->rtb_id);
	e[10].index = l != nullptr ? l->ifl_channel : 0;
	if (!it->u.iftlv_type_id_idx_seq.entries.ptr.set(e))
		return ENOBUFS;
	it->u.iftlv_type_id_idx_seq.entries.count = OBJ_ENTRIES;
	return 0;
}

int put_attrs(struct mbuf **chain, rtb_msg_rec *m, struct rtb *rtb)
{
	if (rtb->rtb_procs == nullptr || rtb->rtb_procs->tlv_info == nullptr)
		return 0;
	// The provider is called twice, first without a buffer to learn the count and then to fill one
	// of that size. The second count is what gets sent, so fewer entries than announced are fine.
	int n = rtb->rtb_procs->tlv_info(255, rtb, nullptr, 0);
	if (n <= 0)
		return 0;
	auto *a = static_cast<uint8_t *>(rts_idl_alloc((uint32_t)n * RTB_TLV_SIZE, chain));
	if (a == nullptr)
		return ENOBUFS;
	memset(a, 0, (size_t)n * RTB_TLV_SIZE);
	int got = rtb->rtb_procs->tlv_info(255, rtb, a, n);
	// Nothing was filled in after all: the message goes on without attributes, and the space stays
	// with the chain.
	if (got <= 0)
		return 0;
	if (!m->rtbm_attrs.ptr.set(reinterpret_cast<rttable_tlvs_rec *>(a)))
		return ENOBUFS;
	m->rtbm_attrs.count = (uint32_t)got;
	m->rtbm_attrs_present = 1;
	m->rtbm_msg_flags |= MSGF_ATTRS;
	return 0;
}

// Names, attributes and further words are not copied: the request points into the decoded message,
// which must stay in place until rt_table_request returns.
void fill_req(const rtb_msg_rec *m, int op, struct rt_table_req *r)
{
	// Whatever is not set below must read as absent, such as the object envelope, which the
	// handler adds only if the message has one.
	memset(r, 0, sizeof(*r));
	r->op = (uint8_t)op;
	r->id = m->rtbm_id;
	r->af = m->rtbm_af;
	r->type = (int8_t)m->rtbm_kind;
	r->flags = m->rtbm_table_flags;
	if (m->rtbm_msg_flags & MSGF_REP)
		r->change_mask |= RTBCM_REP;
	if (m->rtbm_msg_flags & MSGF_VNODE)
		r->change_mask |= RTBCM_VNODE;
	r->options = m->rtbm_flags32;
	// Tells options sent as 0 apart from options not sent at all.
	r->options_present = m->rtbm_flags32_valid ? 1 : 0;
	r->table_nh_index = m->rtbm_table_nh.index;
	r->def_rt_flags = m->rtbm_init_arg;
	r->def_rt_nh_type = m->rtbm_def_rt_nh_type;
	r->lrid = m->rtbm_lrid;
	// A length without a pointer is ignored, so a missing name always comes out as null with
	// length 0.
	r->lrname = reinterpret_cast<const char *>(m->rtbm_lr_name.ptr.get());
	r->lrnamelen = r->lrname != nullptr ? m->rtbm_lr_name.len : 0;
	r->rep_words[0] = m->rtbm_repl_word1;
	r->rep_words[1] = m->rtbm_repl_word2;
	r->rep_words[2] = m->rtbm_repl_word3;
	r->rep_words[3] = m->rtbm_repl_word4;
	// Fewer than four further words: none are taken.
	if (m->rtbm_repl_words.count >= 4)
		r->rep_ext = m->rtbm_repl_words.ptr.get();
	r->name = reinterpret_cast<const char *>(m->rtbm_name.ptr.get());
	r->namelen = r->name != nullptr ? m->rtbm_name.len : 0;
	r->hdr_private = m->rtbm_hdr.flags & RTS_FLAG_PRIVATE;
	if (m->rtbm_attrs.count != 0 && m->rtbm_attrs.ptr.get() != nullptr) {
		r->attrs = reinterpret_cast<uint8_t *>(m->rtbm_attrs.ptr.get());
		r->nattrs = (int)m->rtbm_attrs.count;
	}
	r->lu_word = m->rtbm_local_ifl.index;
	r->lu_half = m->rtbm_local_ifl_chan;
}

// ---------------------------------------------------------------------
// The dump.

constexpr uint32_t DUMP_BUF = 8192;
// Bits of the dump's mask. 0x2000 asks for a message per table and 0x80 for the routes; 0x40
// extends the routes to tables flagged as deleted and does nothing without 0x80.
constexpr uint32_t SEL_TABLES = 0x2000, SEL_ROUTES = 0x80, SEL_DELETED_ROUTES = 0x40;

// State carried from table to table. The one buffer is reused for every message, and the first
// error sticks.
struct table_walk {
	struct rts_dump_args *a;
	uint32_t count;
	int error;
	uint8_t *buf;
};

int sysctl_dumprtb(void *arg, uint8_t, struct rtb *rtb)
{
	auto *w = static_cast<table_walk *>(arg);
	// Once something failed, later tables are left alone, so the first error is the one reported.
	if (w->error != 0)
		return w->error;
	if (w->a->lr != LR_ANY && w->a->lr != rtb->rtb_lrid)
		return 0;
	if (w->a->mask & SEL_TABLES) {
		struct mbuf *chain = nullptr;
		// The sequence numbers the dump's entries from 1. Without an output buffer, when the
		// caller only wants the size, this function does not advance the count.
		int error = rts_rtbmput(RT_OP_GET, w->count + 1, rtb, 0, &chain);
		if (error != 0)
			return w->error = error;
		int32_t n = rts_idr_encode_rts_msg_dir(&rts_idl_head(chain)->msg, w->buf, DUMP_BUF);
		// The flat copy is already in the buffer, so the chain is freed before the result is
		// checked, and the error path does not leak it.
		m_freem(chain);
		if (n < 0)
			return w->error = ENOBUFS;
		if (w->a->req->oldptr != nullptr)
			w->count++;
		if ((w->error = SYSCTL_OUT(w->a->req, w->buf, (size_t)n)) != 0)
			return w->error;
	}
	if ((w->a->mask & SEL_ROUTES) && ((w->a->mask & SEL_DELETED_ROUTES) || !(rtb->rtb_flags & RTBF_DELETED)))
		w->error = rts_rt_dump_routes(w->a, rtb, &w->count);
	return w->error;
}

int rts_rtb_dump(struct rts_dump_args *a)
{
	table_walk w = {};
	w.a = a;
	w.buf = static_cast<uint8_t *>(malloc(DUMP_BUF, M_TEMP, M_WAITOK));
	// The outcome is read from w.error, where the callback keeps it, and not from the walk.
	route_table_walk(sysctl_dumprtb, (uint8_t)a->family, &w);
	free(w.buf, M_TEMP);
	return w.error;
}

void socket_reporter(void *arg, int op, struct rtb *rtb)
{
	rts_rtbreporter(arg, op, rtb);
}

int topic_rtb_register(int unregister, struct rts_topic_list *list)
{
	return rts_rtbregister(unregister, socket_reporter, list);
}

} // namespace

// Returns 0 with the message appended to *list, or ENOBUFS with *list untouched. The header call
// creates the chain, and each later piece is allocated from it, so one m_freem undoes a partly
// built message.
int rts_rtbmput(int op, uint32_t seq, struct rtb *rtb, int detail, struct mbuf **list)
{
	struct mbuf *chain;
	auto *m = static_cast<rtb_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_RTB, RTS_RTB_VERSION, sizeof(rtb_msg_rec), (uint8_t)op, seq));
	if (m == nullptr)
		return ENOBUFS;
	m->rtbm_hdr.sender = rts_rtb_sender(rtb);
	m->rtbm_hdr.flags = rtb->rtb_kflags & RTB_KF_PRIVATE;
	m->rtbm_id = rtb->rtb_id;
	m->rtbm_af = rtb->rtb_af;
	m->rtbm_kind = (uint8_t)rtb->rtb_type;
	m->rtbm_table_flags = rtb->rtb_flags;
	m->rtbm_flags32 = rtb->rtb_options;
	m->rtbm_flags32_valid = 1;
	m->rtbm_refcount = rtb->rtb_refcnt;
	m->rtbm_lrid = rtb->rtb_lrid;
	m->rtbm_table_nh.index = rtb->rtb_table_nh != nullptr ? rtb->rtb_table_nh->rnh_index : 0;
	m->rtbm_discard_nh.index = rtb->rtb_discard_nh != nullptr ? rtb->rtb_discard_nh->rnh_index : 0;
	m->rtbm_def_rt_nh_type = rtb_get_def_rt_nh_type(rtb);
	m->rtbm_repl_word1 = rtb->rtb_rep_words[0];
	m->rtbm_repl_word2 = rtb->rtb_rep_words[1];
	m->rtbm_repl_word3 = rtb->rtb_rep_words[2];
	m->rtbm_repl_word4 = rtb->rtb_rep_words[3];
	// Tells the receiver that the replication words count: fill_req turns this bit into RTBCM_REP.
	if (detail && (op == RT_OP_ADD || op == RT_OP_CHANGE))
		m->rtbm_msg_flags = MSGF_REP;
	struct ifl_t *l = ifl_local_find(rtb->rtb_id);
	if (l != nullptr) {
		m->rtbm_local_ifl.index = l->ifl_index;
		m->rtbm_local_ifl_chan = (uint16_t)l->ifl_channel;
	}
	int error = 0;
	// Room for the four 32-bit words of rtb_rep_ext; fill_req takes them only when at least four
	// are present.
	auto *w = static_cast<uint32_t *>(rts_idl_alloc(16, &chain));
	if (w == nullptr || !m->rtbm_repl_words.ptr.set(w)) {
		error = ENOBUFS;
	} else {
		memcpy(w, rtb->rtb_rep_ext, 16);
		m->rtbm_repl_words.count = 4;
	}
	if (error == 0)
		error = put_name(&chain, &m->rtbm_name, rtb->rtb_name);
	if (error == 0 && rtb->rtb_lrid != 0)
		error = put_name(&chain, &m->rtbm_lr_name, rtb->rtb_lrname);
	// Tables of these three families carry the object indexes in every message, others only in the
	// detailed form.
	if (error == 0 && (detail || rtb->rtb_af == 2 || rtb->rtb_af == 28 || rtb->rtb_af == 50))
		error = put_obj_item(&chain, m, rtb);
	if (error == 0)
		error = put_attrs(&chain, m, rtb);
	if (error != 0) {
		m_freem(chain);
		return ENOBUFS;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

// Works from the identity alone, so it can run after the table is gone. The caller passes the
// sender, since there is no table to take it from.
int rts_rtbdelmput(const struct rts_rtb_del_ident *d, uint8_t rtsid, struct mbuf **list)
{
	struct mbuf *chain;
	auto *m = static_cast<rtb_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_RTB, RTS_RTB_VERSION, sizeof(rtb_msg_rec), RT_OP_DELETE, 0));
	if (m == nullptr)
		return ENOBUFS;
	m->rtbm_hdr.sender = rtsid;
	m->rtbm_id = d->id;
	m->rtbm_af = d->af;
	m->rtbm_kind = d->kind;
	m->rtbm_table_flags = d->flags;
	m->rtbm_flags32 = d->options;
	// The identity holds the id in 16 bits and the message in 8; ids end at 255, so nothing is
	// lost.
	m->rtbm_lrid = (uint8_t)d->lrid;
	// Without room for a name the delete still goes, with the name empty.
	put_name(&chain, &m->rtbm_name, d->name);
	if (d->lrid != 0)
		put_name(&chain, &m->rtbm_lr_name, d->lrname);
	rts_rnh_msg_push(list, chain);
	return 0;
}

// Uses put_name's rounding, so both must change together. With an id of 0 and the name "inet.0",
// it gives 184 + (6 + 4) / 4 * 4 = 192; a router named "r1" with a non-zero id adds 4. An empty
// name still takes 4 bytes.
uint32_t rts_rtbdelmlen(const struct rts_rtb_del_ident *d)
{
	uint32_t n = RTS_RTB_RECSIZE + ((uint32_t)strnlen(d->name, RTB_NAMELEN - 1) + 4) / 4 * 4;
	if (d->lrid != 0)
		n += ((uint32_t)strnlen(d->lrname, RTB_NAMELEN - 1) + 4) / 4 * 4;
	return n;
}

int rts_rtbmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<rtb_msg_rec *>(member);
	int op = m->rtbm_hdr.op;
	uint32_t seq = m->rtbm_hdr.seq;
	struct rt_table_req req;
	fill_req(m, op, &req);
	uint32_t nitems = m->rtbm_hdr.info.count;
	// The master's indexes of the table's permanent next hops, which a
	// replica's table add must take.
	struct rnh_env_item objects = {};
	struct rnh_envelope envelope = {0, &objects};
	auto *list = m->rtbm_hdr.info.ptr.get();
	// The first object array that has entries is used, and other items are skipped. Without one
	// req.objects stays null.
	for (uint32_t i = 0; list != nullptr && i < nitems; i++) {
		const rts_msg_info_rec *it = list[i].get();
		if (it == nullptr || it->sel != RTS_TLV_OBJ_ARRAY || it->u.iftlv_type_id_idx_seq.entries.ptr.get() == nullptr)
			continue;
		// The entries are handed on by casting the pointer, which works only while both layouts
		// have the same size.
		static_assert(sizeof(iftlv_type_id_idx_idl_rec) == sizeof(struct rtcb_addi_entry));
		// The envelope lives on this stack frame and its entries in the message, so neither may be
		// kept past the request.
		objects = {ENV_ITEM_OBJ_ARRAY, it->u.iftlv_type_id_idx_seq.entries.count,
		    reinterpret_cast<const struct rtcb_addi_entry *>(it->u.iftlv_type_id_idx_seq.entries.ptr.get())};
		envelope.nitems = 1;
		req.objects = &envelope;
		break;
	}

	// The request's block is current while the table's permanent next
	// hops are made, so that they find the master's indexes.
	struct rts_rnh_req_ctx ctx = {};
	routecb_t *saved = rts_rnh_req_enter(rtcb, &ctx, (uint8_t)op);
	rtcb->rtcb_addi_valid = (uint8_t)nitems;

	struct rtb *rtb = nullptr;
	int error = rt_table_request(op, &req, &rtb, nullptr);
	// Only the two reads produce a reply. Success without a table is reported as ENOENT.
	if (error == 0 && (op == RT_OP_GET || op == RT_OP_GETNEXT))
		error = rtb != nullptr ? rts_rtbmput(op, seq, rtb, 0, replies) : ENOENT;

	// Both calls run after a failed request too, so that the saved block becomes current again.
	rts_request_reset(rtcb);
	rts_rnh_req_leave(rtcb, &ctx, saved);
	return error;
}

int rts_rtbregister(int unregister, rts_rtb_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_rtbreporters, &rts_rtblisteners, unregister, cb, arg);
}

void rts_rtbreport(int op, struct rtb *rtb)
{
	for (int i = 0; i < rts_rtblisteners; i++)
		rts_rtbreporters[i].cb(rts_rtbreporters[i].arg, op, rtb);
}

void rts_rtbreporter(void *arg, int op, struct rtb *rtb)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	// Checked before building, which spares the whole message when no subscriber takes this
	// family.
	if (!rts_topic_someone_takes(list, rtb->rtb_af, RTS_TYPE_RTB, LR_ANY))
		return;
	struct mbuf *chain = nullptr;
	int error = rts_rtbmput(op, 0, rtb, 0, &chain);
	// The message is lost to this list; the failure is logged and rts_bumpseq is called in its
	// place.
	if (error != 0 || chain == nullptr) {
		log(LOG_ERR, "%s : Couldn't build message err = %d\n", "rts_rtbreporter", error);
		rts_bumpseq(list, rtb->rtb_af, RTS_TYPE_RTB);
		return;
	}
	rts_input_idl(chain, rtb->rtb_af, list, LR_ANY, RTS_TOPIC_RTB, rtb);
}

namespace {

void rts_rtb_msg_init(void *)
{
	// Hooks in the request handler, the topic registration and the table dump; the first is
	// registered as an IDL handler, so it receives a decoded message and not an mbuf.
	rts_msgproc_idl_register(RTS_TYPE_RTB, rts_rtbmproc);
	rts_topic_register[RTS_TOPIC_RTB] = topic_rtb_register;
	rts_dump_services.tables = rts_rtb_dump;
}

} // namespace

SYSINIT(rts_rtb_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_rtb_msg_init, nullptr);
