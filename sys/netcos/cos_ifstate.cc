// The class-of-service objects as records of the ifstate chain: each
// profile's record, the message a reading daemon is sent for it, its delete
// message made from the id the record keeps once the profile is gone, its
// trace record and log line. The engines and the backup routing engine read
// the same records through their update vectors.
#include "sys/netcos/cos_ifstate.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/netcos/cos.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Chain record of a drop profile. Like the other record types below, it begins with its
// rts_ifstate, because the chain hands out rts_ifstate pointers that are cast straight back to the
// record. Putting a member in front of ifs would break those casts. attach_record also needs a
// member named ackmask in each record type.
struct rts_cos_red_ifstate {
	struct rts_ifstate ifs;
	uint16_t id;   // copied at attach: the delete names it
	union rts_client_mask ackmask;
};

// The packed info structs are trace layouts, copied out byte for byte. The static_assert after
// each one pins its size, so a changed member shows up at build time.
struct __attribute__((packed)) rts_cos_red_info {
	uint16_t id, count;
};
static_assert(sizeof(struct rts_cos_red_info) == 4);

struct rts_cos_red_ifstate *red_rec(struct rts_ifstate *ifs) { return reinterpret_cast<rts_cos_red_ifstate *>(ifs); }

// An object keeps the address of its record in a uintptr_t slot named ifs. The chain is given the
// address of that slot, not of the object, and helpers such as red_of and rate_of turn it back
// into the object.
struct rts_ifstate **field_of(uintptr_t *slot) { return reinterpret_cast<struct rts_ifstate **>(slot); }

// Steps back from the slot to the profile that contains it. A null field or an empty slot gives
// null. Detaching empties the slot, and callers that get null then fall back on what the record
// itself kept.
struct cos_red_profile_t *red_of(struct rts_ifstate **field)
{
	return field != nullptr && *field != nullptr ? __containerof(reinterpret_cast<uintptr_t *>(field),
							   struct cos_red_profile_t, ifs)
						     : nullptr;
}

void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

// The global parameters reach a client before any other class-of-service
// record; without them nothing waits.
struct rts_ifstate *global_depend(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	if (field == nullptr || *field == nullptr)
		return nullptr;
	if (cos_global == nullptr) {
		log(LOG_ERR, "%s: Missing forwarding class to queue container!\n", "rts_cos_global_depend");
		return nullptr;
	}
	// The slot is 0 when the parameters were stored without a record, for instance after an add
	// whose report failed. Nothing is made to wait for them then.
	if (cos_global->ifs == 0)
		return nullptr;
	return rts_ifstate_chk_if_interesting(client, reinterpret_cast<struct rts_ifstate *>(cos_global->ifs), 0);
}

// A kind's record on the chain for every client, in the object's slot;
// none when the kind is not registered or the chain refuses it.
template <typename R> R *attach_record(uint32_t type, uintptr_t *slot)
{
	// The old value of the slot is not looked at here. The binding, fabric and policy attaches
	// test it for 0 before they call, so that a record already on the chain does not lose its only
	// owner.
	if (rts_ifstate_type_methods(type) == nullptr)
		return nullptr;
	// M_ZERO matters: del has to read as null until a detach sets it, and tail fields that the
	// caller has not filled read as 0. M_WAITOK sleeps for memory instead of failing, so the
	// result is not tested.
	auto *r = static_cast<R *>(malloc(sizeof(R), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(type, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		return nullptr;
	}
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new(&r->ifs, type, field_of(slot), &ident, 0, 0) != 0) {
		// Undone in reverse order of setup. The slot is zeroed as well, so the owner is not left
		// holding the address of a freed record.
		ifs_mask_release(type, &r->ackmask);
		free(r, M_IFSTATE);
		*slot = 0;
		return nullptr;
	}
	stamp_sender(ident);
	return r;
}

// A record's message queued on the reader's socket: 0, ENOBUFS, or the
// socket's refusal (the message freed). The builder must write all len
// bytes; anything else is fatal under its name.
template <typename Build>
int queue_message(routecb_t *rtcb, struct rts_ifstate_ident *ident, uint32_t len, const char *name, Build build)
{
	struct mbuf *m = rts_getbuf(len, nullptr, 1);
	if (m == nullptr)
		return ENOBUFS;
	if (build(mtod(m, uint8_t *)) != len)
		panic("%s length mismatch", name);
	// Once the socket accepts the message, the mbuf is no longer this function's to free. Only a
	// refusal leaves it here.
	int error = rts_inputifstate(m, rts_ifstate_of_ident(ident), rtcb);
	if (error != 0)
		m_freem(m);
	return error;
}

// The message methods below follow this pattern. A client without a routing socket gets
// IFS_ASYNC_NOTHING. An add or change needs the live object and gives EINVAL without it. A delete
// never looks at the object, which may be gone by then, and is built from the record alone.
int red_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **field)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	const struct cos_red_profile_t *p = op == RTM_DELETE ? nullptr : red_of(field);
	if (op != RTM_DELETE && p == nullptr)
		return EINVAL;
	if (p != nullptr)
		return queue_message(rtcb, ident, rts_cosredmlen(p->count), "rts_cosredmput",
		    [&](uint8_t *m) { return rts_cosredmput(op, 0, p, m); });
	return queue_message(rtcb, ident, rts_cos_reddelmlen(), "rts_cos_reddelmput",
	    [&](uint8_t *m) { return rts_cos_reddelmput(ident, m); });
}

// The mask is part of the record, so it is released before the record's memory goes.
void red_ifstate_free(struct rts_ifstate *ifs)
{
	struct rts_cos_red_ifstate *r = red_rec(ifs);
	ifs_mask_release(IFS_TYPE_COS_RED, &r->ackmask);
	free(r, M_IFSTATE);
}

// With a null buffer this only tells the size needed; otherwise it writes exactly that many bytes.
// A live profile 7 with 12 entries gives id 7 and count 12. After its detach the id comes from the
// copy in the record and the count is 0.
int red_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer != nullptr) {
		struct rts_cos_red_info i = {};
		const struct cos_red_profile_t *p = red_of(field);
		i.id = p != nullptr ? p->id : red_rec(rts_ifstate_of_ident(ident))->id;
		i.count = p != nullptr ? p->count : 0;
		memcpy(buffer, &i, sizeof(i));
	}
	return (int)sizeof(struct rts_cos_red_info);
}

// Of the four parts that can be named, this record has only the ack mask; the others are passed as
// null.
void *red_get_handle(struct rts_ifstate *ifs, int which)
{
	return rts_ifstate_part({ nullptr, nullptr, &red_rec(ifs)->ackmask, nullptr }, ifs, which);
}

void red_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	const struct cos_red_profile_t *p = red_of(ifs->rts_ifs_ptr.get());
	snprintf(buf, (size_t)len, "%s  COS_RED: profile_id %d num_entries %d\n", tag != nullptr ? tag : "",
	    p != nullptr ? (int)p->id : (int)red_rec(ifs)->id, p != nullptr ? (int)p->count : 0);
}

// The initializers go by position, here and in the other method tables: message, dependency, null,
// free, trace info, null, handle, log, null. The nulls have to stay, or the functions after them
// move into the wrong members.
const struct rts_ifstate_methods rts_cos_red_methods = { red_asyncmsg, global_depend, nullptr, red_ifstate_free,
	red_ifstate_info, nullptr, red_get_handle, red_log, nullptr };


// ---- policers and shapers: one body, a row each

struct rts_cos_rate_ifstate {
	struct rts_ifstate ifs;
	// Null while the policer or shaper is attached. detach_record allocates it, and record_free
	// releases it together with the record.
	struct rts_cos_rate_del_ident *del;
	union rts_client_mask ackmask;
};

struct __attribute__((packed)) rts_cos_rate_info {
	uint32_t ifl_index, bandwidth, burst;
	uint16_t ifd_index;
	uint8_t fpc, pic;
};
// Three 32-bit values make 12 bytes, the device index adds 2, and fpc and pic 1 each: 16.
static_assert(sizeof(struct rts_cos_rate_info) == 16);

struct rts_cos_rate_ifstate *rate_rec(struct rts_ifstate *ifs) { return reinterpret_cast<rts_cos_rate_ifstate *>(ifs); }

// Holds what differs between a policer and a shaper: the record type, the log format, the builder
// names for the panic text, and the builder. The templates below do the rest and expect Rec to
// have the members ifl_index, bandwidth, burst and ifs.
template <typename Rec> struct rate_kind;
template <> struct rate_kind<cos_policer_t> {
	static constexpr uint32_t type = IFS_TYPE_COS_POLICER;
	static constexpr const char *line = "%s  COS_POLICER: iflidx %u ibwidth %d iburst %d\n";
	static constexpr const char *put = "rts_cospolicermput", *delput = "rts_cos_policerdelmput";
	static uint32_t build(int op, const cos_policer_t *r, uint8_t *msg) { return rts_cospolicermput(op, 0, r, msg); }
};
template <> struct rate_kind<cos_shaper_t> {
	static constexpr uint32_t type = IFS_TYPE_COS_SHAPER;
	static constexpr const char *line = "%s  COS_SHAPER: iflidx %u obwidth %d oburst %d\n";
	static constexpr const char *put = "rts_cosshapermput", *delput = "rts_cos_shaperdelmput";
	static uint32_t build(int op, const cos_shaper_t *r, uint8_t *msg) { return rts_cosshapermput(op, 0, r, msg); }
};

template <typename Rec> Rec *rate_of(struct rts_ifstate **field)
{
	return field != nullptr && *field != nullptr
	    ? __containerof(reinterpret_cast<uintptr_t *>(field), Rec, ifs)
	    : nullptr;
}

