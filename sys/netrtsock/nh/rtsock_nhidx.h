#ifndef _NETRTSOCK_RTSOCK_NHIDX_H_
#define _NETRTSOCK_RTSOCK_NHIDX_H_

// Next-hop acknowledgement indexes for the synchronisation daemon (plain
// type 100). The lists live with the next-hop download, which fills this
// table when it starts; an empty table reads as a platform without them.
#include <cstdint>

struct mbuf;
struct routecb;

struct rts_nhidx_ops {
	bool (*active)(void);          // the platform keeps the lists
	bool (*table_ready)(void);     // the index table exists
	uint32_t (*count)(uint8_t list);
	int (*take)(uint8_t list, uint32_t *index);   // the list's next index, handed out once
	// The table's entry after index: 0 with its index and flags, ENOENT past the last.
	int (*next)(uint32_t after, uint32_t *index, uint16_t *flags);
	void (*clear)(void);           // both lists emptied
};
extern struct rts_nhidx_ops rts_nhidx_ops;

// The table's flag of an index on the free list.
inline constexpr uint16_t RTS_NHIDX_FREE_FLAG = 0x10;

int rts_residxmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);
int rts_nhidxmproc(struct mbuf *m, struct mbuf **mp);

#endif
