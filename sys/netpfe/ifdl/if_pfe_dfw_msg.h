#ifndef _NETPFE_IF_PFE_DFW_MSG_H_
#define _NETPFE_IF_PFE_DFW_MSG_H_

// The filters applied to a device or unit, to the forwarding engines
// (firewall messages, major type 11, subtype 18): a list of items
// {u16 type, u16 length with the 4-byte head}, big-endian; the object's
// item, then, when it has filters, the apply block of
// dfw_pfe_build_apply_info.
#include <cstdint>

struct ifd_t;
struct ifl_t;
struct pfe_peer_t;

inline constexpr uint16_t IF_MSG_FILTER_UPDATE = 18;
inline constexpr uint16_t IF_FILTER_ITEM_APPLY = 1, IF_FILTER_ITEM_IFD = 2, IF_FILTER_ITEM_IFL = 3;

struct __attribute__((packed)) if_filter_item_head {
	uint8_t type[2];
	uint8_t len[2];
};
struct __attribute__((packed)) if_filter_ifd_item {
	struct if_filter_item_head h;
	uint8_t index[4];
};
struct __attribute__((packed)) if_filter_ifl_item {
	struct if_filter_item_head h;
	uint8_t index[4];
	uint8_t devidx[2];
	uint8_t zero[2];
};
static_assert(sizeof(if_filter_item_head) == 4 && sizeof(if_filter_ifd_item) == 8 && sizeof(if_filter_ifl_item) == 12);

// A filter program to the engines (subtypes 1 add, 3 change), in fragments
// of at most 1000 bytes: the head, big-endian, then the image's bytes as
// installed; two bytes of room follow the data. A delete (subtype 2) names
// the index and the image's target.
inline constexpr uint16_t DFW_PFE_PROGRAM_ADD = 1, DFW_PFE_PROGRAM_DELETE = 2, DFW_PFE_PROGRAM_CHANGE = 3;
inline constexpr uint32_t DFW_PFE_FRAG_MAX = 1000;
struct __attribute__((packed)) dfw_pfe_frag_head {
	uint8_t frag[4];
	uint8_t total[4];
	uint8_t offset[4];
	uint8_t index[4];
	uint8_t len[2];
};
inline constexpr uint32_t DFW_PFE_FRAG_ROOM = 20;   // body bytes besides the data
struct __attribute__((packed)) dfw_pfe_delete_body {
	uint8_t index[4];
	uint8_t target;
	uint8_t zero[3];
};
static_assert(sizeof(dfw_pfe_frag_head) == 18 && sizeof(dfw_pfe_delete_body) == 8);

// 0, 12 when the message cannot be built, or the send's error.
int if_msg_ifd_filter_update(struct ifd_t *ifd, struct pfe_peer_t *peer);
int if_msg_ifl_filter_update(struct ifl_t *ifl, struct pfe_peer_t *peer);

#endif