// The device a unit sits on, while the unit exists.
struct rts_cos_rate_del_ident rate_ident_of(uint32_t ifl_index, uint32_t bw, uint32_t burst)
{
	// The three device fields start at 0 and stay 0 when the unit or its device is not found, so
	// callers get a fully set value in either case.
	struct rts_cos_rate_del_ident d = { ifl_index, bw, burst, 0, 0, 0 };
	const struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (ifl != nullptr && ifl->ifl_dev != nullptr) {
		d.ifd_index = ifl->ifl_dev->ifd_index;
		d.fpc = ifl->ifl_dev->ifd_media.ifm_fpc_slot;
		d.pic = ifl->ifl_dev->ifd_media.ifm_pic_slot;
	}
	return d;
}

// A deleted record's values: its delete identity, or zeros.
struct rts_cos_rate_del_ident rate_saved(struct rts_ifstate *ifs)
{
	const struct rts_cos_rate_del_ident *d = rate_rec(ifs)->del;
	return d != nullptr ? *d : rts_cos_rate_del_ident{};
}

// The builders take a whole policer or shaper, and the real one may be gone. So a zeroed local one
// gets the three saved values and passes through the same builder as an add. The saved device
// index, fpc and pic are not handed to it.
template <typename Rec> uint32_t rate_delmput(struct rts_ifstate_ident *ident, uint8_t *msg)
{
	struct rts_cos_rate_del_ident d = rate_saved(rts_ifstate_of_ident(ident));
	Rec r = {};
	r.ifl_index = d.ifl_index;
	r.bandwidth = d.bandwidth;
	r.burst = d.burst;
	memset(msg, 0, COS_RATE_LEN);
	return rate_kind<Rec>::build(RTM_DELETE, &r, msg);
}

template <typename Rec>
int rate_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **field)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	const Rec *r = op == RTM_DELETE ? nullptr : rate_of<Rec>(field);
	if (op != RTM_DELETE && r == nullptr)
		return EINVAL;
	// COS_RATE_LEN is right for adds, changes and deletes alike, as these messages carry no list
	// of entries. A builder that returned any other length would end in the panic in
	// queue_message.
	if (r != nullptr)
		return queue_message(rtcb, ident, COS_RATE_LEN, rate_kind<Rec>::put,
		    [&](uint8_t *m) { return rate_kind<Rec>::build(op, r, m); });
	return queue_message(rtcb, ident, COS_RATE_LEN, rate_kind<Rec>::delput,
	    [&](uint8_t *m) { return rate_delmput<Rec>(ident, m); });
}

// The unit comes first.
template <typename Rec> struct rts_ifstate *rate_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	// The order of the questions is the order of delivery: first the global parameters, then the
	// unit's record. A null result means that nothing holds this record back.
	if (struct rts_ifstate *g = global_depend(client, field))
		return g;
	const Rec *r = rate_of<Rec>(field);
	const struct ifl_t *ifl = r != nullptr ? ifl_get_by_index(r->ifl_index) : nullptr;
	if (ifl == nullptr || ifl->ifl_ifstate == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(ifl->ifl_ifstate), 0);
}

// A record with a delete identity, released.
template <typename R> void record_free(struct rts_ifstate *ifs)
{
	auto *r = reinterpret_cast<R *>(ifs);
	// ifs is the first member of r, so ifs_type has to be read for the mask before r is freed. del
	// is still null on a record that never went through detach_record.
	free(r->del, M_IFSTATE);
	ifs_mask_release(ifs->rts_ifs_ident.ifs_type, &r->ackmask);
	free(r, M_IFSTATE);
}

// The live object comes first, the saved identity after a detach. For a live object the device is
// looked up afresh, so a trace or log shows where the unit sits now and not where it sat at
// attach.
template <typename Rec> struct rts_cos_rate_del_ident rate_now(struct rts_ifstate *ifs)
{
	const Rec *r = rate_of<Rec>(ifs->rts_ifs_ptr.get());
	if (r == nullptr)
		return rate_saved(ifs);
	struct rts_cos_rate_del_ident d = rate_ident_of(r->ifl_index, r->bandwidth, r->burst);
	d.pic = 0;   // the PIC only once deleted
	return d;
}

template <typename Rec>
int rate_ifstate_info(struct rts_ifstate **, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer != nullptr) {
		struct rts_cos_rate_del_ident d = rate_now<Rec>(rts_ifstate_of_ident(ident));
		struct rts_cos_rate_info i = { d.ifl_index, d.bandwidth, d.burst, d.ifd_index, d.fpc, d.pic };
		memcpy(buffer, &i, sizeof(i));
	}
	return (int)sizeof(struct rts_cos_rate_info);
}

void *rate_get_handle(struct rts_ifstate *ifs, int which)
{
	return rts_ifstate_part({ nullptr, nullptr, &rate_rec(ifs)->ackmask, nullptr }, ifs, which);
}

template <typename Rec> void rate_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	struct rts_cos_rate_del_ident d = rate_now<Rec>(ifs);
	snprintf(buf, (size_t)len, rate_kind<Rec>::line, tag != nullptr ? tag : "", d.ifl_index, (int)d.bandwidth,
	    (int)d.burst);
}

template <typename Rec> constexpr struct rts_ifstate_methods rate_methods = { rate_asyncmsg<Rec>, rate_get_parent<Rec>,
	nullptr, record_free<rts_cos_rate_ifstate>, rate_ifstate_info<Rec>, nullptr, rate_get_handle, rate_log<Rec>, nullptr };

template <typename Rec> void rate_attach(Rec *p)
{
	attach_record<rts_cos_rate_ifstate>(rate_kind<Rec>::type, &p->ifs);
}

// A slot of 0 means that the object has no record, as happens when its kind is not registered, and
// the change is dropped without an error. The sender is stamped only if the chain accepted the
// change and gave back an ident.
void record_change(uintptr_t ifs)
{
	if (ifs == 0)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_chg(reinterpret_cast<struct rts_ifstate *>(ifs), &ident, 0) == 0 && ident != nullptr)
		stamp_sender(ident);
}

// The record in the owner's slot leaves the chain for every client,
// keeping `saved` for the delete and the log once the owner is gone.
template <typename R, typename D> void detach_record(uintptr_t *slot, const D &saved)
{
	auto *ifs = reinterpret_cast<struct rts_ifstate *>(*slot);
	if (ifs == nullptr)
		return;
	// The caller made `saved` while the owner was still readable. This heap copy belongs to the
	// record from here on and is released by record_free.
	auto *d = static_cast<D *>(malloc(sizeof(D), M_IFSTATE, M_WAITOK));
	*d = saved;
	// The identity and the sender go into the record before the delete is issued, because the
	// delete messages are built from them. After the call below the record is not touched again,
	// only the owner's slot.
	reinterpret_cast<R *>(ifs)->del = d;
	stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	*slot = 0;
}

// The device is looked up at detach time, since the unit may be gone when a client gets round to
// reading the delete.
template <typename Rec> void rate_detach(Rec *p)
{
	detach_record<rts_cos_rate_ifstate>(&p->ifs, rate_ident_of(p->ifl_index, p->bandwidth, p->burst));
}

const struct rts_ifstate_methods &rts_cos_policer_methods = rate_methods<cos_policer_t>;
const struct rts_ifstate_methods &rts_cos_shaper_methods = rate_methods<cos_shaper_t>;

// ---- classifier, rewrite and fragmentation-map tables

struct rts_cos_table_del_ident {
	// What a delete message needs to know of a table: its id and its type. A fragmentation map has
	// no type and keeps 0 there.
	uint16_t id, type;
};

struct rts_cos_table_ifstate {
	struct rts_ifstate ifs;
	struct rts_cos_table_del_ident *del;
	union rts_client_mask ackmask;
};

struct __attribute__((packed)) rts_cos_table_info {
	uint16_t id, type, count;
};
static_assert(sizeof(struct rts_cos_table_info) == 6);
struct __attribute__((packed)) rts_cos_fragmap_table_info {
	uint16_t id, count;
};
static_assert(sizeof(struct rts_cos_fragmap_table_info) == 4);

struct rts_cos_table_ifstate *table_rec(struct rts_ifstate *ifs)
{
	return reinterpret_cast<rts_cos_table_ifstate *>(ifs);
}

