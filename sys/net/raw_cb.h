#ifndef _NET_RAW_CB_H_
#define _NET_RAW_CB_H_

// Generic raw sockets: a control block per socket on one list, and input
// that hands a message to every socket of its family and protocol. The
// owning family allocates the block (M_PCB) and sets it before attach.
#include "sys/sys/queue.h"
#include "sys/sys/types.h"

struct mbuf;
struct socket;
struct sockaddr;
struct mtx;
struct pr_usrreqs;

struct rawcb {
	LIST_ENTRY(rawcb) list;         // (r) on rawcb_list
	struct socket *rcb_socket;      // (c)
	struct sockaddr *rcb_faddr;     // foreign address while a send names one
	struct sockaddr *rcb_laddr;     // bound address
	int16_t rcb_family;             // (c) the socket's domain
	int16_t rcb_protocol;           // (c) 0 matches every protocol
};

// What raw_input matches a message by.
struct sockproto {
	uint16_t sp_family;
	uint16_t sp_protocol;
};

inline constexpr uint32_t RAWSNDQ = 8192;
inline constexpr uint32_t RAWRCVQ = 8192;

LIST_HEAD(rawcb_list_head, rawcb);
extern struct rawcb_list_head rawcb_list;   // (r)
extern struct mtx rawcb_mtx;                // "rawcb": (r)

static inline struct rawcb *sotorawcb(struct socket *so);

int raw_attach(struct socket *so, int proto);
void raw_detach(struct rawcb *rp);
void raw_disconnect(struct rawcb *rp);
void raw_ctlinput(int cmd, struct sockaddr *arg, void *dummy);
void raw_input(struct mbuf *m0, const struct sockproto *proto, const struct sockaddr *src,
    const struct sockaddr *dst);
void raw_init(void);

extern struct pr_usrreqs raw_usrreqs;

#include "sys/sys/socketvar.h"
static inline struct rawcb *sotorawcb(struct socket *so)
{
	return static_cast<struct rawcb *>(so->so_pcb);
}

#endif
