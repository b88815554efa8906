// ES-IS and IS-IS frames: the checks made on the way to the daemons.
#pragma once

#include "sys/netiso/iso.h"

struct mbuf;

// Counters of esis_stat, in their exported order.
enum esis_counter : int {
	ESIS_TAKEN = 0, ESIS_SDL_REFUSED, ESIS_BADHLEN, ESIS_ACCEPTED, ESIS_NOPROTO, ESIS_SENDERR,
	ESIS_SBFULL, ESIS_NOTDELIVERED, ESIS_NOCOPY, ESIS_UNUSED9, ESIS_NOISO, ESIS_BADCSUM, ESIS_BADVERS,
	ESIS_BADTYPE, ESIS_TOOSHORT,
};
extern uint32_t esis_stat[ESIS_STAT_COUNT];

inline constexpr uint8_t ESIS_ESH = 2, ESIS_ISH = 4, ESIS_RD = 6;
inline constexpr int ESIS_HDR_MIN = 9, ESIS_HDR_MAX = 254;

// The network-layer header of a frame whose link header is gone: 0 with
// the whole header in the first mbuf, -1 when the frame was dropped (and
// counted; *mp none).
int esis_check_frame(struct mbuf **mp);

// The light checks of an ES-IS PDU, which only count: the counter of the
// first that failed, or 0.
int esis_check(const struct mbuf *m);

struct ifqueue;
extern struct ifqueue esisintrq;
extern int iso_max_intr_pkts;
extern uint32_t iso_systype;

void esis_init(void);
void esisintr(struct mbuf *);
// Queues a whole ISO frame, link header in front, for the daemons; the
// frame is consumed.
void esis_enqueue(struct mbuf *m);
// The same, ENOBUFS (the PDU freed and counted) when the queue is full.
int esis_try_enqueue(struct mbuf *m);
int esis_input(struct mbuf *m, struct iso_sdl *sdl);
int isis_input(struct mbuf *m, struct iso_sdl *sdl);
int esis_isis_input(struct mbuf *m, const struct iso_sdl *sdl, int proto);
