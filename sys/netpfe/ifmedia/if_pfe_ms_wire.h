#ifndef _NETPFE_IF_PFE_MS_WIRE_H_
#define _NETPFE_IF_PFE_MS_WIRE_H_

// The "IFD ioctl" body (subtype 10) of a multiservice device: 860 bytes,
// the device index and a command 1 to 5, then the command's fields at the
// places below. Every field is big-endian on the wire unless its comment
// says otherwise; bytes not named are zero.
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t IF_MSG_MS_IOCTL_LEN = 860;
inline constexpr uint8_t IF_MS_CMD_CONFIG = 1;
inline constexpr uint8_t IF_MS_CMD_UNIT = 2;
inline constexpr uint8_t IF_MS_CMD_SERVICE = 3;
inline constexpr uint8_t IF_MS_CMD_REDUNDANCY = 4;
inline constexpr uint8_t IF_MS_CMD_SVCSET = 5;
inline constexpr uint32_t IF_MS_PASSWORD_MAX = 132;
inline constexpr uint32_t IF_MS_SVCSET_MAX = 8;
inline constexpr uint32_t IF_MS_SVCSET_NAME = 60;
inline constexpr uint32_t IF_MS_SVCSET_BLOB = 188;

struct __attribute__((packed)) if_msg_ms_head {
	uint8_t ifd_index[4];
	uint8_t cmd;
	uint8_t pad[3];
};
static_assert(sizeof(struct if_msg_ms_head) == 8);

// Command 1: the device's configuration.
struct __attribute__((packed)) if_msg_ms_config {
	struct if_msg_ms_head head;
	uint8_t pad8[20];
	uint8_t f1, f2;            // 28
	uint8_t mtu[2];            // 30: the device's MTU, low 16 bits
	uint8_t f7;                // 32: low 8 bits
	uint8_t pad33;
	uint8_t f8[2];             // 34: low 16 bits
	uint8_t pw_len[4];         // 36
	uint8_t pw[IF_MS_PASSWORD_MAX];   // 40: as kept
	uint8_t tnp_addr[5][4];    // 172: fields 16 to 20, kept in network order
	uint8_t f9[4];             // 192
	uint8_t svc0, svc1;        // 196: service option bytes 0 and 1
	uint8_t f6;                // 198
	uint8_t svc13, svc14;      // 199
	uint8_t f25;               // 201
	uint8_t f11, f12;          // 202: low 8 bits each
	uint8_t svc_words[5][2];   // 204: service option bytes 2-3 ... 10-11
	uint8_t svc12, svc15;      // 214
	uint8_t svc_flag;          // 216
	uint8_t f21;               // 217
	uint8_t pad218[2];
	uint8_t f26;               // 220
	uint8_t pad221;
	uint8_t f27_le[2];         // 222: little-endian
	uint8_t rest[IF_MSG_MS_IOCTL_LEN - 224];
};

// Command 2: a unit (field 13).
struct __attribute__((packed)) if_msg_ms_unit {
	struct if_msg_ms_head head;
	uint8_t f13[4];
	uint8_t rest[IF_MSG_MS_IOCTL_LEN - 12];
};

// Command 3: the service settings.
struct __attribute__((packed)) if_msg_ms_service {
	struct if_msg_ms_head head;
	uint8_t f3, f4, f5, f23;
	uint8_t f22[4];
	uint8_t rest[IF_MSG_MS_IOCTL_LEN - 16];
};

// Command 4: the redundancy peer (field 24).
struct __attribute__((packed)) if_msg_ms_redundancy {
	struct if_msg_ms_head head;
	uint8_t f24[4];
	uint8_t rest[IF_MSG_MS_IOCTL_LEN - 12];
};

// Command 5: the service sets a loadable module supplies.
struct __attribute__((packed)) if_msg_ms_svcset_entry {
	uint8_t name[IF_MS_SVCSET_NAME];   // without its terminating zero
	uint8_t v[3][4];
};
static_assert(sizeof(struct if_msg_ms_svcset_entry) == 72);
struct __attribute__((packed)) if_msg_ms_svcset {
	struct if_msg_ms_head head;
	uint8_t pad8[64];
	uint8_t w72[4], w76[4];
	uint8_t count[4];          // 80: at most 8
	struct if_msg_ms_svcset_entry e[IF_MS_SVCSET_MAX];   // 84
	uint8_t blob[IF_MS_SVCSET_BLOB];   // 660: its first word big-endian, the rest as given
	uint8_t mode[4];           // 848
	uint8_t v852[4], v856[4];  // big-endian when the mode is 1 (852) or 2 (both), else as given
};

union if_msg_ms_ioctl {
	struct if_msg_ms_head head;
	struct if_msg_ms_config config;
	struct if_msg_ms_unit unit;
	struct if_msg_ms_service service;
	struct if_msg_ms_redundancy redundancy;
	struct if_msg_ms_svcset svcset;
	uint8_t bytes[IF_MSG_MS_IOCTL_LEN];
};
static_assert(sizeof(struct if_msg_ms_config) == IF_MSG_MS_IOCTL_LEN &&
    sizeof(struct if_msg_ms_unit) == IF_MSG_MS_IOCTL_LEN && sizeof(struct if_msg_ms_service) == IF_MSG_MS_IOCTL_LEN &&
    sizeof(struct if_msg_ms_redundancy) == IF_MSG_MS_IOCTL_LEN &&
    sizeof(struct if_msg_ms_svcset) == IF_MSG_MS_IOCTL_LEN && sizeof(union if_msg_ms_ioctl) == IF_MSG_MS_IOCTL_LEN);
static_assert(offsetof(struct if_msg_ms_config, f1) == 28 && offsetof(struct if_msg_ms_config, pw_len) == 36 &&
    offsetof(struct if_msg_ms_config, pw) == 40 && offsetof(struct if_msg_ms_config, tnp_addr) == 172 &&
    offsetof(struct if_msg_ms_config, f9) == 192 && offsetof(struct if_msg_ms_config, svc_words) == 204 &&
    offsetof(struct if_msg_ms_config, svc_flag) == 216 && offsetof(struct if_msg_ms_config, f26) == 220 &&
    offsetof(struct if_msg_ms_config, f27_le) == 222);
static_assert(offsetof(struct if_msg_ms_service, f22) == 12 && offsetof(struct if_msg_ms_svcset, w72) == 72 &&
    offsetof(struct if_msg_ms_svcset, count) == 80 && offsetof(struct if_msg_ms_svcset, e) == 84 &&
    offsetof(struct if_msg_ms_svcset, blob) == 660 && offsetof(struct if_msg_ms_svcset, mode) == 848 &&
    offsetof(struct if_msg_ms_svcset, v856) == 856);

#endif
