// The route-table ifstate type (4): the record of every route table in the
// ifstate chain, queued for every client, ordered after its logical
// router's name-table entry; its delete identity and delete message.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rt/rtsock_rtb.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_token.h"

// Keeps one ifstate record per route table and supplies the methods through which the ifstate
// layer turns it into messages, info blocks and log lines. Attach creates the record and chains it
// through the table's rtb_ifstate field, and change requeues it. Detach first copies what a delete
// message needs into an identity hung on the record, then queues the delete, because the record
// can outlive the table. From then on the methods read the identity instead of the table, and the
// free method releases identity, mask and record together.
inline constexpr uint8_t IFS_TYPE_RTB = 4;

// The base must stay the first member: rec_of casts a base pointer straight to this type, and the
// free passes that same address to free().
struct rts_rtb_ifstate {
	struct rts_ifstate base;
	// Null while the table lives. Once set, it marks the record as deleted, and the methods below
	// stop reading the table.
	struct rts_rtb_del_ident *del;   // set at detach
	size_t del_size;                 // its size: a family's form may be larger
	union rts_client_mask ackmask;
	struct rts_substruct_head substruct;
};

namespace {

constexpr uint8_t NTBL_LR = 3;   // the name table of logical routers

struct rts_rtb_ifstate *rec_of(struct rts_ifstate *ifs)
{
	return reinterpret_cast<struct rts_rtb_ifstate *>(ifs);
}

struct rts_rtb_ifstate *rec_of(struct rts_ifstate_ident *ident)
{
	return rec_of(rts_ifstate_of_ident(ident));
}

// The ifstate layer holds the address of the table's rtb_ifstate field, not of the table.
// Subtracting the field's offset gives the table: with the field at offset 0x40, an address of
// 0x1040 yields 0x1000. A null field means that there is no table.
struct rtb *live_rtb(struct rts_ifstate **field)
{
	return field != nullptr ? reinterpret_cast<struct rtb *>(reinterpret_cast<uint8_t *>(field) -
				      offsetof(struct rtb, rtb_ifstate))
				: nullptr;
}

struct rts_ifstate **field_of(struct rtb *rtb)
{
	return reinterpret_cast<struct rts_ifstate **>(&rtb->rtb_ifstate);
}

// Clears the whole array first, so no stale bytes follow the NUL when the array is later copied
// out in full. A null source gives an empty name.
void copy_name(char *dst, const char *src)
{
	memset(dst, 0, RTB_NAMELEN);
	if (src != nullptr)
		strlcpy(dst, src, RTB_NAMELEN);
}

// Builds the message for one client. A delete is made from the identity, anything else from the
// live table, and EINVAL is returned if the source needed is not there. A client without a socket,
// or one whose logical router does not match, gets IFS_ASYNC_NOTHING and no message is built.
int rts_rtbasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct rts_rtb_ifstate *r = rec_of(ident);
	struct mbuf *chain = nullptr;
	int error;
	if (op == RT_OP_DELETE) {
		if (r->del == nullptr)
			return EINVAL;
		if (!lr_rtcb_match(r->del->lrid, rtcb))
			return IFS_ASYNC_NOTHING;
		error = rts_rtbdelmput(r->del, ident->ifs_rtsid, &chain);
	} else {
		struct rtb *rtb = live_rtb(field);
		if (rtb == nullptr)
			return EINVAL;
		if (!lr_rtcb_match(rtb->rtb_lrid, rtcb))
			return IFS_ASYNC_NOTHING;
		error = rts_rtbmput(op, 0, rtb, 0, &chain);
	}
	if (error != 0)
		return error;
	return rts_inputifstate_idl(chain, &r->base, rtcb);
}

// A table of a logical router after the router's name-table entry.
struct rts_ifstate *rts_rtb_ifstate_depend(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	struct rtb *rtb = live_rtb(field);
	// Deleted tables and those of logical router 0 wait for nothing. The null test on the table
	// comes first because rec_of(*field) reads through the same field.
	if (rtb == nullptr || rec_of(*field)->del != nullptr || rtb->rtb_lrid == 0)
		return nullptr;
	struct rts_ifstate *lr = ntbl_get_ifstate(NTBL_LR, rtb->rtb_lrid);
	return lr != nullptr ? rts_ifstate_chk_if_interesting(client, lr, 1) : nullptr;
}

