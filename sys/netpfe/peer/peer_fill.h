#ifndef _NETPFE_PEER_FILL_H_
#define _NETPFE_PEER_FILL_H_

// A peer's information record and statistics copies (peer_fill.cc).
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/types.h"

// The information record of one peer, host byte order.
inline constexpr uint32_t PFE_PEER_INFO_REC_LEN = 108528;
struct pfe_peer_info_rec {
	uint16_t index;
	uint16_t type;
	uint8_t pad0[4];
	struct pfe_rcv_info rcv;
	uint32_t attach_state;
	uint32_t mgmt_state;
	uint32_t event_time;
	uint32_t connect_time;
	uint32_t data1;
	uint32_t data2;
	uint32_t detach_count;
	uint32_t mgmt_addr;
	uint8_t sndbuf;
	uint8_t pad1;
	uint16_t vksid;
	uint32_t counts[8];   // attaches, downs, -, resyncs, -
	struct pfe_ipc_stat_pair ipc[PFE_IPC_NTYPES][PFE_IPC_NSUBTYPES];
	uint32_t conn[24];
	uint8_t conn_block[220];
	uint8_t pad2[4];
	uint32_t marker_refused;
};

// Identity only; the counters only for an attached peer.
void pfe_peer_fill_info(const struct pfe_peer_t *peer, struct pfe_peer_info_rec *rec);
void pfe_peer_fill_counters(const struct pfe_peer_t *peer, struct pfe_peer_info_rec *rec);
int pfe_peer_info_record(const struct pfe_peer_t *peer, struct pfe_peer_info_rec *rec);

// Copy len bytes of a statistics block (zero past the block's end, all zero
// when the peer never answered).
void pfe_peer_fill_traffic_stats(const struct pfe_peer_t *peer, void *dst, uint32_t len);
void pfe_peer_fill_option_stats(const struct pfe_peer_t *peer, void *dst, uint32_t len);
void pfe_peer_fill_icmp_stats(const struct pfe_peer_t *peer, void *dst, uint32_t len);
void pfe_peer_fill_icmp6_stats(const struct pfe_peer_t *peer, void *dst, uint32_t len);
void pfe_peer_fill_tail_drop_queue_stats(const struct pfe_peer_t *peer, void *dst, uint32_t len);
void pfe_peer_fill_fabric_stats(const struct pfe_peer_t *peer, void *dst, uint32_t len);
void pfe_peer_fill_multicast_queue_stats(const struct pfe_peer_t *peer, void *dst, uint32_t len, uint32_t queue);
void pfe_peer_fill_cpu_queue_stats(const struct pfe_peer_t *peer, void *dst, uint32_t len, uint32_t queue);

// Platform facts of a multi-chassis system: engines per line-card chassis
// (the hook, else FPC slots over chassis slots) and TNP addresses that
// travel byte-swapped with bit 31 set.
struct pfe_peer_lcc_layout {
	uint32_t (*max_pfe_per_lcc)(void);
	uint32_t max_fpc_slots, max_lcc_slots;
	uint8_t tnp_swapped;
};
extern struct pfe_peer_lcc_layout pfe_peer_lcc_layout;
uint32_t pfe_peer_pfe_per_lcc(void);
uint32_t pfe_peer_tnp_wire(uint32_t addr);
// The TNP address of engine fpc behind its chassis's routing engine of type
// type: 0, or 2 when that engine is not ready for host packets.
int pfe_peer_get_active_addr_from_proxy(uint32_t type, uint32_t fpc, uint32_t *addr);

#endif
