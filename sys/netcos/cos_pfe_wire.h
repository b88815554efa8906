#ifndef _NETCOS_COS_PFE_WIRE_H_
#define _NETCOS_COS_PFE_WIRE_H_

// What class of service sends the engines and cards (major type 15),
// big-endian on the wire. Only the layouts: world-neutral, so that fesim
// decodes what it is sent with them.
#include <cstdint>

inline constexpr uint16_t COS_IPC_TYPE = 15;
inline constexpr uint16_t COS_IPC_GET_CAPABILITIES = 1, COS_IPC_CLEAR_CONFIG = 2, COS_IPC_CLASS_TABLE = 3,
			  COS_IPC_CLASS_TO_IFL = 4, COS_IPC_SCHED_POLICY = 5, COS_IPC_RED_DROP = 6,
			  COS_IPC_REWRITE_TABLE = 7, COS_IPC_REWRITE_ASSIGN = 8, COS_IPC_FIXED_CLASS = 9,
			  COS_IPC_FABRIC_STATS = 11, COS_IPC_POLICER_TO_IFL = 12, COS_IPC_SHAPER_TO_IFL = 13,
			  COS_IPC_SCHED_POLICY_QUERY = 27, COS_IPC_RED_DROP_QUERY = 29, COS_IPC_VOQ_STATS = 31,
			  COS_IPC_GLOBAL = 22, COS_IPC_FRAGMAP_TABLE = 25, COS_IPC_FRAGMAP_TO_IFL = 26;

// The action a message carries.
inline constexpr uint16_t COS_ACTION_ADD = 0, COS_ACTION_DELETE = 1, COS_ACTION_CHANGE = 2;

// A unit's shaper (subtype 13) or policer (subtype 12).
struct cos_ifl_rate_msg {
	uint8_t ifl_index[4];
	uint8_t ifd_index[4];
	uint8_t bandwidth[4];
	uint8_t burst[4];
	uint8_t action[2];
	uint8_t zero[2];
} __attribute__((packed));
static_assert(sizeof(struct cos_ifl_rate_msg) == 20, "a rate binding is 20 bytes");

inline constexpr uint32_t COS_CLEAR_CONFIG_LEN = 4;

// The capability query (subtype 1): four zero bytes; its reply, a u32 value.
inline constexpr uint32_t COS_CAP_QUERY_LEN = 4, COS_CAP_REPLY_LEN = 4;

// The statistics queries carry the request's id out and back; each reply
// also carries the relay peer index the master writes when it forwards.

// VOQ statistics query (subtype 31).
struct cos_voq_query {
	uint8_t dst_port[4];
	uint8_t req_id[2];
	uint8_t src_fpc;
	uint8_t zero;
} __attribute__((packed));
static_assert(sizeof(struct cos_voq_query) == 8, "a VOQ query is 8 bytes");

// A VOQ reply: the header, then the entries of the valid groups in order.
inline constexpr uint32_t COS_VOQ_GROUPS = 4, COS_VOQ_GROUP_MAX = 8;
struct cos_voq_group {
	uint8_t valid;                       // 1: this engine reported
	uint8_t spare;
	uint8_t count;
} __attribute__((packed));
struct cos_voq_reply {
	uint8_t dst_port[4];
	struct cos_voq_group groups[COS_VOQ_GROUPS];
	uint8_t opaque[12];
	uint8_t req_id[2];
	uint8_t relay_peer[2];
	uint8_t opaque2;
	uint8_t nentries;
	uint8_t src_fpc;
	uint8_t opaque3;
} __attribute__((packed));
static_assert(sizeof(struct cos_voq_reply) == 36, "a VOQ reply header is 36 bytes");
struct cos_voq_entry {
	uint8_t u64_1[8];
	uint8_t u64_2[8];
	uint8_t u32_3[4];
	uint8_t u32_4[4];
} __attribute__((packed));
static_assert(sizeof(struct cos_voq_entry) == 24, "a VOQ entry is 24 bytes");

// Fabric-queue statistics query (subtype 11) and its reply, one per
// destination FPC; the last FPC's reply without more-to-follow ends an
// engine's answer.
struct cos_fq_query {
	uint8_t req_id[2];
	uint8_t zero[2];
} __attribute__((packed));
static_assert(sizeof(struct cos_fq_query) == 4, "a fabric-queue query is 4 bytes");
inline constexpr uint32_t COS_FQ_COUNTERS = 24;
struct cos_fq_reply {
	uint8_t dst_fpc[4];
	uint8_t src_fpc[4];
	uint8_t counters[2][COS_FQ_COUNTERS][8];
	uint8_t pfe[2];
	uint8_t nblocks[2];
	uint8_t req_id[2];
	uint8_t relay_peer[2];
	uint8_t more;
} __attribute__((packed));
static_assert(sizeof(struct cos_fq_reply) == 401, "a fabric-queue reply is 401 bytes");

// RED drop profile query and reply (subtype 29); a reply's 8-byte
// entries follow the header.
struct cos_red_query {
	uint8_t profile[2];
	uint8_t op[2];
	uint8_t nentries[2];
	uint8_t zero[2];
	uint8_t send_mask[4];
	uint8_t req_id[2];
	uint8_t relay_peer[2];
} __attribute__((packed));
static_assert(sizeof(struct cos_red_query) == 16, "a RED drop query is 16 bytes");
inline constexpr uint32_t COS_RED_ENTRY_LEN = 8;

// Scheduler-policy query and reply (subtype 27): the policy record, its
// 56-byte queue entries behind it in a reply. The query sets only the
// device, the unit (0xffffffff: the whole device), the send mask and the
// request id.
struct cos_policy_query {
	uint8_t policy_type[4];
	uint8_t rshape_type, rdb_type;       // remaining shaping and delay-buffer types
	uint8_t spare6[2];
	uint8_t ifd_index[4];
	uint8_t ifl_index[4];
	uint8_t vc_index[4];
	uint8_t service[4];
	uint8_t nqueues[4];
	uint8_t instance[4];
	uint8_t excess_type[4];
	uint8_t w36[2][4];
	uint8_t cos_flags[2];
	uint8_t h46[2];
	uint8_t send_mask[4];
	uint8_t req_id[2];
	uint8_t relay_peer[2];
	uint8_t guaranteed_rate[8];
	uint8_t delay_buffer_rate[8];
	uint8_t w72[4];
	uint8_t bytes76[4];
	uint8_t delay_buffer_time[8];
	uint8_t remaining_rates[3][8];       // shaping, guaranteed, delay buffer
	uint8_t excess_rate[8];
} __attribute__((packed));
static_assert(sizeof(struct cos_policy_query) == 120, "a scheduler-policy record is 120 bytes");
// A queue of the reply.
struct cos_policy_queue_answer {
	uint8_t value[8];
	uint8_t w[4][4];
	uint8_t h[5][2];
	uint8_t bytes34[6];                  // the kind at byte 36
	uint8_t t[8][2];
} __attribute__((packed));
static_assert(sizeof(struct cos_policy_queue_answer) == 56, "a scheduler-policy queue is 56 bytes");
inline constexpr uint32_t COS_POLICY_QUEUE_LEN = 56;

#endif
