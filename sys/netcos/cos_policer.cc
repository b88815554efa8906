// A unit's input policer and output shaper (types 38 and 39): one small
// record each in the unit's binding record; the two topics share the code.
#include "sys/net/if/if.h"
#include "sys/netcos/cos.h"
#include "sys/netcos/cos_ifstate.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/param.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

using namespace rts_plain;

namespace {

// The same codes serve both ways: a request's operation selects the handler, and the value is
// handed to the report functions or written in the reply's header.
constexpr int OP_ADD = 1, OP_CHANGE = 2, OP_DELETE = 3, OP_GET = 4, OP_GETNEXT = 5;

// What differs between the two topics; a record's type picks its row.
struct rate_desc {
	uint8_t type;
	const char *proc, *gone;
};
// desc_of() picks rows by position, so the policer must stay at 0 and the shaper at 1.
const struct rate_desc rate_descs[] = {
	{ RTS_TYPE_COS_POLICER, "rts_cospolicermproc", "rts_cos_delete_policer_table: policer not found\n" },
	{ RTS_TYPE_COS_SHAPER, "rts_cosshapermproc", "rts_cos_delete_shaper_table: shaper not found\n" },
};
const struct rate_desc &desc_of(const cos_policer_t *) { return rate_descs[0]; }
const struct rate_desc &desc_of(const cos_shaper_t *) { return rate_descs[1]; }
cos_policer_t **slot_of(struct cos_info_t *ci, const cos_policer_t *) { return &ci->policer; }
cos_shaper_t **slot_of(struct cos_info_t *ci, const cos_shaper_t *) { return &ci->shaper; }
void ifstate_attach(cos_policer_t *p) { rts_cos_policer_ifstate_attach(p); }
void ifstate_attach(cos_shaper_t *s) { rts_cos_shaper_ifstate_attach(s); }
void ifstate_change(cos_policer_t *p) { rts_cos_policer_ifstate_change(p); }
void ifstate_change(cos_shaper_t *s) { rts_cos_shaper_ifstate_change(s); }

// Turns the record type into its row and its slot. The null pointers only select an overload and
// are never read through. The slot comes back as an address, so callers can fill or clear it as
// well as read it.
template <typename Rec> struct rate_topic {
	static const struct rate_desc &d() { return desc_of(static_cast<const Rec *>(nullptr)); }
	static Rec **slot(struct cos_info_t *ci) { return slot_of(ci, static_cast<const Rec *>(nullptr)); }
};

int rate_report(int op, const cos_policer_t *p) { return rts_cos_policer_report(op, p, p->ifl_index); }
int rate_report(int op, const cos_shaper_t *s) { return rts_cos_shaper_report(op, s, s->ifl_index); }

template <typename Rec> Rec *rate_get(uint32_t ifl_index)
{
	struct cos_info_t *ci = rts_cos_get_cosinfo(ifl_index);
	return ci != nullptr ? *rate_topic<Rec>::slot(ci) : nullptr;
}

// Follows the binding records past units that have no record of this kind, so a walk over shapers
// skips a unit with only a policer.
template <typename Rec> Rec *rate_getnext(uint32_t ifl_index)
{
	for (struct cos_info_t *ci = rts_cos_getnext_cosinfo(ifl_index); ci != nullptr; ci = ci->next)
		if (Rec *r = *rate_topic<Rec>::slot(ci))
			return r;
	return nullptr;
}

// Only tells the listeners. Unlinking and freeing are left to the caller, which must leave the
// record in place on a nonzero result.
template <typename Rec> int rate_detach(Rec *r)
{
	return rate_report(OP_DELETE, r);
}

// Writes a whole message, so msg needs COS_RATE_LEN bytes. There is no variable part, hence the
// same length twice in the header call.
template <typename Rec> uint32_t rate_put(int op, uint32_t seq, const Rec *r, uint8_t *msg)
{
	cos_put_header(msg, COS_VERSION, rate_topic<Rec>::d().type, (uint8_t)op, COS_RATE_LEN, seq, COS_RATE_LEN);
	le32enc(msg + COS_RATE_IFL, r->ifl_index);
	le32enc(msg + COS_RATE_BANDWIDTH, r->bandwidth);
	le32enc(msg + COS_RATE_BURST, r->burst);
	return COS_RATE_LEN;
}

template <typename Rec> int rate_add(uint32_t ifl, uint32_t bw, uint32_t burst)
{
	struct cos_info_t *ci = rts_cos_get_cosinfo(ifl);
	if (ci != nullptr && *rate_topic<Rec>::slot(ci) != nullptr)
		return EEXIST;
	// The record is allocated before any new binding record, so running out of memory here leaves
	// no empty binding behind.
	auto *r = static_cast<Rec *>(malloc(sizeof(Rec), M_COS, M_NOWAIT | M_ZERO));
	if (r == nullptr)
		return ENOMEM;
	if (ci == nullptr && (ci = rts_cos_malloc_cosinfo(ifl)) == nullptr) {
		free(r, M_COS);
		return ENOMEM;
	}
	r->ifl_index = ifl;
	r->bandwidth = bw;
	r->burst = burst;
	*rate_topic<Rec>::slot(ci) = r;
	// The slot is filled before the report, so a listener that looks the unit up finds the new
	// record. An error from it is returned, yet the record stays and a second add gets EEXIST.
	int error = rate_report(OP_ADD, r);
	ifstate_attach(r);   // kept whatever the listener said
	return error;
}

template <typename Rec> int rate_change(uint32_t ifl, uint32_t bw, uint32_t burst)
{
	Rec *r = rate_get<Rec>(ifl);
	if (r == nullptr)
		return ENOENT;
	// Updated in place: the slot and the ifstate record keep the same pointer, and the new values
	// stay even if a listener returns an error.
	r->ifl_index = ifl;
	r->bandwidth = bw;
	r->burst = burst;
	int error = rate_report(OP_CHANGE, r);
	ifstate_change(r);
	return error;
}

template <typename Rec> int rate_delete(uint32_t ifl)
{
	Rec *r = rate_get<Rec>(ifl);
	if (r == nullptr)
		return ENOENT;
	// The listeners come first, while nothing has been undone: if one returns EBUSY, the record is
	// still in its slot and still usable.
	if (int e = rate_detach(r))
		return e;
	// A listener may not take the record from under us.
	struct cos_info_t *ci = rts_cos_get_cosinfo(ifl);
	if (ci == nullptr || *rate_topic<Rec>::slot(ci) != r)
		panic("%s", rate_topic<Rec>::d().gone);
	*rate_topic<Rec>::slot(ci) = nullptr;
	// Comes after the slot is cleared, so that this record no longer counts as a use of the
	// binding. ci is not touched again.
	cos_release_if_empty(ci);
	rts_cos_free_rate(r);
	return 0;
}

template <typename Rec> int rate_mproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	if (int e = cos_read_request(m, mp, &rq, COS_LEN_EXACT, 97, COS_RATE_LEN))
		return e;
	// An old sender's message may be shorter than its record.
	if (rq.total < COS_RATE_LEN)
		return EMSGSIZE;
	uint32_t ifl = le32dec(rq.h + COS_RATE_IFL);
	uint32_t bw = le32dec(rq.h + COS_RATE_BANDWIDTH), burst = le32dec(rq.h + COS_RATE_BURST);
	// Only add and change need the unit to exist. A delete needs just a nonzero index, so a record
	// can still be removed once its unit is gone.
	bool present = ifl != 0 && ifl_get_by_index(ifl) != nullptr;
	// Lives until the function returns, so the reports made by the handlers below run inside it.
	req_scope scope(rtcb, rate_topic<Rec>::d().type, rq.op, nullptr);
	switch (rq.op) {
	case OP_ADD:
		return present ? rate_add<Rec>(ifl, bw, burst) : EINVAL;
	case OP_CHANGE:
		return present ? rate_change<Rec>(ifl, bw, burst) : EINVAL;
	case OP_DELETE:
		return ifl != 0 ? rate_delete<Rec>(ifl) : EINVAL;
	case OP_GET:
	case OP_GETNEXT: {
		const Rec *r = rq.op == OP_GET ? rate_get<Rec>(ifl) : rate_getnext<Rec>(ifl);
		if (r == nullptr)
			return ENOENT;
		// Zeroed, so that bytes rate_put() does not set go out as zeros.
		auto *b = static_cast<uint8_t *>(malloc(COS_RATE_LEN, M_TEMP, M_NOWAIT | M_ZERO));
		if (b == nullptr)
			return ENOBUFS;
		// The buffer is handed over to cos_send_built(); no path here frees it.
		return cos_send_built(b, COS_RATE_LEN, rate_put(rq.op, rq.seq, r, b), rate_topic<Rec>::d().proc, mp);
	}
	default:
		return EOPNOTSUPP;
	}
}

} // namespace

