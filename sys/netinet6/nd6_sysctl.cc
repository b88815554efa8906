// A family's neighbour-discovery timers and hop limit, read and set one
// unit at a time: the caller names the unit and the new value (0 reads) and
// is answered the value as it was. The neighbour entries, one record each:
// the ones no timer touches first, then the timed ones.
#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Serves four sysctl nodes: one lists the neighbour entries, three exchange a setting of one unit.
// Each setting handler passes its param to exchange, which finds the unit's nd_ifinfo, puts the
// old value in the record, stores the new one unless it is 0, and copies the record out. A new
// retransmit or reachable time also moves the expiries already running on it, through
// shift_entries; the hop limit moves none.
struct nd6_unit_value {
	uint32_t ifl_index;
	uint32_t value;
};
static_assert(sizeof(struct nd6_unit_value) == 8, "the request is the unit and the value, 4 bytes each");

enum class param { retrans, basereachable, hoplimit };

// An expiry moved by delta seconds; a set one never becomes "none".
uint32_t shifted(uint32_t expire, int64_t delta)
{
	if (expire == 0)
		return 0;
	// Signed 64-bit arithmetic lets the sum fall below zero: an expiry of 100 moved by -150 gives
	// -50 and is stored as 1, because 0 would read as no expiry.
	int64_t e = (int64_t)expire + delta;
	return e < 1 ? 1 : (uint32_t)e;
}

bool retrans_state(int16_t s)
{
	return s == ND6_LLINFO_NOSTATE || s == ND6_LLINFO_INCOMPLETE || s == ND6_LLINFO_DELAY || s == ND6_LLINFO_PROBE;
}

// The family's entries in the states a timer change moves.
void shift_entries(const struct iff_t *iff, bool (*state_ok)(int16_t), int64_t delta)
{
	if (delta == 0)
		return;
	for (struct ndnh *nn = nd6_first_entry(); nn != nullptr; nn = nn->nn_next)
		if (nn->nn_rnh.rnh_iff == iff && state_ok(nn->nn_state))
			nn->nn_expire = shifted(nn->nn_expire, delta);
}

int exchange(struct sysctl_req *req, param which)
{
	struct nd6_unit_value rec;
	// A read must carry a whole record too, since the unit is named in it.
	if (req->newptr == nullptr || req->newlen != sizeof(rec))
		return EINVAL;
	if (int e = SYSCTL_IN(req, &rec, sizeof(rec)))
		return e;
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, rec.ifl_index);
	struct nd_ifinfo *ndi = iff != nullptr && nd6_runs_on(iff->iff_ifl) ? nd6_ifinfo(iff) : nullptr;
	if (ndi == nullptr)
		return EINVAL;
	uint32_t v = rec.value;
	switch (which) {
	case param::retrans:
		rec.value = ndi->retrans;
		if (v != 0) {
			ndi->retrans = v;
			// The setting is in milliseconds, expiries in seconds. The division truncates toward
			// zero: going from 1000 to 3500 moves entries by 2 seconds, from 1000 to 1500 not at
			// all.
			shift_entries(iff, retrans_state, ((int64_t)v - (int64_t)rec.value) / 1000);
		}
		break;
	case param::basereachable:
		rec.value = ndi->basereachable;
		if (v != 0) {
			// The shift is the difference between computed reachable times, not between the
			// configured bases, so the old one is saved before it is overwritten.
			uint32_t was = ndi->reachable;
			ndi->basereachable = v;
			ndi->reachable = nd6_compute_reachable(v);
			shift_entries(iff, [](int16_t s) { return s == ND6_LLINFO_REACHABLE; },
			    (int64_t)ndi->reachable - (int64_t)was);
		}
		break;
	case param::hoplimit:
		rec.value = ndi->chlim_cfg;
		if (v != 0)
			ndi->chlim_cfg = v;
		break;
	}
	return SYSCTL_OUT(req, &rec, sizeof(rec));
}

// One entry as nd6_nbrinfo gives it, host order.
struct nd6_nbrinfo_rec {
	uint32_t nh_index;
	uint32_t ifl_index;
	struct sockaddr_in6 addr;
	uint32_t asked;
	uint32_t expire_in;                // seconds; 0 when already due
	int16_t state;
	uint8_t isrouter;
	uint8_t secure;
	uint16_t nh_flags;
	uint16_t pad;
};
static_assert(sizeof(struct nd6_nbrinfo_rec) == 52, "an entry's record is 52 bytes");

bool untimed(const struct ndnh *nn) { return (nn->nn_rnh.rnh_flags & ND6_NHF_PERM) != 0; }

int nbrinfo(struct sysctl_req *req)
{
	if (req->newptr != nullptr)
		return EPERM;
	// Wires the caller's buffer before the walk, so that the copies out inside the loop do not
	// fault on it.
	if (int e = sysctl_wire_old_buffer(req, 0))
		return e;
	// One clock reading serves both passes, so the records' remaining times are comparable.
	uint32_t now = nd6_uptime();
	for (bool fixed : { true, false })
		for (struct ndnh *nn = nd6_first_entry(); nn != nullptr; nn = nn->nn_next) {
			if (untimed(nn) != fixed)
				continue;
			struct nd6_nbrinfo_rec r;
			// Clears pad as well, so no stale stack bytes reach the caller.
			memset(&r, 0, sizeof(r));
			r.nh_index = nn->nn_rnh.rnh_index;
			r.ifl_index = nn->nn_rnh.rnh_iff != nullptr && nn->nn_rnh.rnh_iff->iff_ifl != nullptr
			    ? nn->nn_rnh.rnh_iff->iff_ifl->ifl_index
			    : 0;
			r.addr = nn->nn_sin6;
			r.asked = nn->nn_asked;
			// Compared before subtracting because the values are unsigned: an expiry of 90 at time
			// 100 gives 0, not a wrapped number. An entry with no expiry (0) also reads 0.
			r.expire_in = nn->nn_expire > now ? nn->nn_expire - now : 0;
			r.state = nn->nn_state;
			r.isrouter = nn->nn_isrouter;
			r.secure = nn->nn_secure;
			r.nh_flags = nn->nn_rnh.rnh_flags;
			if (int e = SYSCTL_OUT(req, &r, sizeof(r)))
				return e;
		}
	return 0;
}

} // namespace

static int sysctl_nd6_nbrinfo(SYSCTL_HANDLER_ARGS) { return nbrinfo(req); }
static int sysctl_nd6_retrans(SYSCTL_HANDLER_ARGS) { return exchange(req, param::retrans); }
static int sysctl_nd6_basereachable(SYSCTL_HANDLER_ARGS) { return exchange(req, param::basereachable); }
static int sysctl_nd6_choplimit(SYSCTL_HANDLER_ARGS) { return exchange(req, param::hoplimit); }

SYSCTL_DECL(_net_inet6);
SYSCTL_PROC(_net_inet6, OID_AUTO, nd6_nbrinfo, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_nd6_nbrinfo, "",
    "Neighbor discovery entry information");
SYSCTL_PROC(_net_inet6, OID_AUTO, nd6_retrans, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_nd6_retrans, "",
    "Neighbor discovery retransmit timer");
SYSCTL_PROC(_net_inet6, OID_AUTO, nd6_basereachable, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
    sysctl_nd6_basereachable, "", "Neighbor discovery base reachable time");
SYSCTL_PROC(_net_inet6, OID_AUTO, nd6_choplimit, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_nd6_choplimit, "",
    "Neighbor discovery configure hop-limit");