// A deleted table's record is released by the free of its identity's
// form (the VPLS instances give their token back first).
void rts_rtb_ifstate_free(struct rts_ifstate *ifs)
{
	struct rts_rtb_ifstate *r = rec_of(ifs);
	// The recorded size tells which form the identity has. A record that was never given one takes
	// the plain path.
	if (r->del != nullptr && r->del_size >= sizeof(struct rts_rtb_vpls_del_ident))
		vpls_rts_rtb_ifstate_free(ifs);
	else
		rts_rtb_af_ifstate_free(ifs);
}

// The 276-byte block: id, attribute, attribute word, family, kind, word,
// logical router, the two names.
int rts_rtb_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	// A null buffer asks only for the size, so a caller can learn how much to provide.
	if (buffer == nullptr)
		return sizeof(struct rts_rtb_info);
	auto *b = static_cast<struct rts_rtb_info *>(buffer);
	memset(b, 0, sizeof(*b));
	struct rts_rtb_ifstate *r = rec_of(ident);
	// A live table is copied into a temporary identity, so both cases share the code below that
	// fills the block.
	struct rts_rtb_del_ident live = {};
	const struct rts_rtb_del_ident *d = r->del;
	if (d == nullptr) {
		struct rtb *rtb = live_rtb(field);
		if (rtb == nullptr)
			return sizeof(*b);
		live.id = rtb->rtb_id;
		live.flags = rtb->rtb_flags;
		live.options = rtb->rtb_options;
		live.af = rtb->rtb_af;
		live.kind = (uint8_t)rtb->rtb_type;
		live.lrid = rtb->rtb_lrid;
		copy_name(live.name, rtb->rtb_name);
		if (rtb->rtb_lrid != 0)
			copy_name(live.lrname, rtb->rtb_lrname);
		d = &live;
	}
	b->id = d->id;
	b->flags = d->flags;
	b->options = d->options;
	b->af = d->af;
	b->kind = d->kind;
	// For a live table the word stays zero from the memset.
	if (r->del != nullptr)
		b->word = d->word;
	b->lrid = d->lrid;
	memcpy(b->name, d->name, sizeof(b->name));
	memcpy(b->lrname, d->lrname, sizeof(b->lrname));
	return sizeof(*b);
}

uint8_t *rts_rtb_lrid(struct rts_ifstate *ifs)
{
	struct rts_rtb_ifstate *r = rec_of(ifs);
	// The delete identity keeps the id in 16 bits; ids end at 255, so its
	// low byte (the first on this little-endian machine) is the id.
	if (r->del != nullptr)
		return reinterpret_cast<uint8_t *>(&r->del->lrid);
	// Points into the table itself, so the result is good only as long as the table is.
	return ifs->rts_ifs_ptr != nullptr ? &live_rtb(ifs->rts_ifs_ptr)->rtb_lrid : nullptr;
}

void *rts_rtb_get_handle(struct rts_ifstate *ifs, int which)
{
	struct rts_rtb_ifstate *r = rec_of(ifs);
	return rts_ifstate_part({nullptr, &r->substruct, &r->ackmask, rts_rtb_lrid}, ifs, which);
}

void rts_rtb_log(struct rts_ifstate *ifs, const char *tag, char *buffer, int len, int)
{
	struct rts_rtb_ifstate *r = rec_of(ifs);
	if (r->del != nullptr) {
		snprintf(buffer, (size_t)len, "%s  RTTABLE: id %d af %d name %s lrid %d lrname %s\n", tag ? tag : "",
		    r->del->id, r->del->af, r->del->name, r->del->lrid, r->del->lrname);
	} else if (ifs->rts_ifs_ptr != nullptr) {
		struct rtb *t = live_rtb(ifs->rts_ifs_ptr);
		snprintf(buffer, (size_t)len, "%s  RTTABLE: id %d af %d name %s lrid %d lrname %s\n", tag ? tag : "",
		    t->rtb_id, t->rtb_af, t->rtb_name, t->rtb_lrid, t->rtb_lrname ? t->rtb_lrname : "");
	} else if (len > 0) {
		// With a length of zero not even the NUL may be written.
		buffer[0] = '\0';
	}
}

void *rts_rtb_filter_object(struct rts_ifstate *ifs, int *kind_out)
{
	*kind_out = 13;
	return rec_of(ifs)->del == nullptr && ifs->rts_ifs_ptr != nullptr ? live_rtb(ifs->rts_ifs_ptr) : nullptr;
}