// Fits the three table types to one set of templates. The message builders serve tables and
// bindings alike: a table passes itself with unit index 0, while map_mput passes no table and the
// index of the unit. The delete of a table passes neither, only the saved keys.
template <typename T> struct table_kind;
template <> struct table_kind<cos_class_table_t> {
	static constexpr uint32_t type = IFS_TYPE_COS_CLASS_TABLE, dellen = COS_CLASS_LEN;
	static constexpr const char *line = "%s  COS_CLASS_TABLE: tableid %d type %d num_entries %d\n";
	static constexpr const char *put_name = "rts_cosclassmput", *delput_name = "rts_cos_class_tabledelmput";
	static uint16_t kind_of(const cos_class_table_t *t) { return t->class_type; }
	static uint32_t mlen(const cos_class_table_t *t) { return rts_cosclassmlen(t, t->class_type); }
	static uint32_t mput(int op, const cos_class_table_t *t, uint8_t *msg)
	{
		return rts_cosclassmput(op, 0, t, t->id, 0, t->class_type, msg);
	}
	static uint32_t delput(const rts_cos_table_del_ident &d, uint8_t *msg)
	{
		return rts_cosclassmput(RTM_DELETE, 0, nullptr, d.id, 0, d.type, msg);
	}
};
template <> struct table_kind<cos_rewrt_table_t> {
	static constexpr uint32_t type = IFS_TYPE_COS_REWRT_TABLE, dellen = COS_RWR_LEN;
	static constexpr const char *line = "%s  COS_REWRT_TABLE: tableid %d type %d num_entries %d\n";
	static constexpr const char *put_name = "rts_cosrewrtmput", *delput_name = "rts_cos_rewrt_tabledelmput";
	static uint16_t kind_of(const cos_rewrt_table_t *t) { return t->rewrite_type; }
	static uint32_t mlen(const cos_rewrt_table_t *t) { return rts_cosrewrtmlen(t); }
	static uint32_t mput(int op, const cos_rewrt_table_t *t, uint8_t *msg)
	{
		return rts_cosrewrtmput(op, 0, t, t->id, 0, t->rewrite_type, 0, msg);
	}
	static uint32_t delput(const rts_cos_table_del_ident &d, uint8_t *msg)
	{
		return rts_cosrewrtmput(RTM_DELETE, 0, nullptr, d.id, 0, d.type, 0, msg);
	}
};
// This kind has no line member. table_log and table_ifstate_info choose a separate branch for it
// at compile time, because there is no type to print or trace.
template <> struct table_kind<cos_fragmap_table_t> {
	static constexpr uint32_t type = IFS_TYPE_COS_FRAGMAP_TABLE, dellen = COS_FRAG_LEN;
	static constexpr const char *put_name = "rts_cosfragmapmput", *delput_name = "rts_cos_fragmap_tabledelmput";
	static uint16_t kind_of(const cos_fragmap_table_t *) { return 0; }
	static uint32_t mlen(const cos_fragmap_table_t *t) { return rts_cosfragmapmlen(t); }
	static uint32_t mput(int op, const cos_fragmap_table_t *t, uint8_t *msg)
	{
		return rts_cosfragmapmput(op, 0, t, t->id, 0, msg);
	}
	static uint32_t delput(const rts_cos_table_del_ident &d, uint8_t *msg)
	{
		return rts_cosfragmapmput(RTM_DELETE, 0, nullptr, d.id, 0, msg);
	}
};

template <typename T> T *table_of(struct rts_ifstate **field)
{
	return field != nullptr && *field != nullptr ? __containerof(reinterpret_cast<uintptr_t *>(field), T, ifs)
						     : nullptr;
}

// A deleted table's keys, zeros when it was never detached.
struct rts_cos_table_del_ident table_saved(struct rts_ifstate *ifs)
{
	const struct rts_cos_table_del_ident *d = table_rec(ifs)->del;
	return d != nullptr ? *d : rts_cos_table_del_ident{};
}

// A length of 0 stands for no message. An add or change whose table is already detached ends up
// here with 0, and plain_asyncmsg turns that into EINVAL. For the same op, table_mput must return
// exactly this length, or queue_message panics.
template <typename T> uint32_t table_mlen(struct rts_ifstate *ifs, int op)
{
	if (op == RTM_DELETE)
		return table_kind<T>::dellen;
	const T *t = table_of<T>(ifs->rts_ifs_ptr.get());
	return t != nullptr ? table_kind<T>::mlen(t) : 0;
}

template <typename T> uint32_t table_mput(struct rts_ifstate *ifs, int op, uint8_t *msg)
{
	if (op == RTM_DELETE)
		return table_kind<T>::delput(table_saved(ifs), msg);
	const T *t = table_of<T>(ifs->rts_ifs_ptr.get());
	return t != nullptr ? table_kind<T>::mput(op, t, msg) : 0;
}

// The live table's id, type and entry count, else the saved keys.
template <typename T> struct rts_cos_table_info table_now(struct rts_ifstate *ifs)
{
	// A live table with id 5, type 2 and 64 entries gives 5, 2, 64. After its detach the slot is
	// empty and the saved keys give 5, 2, 0, so a count of 0 alone does not tell a deleted table
	// from an empty one.
	if (const T *t = table_of<T>(ifs->rts_ifs_ptr.get()))
		return { t->id, table_kind<T>::kind_of(t), t->count };
	struct rts_cos_table_del_ident d = table_saved(ifs);
	return { d.id, d.type, 0 };
}

template <typename T> int table_ifstate_info(struct rts_ifstate **, struct rts_ifstate_ident *ident, void *buffer)
{
	struct rts_cos_table_info i = table_now<T>(rts_ifstate_of_ident(ident));
	// The fragmentation map leaves out the type, so it traces 4 bytes where the classifier and
	// rewrite tables trace 6. The size returned has to match the struct copied.
	if constexpr (table_kind<T>::type == IFS_TYPE_COS_FRAGMAP_TABLE) {
		struct rts_cos_fragmap_table_info f = { i.id, i.count };
		if (buffer != nullptr)
			memcpy(buffer, &f, sizeof(f));
		return (int)sizeof(f);
	} else {
		if (buffer != nullptr)
			memcpy(buffer, &i, sizeof(i));
		return (int)sizeof(i);
	}
}

template <typename T> void table_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	struct rts_cos_table_info i = table_now<T>(ifs);
	if constexpr (table_kind<T>::type == IFS_TYPE_COS_FRAGMAP_TABLE)
		snprintf(buf, (size_t)len, "%s  COS_FRAGMAP_TABLE: tableid %d num_entries %d\n", tag != nullptr ? tag : "",
		    (int)i.id, (int)i.count);
	else
		snprintf(buf, (size_t)len, table_kind<T>::line, tag != nullptr ? tag : "", (int)i.id, (int)i.type,
		    (int)i.count);
}

void *table_get_handle(struct rts_ifstate *ifs, int which)
{
	return rts_ifstate_part({ nullptr, nullptr, &table_rec(ifs)->ackmask, nullptr }, ifs, which);
}

template <typename T> void table_attach(T *t) { attach_record<rts_cos_table_ifstate>(table_kind<T>::type, &t->ifs); }

// The keys are copied out of t while it can still be read; the record needs them for the delete
// after that.
template <typename T> void table_detach(T *t)
{
	detach_record<rts_cos_table_ifstate>(&t->ifs, rts_cos_table_del_ident{ t->id, table_kind<T>::kind_of(t) });
}

// ---- a unit's classifier, rewrite and fragmentation-map bindings

struct rts_cos_map_del_ident {
	uint16_t ifd_index;
	uint8_t fpc, pic;
};

struct rts_cos_map_ifstate {
	struct rts_ifstate ifs;
	// map_attach sets this tail, and the messages and log lines are built from it, not from the
	// unit's own tables. That is why they still work once the binding or the unit is gone. Of
	// these values only id changes later, in map_change.
	uint32_t ifl_index;
	uint16_t id, type, proto;   // the class or rewrite type; the rewrite's protocol
	struct rts_cos_map_del_ident *del;
	union rts_client_mask ackmask;
};

struct __attribute__((packed)) rts_cos_class_map_info {
	uint32_t ifl_index;
	uint16_t id, type, ifd_index;
	uint8_t fpc, reserved;
};
static_assert(sizeof(struct rts_cos_class_map_info) == 12);
struct __attribute__((packed)) rts_cos_rewrt_map_info {
	uint32_t ifl_index;
	uint16_t id, type, proto, ifd_index;
	uint8_t fpc, reserved[3];
};
// The index takes 4 bytes, the four 16-bit values 8, fpc 1 and the padding 3, which makes 16. The
// fragmentation-map layout below has two of the 16-bit values less and comes to 12.
static_assert(sizeof(struct rts_cos_rewrt_map_info) == 16);
struct __attribute__((packed)) rts_cos_fragmap_map_info {
	uint32_t ifl_index;
	uint16_t id, ifd_index;
	uint8_t fpc, reserved[3];
};
static_assert(sizeof(struct rts_cos_fragmap_map_info) == 12);

struct rts_cos_map_ifstate *map_rec(struct rts_ifstate *ifs) { return reinterpret_cast<rts_cos_map_ifstate *>(ifs); }

// Tells bindings from tables, as both go through plain_asyncmsg. Their records have different
// members after ifs, so a record must not be read through map_rec unless its type passes this
// test.
bool is_map_type(uint32_t type)
{
	return type == IFS_TYPE_COS_CLASS_IFLMAP || type == IFS_TYPE_COS_REWRT_IFLMAP || type == IFS_TYPE_COS_FRAGMAP_IFLMAP;
}

// The binding's slot in its unit's record; none without one.
uintptr_t *map_slot(uint32_t type, uint32_t ifl_index, uint16_t kind, uint16_t proto)
{
	struct cos_info_t *ci = rts_cos_get_cosinfo(ifl_index);
	if (ci == nullptr)
		return nullptr;
	// A unit has one slot for a fragmentation map, so kind and proto are not looked at here.
	if (type == IFS_TYPE_COS_FRAGMAP_IFLMAP)
		return &ci->fragmap_ifs;
	// kind comes from the caller and is about to be used as an array index. Out of range it gives
	// null, on which map_attach, map_change and map_detach simply return.
	if (kind >= COS_CLASS_TYPES)
		return nullptr;
	if (type == IFS_TYPE_COS_CLASS_IFLMAP)
		return &ci->class_map[kind].ifs;
	return proto < COS_REWRITE_PROTOS ? &ci->rewrite_map[kind][proto].ifs : nullptr;
}

