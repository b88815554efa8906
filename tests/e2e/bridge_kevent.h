/*
 * Packs change records and a millisecond timeout into one kevent call over the bridge, then cuts
 * the caller's vector to the records that came back.
 */
#ifndef _TESTS_E2E_BRIDGE_KEVENT_H_
#define _TESTS_E2E_BRIDGE_KEVENT_H_

// kevent through the system-call bridge: a change list in, up to nevents
// records out.
#include <vector>

#include "sys/sys/abi/kevent.h"
#include "sys/sys/endian.h"
#include "tools/libsyscall/libsyscall.h"

inline struct kevent kev_change(uint32_t ident, int16_t filter, uint16_t flags, uint32_t fflags = 0, int32_t data = 0,
    uint32_t udata = 0)
{
	return kevent{ident, filter, flags, fflags, data, udata};
}

// timeout_ms < 0 waits without limit. events holds what came back.
inline libsyscall::result bridge_kevent(libsyscall::conn &c, uint32_t kq, const std::vector<struct kevent> &changes,
    std::vector<struct kevent> *events, uint32_t nevents, int timeout_ms = 0)
{
	using libsyscall::arg;
	// Sized before the call because the reply lands in this storage; earlier contents are lost.
	events->assign(nevents, kevent{});
	uint8_t ts[8];
	le32enc(ts, (uint32_t)(timeout_ms / 1000));
	// 1500 ms becomes 1 second and 500000000 nanoseconds; the default 0 polls without waiting. A
	// negative timeout's encoding goes unused, since a null pointer is passed instead.
	le32enc(ts + 4, (uint32_t)(timeout_ms % 1000) * 1000000u);
	std::vector<arg> a = {arg::value_of(kq)};
	if (changes.empty())
		a.push_back(arg::value_of(0));
	else
		a.push_back(arg::in(changes.data(), (uint32_t)(changes.size() * sizeof(struct kevent))));
	a.push_back(arg::value_of((uint32_t)changes.size()));
	if (nevents == 0)
		a.push_back(arg::value_of(0));
	else
		a.push_back(arg::out(events->data(), nevents * (uint32_t)sizeof(struct kevent)));
	a.push_back(arg::value_of(nevents));
	if (timeout_ms < 0)
		a.push_back(arg::value_of(0));
	else
		a.push_back(arg::in(ts, 8));
	libsyscall::result r = c.call(sysabi::CALL_kevent, a);
	// The return value counts the records filled in; on error none remain, so zeroed slots cannot
	// pass for events.
	if (r.error == 0)
		events->resize(r.rv0);
	else
		events->clear();
	return r;
}

#endif
