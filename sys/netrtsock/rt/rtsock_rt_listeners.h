#ifndef _NETRTSOCK_RTSOCK_RT_LISTENERS_H_
#define _NETRTSOCK_RTSOCK_RT_LISTENERS_H_

// What the topics of routes, route tables, bindings and next hops share:
// a listener table of eight {callback, argument} entries with a count, and
// the scan that tells a socket reporter whether any subscriber takes a
// message before it is built.
//
// Giant guards every table and count.
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_request.h"

inline constexpr int RTS_MAX_LISTENERS = 8;
// The logical router a message names to reach subscribers of every router.
inline constexpr uint16_t LR_ANY = 255;

template <typename Fn> struct rts_listener {
	Fn *cb;
	void *arg;
};

// Adds (or with unregister removes) an entry; 1 when done, 0 when the
// table is full or the entry is not there.
template <typename Fn>
int rts_listener_register(rts_listener<Fn> *t, int *count, int unregister, Fn *cb, void *arg)
{
	if (unregister) {
		for (int i = 0; i < *count; i++) {
			if (t[i].cb != cb || t[i].arg != arg)
				continue;
			for (int k = i + 1; k < *count; k++)
				t[k - 1] = t[k];
			(*count)--;
			return 1;
		}
		return 0;
	}
	if (*count >= RTS_MAX_LISTENERS)
		return 0;
	t[(*count)++] = { cb, arg };
	return 1;
}

// Whether a subscriber of the list takes a message of the type about an
// object of family af (0: any) and logical router lr, while the current
// request is under way.
bool rts_topic_someone_takes(struct rts_topic_list *list, uint8_t af, uint8_t type, uint16_t lr);

#endif
