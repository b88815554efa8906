#ifndef _NETPFE_FEAT_L2TP_PIC_H_
#define _NETPFE_FEAT_L2TP_PIC_H_

// The L2TP configuration records to the services cards (major type 24).
#include <cstdint>

#include "sys/netpfe/peer/pfe_peer.h"

inline constexpr uint16_t L2TP_IPC_TYPE = 24;
inline constexpr uint16_t L2TP_IPC_TUN_GROUP = 1, L2TP_IPC_TUNNEL = 2, L2TP_IPC_SESSION = 3, L2TP_IPC_GLOBAL = 4;

// Bodies, big-endian; the configuration follows each.
struct __attribute__((packed)) l2tp_ipc_tun_group {
	uint8_t version[2], op, zero;
	uint8_t tun_grp_id[2], cfg_len[2];
};
static_assert(sizeof(struct l2tp_ipc_tun_group) == 8);
struct __attribute__((packed)) l2tp_ipc_tunnel {
	uint8_t version[2], op, zero;
	uint8_t lns_addr[4], lac_addr[4];
	uint8_t tun_grp_id[2], tun_id[2], lns_port[2], lac_port[2], cfg_len[2], zero2[2];
};
static_assert(sizeof(struct l2tp_ipc_tunnel) == 24);
struct __attribute__((packed)) l2tp_ipc_session {
	uint8_t version[2], op, zero;
	uint8_t lns_addr[4];
	uint8_t tun_grp_id[2], tun_id[2], sess_id[2], cfg_len[2];
};
static_assert(sizeof(struct l2tp_ipc_session) == 16);
struct __attribute__((packed)) l2tp_ipc_global {
	uint8_t version[2], cfg_len[2], op, zero[3];
};
static_assert(sizeof(struct l2tp_ipc_global) == 8);

void l2tp_peer_update_register(peer_update_slot_t *vec);

#endif
