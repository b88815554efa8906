#ifndef _NETPFE_IFMEDIA_IF_PFE_DSL_H_
#define _NETPFE_IFMEDIA_IF_PFE_DSL_H_

// ADSL and SHDSL ports: the shared part of their download that the
// loadable media modules call. A port's configuration, line counters,
// line status and alarm word live in the module's device records; these
// operations fill them from the daemon's configuration items and the
// engines' line information replies.
//
// The records, wire layouts and decoders (if_pfe_dsl_decode.cc) include
// only sys/sys, so that their fuzz target builds without the kernel; the
// operations on devices are in if_pfe_dsl.cc.
#include "sys/sys/types.h"

struct ifd_t;
struct pfestat_req;

// Engine message subtypes (IF management): line information.
inline constexpr uint16_t IF_MSG_DSL_GET_INFO = 150;
inline constexpr uint16_t IF_MSG_SHDSL_GET_INFO = 159;

// ---- configuration

struct dsl_config {
	uint16_t mode;         // ADSL mode
	uint8_t opt51;         // set by record opcode 51
	uint8_t spare;
};
static_assert(sizeof(struct dsl_config) == 4);

// Configuration TLV types and their record opcodes.
inline constexpr uint16_t DSL_TLV_RECORDS = 121;
inline constexpr uint16_t DSL_TLV_CONFIG = 122;
inline constexpr uint16_t DSL_OP_OPT51 = 51;
inline constexpr uint16_t DSL_OP_MODE = 301;
inline constexpr uint32_t DSL_TLV_HDR = 4;

// Whether an ADSL mode is accepted on a PIC type.
bool dsl_mode_pic_ok(uint32_t mode, uint32_t pic_type);

// What applying a configuration TLV met, for the caller's log lines.
enum dsl_tlv_event {
	DSL_TLV_BAD_LEN,        // type 122 of the wrong length (value: length less the header)
	DSL_TLV_MODE_MISMATCH,  // mode refused on the PIC type (value: the mode)
	DSL_TLV_BAD_OPCODE,     // unknown record opcode (value: the opcode)
	DSL_TLV_BAD_TYPE,       // unknown TLV type (value: the type)
};
typedef void (*dsl_tlv_report_t)(void *arg, enum dsl_tlv_event ev, uint32_t value);

// Applies one TLV (header and value in host order, `len` the bytes the
// caller holds of it) to cfg: 0, or 22 when the TLV or a record failed.
// The TLV's own length is trusted only as far as `len` reaches.
int dsl_config_tlv_apply(uint32_t type, const uint8_t *tlv, uint32_t len, uint32_t pic_type, struct dsl_config *cfg,
    dsl_tlv_report_t report, void *arg);

// ---- line information

// Request, both subtypes; big-endian.
struct __attribute__((packed)) dsl_info_req {
	uint32_t ifd_index;
	uint16_t req_id;
	uint16_t zero16;
	uint32_t zero32;
};
static_assert(sizeof(struct dsl_info_req) == 12);

// ADSL reply body (subtype 150), big-endian on the wire; the decoder
// hands back the same layout in host order.
struct __attribute__((packed)) dsl_info_reply {
	uint32_t ifd_index;
	uint16_t req_id;
	uint16_t w6;
	uint32_t c32[22];
	uint64_t c64[20];
	uint16_t s256[2];
	uint8_t b260[8];
	uint32_t w268[6];       // the fifth is the last counter
	uint8_t b292[10];
	uint8_t b302[98];       // groups of 8, 16, 32, 8, 16, 9 and 9 bytes
	uint8_t b400[7];
	uint8_t pad407;
	uint16_t s408;
};
static_assert(sizeof(struct dsl_info_reply) == 410);
static_assert(__builtin_offsetof(struct dsl_info_reply, c32) == 8 && __builtin_offsetof(struct dsl_info_reply, c64) == 96);
static_assert(__builtin_offsetof(struct dsl_info_reply, s256) == 256 && __builtin_offsetof(struct dsl_info_reply, b260) == 260);
static_assert(__builtin_offsetof(struct dsl_info_reply, w268) == 268 && __builtin_offsetof(struct dsl_info_reply, b292) == 292);
static_assert(__builtin_offsetof(struct dsl_info_reply, b302) == 302 && __builtin_offsetof(struct dsl_info_reply, b400) == 400);
static_assert(__builtin_offsetof(struct dsl_info_reply, s408) == 408);

