#ifndef _NET_IF_PIC_H_
#define _NET_IF_PIC_H_

// PIC table: one record per occupied (FPC slot, PIC number). The card code
// allocates a larger record that begins with this header.
//
// Locks: none; the interface model's serialisation guards the table and
// every header field.
#include "sys/sys/types.h"

struct ifd_t;

inline constexpr uint16_t PIC_PER_FPC = 4;
inline constexpr uint16_t PIC_F_PRESENT = 0x0001;   // the card is there
inline constexpr uint16_t PIC_F_HAS_IFD = 0x0002;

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
	uint8_t *pic_filter_slots;    // MAC filter slots its ports share (M_DEVBUF)
	uint16_t pic_type_id;         // the card's type: keys its attributes
};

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
void ifd_attach_to_pic(struct pic *p, struct ifd_t *ifd);
void ifd_detach_from_pic(struct pic *p, bool top);

#endif