int rts_cospolicermproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	return rate_mproc<cos_policer_t>(m, mp, rtcb);
}

int rts_cosshapermproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	return rate_mproc<cos_shaper_t>(m, mp, rtcb);
}

uint32_t rts_cospolicermlen() { return COS_RATE_LEN; }
uint32_t rts_cosshapermlen() { return COS_RATE_LEN; }

uint32_t rts_cospolicermput(int op, uint32_t seq, const struct cos_policer_t *p, uint8_t *msg)
{
	return rate_put(op, seq, p, msg);
}

uint32_t rts_cosshapermput(int op, uint32_t seq, const struct cos_shaper_t *s, uint8_t *msg)
{
	return rate_put(op, seq, s, msg);
}

struct cos_policer_t *rts_cos_getnext_policer_table(uint32_t ifl_index) { return rate_getnext<cos_policer_t>(ifl_index); }
struct cos_shaper_t *rts_cos_getnext_shaper_table(uint32_t ifl_index) { return rate_getnext<cos_shaper_t>(ifl_index); }

// For callers that take a binding apart themselves: on 0 they still have to clear the slot and
// call rts_cos_free_rate().
int rts_cos_policer_detach(struct cos_policer_t *p, uint32_t ifl_index)
{
	(void)ifl_index;
	return rate_detach(p);
}

