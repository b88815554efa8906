#ifndef _NETPFE_IFMEDIA_IF_PFE_TAP_H_
#define _NETPFE_IFMEDIA_IF_PFE_TAP_H_

// The tap device: the one pseudo device through which the forwarding
// engines hand up packets they did not forward (multicast on the wrong
// unit, rejected packets whose sender is told), and the count of the
// parties that want them, which sets the engines' discard-sample mode.
//
// Locks: none of their own; configuration and counters change in the
// routing-socket writer's thread (Giant), the input only reads routes.
#include "sys/netpfe/ifmedia/if_pfe_tap_wire.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct iff_t;
struct mbuf;
struct module;
struct pfe_peer_t;
struct rts_sysconf_msg_rec;
struct moduledata;

inline constexpr uint16_t TAP_IFD_INDEX = 12;
inline constexpr uint32_t SYSCONF_TAP_SLOT = 1;

// Listener kinds: counted only, discard sampling and mismatch listeners,
// tap units.
inline constexpr uint32_t TAP_LISTENER_COUNTED = 0, TAP_LISTENER_SAMPLE = 1, TAP_LISTENER_UNIT = 2;
inline constexpr uint32_t TAP_LISTENER_TYPES = 3;

// Words of the router statistics (rtr_stats) the tap input counts in.
inline constexpr int RTR_STAT_TAP_IN = 2;
inline constexpr int RTR_STAT_TAP_NO_ROUTE = 3;
inline constexpr int RTR_STAT_TAP_MATCH = 4;
inline constexpr int RTR_STAT_TAP_NOT_ELIGIBLE = 5;

// Packet tag of a rejected frame: its first byte the reject code.
inline constexpr int PACKET_TAG_TAP_REJECT = 57;

extern struct ifd_t if_pfe_tap_ifd;
extern uint32_t if_pfe_tap_type_listeners[TAP_LISTENER_TYPES];
extern uint32_t if_pfe_tap_listeners;
extern struct moduledata if_pfe_tap_mod;

int if_pfe_tap_modevent(struct module *mod, int event, void *attach);
int if_pfe_tap_attach(void);
void if_pfe_tap_add_listener(uint32_t type);
void if_pfe_tap_remove_listener(uint32_t type);
void if_pfe_tap_ifmismatch_register(int op);
// The mode the engines are told: 2 with a tap unit, else 1 with a
// sampling listener, else 0.
uint8_t if_pfe_tap_discard_sample_mode(void);
void if_pfe_tap_discard_sample_set(const struct rts_sysconf_msg_rec *req);
int if_pfe_tap_discard_sample_get(struct rts_sysconf_msg_rec *reply, struct mbuf **chain);
int rt_msg_discard_sample(struct pfe_peer_t *peer);
int if_pfe_tap_ifdconfig(struct ifd_t *ifd, int op, void *req);
int if_pfe_tap_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int if_pfe_tap_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
// Consumes the packet (proto: the TTP protocol byte).
void if_pfe_tap_input(uint8_t proto, struct mbuf *m);

#endif
