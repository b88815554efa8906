#ifndef _NETPFE_IFDL_IF_PFE_ES_WIRE_H_
#define _NETPFE_IFDL_IF_PFE_ES_WIRE_H_

// The SA download to the encryption-services engines: IF Management
// subtype 10, a 104-byte body, big-endian unless a field says otherwise.
#include <cstddef>
#include <cstdint>

inline constexpr uint16_t IF_MSG_ES_SA = 10;
inline constexpr uint8_t ES_SA_ADD = 1, ES_SA_DELETE = 2;

struct __attribute__((packed)) if_msg_es_sa_add {
	uint8_t ifd_index[4];
	uint8_t kind;
	uint8_t pad5[3];
	uint8_t spi[4];          // as stored: network order
	uint8_t aux_spi[4];
	uint8_t replay[4];       // 1: no window, 3: a 32-byte window, else 0
	uint8_t cookie[2];
	uint8_t peer[4];         // the tunnel's far end, its octets reversed
	uint8_t auth_inner[20];
	uint8_t auth_outer[20];
	uint8_t enc_key[24];
	uint8_t encap;           // 2 with an aux SPI, else 1 for AH, else 0
	uint8_t auth_key_len;    // bytes
	uint8_t auth_alg;
	uint8_t enc_key_len;     // bytes
	uint8_t enc_alg;
	uint8_t encrypt;         // 1 encrypt or pass-through, 0 decrypt
	uint8_t pad96;
	uint8_t has_enc;
	uint8_t one;
	uint8_t has_auth;
	uint8_t seq[4];          // an encrypt SA's sequence number
};
static_assert(sizeof(struct if_msg_es_sa_add) == 104, "an SA message is 104 bytes");
static_assert(offsetof(struct if_msg_es_sa_add, peer) == 22 && offsetof(struct if_msg_es_sa_add, enc_key) == 66 &&
    offsetof(struct if_msg_es_sa_add, encap) == 90 && offsetof(struct if_msg_es_sa_add, seq) == 100);

struct __attribute__((packed)) if_msg_es_sa_delete {
	uint8_t ifd_index[4];
	uint8_t kind;
	uint8_t pad5[3];
	uint8_t spi[4];
	uint8_t cookie[2];
	uint8_t peer[4];
	uint8_t encap;
	uint8_t rest[85];
};
static_assert(sizeof(struct if_msg_es_sa_delete) == 104, "an SA message is 104 bytes");
static_assert(offsetof(struct if_msg_es_sa_delete, peer) == 14 && offsetof(struct if_msg_es_sa_delete, encap) == 18);

// An SA's channel on one engine (subtypes 107 add, 108 delete), 12 bytes.
inline constexpr uint16_t IF_MSG_ES_IFL_CHANNEL_ADD = 107, IF_MSG_ES_IFL_CHANNEL_DELETE = 108;

struct __attribute__((packed)) if_msg_es_ifl_channel {
	uint8_t ifl_index[4];
	uint8_t encap_ifl_index[4];   // add: the unit the outer packets leave through, 0 none
	uint8_t channel[2];           // the SA's cookie
	uint8_t has_encap[2];         // add: 1 with an encapsulating unit
};
static_assert(sizeof(struct if_msg_es_ifl_channel) == 12, "a channel message is 12 bytes");

// The engines' crypto counts of a device (subtype 105).
inline constexpr uint16_t IF_MSG_ES_IFD_STATS = 105;

struct __attribute__((packed)) if_msg_es_ifd_stats_req {
	uint8_t ifd_index[4];
	uint8_t req_id[2];
	uint8_t pad[6];
};
static_assert(sizeof(struct if_msg_es_ifd_stats_req) == 12, "a crypto count request is 12 bytes");

struct __attribute__((packed)) if_msg_es_ifd_stats_reply {
	uint8_t ifd_index[4];
	uint8_t re_cnt[4];
	uint8_t auth_fail_cnt[4];
	uint8_t req_id[2];
	uint8_t pad[2];
};
static_assert(sizeof(struct if_msg_es_ifd_stats_reply) == 16, "a crypto count reply is 16 bytes");

// A unit's SA counts (subtype 106): asked with the family's two SA
// cookies, answered with the decrypt SA's failure and receive counts and
// the encrypt SA's transmit sequence number.
inline constexpr uint16_t IF_MSG_ES_IFL_SA_INFO = 106;

struct __attribute__((packed)) if_msg_es_ifl_sa_info_req {
	uint8_t ifd_index[4];
	uint8_t ifl_index[4];
	uint8_t req_id[2];
	uint8_t encrypt_cookie[2];
	uint8_t decrypt_cookie[2];
	uint8_t pad[2];
};
static_assert(sizeof(struct if_msg_es_ifl_sa_info_req) == 16, "an SA count request is 16 bytes");

struct __attribute__((packed)) if_msg_es_ifl_sa_info_reply {
	uint8_t ifd_index[4];
	uint8_t ifl_index[4];
	uint8_t fail_cnt[4];
	uint8_t rcv_num[4];
	uint8_t xmt_num[4];
	uint8_t encrypt_cookie[2];
	uint8_t decrypt_cookie[2];
	uint8_t req_id[2];
	uint8_t pad[2];
};
static_assert(sizeof(struct if_msg_es_ifl_sa_info_reply) == 28 &&
    offsetof(struct if_msg_es_ifl_sa_info_reply, req_id) == 24, "an SA count reply is 28 bytes, its id at 24");

// The device's statistics TLVs of the counts: now (89) and at the last
// clear (90), each two 32-bit counts.
inline constexpr uint16_t ES_TLV_CRYPTO = 89, ES_TLV_CRYPTO_CLEAR = 90, ES_TLV_STAT_TIME = 5;
inline constexpr uint32_t ES_STAT_TLV_LEN = 3 * (4 + 8);

#endif