int rts_cos_shaper_detach(struct cos_shaper_t *s, uint32_t ifl_index)
{
	(void)ifl_index;
	return rate_detach(s);
}

// Their records outlive them, keeping the values the deletes carry.
void rts_cos_free_rate(struct cos_policer_t *p)
{
	// Must precede the free, as the ifstate record takes its saved values from the live object.
	rts_cos_policer_ifstate_detach(p);
	free(p, M_COS);
}

void rts_cos_free_rate(struct cos_shaper_t *s)
{
	rts_cos_shaper_ifstate_detach(s);
	free(s, M_COS);
}

// Returns 0 for no binding, for no shaper and for a shaper whose bandwidth is 0; only the log
// tells the first two apart.
uint32_t rts_cos_get_shaping_rate_for_ifl(uint32_t ifl_index)
{
	struct cos_info_t *ci = rts_cos_get_cosinfo(ifl_index);
	if (ci == nullptr) {
		log(LOG_ERR, "%s(): Entry not found for IFL %u in cos ifl table\n", "rts_cos_get_shaping_rate_for_ifl",
		    ifl_index);
		return 0;
	}
	if (ci->shaper == nullptr) {
		log(LOG_ERR, "%s(): Shaper not configured for IFL %u in cos ifl table\n",
		    "rts_cos_get_shaping_rate_for_ifl", ifl_index);
		return 0;
	}
	return ci->shaper->bandwidth;
}

namespace {

// One initializer registers both handlers, so neither topic is reachable without the other.
void cos_policer_init(void *)
{
	rts_msgproc_register(RTS_TYPE_COS_POLICER, rts_cospolicermproc);
	rts_msgproc_register(RTS_TYPE_COS_SHAPER, rts_cosshapermproc);
}

} // namespace

SYSINIT(cos_policer_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, cos_policer_init, nullptr);
