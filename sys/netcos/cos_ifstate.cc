// The class-of-service objects as records of the ifstate chain: each
// profile's record, the message a reading daemon is sent for it, its delete
// message made from the id the record keeps once the profile is gone, its
// trace record and log line. The engines and the backup routing engine read
// the same records through their update vectors.
#include "sys/netcos/cos_ifstate.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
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

struct rts_cos_red_ifstate {
	struct rts_ifstate ifs;
	uint16_t id;   // copied at attach: the delete names it
	union rts_client_mask ackmask;
};

struct __attribute__((packed)) rts_cos_red_info {
	uint16_t id, count;
};
static_assert(sizeof(struct rts_cos_red_info) == 4);

struct rts_cos_red_ifstate *red_rec(struct rts_ifstate *ifs) { return reinterpret_cast<rts_cos_red_ifstate *>(ifs); }

struct rts_ifstate **field_of(uintptr_t *slot) { return reinterpret_cast<struct rts_ifstate **>(slot); }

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

// A kind's record on the chain for every client, in the object's slot;
// none when the kind is not registered or the chain refuses it.
template <typename R> R *attach_record(uint32_t type, uintptr_t *slot)
{
	if (rts_ifstate_type_methods(type) == nullptr)
		return nullptr;
	auto *r = static_cast<R *>(malloc(sizeof(R), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(type, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		return nullptr;
	}
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new(&r->ifs, type, field_of(slot), &ident, 0, 0) != 0) {
		ifs_mask_release(type, &r->ackmask);
		free(r, M_IFSTATE);
		*slot = 0;
		return nullptr;
	}
	stamp_sender(ident);
	return r;
}

int red_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **field)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct rts_ifstate *ifs = rts_ifstate_of_ident(ident);
	const struct cos_red_profile_t *p = op == RTM_DELETE ? nullptr : red_of(field);
	if (op != RTM_DELETE && p == nullptr)
		return EINVAL;
	uint32_t len = p != nullptr ? rts_cosredmlen(p->count) : rts_cos_reddelmlen();
	struct mbuf *m = rts_getbuf(len, nullptr, 1);
	if (m == nullptr)
		return ENOBUFS;
	uint8_t *msg = mtod(m, uint8_t *);
	if (p != nullptr) {
		if (rts_cosredmput(op, 0, p, msg) != len)
			panic("%s length mismatch", "rts_cosredmput");
	} else if (rts_cos_reddelmput(ident, msg) != len) {
		panic("%s length mismatch", "rts_cos_reddelmput");
	}
	int error = rts_inputifstate(m, ifs, rtcb);
	if (error != 0)
		m_freem(m);
	return error;
}

void red_ifstate_free(struct rts_ifstate *ifs)
{
	struct rts_cos_red_ifstate *r = red_rec(ifs);
	ifs_mask_release(IFS_TYPE_COS_RED, &r->ackmask);
	free(r, M_IFSTATE);
}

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

const struct rts_ifstate_methods rts_cos_red_methods = { red_asyncmsg, nullptr, nullptr, red_ifstate_free,
	red_ifstate_info, nullptr, red_get_handle, red_log, nullptr };


// ---- policers and shapers: one body, a row each

// What a delete and the log need once the unit's record is gone.
struct rts_cos_rate_del_ident {
	uint32_t ifl_index, bandwidth, burst;
	uint16_t ifd_index;
	uint8_t fpc, pic;
};

struct rts_cos_rate_ifstate {
	struct rts_ifstate ifs;
	struct rts_cos_rate_del_ident *del;
	union rts_client_mask ackmask;
};

struct __attribute__((packed)) rts_cos_rate_info {
	uint32_t ifl_index, bandwidth, burst;
	uint16_t ifd_index;
	uint8_t fpc, pic;
};
static_assert(sizeof(struct rts_cos_rate_info) == 16);