// Made from the record's tail; a delete carries no value of the unit's.
uint32_t map_mput(struct rts_ifstate *ifs, int op, uint8_t *msg)
{
	const struct rts_cos_map_ifstate *r = map_rec(ifs);
	// One function gives both length and contents: with a null msg it returns the length only.
	// Both answers come from the same record, so they have to be asked for with the same op and no
	// change in between.
	switch (ifs->rts_ifs_ident.ifs_type) {
	case IFS_TYPE_COS_CLASS_IFLMAP: {
		if (msg == nullptr)
			return rts_cosclassmlen(nullptr, r->type);
		uint32_t n = rts_cosclassmput(op, 0, nullptr, r->id, r->ifl_index, r->type, msg);
		// The shared builder fills in this value itself, so it can be blanked only after the
		// builder has run. The same holds for the rewrite case below.
		if (op == RTM_DELETE)
			le16enc(msg + COS_CLASS_VALUE, 0);
		return n;
	}
	case IFS_TYPE_COS_REWRT_IFLMAP: {
		if (msg == nullptr)
			return rts_cosrewrtmlen(nullptr);
		uint32_t n = rts_cosrewrtmput(op, 0, nullptr, r->id, r->ifl_index, r->type, r->proto, msg);
		if (op == RTM_DELETE)
			le16enc(msg + COS_RWR_VALUE, 0);
		return n;
	}
	default:
		return msg == nullptr ? rts_cosfragmapmlen(nullptr)
				      : rts_cosfragmapmput(op, 0, nullptr, r->id, r->ifl_index, msg);
	}
}

// The names from here and from table_builder end up only in the panic text of queue_message, where
// they tell which builder returned a wrong length.
const char *map_builder(uint32_t type, int op)
{
	if (type == IFS_TYPE_COS_CLASS_IFLMAP)
		return op == RTM_DELETE ? "rts_cos_class_iflmapdelmput" : "rts_cosclassmput";
	if (type == IFS_TYPE_COS_REWRT_IFLMAP)
		return op == RTM_DELETE ? "rts_cos_rewrt_iflmapdelmput" : "rts_cosrewrtmput";
	return op == RTM_DELETE ? "rts_cos_fragmap_iflmapdelmput" : "rts_cosfragmapmput";
}

const char *table_builder(uint32_t type, int op)
{
	switch (type) {
	case IFS_TYPE_COS_CLASS_TABLE:
		return op == RTM_DELETE ? table_kind<cos_class_table_t>::delput_name : table_kind<cos_class_table_t>::put_name;
	case IFS_TYPE_COS_REWRT_TABLE:
		return op == RTM_DELETE ? table_kind<cos_rewrt_table_t>::delput_name : table_kind<cos_rewrt_table_t>::put_name;
	default:
		return op == RTM_DELETE ? table_kind<cos_fragmap_table_t>::delput_name : table_kind<cos_fragmap_table_t>::put_name;
	}
}

// Tables and bindings share one message path: the reading daemon's and the
// backup's.
int plain_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	// The length doubles as a test. It is 0 for an add or change whose table has been detached,
	// and for a record type that is neither a table nor a binding; both become EINVAL before any
	// buffer is taken.
	uint32_t len = rts_cos_map_ifstate_mlen(ident, op);
	if (len == 0)
		return EINVAL;
	uint32_t type = ident->ifs_type;
	return queue_message(rtcb, ident, len, is_map_type(type) ? map_builder(type, op) : table_builder(type, op),
	    [&](uint8_t *m) { return rts_cos_map_ifstate_mput(ident, op, m); });
}

// The unit first; then, for all but a fixed classification, the table's
// add (a change of the table does not hold the binding back).
struct rts_ifstate *map_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	if (field == nullptr || *field == nullptr)
		return nullptr;
	if (struct rts_ifstate *g = global_depend(client, field))
		return g;
	// The record holds the unit's index and the table's id, not pointers. Both are looked up again
	// on each call, so a unit or table that has since gone is simply not found.
	const struct rts_cos_map_ifstate *r = map_rec(*field);
	const struct ifl_t *ifl = ifl_get_by_index(r->ifl_index);
	if (ifl != nullptr && ifl->ifl_ifstate != nullptr)
		if (struct rts_ifstate *p =
			rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(ifl->ifl_ifstate), 0))
			return p;
	// Stays 0 when the table does not exist, when it has no record, or when the classification is
	// fixed and there is no table to wait for. The binding is not held back in these cases.
	uintptr_t table = 0;
	switch ((*field)->rts_ifs_ident.ifs_type) {
	case IFS_TYPE_COS_CLASS_IFLMAP:
		if (r->type != COS_CLASS_FIXED)
			if (const struct cos_class_table_t *t = rts_cos_get_class_table(r->id))
				table = t->ifs;
		break;
	case IFS_TYPE_COS_REWRT_IFLMAP:
		if (const struct cos_rewrt_table_t *t = rts_cos_get_rewrt_table(r->id))
			table = t->ifs;
		break;
	default:
		if (const struct cos_fragmap_table_t *t = rts_cos_get_fragmap_table(r->id))
			table = t->ifs;
		break;
	}
	return table != 0 ? rts_ifstate_chk_if_interesting(client, reinterpret_cast<struct rts_ifstate *>(table), 1)
			  : nullptr;
}

// The unit's device while the unit exists, else what the delete saved.
struct rts_cos_map_del_ident map_device(struct rts_ifstate *ifs)
{
	const struct rts_cos_map_ifstate *r = map_rec(ifs);
	// Whether the unit exists decides here, not whether del is set. A detached binding on a unit
	// that is still there shows the unit's present device; the saved one is used only when the
	// unit is gone.
	if (ifl_get_by_index(r->ifl_index) != nullptr) {
		// Borrowed for its device lookup. A binding has no bandwidth or burst, hence the zeros,
		// and only the device fields are taken from the result.
		struct rts_cos_rate_del_ident d = rate_ident_of(r->ifl_index, 0, 0);
		return { d.ifd_index, d.fpc, d.pic };
	}
	return r->del != nullptr ? *r->del : rts_cos_map_del_ident{};
}

int map_ifstate_info(struct rts_ifstate **, struct rts_ifstate_ident *ident, void *buffer)
{
	struct rts_ifstate *ifs = rts_ifstate_of_ident(ident);
	const struct rts_cos_map_ifstate *r = map_rec(ifs);
	struct rts_cos_map_del_ident d = map_device(ifs);
	// Each kind has its own layout, so the size returned depends on the type: 12, 16 or 12 bytes.
	// The pic found by map_device is not part of any of them.
	switch (ident->ifs_type) {
	case IFS_TYPE_COS_CLASS_IFLMAP: {
		struct rts_cos_class_map_info i = { r->ifl_index, r->id, r->type, d.ifd_index, d.fpc, 0 };
		if (buffer != nullptr)
			memcpy(buffer, &i, sizeof(i));
		return (int)sizeof(i);
	}
	case IFS_TYPE_COS_REWRT_IFLMAP: {
		struct rts_cos_rewrt_map_info i = { r->ifl_index, r->id, r->type, r->proto, d.ifd_index, d.fpc, {} };
		if (buffer != nullptr)
			memcpy(buffer, &i, sizeof(i));
		return (int)sizeof(i);
	}
	default: {
		struct rts_cos_fragmap_map_info i = { r->ifl_index, r->id, d.ifd_index, d.fpc, {} };
		if (buffer != nullptr)
			memcpy(buffer, &i, sizeof(i));
		return (int)sizeof(i);
	}
	}
}

void *map_get_handle(struct rts_ifstate *ifs, int which)
{
	return rts_ifstate_part({ nullptr, nullptr, &map_rec(ifs)->ackmask, nullptr }, ifs, which);
}

// Reads only the record's tail, so the line is the same for a live binding and for one already
// detached.
void map_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	const struct rts_cos_map_ifstate *r = map_rec(ifs);
	const char *t = tag != nullptr ? tag : "";
	switch (ifs->rts_ifs_ident.ifs_type) {
	case IFS_TYPE_COS_CLASS_IFLMAP:
		snprintf(buf, (size_t)len, "%s  COS_CLASS_IFLMAP: iflidx %u tableid %d table_type %d\n", t, r->ifl_index,
		    (int)r->id, (int)r->type);
		break;
	case IFS_TYPE_COS_REWRT_IFLMAP:
		snprintf(buf, (size_t)len, "%s  COS_REWRT_IFLMAP: iflidx %u tableid %d table_type %d proto %d\n", t,
		    r->ifl_index, (int)r->id, (int)r->type, (int)r->proto);
		break;
	default:
		snprintf(buf, (size_t)len, "%s  COS_FRAGMAP_IFLMAP: iflidx %u tableid %d \n", t, r->ifl_index, (int)r->id);
		break;
	}
}

// Shared by the three binding kinds. The methods that have to tell them apart switch on ifs_type
// in the record's ident.
constexpr struct rts_ifstate_methods rts_cos_map_methods = { plain_asyncmsg, map_get_parent, nullptr,
	record_free<rts_cos_map_ifstate>, map_ifstate_info, nullptr, map_get_handle, map_log, nullptr };
// The message and dependency methods are the same for all tables, but the trace and log methods
// need the table type T, so there is one method table for each T.
template <typename T> constexpr struct rts_ifstate_methods table_methods = { plain_asyncmsg, global_depend, nullptr,
	record_free<rts_cos_table_ifstate>, table_ifstate_info<T>, nullptr, table_get_handle, table_log<T>, nullptr };
const struct rts_ifstate_methods &rts_cos_class_table_methods = table_methods<cos_class_table_t>;
const struct rts_ifstate_methods &rts_cos_rewrt_table_methods = table_methods<cos_rewrt_table_t>;
const struct rts_ifstate_methods &rts_cos_fragmap_table_methods = table_methods<cos_fragmap_table_t>;
const struct rts_ifstate_methods &rts_cos_class_iflmap_methods = rts_cos_map_methods;
const struct rts_ifstate_methods &rts_cos_rewrt_iflmap_methods = rts_cos_map_methods;
const struct rts_ifstate_methods &rts_cos_fragmap_iflmap_methods = rts_cos_map_methods;

