#ifndef _NETDEVRT_DEVRT_VAR_H_
#define _NETDEVRT_DEVRT_VAR_H_

// What the library's own files share.
#include "sys/malloc.h"
#include "sys/netdevrt/devrt.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_DEVRT);

struct devrt_properties {
	uint8_t device_id_based;
	uint32_t pfe_devices_per_member;
	uint32_t vc_devices_per_member;
};
extern struct devrt_properties devrt_properties;

extern struct devrt_process_info global_info;
extern uint32_t master_member_id, backup_member_id;
extern struct devrt_sysid master_member_sysid, backup_member_sysid;

// Allocation of the library: waits, and a null result is a broken invariant.
void *devrt_malloc(size_t size, const char *what);

// Port text "d/p(ifd,ifl) " of a port list appended to buf; false when it
// did not fit in len.
bool devrt_ports_text(char *buf, size_t len, const struct vc_port *ports, uint32_t n);

// Calls fn(record, a, b) on every record in table order, taking the next
// one first so that fn may free its record; stops at the first 0 and gives
// 0, else 1.
template <typename T, typename Next>
int devrt_table_walk(Next next, int (*fn)(T *, void *, void *), void *a, void *b)
{
	T *r = next(nullptr);
	while (r != nullptr) {
		T *following = next(r);
		if (fn(r, a, b) == 0)
			return 0;
		r = following;
	}
	return 1;
}

// One entry added to a view under construction. With strict set a broken
// limit stops the system; without, the result tells whether the entry fits.
bool devrt_entry_accumulate(struct devrt_entry *entry, struct devrt_process_info *info, bool strict);
static inline bool devrt_entry_fits(struct devrt_entry *e, struct devrt_process_info *info)
{
	return devrt_entry_accumulate(e, info, false);
}

#endif
