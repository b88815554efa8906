#ifndef _NET_DFW_DFW_IMAGE_H_
#define _NET_DFW_DFW_IMAGE_H_

// The compiled filter program image as a daemon writes it and the engines
// receive it: the header, its entries and the text word encoding. Only the
// layouts; world-neutral, so the image assembler of the tests and tools
// builds with it.
#include <cstddef>
#include <cstdint>

// ---- The image -------------------------------------------------------------

inline constexpr uint32_t DPH_MAGIC = 0xfed2beef, DPH_MAGIC_SWAPPED = 0xefbed2fe;
inline constexpr uint32_t DPH_SIZE = 344, DPA_SIZE = 52, DPR_SIZE = 136, DPC_SIZE = 144, DPP_SIZE = 176;
inline constexpr uint8_t DPH_FORMAT_VERSION = 2;
inline constexpr uint8_t DPH_TARGET_UNCHECKED = 2;     // not walked, not run here
inline constexpr uint8_t DPH_F_SHARED_POLICERS = 0x01, DPH_F_COMPACT = 0x10, DPH_F_NO_GETNEXT = 0x20;
inline constexpr uint8_t DPH_F2_SHARED_POLICERS = 0x01;
inline constexpr uint8_t DPH_PROTO_INET = 2, DPH_PROTO_INET6 = 3;
inline constexpr int DFW_NAME_LEN = 128;

struct __attribute__((packed)) dph {
	uint32_t dph_magic;
	uint8_t dph_target;
	uint8_t dph_version;           // low nibble format, high nibble chip
	uint8_t dph_flags;
	uint8_t pad7[2];
	uint8_t dph_noclear;
	uint8_t dph_proto;
	char dph_name[DFW_NAME_LEN];
	uint8_t dph_digest[16];
	char dph_suffix[129];
	uint32_t dph_action_len;
	uint32_t dph_ri_len;
	uint32_t dph_spare1;
	uint32_t dph_spare2;
	uint32_t dph_aux2_len;
	uint32_t dph_counter_len;
	uint32_t dph_policer_len;
	uint32_t dph_aux1_len;
	uint32_t dph_dir_len;
	uint32_t dph_aux3_len;
	uint8_t dph_spare3[4];
	uint32_t dph_text_len;
	uint32_t dph_tail_len;
	uint8_t dph_flags2;
	uint8_t pad337[7];
};
static_assert(sizeof(struct dph) == DPH_SIZE, "the image header is 344 bytes");
static_assert(__builtin_offsetof(struct dph, dph_action_len) == 284, "lengths from 284");
static_assert(__builtin_offsetof(struct dph, dph_text_len) == 328, "text length at 328");

inline constexpr uint32_t DPA_COUNT = 0x0001, DPA_LOG = 0x0002, DPA_MARK = 0x0004, DPA_ALERT = 0x0008,
			  DPA_POLICE = 0x0010, DPA_SET_DSCP = 0x1000, DPA_ACTIVITY = 0x4000;
inline constexpr uint8_t DPA_F2_CLASS = 0x40;
inline constexpr uint8_t DPA_ACCEPT = 0, DPA_DISCARD = 1, DPA_REJECT = 2, DPA_ROUTING_INSTANCE = 3,
			 DPA_NEXT_TERM = 4, DPA_KIND_MAX = 11;

struct __attribute__((packed)) dpa {
	uint8_t dpa_kind;
	uint8_t dpa_flags2;
	uint8_t dpa_class;
	uint8_t pad3;
	uint8_t dpa_code;
	uint8_t pad5[3];
	uint32_t dpa_flags;
	uint32_t dpa_next;
	uint32_t dpa_counter;
	uint32_t dpa_policer;
	uint32_t dpa_ri;
	uint32_t spare28[3];
	uint32_t dpa_term_off;
	uint32_t spare44;
	uint8_t dpa_dscp;
	uint8_t pad49[3];
};
static_assert(sizeof(struct dpa) == DPA_SIZE, "an action entry is 52 bytes");

inline constexpr uint8_t DPR_KIND_INSTANCE = 8;
struct __attribute__((packed)) dpr {
	uint8_t pad0[4];
	uint8_t dpr_kind;
	uint8_t dpr_ref[131];
};
static_assert(sizeof(struct dpr) == DPR_SIZE, "a routing-instance entry is 136 bytes");

struct __attribute__((packed)) dpc {
	uint8_t pad0[3];
	uint8_t dpc_name_len;
	char dpc_name[DFW_NAME_LEN];
	uint32_t dpc_packets;
	uint32_t dpc_bytes;
	uint32_t dpc_spare;
};
static_assert(sizeof(struct dpc) == DPC_SIZE, "a counter entry is 144 bytes");

inline constexpr uint8_t DPP_F_PERCENT = 0x02, DPP_F_SHARED = 0x08 | 0x10 | 0x80, DPP_F_NEVER_DISCARD = 0x20;
struct __attribute__((packed)) dpp {
	uint64_t dpp_rate;
	uint64_t dpp_burst;
	uint32_t spare16;
	uint8_t pad20[7];
	uint8_t dpp_name_len;
	char dpp_name[DFW_NAME_LEN];
	uint8_t dpp_nodiscard;
	uint8_t pad157;
	uint8_t dpp_flags;
	uint8_t pad159[17];
};
static_assert(sizeof(struct dpp) == DPP_SIZE, "a policer definition is 176 bytes");

// Text word classes and instruction marks.
inline constexpr uint32_t DFW_TERM_DISCARD = 4, DFW_TERM_ACTION = 8, DFW_RESULT_NONE = 12;
inline constexpr uint32_t DFW_NO_NODE = 511;
inline constexpr uint16_t DFW_MARK_KIND = 0xc000, DFW_MARK_INSN = 0x4000, DFW_MARK_TREE = 0x8000,
			  DFW_MARK_TERM = 0xc000;

// A text or directory word: the sections after the auxiliary ones need not
// be word-aligned.
struct __attribute__((packed)) dfw_word {
	uint32_t v;
};

// A counter or policer record of a statistics reply.
struct __attribute__((packed)) dfw_counter_rec {
	char name[128];
	uint8_t name_nul[4];       // the NUL of a 128-byte name, else zero
	uint8_t kind;              // 132: 0 counter, 1 policer
	uint8_t pad133;
	uint8_t name_len;          // 134: with its NUL
	uint8_t which;             // 135: policer: 0 out of profile, 1 offered, 2 passed
	uint8_t pad136[4];
	uint64_t packets;          // 140
	uint64_t bytes;            // 148
};
static_assert(sizeof(struct dfw_counter_rec) == 156, "a counter record is 156 bytes");
static_assert(offsetof(struct dfw_counter_rec, packets) == 140);


// A packet log entry as a log reply carries it (the ring's entry with its
// index and the word at 24 in host order, its time since the epoch).
struct __attribute__((packed)) dfw_log_rec {
	uint8_t family;
	uint8_t action;
	uint8_t pad2[2];
	uint32_t index;
	uint64_t time;                 // microseconds since the epoch
	uint8_t code;
	uint8_t summary[7];            // 17: group; 18, 19: length; 20, 21
	uint32_t rcv;                  // 24: the receiving unit's index
	uint8_t rest[44];              // 28: addresses, protocol, ports...
};
static_assert(sizeof(struct dfw_log_rec) == 72, "a log entry is 72 bytes");

#endif