void map_attach(uint32_t type, const struct ifl_t *ifl, uint16_t id, uint16_t kind, uint16_t proto)
{
	uintptr_t *slot = ifl != nullptr ? map_slot(type, ifl->ifl_index, kind, proto) : nullptr;
	// A filled slot means that the binding already has a record. Attaching again would overwrite
	// its address, so the call does nothing; a change of table has to go through map_change. A
	// missing unit or a kind out of range ends here too.
	if (slot == nullptr || *slot != 0)
		return;
	if (auto *r = attach_record<rts_cos_map_ifstate>(type, slot)) {
		r->ifl_index = ifl->ifl_index;
		r->id = id;
		r->type = kind;
		r->proto = proto;
	}
}

void map_change(uint32_t type, const struct ifl_t *ifl, uint16_t id, uint16_t kind, uint16_t proto)
{
	uintptr_t *slot = ifl != nullptr ? map_slot(type, ifl->ifl_index, kind, proto) : nullptr;
	if (slot == nullptr || *slot == 0)
		return;
	record_change(*slot);
	// Messages and the dependency on a table both take the id from the record, so it has to follow
	// the binding. A unit moved from table 3 to table 4 keeps its record, and only this id goes
	// from 3 to 4.
	map_rec(reinterpret_cast<struct rts_ifstate *>(*slot))->id = id;
}

void map_detach(uint32_t type, const struct ifl_t *ifl, uint16_t kind, uint16_t proto)
{
	uintptr_t *slot = ifl != nullptr ? map_slot(type, ifl->ifl_index, kind, proto) : nullptr;
	if (slot == nullptr)
		return;
	// Read now, because map_device falls back on these values once the unit has gone. An empty
	// slot makes no difference: detach_record then returns without saving anything.
	struct rts_cos_rate_del_ident u = rate_ident_of(ifl->ifl_index, 0, 0);
	detach_record<rts_cos_map_ifstate>(slot, rts_cos_map_del_ident{ u.ifd_index, u.fpc, u.pic });
}

// ---- the fabric table and the global parameters

struct rts_cos_fabric_ifstate {
	struct rts_ifstate ifs;
	union rts_client_mask ackmask;
};

struct rts_cos_global_ifstate {
	struct rts_ifstate ifs;
	uint32_t count;   // the four copied at attach, for the log
	uint16_t plp_copy;
	uint8_t tri_color, plp_copy_all;
	union rts_client_mask ackmask;
};

struct __attribute__((packed)) rts_cos_global_info {
	uint32_t count;
	uint16_t plp_copy;
	uint8_t tri_color, plp_copy_all;
};
static_assert(sizeof(struct rts_cos_global_info) == 8);

const struct cos_fab_table_t *fabric_of(struct rts_ifstate **field)
{
	// There is one fabric table, so the field only tells whether a record is still attached, and
	// the object is the global itself. A count of 0 is treated as no table, which turns an add or
	// change into EINVAL.
	return field != nullptr && *field != nullptr && cos_fab_table.count != 0 ? &cos_fab_table : nullptr;
}

int fabric_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **field)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	const struct cos_fab_table_t *t = op == RTM_DELETE ? nullptr : fabric_of(field);
	if (op != RTM_DELETE && t == nullptr)
		return EINVAL;
	if (t != nullptr)
		return queue_message(rtcb, ident, rts_cosfabricmlen(t->count), "rts_cosfabricmput",
		    [&](uint8_t *m) { return rts_cosfabricmput(op, 0, t, m); });
	// The delete takes nothing from the record's tail: with a single fabric table there is no key
	// to name.
	return queue_message(rtcb, ident, rts_cos_fabricdelmlen(), "rts_cos_fabricdelmput",
	    [&](uint8_t *m) { return rts_cos_fabricdelmput(m); });
}

// For records without a del pointer. Records that have one need record_free, or the saved identity
// would leak. As there, the type is read before the record is freed.
template <typename R> void ackmask_free(struct rts_ifstate *ifs)
{
	auto *r = reinterpret_cast<R *>(ifs);
	ifs_mask_release(ifs->rts_ifs_ident.ifs_type, &r->ackmask);
	free(r, M_IFSTATE);
}

int fabric_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	// The slot is taken from the record itself; the field argument is not used. Once the table is
	// detached the count traced is 0.
	const struct cos_fab_table_t *t = fabric_of(rts_ifstate_of_ident(ident)->rts_ifs_ptr.get());
	uint16_t count = t != nullptr ? t->count : 0;
	if (buffer != nullptr)
		memcpy(buffer, &count, sizeof(count));
	return (int)sizeof(count);
}

// A template because the ack mask need not lie at the same offset in each record type. The fabric,
// global and policy records use it.
template <typename R> void *ackmask_handle(struct rts_ifstate *ifs, int which)
{
	return rts_ifstate_part({ nullptr, nullptr, &reinterpret_cast<R *>(ifs)->ackmask, nullptr }, ifs, which);
}

void fabric_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	const struct cos_fab_table_t *t = fabric_of(ifs->rts_ifs_ptr.get());
	snprintf(buf, (size_t)len, "%s  COS_FABRIC: num_entries %d\n", tag != nullptr ? tag : "",
	    t != nullptr ? (int)t->count : 0);
}

const struct rts_ifstate_methods rts_cos_fabric_methods = { fabric_asyncmsg, global_depend, nullptr,
	ackmask_free<rts_cos_fabric_ifstate>, fabric_ifstate_info, nullptr, ackmask_handle<rts_cos_fabric_ifstate>,
	fabric_log, nullptr };

// The trace reads the live container; the log what was copied at attach.
int global_ifstate_info(struct rts_ifstate **, struct rts_ifstate_ident *, void *buffer)
{
	// Starts as zeros and is filled only from a container that has a block, so without one the
	// trace is 8 zero bytes.
	struct rts_cos_global_info i = {};
	if (cos_global != nullptr && cos_global->block != nullptr)
		i = { cos_global->block->count, cos_global->plp_copy, cos_global->tri_color, cos_global->plp_copy_all };
	if (buffer != nullptr)
		memcpy(buffer, &i, sizeof(i));
	return (int)sizeof(i);
}

void global_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	const auto *r = reinterpret_cast<const rts_cos_global_ifstate *>(ifs);
	snprintf(buf, (size_t)len, "%s  COS_GLOBAL: num entries %d plp copy %d tri color %d plp copy all %d\n",
	    tag != nullptr ? tag : "", (int)r->count, (int)r->plp_copy, (int)r->tri_color, (int)r->plp_copy_all);
}

// No message and no dependency: daemons never read it from the stream.
const struct rts_ifstate_methods rts_cos_global_methods = { nullptr, nullptr, nullptr,
	ackmask_free<rts_cos_global_ifstate>, global_ifstate_info, nullptr, ackmask_handle<rts_cos_global_ifstate>,
	global_log, nullptr };

// A record without a delete identity leaves the chain.
void detach_plain(uintptr_t *slot)
{
	auto *ifs = reinterpret_cast<struct rts_ifstate *>(*slot);
	if (ifs == nullptr)
		return;
	stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	*slot = 0;
}

// ---- scheduler policies

struct rts_cos_policy_del_ident {
	// Indexes are kept unsigned. A policy's -1 for no port or no unit is therefore held as
	// 0xffffffff, and goes out in that form in the delete message.
	uint32_t ifd_index, ifl_index, vc_index;
	uint8_t fpc, pic;
	uint16_t cos_flags;
	uint32_t policy_id, asid, policy_type;
	uint8_t aggregate;
};

struct rts_cos_policy_ifstate {
	struct rts_ifstate ifs;
	struct rts_cos_policy_del_ident *del;
	union rts_client_mask ackmask;
};

struct __attribute__((packed)) rts_cos_policy_info {
	uint32_t ifd_index, ifl_index, vc_index;
	uint8_t fpc, reserved[3];
	uint32_t policy_id, asid, policy_type, service;
	uint64_t rate[COS_POL_NRATES];
	uint8_t rshape_type, rdb_type, reserved2[2];
	uint32_t excess_type;
	uint64_t excess_rate;
	uint32_t instance, queue_count, as_count;
};
// In order: three indexes 12, fpc with padding 4, four values 16, the rates 48 (six of 8 bytes),
// two types with padding 4, excess type 4, excess rate 8 and three counts 12. Together 108.
static_assert(sizeof(struct rts_cos_policy_info) == 108);

struct cos_policy_t *policy_of(struct rts_ifstate **field)
{
	return field != nullptr && *field != nullptr
	    ? __containerof(reinterpret_cast<uintptr_t *>(field), struct cos_policy_t, ifs)
	    : nullptr;
}

// Turns down 0 and 0xffffffff, the unsigned form of -1; neither names a port or unit to wait for.
bool index_valid(uint32_t i) { return i != 0 && i != 0xffffffffu; }

bool aggregate_device(uint8_t type) { return type == 155 || type == 161 || type == 244 || type == 250 || type == 251; }

