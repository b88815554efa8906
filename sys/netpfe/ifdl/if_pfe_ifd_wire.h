#ifndef _NETPFE_IF_PFE_IFD_WIRE_H_
#define _NETPFE_IF_PFE_IFD_WIRE_H_

// The device configuration messages of the interface download (IF
// management): the whole configuration, its flags, its media and its
// link-level address. Bodies follow the 8-byte inner header, big-endian.
#include <cstddef>
#include <cstdint>

inline constexpr uint16_t IF_MSG_IFD_REMOVE = 4;
inline constexpr uint16_t IF_MSG_IFD_CONFIG = 11;
inline constexpr uint16_t IF_MSG_IFD_FCONFIG = 12;
inline constexpr uint16_t IF_MSG_IFD_MCONFIG = 13;
inline constexpr uint16_t IF_MSG_IFD_ACONFIG = 15;

inline constexpr uint32_t IF_PFE_ADDR_MAX = 64;   // bytes of a link-level address a message carries
inline constexpr uint32_t IF_MSG_IFD_CONFIG_LEN = 176;
inline constexpr uint32_t IF_MSG_IFD_MCONFIG_LEN = 80;
inline constexpr uint32_t IF_MSG_IFD_ACONFIG_LEN = 72;

// The media selectors and the address length, as config and mconfig carry
// them.
struct __attribute__((packed)) if_msg_media_sel {
	uint8_t physsel;
	uint8_t clocksel;
	uint8_t linksel;
	uint8_t link;
	uint8_t hdrlen;
	uint8_t addr_len;
};
static_assert(sizeof(struct if_msg_media_sel) == 6);

// Damping of a device's link events, as config carries it (mconfig has
// the enable byte before the reuse and suppress words: its own layout).
struct __attribute__((packed)) if_msg_damping {
	uint8_t half_life;
	uint8_t max_suppress[2];
	uint8_t reuse[2];
	uint8_t suppress[2];
	uint8_t enable;
};
static_assert(sizeof(struct if_msg_damping) == 8);

struct __attribute__((packed)) if_msg_ifd_config_body {
	uint8_t index[4];
	uint8_t flags[4];
	uint8_t speed[8];
	uint8_t addr_copied;
	uint8_t addr_family;
	uint8_t addr[IF_PFE_ADDR_MAX];
	struct if_msg_media_sel sel;
	uint8_t linkflags[2];
	uint8_t media90;
	uint8_t pad0[17];                  // aggregate values, two media bytes
	uint8_t mtu[4];
	uint8_t pad1[24];
	uint8_t up_hold[4];
	uint8_t down_hold[4];
	uint8_t pad2[8];
	uint8_t media108;
	uint8_t pad3[3];
	uint8_t spec_flags[4];
	uint8_t pad4[3];
	uint8_t media121;
	uint8_t pad5;
	struct if_msg_damping damp;
	uint8_t pad6[3];
};
static_assert(sizeof(struct if_msg_ifd_config_body) == IF_MSG_IFD_CONFIG_LEN);
static_assert(offsetof(struct if_msg_ifd_config_body, mtu) == 108);
static_assert(offsetof(struct if_msg_ifd_config_body, up_hold) == 136);
static_assert(offsetof(struct if_msg_ifd_config_body, spec_flags) == 156);
static_assert(offsetof(struct if_msg_ifd_config_body, damp) == 165);

struct __attribute__((packed)) if_msg_ifd_fconfig_body {
	uint8_t index[4];
	uint8_t flags[4];
	uint8_t spec_flags[4];
};
static_assert(sizeof(struct if_msg_ifd_fconfig_body) == 12);

struct __attribute__((packed)) if_msg_ifd_mconfig_body {
	uint8_t index[4];
	uint8_t mtu[4];
	struct if_msg_media_sel sel;
	uint8_t linkflags[2];
	uint8_t up_hold[4];
	uint8_t down_hold[4];
	uint8_t speed[8];
	uint8_t media90;
	uint8_t pad0[16];
	uint8_t media108;
	uint8_t pad1[16];                  // aggregate values, a media byte
	uint8_t media121;
	uint8_t half_life;
	uint8_t max_suppress[2];
	uint8_t reuse[2];
	uint8_t suppress[2];
	uint8_t enable;
	uint8_t pad2[5];
};
static_assert(offsetof(struct if_msg_ifd_mconfig_body, speed) == 24);
static_assert(offsetof(struct if_msg_ifd_mconfig_body, media108) == 49);
static_assert(offsetof(struct if_msg_ifd_mconfig_body, media121) == 66);
static_assert(offsetof(struct if_msg_ifd_mconfig_body, enable) == 74);
static_assert(sizeof(struct if_msg_ifd_mconfig_body) == IF_MSG_IFD_MCONFIG_LEN);

struct __attribute__((packed)) if_msg_ifd_aconfig_body {
	uint8_t index[4];
	uint8_t addr_len;
	uint8_t addr_family;
	uint8_t addr[IF_PFE_ADDR_MAX];
	uint8_t pad[2];
};
static_assert(sizeof(struct if_msg_ifd_aconfig_body) == IF_MSG_IFD_ACONFIG_LEN);

#endif
