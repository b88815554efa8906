#ifndef _NETEIO_EIO_H_
#define _NETEIO_EIO_H_

// The eio family: user-space daemons' raw Ethernet frames of the management
// bridge. All eio sockets together are one protocol client of the bridge; a
// frame the bridge switches to it is queued on the newest socket of the
// frame's priority.
#include "sys/netmbridge/if_bme.h"
#include "sys/sys/queue.h"
#include "sys/sys/types.h"

struct ifd_t;
struct mbuf;
struct socket;
struct mtx;

struct eio_pcb {
	LIST_ENTRY(eio_pcb) link;
	struct socket *so;
	struct ifd_t *ifd;        // null until bound
	uint8_t prio;             // 1: the high-priority queue
};

LIST_HEAD(eio_pcb_head, eio_pcb);
extern struct eio_pcb_head eio_pcb_list;
extern struct mtx eio_pcb_listlock;
extern int eio_bmeb_cid;
extern int eio_high_prio_in, eio_high_prio_drops, eio_low_prio_in, eio_low_prio_drops;

inline constexpr uint32_t EIO_BMEB_MTU = 10240;
inline constexpr uint32_t EIO_BMEB_ROLES = 0x14;
inline constexpr long EIO_SPACE = 512 * 1024;

void eio_init(void);
int eio_bmeb_registration(void);
int eio_bmeb_callback(void *ctx, struct mbuf *m, void *arg);
int eio_input(struct mbuf *m, uint8_t prio);

#endif
