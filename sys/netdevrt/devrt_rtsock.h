#ifndef _NETDEVRT_DEVRT_RTSOCK_H_
#define _NETDEVRT_DEVRT_RTSOCK_H_

// The routing-socket messages the device-route library consumes, in the
// decoded form its handlers read, and the dispatch by message type.
#include "sys/types.h"

inline constexpr uint32_t DEVRT_RTSOCK_TYPES = 104;
inline constexpr uint8_t DEVRT_AF = 57;
inline constexpr uint8_t DEVRT_RT_VERSION = 104;
inline constexpr uint8_t DEVRT_IFD_VERSION = 106;
inline constexpr uint16_t DEVRT_GENCFG_VC_BLOB = 35;

// Common message header: byte 4 version, 5 type, 6 operation (1 add,
// 2 change, 3 delete).
struct devrt_rtsock_hdr {
	uint32_t reserved;
	uint8_t version;
	uint8_t type;
	uint8_t op;
	uint8_t flags;
	uint32_t msglen;
};
static_assert(sizeof(struct devrt_rtsock_hdr) == 12);

struct devrt_rt_msg {
	struct devrt_rtsock_hdr hdr;
	uint8_t family;
	uint16_t prefix_bits;
	uint16_t prefix_offset;       // in the record, when prefix is null
	const uint8_t *prefix;
	const uint8_t *opaque;
	uint32_t opaque_len;
	uint16_t dtype;
};

struct devrt_ifmedia {
	uint8_t local_dev;
	uint32_t global_id;
	uint64_t port_mask;
};

struct devrt_ifd_msg {
	struct devrt_rtsock_hdr hdr;
	uint16_t ifd_index;
	uint32_t flags;
	const char *name;
	uint32_t namelen;
	const struct devrt_ifmedia *media;
};

struct devrt_ifl_msg {
	struct devrt_rtsock_hdr hdr;
	uint16_t ifd_index;
	uint32_t ifl_index;
};

struct devrt_gencfg_msg {
	struct devrt_rtsock_hdr hdr;
	uint16_t major_type;
	uint16_t minor_type;
	const void *key;
	uint32_t key_len;
};

// Bare opaque data: host-order sub-type and length, then devrt_info TLV.
struct devrt_opaque_bare_hdr {
	uint16_t subtype;
	uint16_t length;
};
static_assert(sizeof(struct devrt_opaque_bare_hdr) == 4);
inline constexpr uint16_t DEVRT_OPAQUE_SUBTYPE = 5;
inline constexpr uint16_t DEVRT_OPAQUE_DTYPE_UNION = 4094;

typedef void devrt_rtsock_handler_fn(const void *record);

int devrt_rtsock_init(void);
void devrt_rtsock_register_func(uint32_t type, devrt_rtsock_handler_fn *handler);
void devrt_rtsock_msg_handler(const void *record);
int devrt_rtsock_msg_is_idl(const void *buf, uint32_t len);
int devrt_rtsock_msg_sanity(const void *hdr, uint32_t len);
int devrt_ifd_interesting(const char *name, uint32_t namelen);

void devrt_entry_rtsock_msg_handler(const void *record);
void devrt_ifd_rtsock_msg_handler(const void *record);
void devrt_ifl_rtsock_msg_handler(const void *record);
void devrt_gencfg_rtsock_msg_handler(const void *record);

// The same handlers with their verdict: 0, or why the message was refused.
int devrt_entry_rtsock_msg(const struct devrt_rt_msg *m);
int devrt_ifd_rtsock_msg(const struct devrt_ifd_msg *m);
int devrt_ifl_rtsock_msg(const struct devrt_ifl_msg *m);
int devrt_gencfg_rtsock_msg(const struct devrt_gencfg_msg *m);

#endif