// The slots are positional: a method must stay in its place, and nullptr marks one this type does
// not supply.
const struct rts_ifstate_methods rts_rtb_methods = {
	rts_rtbasyncmsg,
	rts_rtb_ifstate_depend,
	nullptr,
	rts_rtb_ifstate_free,
	rts_rtb_ifstate_info,
	nullptr,
	rts_rtb_get_handle,
	rts_rtb_log,
	rts_rtb_filter_object,
};

} // namespace

// Returns 1 for a private table and 0 for a public one. The private bit is ORed into *flags, so
// the caller must set that variable beforehand, as rts_rtb_ifstate_attach does with 0.
int set_scope_and_vksid_from_rtb(const struct rtb *rtb, uint16_t *flags, uint16_t *vksid)
{
	// A table is private or public, never chassis-local.
	if (vksid != nullptr)
		*vksid = 0;
	if (!(rtb->rtb_kflags & RTB_KF_PRIVATE))
		return 0;
	*flags |= IFS_F_PRIVATE;
	return 1;
}

// The sender is taken from the record's ident, and a table without a record yields 0.
uint8_t rts_rtb_sender(const struct rtb *rtb)
{
	auto *ifs = static_cast<const struct rts_ifstate *>(rtb->rtb_ifstate);
	return ifs != nullptr ? ifs->rts_ifs_ident.ifs_rtsid : 0;
}

struct rtb *rts_rtb_ifstate_table(const struct rts_ifstate *ifs)
{
	return ifs->rts_ifs_ptr != nullptr ? live_rtb(ifs->rts_ifs_ptr) : nullptr;
}

const struct rts_rtb_del_ident *rts_rtb_ifstate_del_ident(const struct rts_ifstate *ifs)
{
	return reinterpret_cast<const struct rts_rtb_ifstate *>(ifs)->del;
}

void rts_rtb_ifstate_init(void)
{
	if (rts_ifstate_register(IFS_TYPE_RTB, &rts_rtb_methods, 0) != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "rtsock_rt_ifstate", 322);
}

