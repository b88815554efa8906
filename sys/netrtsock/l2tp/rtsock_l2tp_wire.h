#ifndef _NETRTSOCK_L2TP_RTSOCK_L2TP_WIRE_H_
#define _NETRTSOCK_L2TP_RTSOCK_L2TP_WIRE_H_

// Message type 56 as daemons and tools write it: the fixed part and the
// endpoints of its address area. Host order but for the endpoints.
#include <cstddef>
#include <cstdint>

inline constexpr uint8_t L2TPM_VERSION = 105;
inline constexpr uint32_t L2TPM_LEN = 80;            // the fixed part; replies' address area starts here
inline constexpr uint32_t L2TPM_OLD_MIN = 24;        // the smallest address offset of older senders
inline constexpr uint32_t L2TP_CFG_MAX = 512000;
inline constexpr uint8_t L2TP_AF_INET = 2;

inline constexpr uint8_t L2TP_SUB_TUNNEL = 1, L2TP_SUB_SESSION = 2, L2TP_SUB_TUN_GROUP = 3, L2TP_SUB_GLOBAL = 4,
			 L2TP_SUB_LAC_SESSION = 5, L2TP_SUB_LNS_SESSION = 6;

inline constexpr uint8_t IFS_TYPE_L2TP_TUNNEL = 30, IFS_TYPE_L2TP_SESSION = 31, IFS_TYPE_L2TP_TUN_GROUP = 32,
			 IFS_TYPE_L2TP_GLOBAL = 36;

// Message 56 as the daemon writes it (host order but for the endpoints).
struct __attribute__((packed)) l2tpm {
	uint32_t l2tpm_w0;
	uint8_t l2tpm_version, l2tpm_type, l2tpm_op, l2tpm_flags;
	uint32_t l2tpm_len, l2tpm_seq, l2tpm_w4;
	uint16_t l2tpm_addr_off;
	uint8_t l2tpm_r22, l2tpm_subtype;
	uint8_t l2tpm_r24[8];
	uint8_t l2tpm_af, l2tpm_r33;
	uint16_t l2tpm_pic_id;
	uint8_t l2tpm_pic_name_present, l2tpm_r37;
	uint16_t l2tpm_tun_grp_id, l2tpm_tun_id, l2tpm_sess_id;
	uint32_t l2tpm_cfg_len, l2tpm_cfg_ptr;
	uint8_t l2tpm_r52[16];
	uint32_t l2tpm_ifl_index;
	uint16_t l2tpm_peer_tun_id, l2tpm_peer_sess_id;
	uint8_t l2tpm_lns_flag, l2tpm_r77;
	uint16_t l2tpm_lns_rtb_id;
};
static_assert(sizeof(struct l2tpm) == L2TPM_LEN);
static_assert(offsetof(struct l2tpm, l2tpm_cfg_len) == 44 && offsetof(struct l2tpm, l2tpm_ifl_index) == 68);

// An endpoint of the address area: port and address in network order on
// the wire, host order once the handler has converted them.
struct __attribute__((packed)) l2tp_sin {
	uint8_t len, family;
	uint16_t port;
	uint32_t addr;
	uint8_t zero[8];
};
static_assert(sizeof(struct l2tp_sin) == 16);
inline constexpr uint32_t L2TP_ADDR_AREA = 2 * sizeof(struct l2tp_sin);

inline constexpr uint32_t L2TP_GLOBAL_MLEN = 80, L2TP_TUN_GROUP_MLEN = 80, L2TP_SESSION_MLEN = 96,
			  L2TP_TUNNEL_MLEN = 112;

// Message type 57: a services card's L2TP event, its body as the card
// sent it, zero-padded to a whole word.
inline constexpr uint8_t L2TP_EVENT_VERSION = 100;
inline constexpr uint32_t L2TP_EVENT_HDRLEN = 28;
struct __attribute__((packed)) l2tp_event_msg {
	uint32_t w0;
	uint8_t version, type, op, flags;
	uint32_t len, seq, w4;
	uint16_t data_off;
	uint8_t r22, r23;
	uint32_t data_len;
};
static_assert(sizeof(struct l2tp_event_msg) == L2TP_EVENT_HDRLEN);

#endif
