#ifndef _NETRTSOCK_RTSOCK_RT_LISTENERS_H_
#define _NETRTSOCK_RTSOCK_RT_LISTENERS_H_

// What the topics of routes, route tables, bindings and next hops share:
// a listener table of eight {callback, argument} entries with a count, and
// the scan that tells a socket reporter whether any subscriber takes a
// message before it is built.
//
// Giant guards every table and count.
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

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

// A socket reporter's message about an object, built by build with the
// operation and sequence 0, to the subscribers of a list with no
// logical-router restriction: nothing when none takes it; one that cannot
// be built is counted as missed (and logged for who, when given).
template <typename T>
void rts_topic_report(void *arg, uint8_t type, uint32_t filter_obj, int op, T *obj,
    int (*build)(int, uint32_t, const T *, struct mbuf **), const char *who)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (!rts_topic_someone_takes(list, 0, type, LR_ANY))
		return;
	struct mbuf *chain = nullptr;
	int error = build(op, 0, obj, &chain);
	if (error != 0 || chain == nullptr) {
		if (who != nullptr)
			log(LOG_ERR, "%s: Couldn't build message err = %d\n", who, error);
		rts_bumpseq(list, 0, type);
		return;
	}
	rts_input_idl(chain, 0, list, LR_ANY, filter_obj, obj);
}

#endif