int rts_rtb_ifstate_attach(struct rtb *rtb)
{
	// The record must be detached with its table: a family registered
	// without a detach of its own gets this one.
	if (rt_table_ops[rtb->rtb_af].ifstate_detach == nullptr)
		rt_table_ops[rtb->rtb_af].ifstate_detach =
		    rtb->rtb_af == AF_VPLS ? vpls_rts_rtb_ifstate_detach : rts_rtb_ifstate_detach;
	// Zeroed memory matters here: it leaves del null, which is what marks the record as live.
	auto *r = static_cast<struct rts_rtb_ifstate *>(malloc(sizeof(struct rts_rtb_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(IFS_TYPE_RTB, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		return ENOBUFS;
	}
	// An empty list's tail points at its own head, so the first append lands in first. As this
	// address lies inside the record, the record must not be moved or copied.
	r->substruct.last = &r->substruct.first;
	uint16_t flags = 0;
	set_scope_and_vksid_from_rtb(rtb, &flags, nullptr);
	struct rts_ifstate_ident *ident = nullptr;
	int error = rts_ifstate_new(&r->base, IFS_TYPE_RTB, field_of(rtb), &ident, flags, 0);
	// The record never got chained, so the mask and the memory are given back here in reverse
	// order.
	if (error != 0) {
		ifs_mask_release(IFS_TYPE_RTB, &r->ackmask);
		free(r, M_IFSTATE);
		return error;
	}
	rts_ifstate_stamp_sender(&r->base.rts_ifs_ident);
	return 0;
}

void rts_rtb_ifstate_change(struct rtb *rtb)
{
	auto *ifs = static_cast<struct rts_ifstate *>(rtb->rtb_ifstate);
	if (ifs == nullptr)
		return;
	// The sender is stamped only if the change was taken; otherwise the previous stamp stays.
	if (rts_ifstate_chg(ifs, nullptr, 0) == 0)
		rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
}

int rts_rtb_ifstate_change_for_type(struct rtb *rtb, uint32_t cls)
{
	auto *ifs = static_cast<struct rts_ifstate *>(rtb->rtb_ifstate);
	if (ifs == nullptr)
		return 0;
	// The class number becomes a single bit, so class 3 selects mask 0x8; cls must therefore be
	// below 32.
	return rts_ifstate_selective_chg_int(ifs, nullptr, 1u << cls, 0, IFS_TYPE_RTB, 0);
}

// The identity and the mask are reached through the record, so the record is freed last. The
// caller's pointer is dead afterwards.
void rts_rtb_af_ifstate_free(struct rts_ifstate *ifs)
{
	struct rts_rtb_ifstate *r = rec_of(ifs);
	free(r->del, M_IFSTATE);
	ifs_mask_release(IFS_TYPE_RTB, &r->ackmask);
	free(r, M_IFSTATE);
}

struct rts_rtb_del_ident *rts_rtb_del_ident_init(struct rtb *rtb, size_t size)
{
	auto *ifs = static_cast<struct rts_ifstate *>(rtb->rtb_ifstate);
	// A size below the base form would make the writes below run past the allocation.
	if (ifs == nullptr || size < sizeof(struct rts_rtb_del_ident))
		return nullptr;
	struct rts_rtb_ifstate *r = rec_of(ifs);
	auto *d = static_cast<struct rts_rtb_del_ident *>(malloc(size, M_IFSTATE, M_WAITOK | M_ZERO));
	d->id = rtb->rtb_id;
	d->flags = rtb->rtb_flags;
	d->options = rtb->rtb_options;
	d->af = rtb->rtb_af;
	d->kind = (uint8_t)rtb->rtb_type;
	d->word = rtb->rtb_l3domain;
	d->lrid = rtb->rtb_lrid;
	copy_name(d->name, rtb->rtb_name);
	if (rtb->rtb_lrid != 0)
		copy_name(d->lrname, rtb->rtb_lrname);
	// An identity left by an earlier call is dropped, so a repeated call does not leak it.
	free(r->del, M_IFSTATE);
	r->del = d;
	r->del_size = size;
	rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
	return d;
}

void rts_rtb_ifstate_detach(struct rtb *rtb)
{
	auto *ifs = static_cast<struct rts_ifstate *>(rtb->rtb_ifstate);
	if (ifs == nullptr)
		return;
	(void)rts_rtb_del_ident_init(rtb, sizeof(struct rts_rtb_del_ident));
	// The identity must be in place before this call, since rts_rtbasyncmsg answers a delete
	// without one with EINVAL.
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

// A VPLS instance's identity keeps its two tokens: the first is given
// back only when every client has consumed the delete.
void vpls_rts_rtb_ifstate_detach(struct rtb *rtb)
{
	auto *ifs = static_cast<struct rts_ifstate *>(rtb->rtb_ifstate);
	if (ifs == nullptr)
		return;
	// The cast holds because base is the first member. The result cannot be null: the record was
	// checked above and the size exceeds the base form.
	auto *d = reinterpret_cast<struct rts_rtb_vpls_del_ident *>(
	    rts_rtb_del_ident_init(rtb, sizeof(struct rts_rtb_vpls_del_ident)));
	// Without this data both tokens stay zero from the allocation, and the free then has no token
	// to give back.
	if (auto *a = static_cast<struct vpls_rtb_aux *>(rtb->rtb_af_data)) {
		d->token = a->rtb_vpls_token;
		d->mlp_token = a->rtb_vpls_mlp_token;
		mesh_group_table_destroy(rtb);
	}
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

void vpls_rts_rtb_ifstate_free(struct rts_ifstate *ifs)
{
	struct rts_rtb_ifstate *r = rec_of(ifs);
	auto *d = r->del_size >= sizeof(struct rts_rtb_vpls_del_ident)
	    ? reinterpret_cast<struct rts_rtb_vpls_del_ident *>(r->del)
	    : nullptr;
	// Zero means no token was kept. A failed release is only logged, and the record still goes.
	if (d != nullptr && d->token != 0 && vpls_token_free(d->token) != 0)
		log(LOG_ERR, "%s: token %u of table %u not freed\n", "vpls_rts_rtb_ifstate_free", d->token,
		    (unsigned)d->base.id);
	// Comes last because the log call above still reads the identity.
	rts_rtb_af_ifstate_free(ifs);
}

namespace {

void rts_rtb_ifstate_sysinit(void *) { rts_rtb_ifstate_init(); }

} // namespace

SYSINIT(rts_rtb_ifstate, SI_SUB_IFSTATE, SI_ORDER_ANY, rts_rtb_ifstate_sysinit, nullptr);
