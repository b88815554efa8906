#ifndef _NETPFE_WPIC_REWRITE_H_
#define _NETPFE_WPIC_REWRITE_H_

// Headers in front of host packets sent through an engine to an interface
// card: the card rewrite header naming the device and unit, and the
// forwarding-engine tag a daemon attached to the packet.
#include "sys/sys/types.h"

struct mbuf;
struct m_tag;
struct ifd_t;
struct ifl_t;

// The card rewrite header, prepended to the packet (big-endian fields).
struct __attribute__((packed)) wpic_rewrite_hdr {
	uint8_t zero0[2];
	uint8_t flags;            // WPIC_RW_DEVICE_MODE in device mode
	uint8_t zero3[5];
	uint16_t ifd_index;
	uint16_t ifl_index_lo;
	uint16_t ifl_index_hi;
	uint8_t zero14[2];
};
static_assert(sizeof(struct wpic_rewrite_hdr) == 16, "card rewrite header is 16 bytes");
inline constexpr uint8_t WPIC_RW_DEVICE_MODE = 0x60;

// The forwarding-engine tag's data (type 36), host order while attached.
inline constexpr uint16_t PACKET_TAG_PFE_METADATA = 36;
inline constexpr uint32_t TKV_PFE_TAG_ID = 0x09110114;
inline constexpr uint32_t TKV_PFE_TAG_EXTRA = 40;        // copied bytes beyond the payload length
struct __attribute__((packed)) tkv_pfe_tag {
	uint32_t id;
	uint16_t payload_len;
	uint16_t unconverted;
	uint32_t in_ifl;
	uint32_t out_ifl;
	uint32_t words[4];
	uint32_t l3;              // the IP length on entry, the layer-3 offset on copy
};
static_assert(sizeof(struct tkv_pfe_tag) == 36, "forwarding-engine tag head is 36 bytes");

extern int ttp_l3_offset_debug;   // net.tnp.ttp.l3_offset_debug

// Prepends the card rewrite header; *m may be replaced. 0, or EINVAL or
// ENOBUFS with the packet released.
int wpic_append_rewrite_info(struct mbuf **m, struct ifl_t *ifl, struct ifd_t *ifd, int device_mode);
// The packet's forwarding-engine tag, or null; with the identifier, *len
// becomes its payload length plus 40.
struct m_tag *tkv_find_pfe_tag_in_mbuf(struct mbuf *m, void *ignored, uint32_t *len);
// Completes the tag, converts it to network order, copies len bytes of it
// to dst and deletes it from the packet: 1, or 0 without a tag.
int tkv_copy_pfe_tag_to_ttp_data(struct mbuf *m, uint8_t *dst, struct m_tag *tag, uint32_t len, void *ignored,
    uint32_t ttp_len, uint32_t extra);

#endif
