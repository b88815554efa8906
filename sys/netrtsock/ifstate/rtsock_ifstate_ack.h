#ifndef _NETRTSOCK_RTSOCK_IFSTATE_ACK_H_
#define _NETRTSOCK_RTSOCK_IFSTATE_ACK_H_

// Acknowledgement expectations on ifstate records: the ack mask of clients
// that were handed a record and have not yet confirmed it. While any bit is
// set the record holds one extra client reference.
//
// Everything here runs under Giant, held by the callers.
#include "lib/libifstate/rtsock_ifstate.h"

// 0, or ENOBUFS when the client's bit could not be had: then nothing changed.
int rts_ifstate_set_ack_expected(struct rts_ifstate *ifs, struct rts_ifstate_client *client, int warn);
void rts_ifstate_clear_client_ack_mask(struct rts_ifstate *ifs, struct rts_ifstate_client *client);
void rts_ifstate_try_release_resources(struct rts_ifstate_client *client, struct rts_ifstate *ifs);
void rts_ifstate_clear_client_ack(struct rts_ifstate_client *client, struct rts_ifstate *start, int clear_ops);
int rts_ifstate_ack(struct rts_ifstate *ifs);
void ifstate_nh_ack_notify(struct rts_ifstate *ifs);

extern int rts_ifs_mbb_ack_disable;
extern int ku_acks_debug_enable;

// What the acknowledgement paths need of the peer layer (null: no backup
// routing engine, nobody is the backup's client).
struct rts_ack_peer_ops {
	int (*slave_peer_exists)(uint16_t vksid);
	int (*ifclient_is_slave)(struct rts_ifstate_client *client);
};
extern struct rts_ack_peer_ops rts_ack_peer_hooks;

// The next-hop layer's side: told when a next hop's last acknowledgement
// arrived (null until that layer registers).
struct rts_nh_ack_ops {
	int (*process_ack)(struct rts_ifstate *ifs);   // rts_rnh_ifstate_process_ack
	// After process_ack: 0 the next hop is gone, else 1; then the
	// multicast follow-up (mnh_ifstate_nh_ack) is the layer's own.
	void (*mcast_ack)(struct rts_ifstate *ifs);
};
extern struct rts_nh_ack_ops rts_nh_ack_hooks;

void rts_ifstate_ack_init(void);

#endif