struct rts_cos_rate_ifstate *rate_rec(struct rts_ifstate *ifs) { return reinterpret_cast<rts_cos_rate_ifstate *>(ifs); }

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
	struct mbuf *m = rts_getbuf(COS_RATE_LEN, nullptr, 1);
	if (m == nullptr)
		return ENOBUFS;
	uint8_t *msg = mtod(m, uint8_t *);
	if (r != nullptr) {
		if (rate_kind<Rec>::build(op, r, msg) != COS_RATE_LEN)
			panic("%s length mismatch", rate_kind<Rec>::put);
	} else if (rate_delmput<Rec>(ident, msg) != COS_RATE_LEN) {
		panic("%s length mismatch", rate_kind<Rec>::delput);
	}
	int error = rts_inputifstate(m, rts_ifstate_of_ident(ident), rtcb);
	if (error != 0)
		m_freem(m);
	return error;
}

// The unit comes first.
template <typename Rec> struct rts_ifstate *rate_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	const Rec *r = rate_of<Rec>(field);
	const struct ifl_t *ifl = r != nullptr ? ifl_get_by_index(r->ifl_index) : nullptr;
	if (ifl == nullptr || ifl->ifl_ifstate == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(ifl->ifl_ifstate), 0);
}

template <typename Rec> void rate_ifstate_free(struct rts_ifstate *ifs)
{
	struct rts_cos_rate_ifstate *r = rate_rec(ifs);
	free(r->del, M_IFSTATE);
	ifs_mask_release(rate_kind<Rec>::type, &r->ackmask);
	free(r, M_IFSTATE);
}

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
	nullptr, rate_ifstate_free<Rec>, rate_ifstate_info<Rec>, nullptr, rate_get_handle, rate_log<Rec>, nullptr };

template <typename Rec> void rate_attach(Rec *p)
{
	attach_record<rts_cos_rate_ifstate>(rate_kind<Rec>::type, &p->ifs);
}

void record_change(uintptr_t ifs)
{
	if (ifs == 0)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_chg(reinterpret_cast<struct rts_ifstate *>(ifs), &ident, 0) == 0 && ident != nullptr)
		stamp_sender(ident);
}

template <typename Rec> void rate_detach(Rec *p)
{
	auto *ifs = reinterpret_cast<struct rts_ifstate *>(p->ifs);
	if (ifs == nullptr)
		return;
	auto *d = static_cast<rts_cos_rate_del_ident *>(malloc(sizeof(rts_cos_rate_del_ident), M_IFSTATE, M_WAITOK));
	*d = rate_ident_of(p->ifl_index, p->bandwidth, p->burst);
	rate_rec(ifs)->del = d;
	stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	p->ifs = 0;
}

const struct rts_ifstate_methods &rts_cos_policer_methods = rate_methods<cos_policer_t>;
const struct rts_ifstate_methods &rts_cos_shaper_methods = rate_methods<cos_shaper_t>;

void rts_cos_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_COS_POLICER, &rts_cos_policer_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_COS_SHAPER, &rts_cos_shaper_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_COS_RED, &rts_cos_red_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netcos/cos_ifstate", __LINE__);
}

} // namespace

void rts_cos_red_ifstate_attach(struct cos_red_profile_t *p)
{
	if (auto *r = attach_record<rts_cos_red_ifstate>(IFS_TYPE_COS_RED, &p->ifs))
		r->id = p->id;
}

void rts_cos_red_ifstate_change(struct cos_red_profile_t *p) { record_change(p->ifs); }

void rts_cos_red_ifstate_detach(struct cos_red_profile_t *p)
{
	auto *ifs = reinterpret_cast<struct rts_ifstate *>(p->ifs);
	if (ifs == nullptr)
		return;
	stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	p->ifs = 0;
}

const struct cos_red_profile_t *rts_cos_red_ifstate_profile(const struct rts_ifstate *ifs)
{
	return red_of(ifs->rts_ifs_ptr.get());
}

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
	le16enc(msg + COS_RED_ID, red_rec(rts_ifstate_of_ident(ident))->id);
	return len;
}

SYSINIT(rts_cos_ifstate, SI_SUB_CONFIGURE, SI_ORDER_FIRST, rts_cos_ifstate_init, nullptr);
