#ifndef _NET_IF_PIC_H_
#define _NET_IF_PIC_H_

// PIC table: one record per occupied (FPC slot, PIC number). The card code
// allocates a larger record that begins with this header.
//
// Locks: none; the interface model's serialisation guards the table and
// every header field.
#include "sys/sys/types.h"

struct ifd_t;
struct pfe_peer_t;
struct rts_ifstate;
struct pic_req;

inline constexpr uint16_t PIC_PER_FPC = 4;
inline constexpr uint16_t PIC_F_PRESENT = 0x0001;   // the card is there
inline constexpr uint16_t PIC_F_HAS_IFD = 0x0002;
inline constexpr uint16_t PIC_F_SERVICES = 0x0004;  // a service card says its services run

struct pic {
	uint16_t fpc;
	uint16_t pic_num;
	uint16_t pic_owner1;          // the card code's
	uint16_t flags;
	uint16_t pic_owner2;          // the card code's
	uint16_t pic_ifd_count;
	uint16_t pic_top_ifd_count;   // devices without a controller above
	uint16_t generation;
	uint32_t ifd_attr;
	// Unit counts {configured, up}: VLAN, untagged, others.
	uint32_t pic_ifl_acnt[6];
	// The map its ports share (MAC filter slots): the card's own index map
	// or one made for the ports (M_DEVBUF); see pic_port_map.
	uint8_t *pic_filter_slots;
	uint16_t pic_type_id;         // the card's type: keys its attributes
	struct rts_ifstate *pic_ifstate;  // its ifstate record (type 34), or null
	uint16_t pic_word;
	uint8_t pic_mode;             // the card's kind (4: multiservices)
	uint8_t pic_other_options;    // returned in every message of the card
	// The card's own hooks, set by the card code at add: configuration
	// (op 2 change, op 3 delete) and option changes.
	int (*pic_config)(int op, struct pic *p, const struct pic_req *req);
	int (*pic_pointchange)(struct pic *p, const struct pic_req *req);
	// The card family's channel context (struct pic_context), or null.
	void *pic_context;
	// The index map the card's ports share when their attributes say so
	// (M_PIC, sized by type id), or null.
	uint8_t *pic_shared_map;
	uint32_t pic_shared_map_len;
	uint8_t *pic_family_buf;      // the family's own buffer (M_PIC), or null
	uint16_t pic_chan_count;      // channels the card's units hold
	// The card's own peer connection while it is up, or null.
	struct pfe_peer_t *pic_pfe_peer;
	// The card module's contexts by port type (struct if_pfe_pic_ctx
	// entries ended by a null context), or null: none registers here.
	const void *pic_ctx_list;
};

// Items of a card request.
inline constexpr uint32_t PIC_TLV_MODE = 0x1000001;            // byte: the new kind
inline constexpr uint32_t PIC_TLV_STATE = 0x1000002;           // byte: non-zero online
inline constexpr uint32_t PIC_TLV_SVC_OPTIONS = 0x1000003;     // a multiservices card's options
inline constexpr uint32_t PIC_TLV_SVC_FLAG = 0x1000004;        // no value read
inline constexpr uint32_t PIC_TLV_PPP_SUBSCRIBER = 0x1000005;  // byte

// The options of a multiservices card: kept as given, read by the engines.
struct pic_svc_options {
	uint8_t b0, b1;
	uint16_t w[5];
	uint8_t b[6];
};
static_assert(sizeof(struct pic_svc_options) == 18);

struct pic_tlv {
	uint32_t type;
	union {
		uint8_t byte;
		struct pic_svc_options svc;
	} v;
};

// A card request as the routing socket hands it to the card code: the
// slot, the type id, the state flags, the first word, the kind, the
// request flags (bit 0: a change through the option hook) and the
// request's items in their order.
struct pic_req {
	uint16_t fpc_slot, pic_slot;
	uint16_t type;
	uint16_t flags;
	uint16_t word;
	uint8_t mode;
	uint32_t req_flags;
	const struct pic_tlv *tlvs;
	uint8_t tlv_count;
};
// The request's first item of a type, or null.
const struct pic_tlv *pic_req_tlv(const struct pic_req *req, uint32_t type);

// The card code's add for a type id (null: no card code, every add is
// refused with ENOENT); 0 or an errno.
struct pic_card_ops {
	int (*add)(const struct pic_req *req);
	// The multiservices options a card keeps (null: none).
	const struct pic_svc_options *(*svc_options)(const struct pic *p);
};
extern struct pic_card_ops pic_card_hooks;

// The ifstate of the cards (filled by the routing socket; null: none).
struct pic_ifstate_ops {
	void (*attach)(struct pic *p);
	void (*change)(struct pic *p);
	void (*detach)(struct pic *p);
};
extern struct pic_ifstate_ops pic_ifstate_hooks;

extern struct pic **pic_table;
extern uint16_t pic_generation;

void pic_table_init(void *);
struct pic *pic_alloc(uint16_t fpc, uint16_t pic_num, uint32_t size);
struct pic *pic_find(uint16_t fpc, uint16_t pic_num);
// The type id of the card at a slot; 0 when no card is known there.
uint32_t pic_pfe_get_id(uint16_t fpc, uint16_t pic_num);
// The type id of a device's card; 0 for a device on none.
uint32_t ifd_pic_type(const struct ifd_t *ifd);
int pic_dealloc(struct pic *p);
// The map the ports of a card share, at least bytes long: the card's own
// index map when its type gives it one that large, else one made for the
// ports at the first port's ask; null without memory.
uint8_t *pic_port_map(struct pic *p, uint32_t bytes);
void ifd_attach_to_pic(struct pic *p, struct ifd_t *ifd);
void ifd_detach_from_pic(struct pic *p, bool top);

#endif