// A policy's keys and the card of the port it names or its unit sits on.
struct rts_cos_policy_del_ident policy_ident_of(const struct cos_policy_t *p)
{
	struct rts_cos_policy_del_ident d = { (uint32_t)p->ifd_index, (uint32_t)p->ifl_index, (uint32_t)p->vc_index, 0,
		0, p->cos_flags, p->policy_id, p->asid, p->policy_type, 0 };
	// A unit that is found decides the device, even if the policy names a port as well. A port
	// index is looked up only if it fits 16 bits, since the cast would turn 70000 into 4464 and
	// could find a different port.
	struct ifl_t *ifl = p->ifl_index != -1 ? ifl_get_by_index((uint32_t)p->ifl_index) : nullptr;
	const struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev
	    : p->ifd_index != -1 && (uint32_t)p->ifd_index <= 0xffff ? ifd_get_by_index((uint16_t)p->ifd_index)
								   : nullptr;
	if (ifd != nullptr) {
		d.fpc = ifd->ifd_media.ifm_fpc_slot;
		d.pic = ifd->ifd_media.ifm_pic_slot;
		d.aggregate = aggregate_device(ifd->ifd_media.ifm_type) ? 1 : 0;
	}
	// Either test is enough: a unit may be an aggregate by its own account although its device
	// type is not in aggregate_device.
	if (ifl != nullptr && is_aggregate_ifl(ifl))
		d.aggregate = 1;
	return d;
}

// The unit, else the port; then the adds of the drop profiles its queues
// name, each once and never profile 0 (their changes hold nothing back).
struct rts_ifstate *policy_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	if (struct rts_ifstate *g = global_depend(client, field))
		return g;
	const struct cos_policy_t *p = policy_of(field);
	if (p == nullptr)
		return nullptr;
	void *port = nullptr;
	// The port is asked about only when the policy names no valid unit. A valid unit index whose
	// unit is missing, has no record or holds nothing back goes straight on to the drop profiles.
	if (index_valid((uint32_t)p->ifl_index)) {
		if (const struct ifl_t *ifl = ifl_get_by_index((uint32_t)p->ifl_index); ifl != nullptr && ifl->ifl_ifstate)
			if (struct rts_ifstate *r =
				rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(ifl->ifl_ifstate), 0))
				return r;
	} else if (index_valid((uint32_t)p->ifd_index)) {
		if (const struct ifd_t *ifd = ifd_get_by_index((uint16_t)(p->ifd_index & 0xffff)); ifd != nullptr)
			port = ifd->ifd_ifstate;
		if (port != nullptr)
			if (struct rts_ifstate *r = rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(port), 1))
				return r;
	}
	for (uint32_t q = 0; q < p->queue_count; q++) {
		uint16_t ids[8];
		// Flattens the four pairs into eight ids; i = 5 reads pair[2][1].
		for (uint32_t i = 0; i < 8; i++)
			ids[i] = p->queues[q].pair[i / 2][i % 2];
		for (uint32_t i = 1; i < 8; i++)   // ascending
			for (uint32_t j = i; j > 0 && ids[j - 1] > ids[j]; j--) {
				uint16_t t = ids[j];
				ids[j] = ids[j - 1];
				ids[j - 1] = t;
			}
		// Sorting puts equal ids side by side and 0 in front, so starting prev at 0 skips profile
		// 0 and each repeat. The ids 3, 0, 3, 1, 0, 0, 0, 0 sort to 0, 0, 0, 0, 0, 1, 3, 3, and
		// only 1 and 3 are looked up. This works queue by queue, so a profile named by two queues
		// can be looked up twice.
		uint16_t prev = 0;
		for (uint16_t id : ids) {
			if (id == prev)
				continue;
			prev = id;
			const struct cos_red_profile_t *red = rts_cos_get_red_table(id);
			if (red != nullptr && red->ifs != 0)
				if (struct rts_ifstate *r =
					rts_ifstate_chk_if_interesting(client, reinterpret_cast<struct rts_ifstate *>(red->ifs), 1))
					return r;
		}
	}
	return nullptr;
}

// Gives zeros when the record has no saved identity, that is, when it never went through a detach.
struct rts_cos_policy_del_ident policy_saved(struct rts_ifstate *ifs)
{
	const struct rts_cos_policy_del_ident *d = reinterpret_cast<rts_cos_policy_ifstate *>(ifs)->del;
	return d != nullptr ? *d : rts_cos_policy_del_ident{};
}

int policy_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **field)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	const struct cos_policy_t *p = op == RTM_DELETE ? nullptr : policy_of(field);
	if (op != RTM_DELETE && p == nullptr)
		return EINVAL;
	// The length is worked out from the queue and as counts, and rts_cospolicymput has to arrive
	// at the same total, or queue_message panics.
	if (p != nullptr)
		return queue_message(rtcb, ident, rts_cospolicymlen(p->queue_count, p->as_count), "rts_cospolicymput",
		    [&](uint8_t *m) { return rts_cospolicymput(op, 0, p, m); });
	return queue_message(rtcb, ident, rts_cos_policydelmlen(), "rts_cos_policydelmput",
	    [&](uint8_t *m) { return rts_cos_policydelmput(ident, m); });
}

// From the live policy, else only the saved keys.
struct rts_cos_policy_info policy_now(struct rts_ifstate *ifs)
{
	struct rts_cos_policy_info i = {};
	const struct cos_policy_t *p = policy_of(ifs->rts_ifs_ptr.get());
	// The keys of a live policy pass through the same struct as saved ones, so the seven fields
	// that follow are filled in one way for both.
	struct rts_cos_policy_del_ident d = p != nullptr ? policy_ident_of(p) : policy_saved(ifs);
	i.ifd_index = d.ifd_index;
	i.ifl_index = d.ifl_index;
	i.vc_index = d.vc_index;
	i.fpc = d.fpc;
	i.policy_id = d.policy_id;
	i.asid = d.asid;
	i.policy_type = d.policy_type;
	// Nothing below was saved at detach, so for a deleted policy the service, rates, types and
	// counts remain 0 in the trace and the log.
	if (p == nullptr)
		return i;
	i.service = p->service;
	memcpy(i.rate, p->rate, sizeof(i.rate));
	i.rshape_type = p->rshape_type;
	i.rdb_type = p->rdb_type;
	i.excess_type = p->excess_type;
	i.excess_rate = p->excess_rate;
	i.instance = p->instance;
	i.queue_count = p->queue_count;
	i.as_count = p->as_count;
	return i;
}

int policy_ifstate_info(struct rts_ifstate **, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer != nullptr) {
		struct rts_cos_policy_info i = policy_now(rts_ifstate_of_ident(ident));
		memcpy(buffer, &i, sizeof(i));
	}
	return (int)sizeof(struct rts_cos_policy_info);
}

void policy_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	struct rts_cos_policy_info i = policy_now(ifs);
	// The port index is printed as signed and the unit index as unsigned. A policy on a port
	// without a unit, whose unit index is -1, therefore shows iflidx 4294967295, while a missing
	// port shows as ifdidx -1.
	snprintf(buf, (size_t)len,
	    "%s  COS_POLICY: ifdidx %d iflidx %u vcidx %u policy_id %d isfabric %d srvc %d srvc inst %d num_entries %d "
	    "adap_shaper_id %d, num_adap_shapers %d guaranteed_rate %llu delay_buffer_rate %llu"
	    "delay_buffer_time %llu remaining s-g-d rates { %llu, %llu, %llu } rem_sh_type %d rem_dbr_type %d "
	    "exc_bw_type %d exc_bw_rate %llu\n",
	    tag != nullptr ? tag : "", (int)i.ifd_index, i.ifl_index, i.vc_index, (int)i.policy_id,
	    i.policy_type == COS_POL_TYPE_FABRIC ? 1 : 0, (int)i.service, (int)i.instance, (int)i.queue_count,
	    (int)i.asid, (int)i.as_count, (unsigned long long)i.rate[0], (unsigned long long)i.rate[1],
	    (unsigned long long)i.rate[2], (unsigned long long)i.rate[3], (unsigned long long)i.rate[4],
	    (unsigned long long)i.rate[5], (int)i.rshape_type, (int)i.rdb_type, (int)i.excess_type,
	    (unsigned long long)i.excess_rate);
}

const struct rts_ifstate_methods rts_cos_policy_methods = { policy_asyncmsg, policy_get_parent, nullptr,
	record_free<rts_cos_policy_ifstate>, policy_ifstate_info, nullptr, ackmask_handle<rts_cos_policy_ifstate>,
	policy_log, nullptr };

void rts_cos_ifstate_init(void *)
{
	// Without a registry no kind is registered here. attach_record then gives up at its first test
	// and the objects live on without records, their slots at 0.
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_COS_FABRIC, &rts_cos_fabric_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_COS_CLASS_TABLE, &rts_cos_class_table_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_COS_CLASS_IFLMAP, &rts_cos_class_iflmap_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_COS_POLICER, &rts_cos_policer_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_COS_SHAPER, &rts_cos_shaper_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_COS_RED, &rts_cos_red_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_COS_POLICY, &rts_cos_policy_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_COS_REWRT_TABLE, &rts_cos_rewrt_table_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_COS_REWRT_IFLMAP, &rts_cos_rewrt_iflmap_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_COS_GLOBAL, &rts_cos_global_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_COS_FRAGMAP_TABLE, &rts_cos_fragmap_table_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_COS_FRAGMAP_IFLMAP, &rts_cos_fragmap_iflmap_methods, 0);
	// The codes are added up and tested once. A single kind that fails to register stops the
	// system here; otherwise its objects would get no records and nobody would be told.
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netcos/cos_ifstate", __LINE__);
}

} // namespace

void rts_cos_red_ifstate_attach(struct cos_red_profile_t *p)
{
	// The id is copied because the delete message and the log line need it after the profile has
	// gone. When no record was made there is nothing to fill.
	if (auto *r = attach_record<rts_cos_red_ifstate>(IFS_TYPE_COS_RED, &p->ifs))
		r->id = p->id;
}

void rts_cos_red_ifstate_change(struct cos_red_profile_t *p) { record_change(p->ifs); }

// The plain detach is enough, since the one key the delete needs has been in the record since the
// attach.
void rts_cos_red_ifstate_detach(struct cos_red_profile_t *p) { detach_plain(&p->ifs); }

