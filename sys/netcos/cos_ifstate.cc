// The class-of-service objects as records of the ifstate chain: each
// profile's record, the message a reading daemon is sent for it, its delete
// message made from the id the record keeps once the profile is gone, its
// trace record and log line. The engines and the backup routing engine read
// the same records through their update vectors.
#include "sys/netcos/cos_ifstate.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netcos/cos.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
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

void rts_cos_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	if (rts_ifstate_register(IFS_TYPE_COS_RED, &rts_cos_red_methods, 0) != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netcos/cos_ifstate", __LINE__);
}

} // namespace

void rts_cos_red_ifstate_attach(struct cos_red_profile_t *p)
{
	if (rts_ifstate_type_methods(IFS_TYPE_COS_RED) == nullptr)
		return;
	auto *r = static_cast<rts_cos_red_ifstate *>(malloc(sizeof(rts_cos_red_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(IFS_TYPE_COS_RED, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		return;
	}
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_COS_RED, field_of(&p->ifs), &ident, 0, 0) != 0) {
		ifs_mask_release(IFS_TYPE_COS_RED, &r->ackmask);
		free(r, M_IFSTATE);
		p->ifs = 0;
		return;
	}
	stamp_sender(ident);
	r->id = p->id;
}

void rts_cos_red_ifstate_change(struct cos_red_profile_t *p)
{
	if (p->ifs == 0)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_chg(reinterpret_cast<struct rts_ifstate *>(p->ifs), &ident, 0) == 0 && ident != nullptr)
		stamp_sender(ident);
}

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