// SHDSL reply body (subtype 159), big-endian on the wire.
struct __attribute__((packed)) shdsl_info_reply {
	uint32_t ifd_index;
	uint16_t req_id;
	uint16_t w6;
	uint32_t c1_14[14];
	uint32_t c19_20[2];
	uint64_t c15_16[2];
	uint32_t c17_18[2];
	uint16_t s96;
	uint16_t s98[31];
	uint16_t s160[3][2];
	uint16_t s172;
	uint16_t s174[2];
	uint16_t s178[4];
	uint8_t b186[4];
	uint8_t pad190[10];
	uint8_t b200[4];        // bytes 200, 201 and 203; 202 unused
	uint8_t b204[7];
	uint8_t b211;
	uint16_t s212[4];       // 212, 214, 216, 218
	uint16_t s220[3];
	uint16_t s226;
	uint8_t pad228[4];
	uint32_t c21;
};
static_assert(sizeof(struct shdsl_info_reply) == 236);
static_assert(__builtin_offsetof(struct shdsl_info_reply, c19_20) == 64 && __builtin_offsetof(struct shdsl_info_reply, c15_16) == 72);
static_assert(__builtin_offsetof(struct shdsl_info_reply, c17_18) == 88 && __builtin_offsetof(struct shdsl_info_reply, s96) == 96);
static_assert(__builtin_offsetof(struct shdsl_info_reply, s98) == 98 && __builtin_offsetof(struct shdsl_info_reply, s160) == 160);
static_assert(__builtin_offsetof(struct shdsl_info_reply, s172) == 172 && __builtin_offsetof(struct shdsl_info_reply, s178) == 178);
static_assert(__builtin_offsetof(struct shdsl_info_reply, b186) == 186 && __builtin_offsetof(struct shdsl_info_reply, b200) == 200);
static_assert(__builtin_offsetof(struct shdsl_info_reply, b204) == 204 && __builtin_offsetof(struct shdsl_info_reply, b211) == 211);
static_assert(__builtin_offsetof(struct shdsl_info_reply, s212) == 212 && __builtin_offsetof(struct shdsl_info_reply, s220) == 220);
static_assert(__builtin_offsetof(struct shdsl_info_reply, s226) == 226 && __builtin_offsetof(struct shdsl_info_reply, c21) == 232);

// A port's records, host order.
struct dsl_line_counters {
	uint32_t c32[22];
	uint64_t c64[4];        // body 96 .. 120
	uint32_t c64_low[4];    // low halves of body 128 .. 152
	uint64_t even[6];       // body 160, 176, .. 240
	uint64_t odd[6];        // body 168, 184, .. 248
	uint32_t last;          // body 284
};

struct dsl_line_status {
	uint32_t w288;
	uint8_t b292[10];
	uint8_t b260[2];
	uint16_t s256[2];
	uint8_t b262[6];
	uint32_t w268[4];       // 268, 272, 276, 280
	uint8_t b302[98];
	uint8_t b400[7];
	uint16_t s408;
};

struct shdsl_line_counters {
	uint32_t c1_14[14];
	uint64_t c15_16[2];
	uint32_t c17_21[5];
};

struct shdsl_line_status {
	uint8_t b186[4];
	uint16_t s98[31];
	uint16_t s160[3][2];
	uint16_t s172;
	uint16_t s174[2];
	uint16_t s178[4];
	uint16_t s96;
	uint8_t b200[3];        // bytes 200, 201, 203
	uint8_t b204[7];
	uint8_t b211;
	uint16_t s212[4];
	uint16_t s220[3];
	uint16_t s226;
};

// The reply body in host order: 0, or EINVAL when len is short of it.
int dsl_info_reply_ntoh(const uint8_t *body, uint32_t len, struct dsl_info_reply *out);
int shdsl_info_reply_ntoh(const uint8_t *body, uint32_t len, struct shdsl_info_reply *out);
// A host-order reply into the port's records.
void dsl_info_reply_store(const struct dsl_info_reply *r, struct dsl_line_counters *c, struct dsl_line_status *s);
void shdsl_info_reply_store(const struct shdsl_info_reply *r, struct shdsl_line_counters *c,
    struct shdsl_line_status *s);

// ---- alarms

inline constexpr uint32_t DSL_ALARM_MASK = 0xd8fc;
inline constexpr uint32_t SHDSL_ALARM_MASK = 0xf;
inline constexpr uint16_t SHDSL_PORTTYPE_2WIRE = 75;

// Names by bit number; null where a bit has none.
extern const char *const dsl_alarm_names[16];
extern const char *const shdsl_alarm_names_2wire[2];
extern const char *const shdsl_alarm_names_4wire[4];

// The names of the set bits of `bits` from bit `first` up to bit n - 1 of
// a table indexed by bit, each followed by one blank, into buf (always
// terminated, cut at its size); the length written.
uint32_t dsl_alarm_list(uint32_t bits, const char *const *names, uint32_t first, uint32_t n, char *buf, uint32_t size);

// ---- the operations (if_pfe_dsl.cc)

int if_pfe_dsl_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, struct dsl_config *cfg, const uint8_t *tlv);
int if_msg_dsl_get_info(struct ifd_t *ifd, struct pfestat_req *req);
int if_msg_shdsl_get_info(struct ifd_t *ifd, struct pfestat_req *req);
int if_pfe_dsl_ifdstat_ipc(struct ifd_t *ifd, struct dsl_line_counters *c, struct dsl_line_status *s,
    const uint8_t *msg, int slot);
int if_pfe_shdsl_ifdstat_ipc(struct ifd_t *ifd, struct shdsl_line_counters *c, struct shdsl_line_status *s,
    const uint8_t *msg, int slot);
void if_pfe_dsl_adjust_alarms(struct ifd_t *ifd, uint32_t *alarms, uint32_t bits, bool assert, const char *caller);
void if_pfe_shdsl_adjust_alarms(struct ifd_t *ifd, uint32_t *alarms, uint32_t bits, bool assert, const char *caller);

// Interface-model alarm kinds.
inline constexpr uint32_t IFD_ALARM_KIND_DSL = 7;
inline constexpr uint32_t IFD_ALARM_KIND_SHDSL = 9;

#endif