// Gives null once the profile is detached, as do the policer, shaper and policy lookups further
// down. Callers have to expect that and use the saved values for a deleted record.
const struct cos_red_profile_t *rts_cos_red_ifstate_profile(const struct rts_ifstate *ifs)
{
	return red_of(ifs->rts_ifs_ptr.get());
}

// The policer and shaper entry points differ only in the type they hand to the templates. A change
// or detach without an earlier successful attach finds the slot at 0 and does nothing.
void rts_cos_policer_ifstate_attach(struct cos_policer_t *p) { rate_attach(p); }
void rts_cos_policer_ifstate_change(struct cos_policer_t *p) { record_change(p->ifs); }
void rts_cos_policer_ifstate_detach(struct cos_policer_t *p) { rate_detach(p); }
void rts_cos_shaper_ifstate_attach(struct cos_shaper_t *s) { rate_attach(s); }
void rts_cos_shaper_ifstate_change(struct cos_shaper_t *s) { record_change(s->ifs); }
void rts_cos_shaper_ifstate_detach(struct cos_shaper_t *s) { rate_detach(s); }

const struct cos_policer_t *rts_cos_policer_ifstate_object(const struct rts_ifstate *ifs)
{
	return rate_of<cos_policer_t>(ifs->rts_ifs_ptr.get());
}
const struct cos_shaper_t *rts_cos_shaper_ifstate_object(const struct rts_ifstate *ifs)
{
	return rate_of<cos_shaper_t>(ifs->rts_ifs_ptr.get());
}

// The same length as an add, as rate_delmput sends a complete message with the saved values in it.
uint32_t rts_cos_policerdelmlen(void) { return COS_RATE_LEN; }
uint32_t rts_cos_shaperdelmlen(void) { return COS_RATE_LEN; }
uint32_t rts_cos_policerdelmput(struct rts_ifstate_ident *ident, uint8_t *msg) { return rate_delmput<cos_policer_t>(ident, msg); }
uint32_t rts_cos_shaperdelmput(struct rts_ifstate_ident *ident, uint8_t *msg) { return rate_delmput<cos_shaper_t>(ident, msg); }

// No points: the fixed part alone.
uint32_t rts_cos_reddelmlen(void) { return COS_RED_LEN; }

uint32_t rts_cos_reddelmput(struct rts_ifstate_ident *ident, uint8_t *msg)
{
	uint32_t len = rts_cos_reddelmlen();
	memset(msg, 0, len);
	cos_put_header(msg, COS_VERSION, RTS_TYPE_COS_RED, RTM_DELETE, len, 0, len);
	// The id is the only key sent, and it comes from the record's own copy because the profile may
	// be freed by now. Bytes that neither this nor the header covers are 0 from the memset.
	le16enc(msg + COS_RED_ID, red_rec(rts_ifstate_of_ident(ident))->id);
	return len;
}

void rts_cos_class_table_ifstate_attach(struct cos_class_table_t *t) { table_attach(t); }
void rts_cos_class_table_ifstate_change(struct cos_class_table_t *t) { record_change(t->ifs); }
void rts_cos_class_table_ifstate_detach(struct cos_class_table_t *t) { table_detach(t); }
void rts_cos_rewrt_table_ifstate_attach(struct cos_rewrt_table_t *t)
{
	// The slot's address would be worked out from t, so a null has to be stopped and logged before
	// table_attach sees it.
	if (t == nullptr) {
		log(LOG_ERR, "%s:Parameter rewrt_table is null \n", "rts_cos_rewrt_table_ifstate_attach");
		return;
	}
	table_attach(t);
}
void rts_cos_rewrt_table_ifstate_change(struct cos_rewrt_table_t *t)
{
	if (t == nullptr) {
		log(LOG_ERR, "%s:Parameter rewrt_table is null \n", "rts_cos_rewrt_table_ifstate_change");
		return;
	}
	record_change(t->ifs);
}
void rts_cos_rewrt_table_ifstate_detach(struct cos_rewrt_table_t *t) { table_detach(t); }
void rts_cos_fragmap_table_ifstate_attach(struct cos_fragmap_table_t *t) { table_attach(t); }
void rts_cos_fragmap_table_ifstate_change(struct cos_fragmap_table_t *t) { record_change(t->ifs); }
void rts_cos_fragmap_table_ifstate_detach(struct cos_fragmap_table_t *t) { table_detach(t); }

void rts_cos_class_iflmap_ifstate_attach(const struct ifl_t *ifl, uint16_t id, uint16_t class_type)
{
	// The 0 is the protocol. Only rewrite bindings are kept per protocol, and map_slot does not
	// look at the value for a classifier.
	map_attach(IFS_TYPE_COS_CLASS_IFLMAP, ifl, id, class_type, 0);
}
void rts_cos_class_iflmap_ifstate_change(const struct ifl_t *ifl, uint16_t id, uint16_t class_type)
{
	map_change(IFS_TYPE_COS_CLASS_IFLMAP, ifl, id, class_type, 0);
}
void rts_cos_class_iflmap_ifstate_detach(const struct ifl_t *ifl, uint16_t class_type)
{
	map_detach(IFS_TYPE_COS_CLASS_IFLMAP, ifl, class_type, 0);
}
void rts_cos_rewrt_iflmap_ifstate_attach(const struct ifl_t *ifl, uint16_t id, uint16_t rewrite_type, uint16_t proto)
{
	map_attach(IFS_TYPE_COS_REWRT_IFLMAP, ifl, id, rewrite_type, proto);
}
void rts_cos_rewrt_iflmap_ifstate_change(const struct ifl_t *ifl, uint16_t id, uint16_t rewrite_type, uint16_t proto)
{
	map_change(IFS_TYPE_COS_REWRT_IFLMAP, ifl, id, rewrite_type, proto);
}
void rts_cos_rewrt_iflmap_ifstate_detach(const struct ifl_t *ifl, uint16_t rewrite_type, uint16_t proto)
{
	map_detach(IFS_TYPE_COS_REWRT_IFLMAP, ifl, rewrite_type, proto);
}
void rts_cos_fragmap_iflmap_ifstate_attach(const struct ifl_t *ifl, uint16_t id)
{
	// The type and protocol are both 0, because a unit has just one fragmentation map and its
	// messages carry neither.
	map_attach(IFS_TYPE_COS_FRAGMAP_IFLMAP, ifl, id, 0, 0);
}
void rts_cos_fragmap_iflmap_ifstate_change(const struct ifl_t *ifl, uint16_t id)
{
	map_change(IFS_TYPE_COS_FRAGMAP_IFLMAP, ifl, id, 0, 0);
}
void rts_cos_fragmap_iflmap_ifstate_detach(const struct ifl_t *ifl) { map_detach(IFS_TYPE_COS_FRAGMAP_IFLMAP, ifl, 0, 0); }

uint32_t rts_cos_class_tabledelmlen(void) { return table_kind<cos_class_table_t>::dellen; }
uint32_t rts_cos_rewrt_tabledelmlen(void) { return table_kind<cos_rewrt_table_t>::dellen; }
uint32_t rts_cos_fragmap_tabledelmlen(void) { return table_kind<cos_fragmap_table_t>::dellen; }
// Needs the record, unlike the rewrite and fragmentation-map lengths below, because the length of
// a classifier message is worked out from the class type stored there.
uint32_t rts_cos_class_iflmapdelmlen(struct rts_ifstate_ident *ident)
{
	return map_mput(rts_ifstate_of_ident(ident), RTM_DELETE, nullptr);
}
uint32_t rts_cos_rewrt_iflmapdelmlen(void) { return COS_RWR_LEN; }
uint32_t rts_cos_fragmap_iflmapdelmlen(void) { return COS_FRAG_LEN; }

uint32_t rts_cos_class_tabledelmput(struct rts_ifstate_ident *ident, uint8_t *msg)
{
	return table_kind<cos_class_table_t>::delput(table_saved(rts_ifstate_of_ident(ident)), msg);
}
uint32_t rts_cos_rewrt_tabledelmput(struct rts_ifstate_ident *ident, uint8_t *msg)
{
	return table_kind<cos_rewrt_table_t>::delput(table_saved(rts_ifstate_of_ident(ident)), msg);
}
uint32_t rts_cos_fragmap_tabledelmput(struct rts_ifstate_ident *ident, uint8_t *msg)
{
	return table_kind<cos_fragmap_table_t>::delput(table_saved(rts_ifstate_of_ident(ident)), msg);
}
uint32_t rts_cos_class_iflmapdelmput(struct rts_ifstate_ident *ident, uint8_t *msg)
{
	return map_mput(rts_ifstate_of_ident(ident), RTM_DELETE, msg);
}
uint32_t rts_cos_rewrt_iflmapdelmput(struct rts_ifstate_ident *ident, uint8_t *msg)
{
	return map_mput(rts_ifstate_of_ident(ident), RTM_DELETE, msg);
}
uint32_t rts_cos_fragmap_iflmapdelmput(struct rts_ifstate_ident *ident, uint8_t *msg)
{
	return map_mput(rts_ifstate_of_ident(ident), RTM_DELETE, msg);
}

// The length for rts_cos_map_ifstate_mput with the same ident and op; size the buffer with this
// before building. Despite the name it serves tables as well as bindings. A result of 0 means that
// there is no message to send.
uint32_t rts_cos_map_ifstate_mlen(struct rts_ifstate_ident *ident, int op)
{
	struct rts_ifstate *ifs = rts_ifstate_of_ident(ident);
	switch (ident->ifs_type) {
	case IFS_TYPE_COS_CLASS_TABLE: return table_mlen<cos_class_table_t>(ifs, op);
	case IFS_TYPE_COS_REWRT_TABLE: return table_mlen<cos_rewrt_table_t>(ifs, op);
	case IFS_TYPE_COS_FRAGMAP_TABLE: return table_mlen<cos_fragmap_table_t>(ifs, op);
	default: return is_map_type(ident->ifs_type) ? map_mput(ifs, op, nullptr) : 0;
	}
}

