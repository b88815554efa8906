// The ISO family's addresses and the helpers every part of the family
// shares: address comparison, the ISO 8473 checksum over mbuf chains and
// two chain utilities.
#pragma once

#include "sys/sys/types.h"

#define ISO_PROTO(name, value) inline constexpr int name = value;
#define ISO_IOCTL(name, value) inline constexpr uint32_t name = value;
#define ISO_CONST(name, value) inline constexpr int name = value;
#include "sys/sys/abi/iso.def"

struct mbuf;

inline constexpr uint8_t AF_ISO_FAMILY = 7;
inline constexpr int ISO_NSAP_MAXLEN = 20;

// A network address: its length (0 to 20), the bytes, zeros after them.
struct __attribute__((packed)) iso_nsap {
	uint8_t isoa_len;
	uint8_t isoa_genaddr[ISO_NSAP_MAXLEN];
};
static_assert(sizeof(struct iso_nsap) == ISO_NSAP_SIZE, "an ISO address is 21 bytes");

// The socket address; the selectors follow the address bytes (transport
// selector first) inside the address and selector space.
struct __attribute__((packed)) iso_sockaddr {
	uint8_t siso_len;
	uint8_t siso_family;
	uint8_t siso_plen;
	uint8_t siso_slen;
	uint8_t siso_tlen;
	struct iso_nsap siso_addr;
	uint8_t siso_pad[6];
};
static_assert(sizeof(struct iso_sockaddr) == ISO_SOCKADDR_SIZE, "an ISO socket address is 32 bytes");
static_assert(offsetof(struct iso_sockaddr, siso_addr) == ISO_SOCKADDR_NSAP_OFF, "address after the lengths");

extern const struct iso_sockaddr blank_siso;

int iso_addrmatch1(const struct iso_nsap *a, const struct iso_nsap *b);
int iso_addrmatch(const struct iso_sockaddr *sa, const struct iso_sockaddr *sb);

// Fletcher checksum modulo 255 (ISO 8473): 0 when the first len bytes of
// the chain check, else (c0 << 8) | c1.
int iso_check_csum(const struct mbuf *m, int len);
// Writes the checksum of the first len bytes into the two bytes at off.
void iso_gen_csum(struct mbuf *m, int off, int len);

int m_datalen(const struct mbuf *m);
// A copy of the chain in compact plain mbufs; -1 (and *out = m) when the
// mbufs cannot be had.
int m_compress(struct mbuf *m, struct mbuf **out);

// A link-level address as ES-IS hands it over: the source of every frame
// given to a daemon, the destination a daemon sends to.
struct __attribute__((packed)) iso_sdl {
	uint8_t sdl_len;
	uint8_t sdl_family;       // 18 a unit's, 13 a neighbour's (SNPA)
	uint8_t sdl_pad[2];
	uint32_t sdl_index;       // the unit
	uint8_t sdl_type;
	uint8_t sdl_nlen, sdl_alen, sdl_slen;
	uint8_t sdl_data[64];     // name, address, selector
};
static_assert(sizeof(struct iso_sdl) == ISO_SDL_SIZE, "link-level address record is 76 bytes");
inline constexpr int ISO_SDL_HDR = offsetof(struct iso_sdl, sdl_data);

struct ifl_t;
struct iff_t;

// The ISO link tail of a family's procedure table.
inline constexpr int ISOFP_OUTPUT = 14, ISOFP_SDL = 15;
struct iso_output_args {              // ISOFP_OUTPUT: the packet consumed
	struct ifl_t *ifl;
	struct mbuf *m;
	const struct iso_sdl *dst;        // none: the group address
};
struct iso_sdl_args {                 // ISOFP_SDL: the link-header length, negative to drop
	struct mbuf *m;
	struct iso_sdl *sdl;
};

struct iff_t *iso_iff_of(uint32_t ifl_index);

extern const struct iff_procs_t iso_ether_linkprocs, iso_vlan_linkprocs;
// Installed by the logical tunnel units of the Ethernet kinds.
extern const struct iff_procs_t iso_lt_ether_linkprocs;
// The family on Ethernet units; VLAN units are handed to iso_vlan_iffconfig.
int iso_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    struct iff_t **result);
int iso_vlan_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    struct iff_t **result);

// The group destinations of frames sent without a link address.
extern const struct iso_sdl all_es_sdl, all_is_sdl;
// The 802.3 header (the unit's tags, a logical tunnel unit's tunnel header
// in front) and LLC FE FE 03 of a PDU of len bytes to dst; its length.
int iso_ether_l2hdr_build(const struct iff_t *iff, uint8_t *h, const uint8_t *dst, int len);

// LAN neighbours: one node per (unit, MAC), the neighbour's next hop in it.
struct iso_ether_nh_node;
void iso_ether_nhinit(void);
struct iso_ether_nh_node *iso_ether_nhfind(uint32_t ifl_index, const struct iso_sdl *sdl);
void iso_ether_nh_node_delete(struct iso_ether_nh_node *n);
void iso_ether_nh_detach_from_node(struct iso_ether_nh_node *n);
void iso_ether_nh_change_from_node(struct iso_ether_nh_node *n);
// Calls fn on every node of the family's unit; fn may delete the node.
void iso_ether_iff_nh_walker(struct iff_t *iff, void (*fn)(struct iso_ether_nh_node *));
// Every neighbour next hop of the unit detached, then the family.
void iso_ether_iff_detach(struct iff_t *iff);
// Every neighbour next hop of the unit announced again.
void iso_ether_ifaddrchange(struct iff_t *iff);
void iso_init(void);

inline constexpr int ISO_NGROUPS = 4;
extern const uint8_t all_es_snpa[6], all_is_snpa[6], all_l1is_snpa[6], all_l2is_snpa[6];
extern const uint8_t *const iso_mcaddrlist[ISO_NGROUPS];
// Installs or removes the group addresses on the unit's 802 filter list.
int iso_i802_filter_add(struct ifl_t *ifl);
void iso_i802_filter_remove(struct ifl_t *ifl);
