#ifndef _NETPFE_FEAT_MONITOR_PFE_H_
#define _NETPFE_FEAT_MONITOR_PFE_H_

// The kernel's traffic-monitoring instances by output unit, their
// configuration messages to the engines and cards (peer type 19, update
// slot 19), and the engines' monitoring-state queries and replies.
#include "sys/netrtsock/sample/rtsock_monitor.h"

struct ifd_t;
struct ifl_t;
struct pfe_peer_t;
struct rts_ifstate_ident;

extern struct patroot *monitor_out_intf_root;

void pfe_monitor_init(void);
int pfe_monitor_request(const uint8_t *msg, uint32_t len, struct mon_node **out);
void set_monitoring_params(const uint8_t *msg, struct mon_node *n, struct ifd_t *ifd, struct ifl_t *ifl, int op);
uint32_t get_monitoring_params(uint8_t *msg, const struct mon_node *n);
int monitor_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int send_monitor(struct ifl_t *ifl, int op);
void monitor_pfe_lock(void);
void monitor_pfe_unlock(void);
// The engines' configuration body of an instance's identity, big-endian.
void mon_cfg_fill(struct mon_cfg_body *b, const struct mon_ident *id);

int pfe_monitor_state_request(const uint8_t *msg, uint32_t len, struct socket *so, struct mbuf *req);
int mon_pfe_msg_handler(const uint8_t *msg, int slot);

#endif