// msg must hold the length that rts_cos_map_ifstate_mlen gave. For a binding it must not be null,
// as map_mput takes a null to mean that only the length is wanted and writes nothing.
uint32_t rts_cos_map_ifstate_mput(struct rts_ifstate_ident *ident, int op, uint8_t *msg)
{
	struct rts_ifstate *ifs = rts_ifstate_of_ident(ident);
	switch (ident->ifs_type) {
	case IFS_TYPE_COS_CLASS_TABLE: return table_mput<cos_class_table_t>(ifs, op, msg);
	case IFS_TYPE_COS_REWRT_TABLE: return table_mput<cos_rewrt_table_t>(ifs, op, msg);
	case IFS_TYPE_COS_FRAGMAP_TABLE: return table_mput<cos_fragmap_table_t>(ifs, op, msg);
	default: return is_map_type(ident->ifs_type) ? map_mput(ifs, op, msg) : 0;
	}
}

void rts_cos_fabric_ifstate_attach(struct cos_fab_table_t *t)
{
	// A table that already has a record keeps it. A second attach would overwrite the slot, and
	// the first record would stay on the chain with no way to change or detach it. The policy
	// attach has the same guard.
	if (t->ifs == 0)
		attach_record<rts_cos_fabric_ifstate>(IFS_TYPE_COS_FABRIC, &t->ifs);
}
void rts_cos_fabric_ifstate_change(struct cos_fab_table_t *t) { record_change(t->ifs); }
void rts_cos_fabric_ifstate_detach(struct cos_fab_table_t *t) { detach_plain(&t->ifs); }

void rts_cos_global_ifstate_attach(struct cos_global_cont *c)
{
	// The count below is read through the block, so a container without one is logged and gets no
	// record.
	if (c->block == nullptr) {
		log(LOG_ERR, "%s: No fcq table in global container", "rts_cos_global_ifstate_attach");
		return;
	}
	auto *r = attach_record<rts_cos_global_ifstate>(IFS_TYPE_COS_GLOBAL, &c->ifs);
	if (r == nullptr) {
		// A kind that was never registered gets no record by design of attach_record, so that case
		// stays quiet. Only a registered kind that yielded no record is logged.
		if (rts_ifstate_type_methods(IFS_TYPE_COS_GLOBAL) != nullptr)
			log(LOG_ERR, "%s: Failed to allocate ifstate", "rts_cos_global_ifstate_attach");
		return;
	}
	// Copied so that global_log can work from the record alone; the container is freed right after
	// its detach.
	r->count = c->block->count;
	r->plp_copy = c->plp_copy;
	r->tri_color = c->tri_color;
	r->plp_copy_all = c->plp_copy_all;
}
void rts_cos_global_ifstate_change(struct cos_global_cont *c) { record_change(c->ifs); }
void rts_cos_global_ifstate_detach(struct cos_global_cont *c) { detach_plain(&c->ifs); }

uint32_t rts_cos_fabricdelmlen(void) { return COS_FAB_LEN; }
// Takes no ident: there is only one fabric table, so the type and op in the header say all.
uint32_t rts_cos_fabricdelmput(uint8_t *msg)
{
	memset(msg, 0, COS_FAB_LEN);
	cos_put_header(msg, COS_VERSION, RTS_TYPE_COS_FABRIC, RTM_DELETE, COS_FAB_LEN, 0, COS_FAB_LEN);
	return COS_FAB_LEN;
}
uint32_t rts_cos_globaldelmlen(void) { return COS_GLOBAL_LEN; }
uint32_t rts_cos_globaldelmput(uint8_t *msg)
{
	memset(msg, 0, COS_GLOBAL_LEN);
	cos_put_header(msg, COS_VERSION, RTS_TYPE_COS_GLOBAL, RTM_DELETE, COS_GLOBAL_LEN, 0, COS_GLOBAL_LEN);
	return COS_GLOBAL_LEN;
}

void rts_cos_policy_ifstate_attach(struct cos_policy_t *p)
{
	if (p->ifs == 0)
		attach_record<rts_cos_policy_ifstate>(IFS_TYPE_COS_POLICY, &p->ifs);
}
void rts_cos_policy_ifstate_change(struct cos_policy_t *p) { record_change(p->ifs); }
void rts_cos_policy_ifstate_detach(struct cos_policy_t *p)
{
	// policy_ident_of reads the policy and looks up its unit or port now, since neither can be
	// counted on when the delete is read.
	detach_record<rts_cos_policy_ifstate>(&p->ifs, policy_ident_of(p));
}
const struct cos_policy_t *rts_cos_policy_ifstate_object(struct rts_ifstate *ifs)
{
	return policy_of(ifs->rts_ifs_ptr.get());
}

uint32_t rts_cos_policydelmlen(void) { return COS_POL_LEN; }
uint32_t rts_cos_policydelmput(struct rts_ifstate_ident *ident, uint8_t *msg)
{
	// Everything sent comes from the identity saved at detach. The saved fpc, pic and aggregate
	// are not written to the message.
	struct rts_cos_policy_del_ident d = policy_saved(rts_ifstate_of_ident(ident));
	memset(msg, 0, COS_POL_LEN);
	// Policy messages carry COS_VERSION2, while the other headers built directly in this file
	// carry COS_VERSION.
	cos_put_header(msg, COS_VERSION2, RTS_TYPE_COS_POLICY, RTM_DELETE, COS_POL_LEN, 0, COS_POL_LEN);
	le32enc(msg + COS_POL_ID, d.policy_id);
	le32enc(msg + COS_POL_ASID, d.asid);
	le32enc(msg + COS_POL_IFD, d.ifd_index);
	le32enc(msg + COS_POL_IFL, d.ifl_index);
	le32enc(msg + COS_POL_VC, d.vc_index);
	le32enc(msg + COS_POL_TYPE, d.policy_type);
	le16enc(msg + COS_POL_FLAGS, d.cos_flags);
	return COS_POL_LEN;
}

// Gives 0 for a record that is not a binding. Without the type test, map_rec would read other
// members of a table or policer record as the index.
uint32_t rts_cos_map_ifstate_ifl(struct rts_ifstate_ident *ident)
{
	return is_map_type(ident->ifs_type) ? map_rec(rts_ifstate_of_ident(ident))->ifl_index : 0;
}

struct rts_cos_rate_del_ident rts_cos_rate_ifstate_saved(struct rts_ifstate *ifs) { return rate_saved(ifs); }

// One flat view of a record for callers that cannot see the record types, which are private to
// this file. Fields that a kind does not have stay 0. Policers, shapers, policies and the global
// parameters fall to the default and come back as all zeros.
struct rts_cos_ifstate_fields rts_cos_ifstate_fields(struct rts_ifstate_ident *ident)
{
	struct rts_cos_ifstate_fields f = {};
	struct rts_ifstate *ifs = rts_ifstate_of_ident(ident);
	switch (ident->ifs_type) {
	case IFS_TYPE_COS_CLASS_IFLMAP:
	case IFS_TYPE_COS_REWRT_IFLMAP:
	case IFS_TYPE_COS_FRAGMAP_IFLMAP: {
		const struct rts_cos_map_ifstate *r = map_rec(ifs);
		f.ifl_index = r->ifl_index;
		f.id = r->id;
		f.type = r->type;
		f.proto = r->proto;
		// The device is given only once the binding has been detached. For a live one these three
		// fields stay 0, unlike in map_device, which looks up the unit.
		if (r->del != nullptr) {
			f.ifd_index = r->del->ifd_index;
			f.fpc = r->del->fpc;
			f.pic = r->del->pic;
		}
		break;
	}
	case IFS_TYPE_COS_CLASS_TABLE:
	case IFS_TYPE_COS_REWRT_TABLE:
	case IFS_TYPE_COS_FRAGMAP_TABLE: {
		struct rts_cos_table_info i = ident->ifs_type == IFS_TYPE_COS_CLASS_TABLE ? table_now<cos_class_table_t>(ifs)
		    : ident->ifs_type == IFS_TYPE_COS_REWRT_TABLE ? table_now<cos_rewrt_table_t>(ifs)
								  : table_now<cos_fragmap_table_t>(ifs);
		f.id = i.id;
		f.type = i.type;
		f.count = i.count;
		break;
	}
	case IFS_TYPE_COS_RED: {
		// The id is read from the record whether or not the profile still exists. The count needs
		// the live profile and is 0 without it.
		f.id = red_rec(ifs)->id;
		if (const struct cos_red_profile_t *p = red_of(ifs->rts_ifs_ptr.get()))
			f.count = p->count;
		break;
	}
	case IFS_TYPE_COS_FABRIC:
		if (const struct cos_fab_table_t *t = fabric_of(ifs->rts_ifs_ptr.get()))
			f.count = t->count;
		break;
	default:
		break;
	}
	return f;
}

// Registration has to come before the first attach, because attach_record gives an unregistered
// kind no record and does not try again later. SI_SUB_CONFIGURE runs earlier in the boot than
// SI_SUB_PROTO_DOMAIN, where the message handlers for the fabric and global topics are registered.
SYSINIT(rts_cos_ifstate, SI_SUB_CONFIGURE, SI_ORDER_FIRST, rts_cos_ifstate_init, nullptr);
