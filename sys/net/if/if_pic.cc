// PIC table: the interface cards of each FPC, and the devices attached to
// them.
#include "sys/net/if/if_pic.h"

#include "sys/net/if/if.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_PIC, "pic", "PIC table");

struct pic **pic_table;
struct pic_card_ops pic_card_hooks;
struct pic_ifstate_ops pic_ifstate_hooks;
uint16_t pic_generation;

namespace {

uint32_t table_slots() { return (uint32_t)if_platform()->max_fpc_slots * PIC_PER_FPC; }

} // namespace

void pic_table_init(void *)
{
	pic_table = static_cast<struct pic **>(
	    malloc(sizeof(struct pic *) * table_slots(), M_PIC, M_NOWAIT | M_ZERO));
	VASSERT(pic_table);
}

SYSINIT(pic_table, SI_SUB_CONFIGURE, SI_ORDER_ANY, pic_table_init, nullptr);

struct pic *pic_alloc(uint16_t fpc, uint16_t pic_num, uint32_t size)
{
	VASSERT(pic_table != NULL);
	if (fpc >= if_platform()->max_fpc_slots) {
		log(LOG_ERR, "pic alloc fpc slot out of range\n");
		return nullptr;
	}
	if (pic_num >= PIC_PER_FPC) {
		log(LOG_ERR, "pic alloc pic port out of range\n");
		return nullptr;
	}
	struct pic **slot = &pic_table[fpc * PIC_PER_FPC + pic_num];
	if (*slot != nullptr || size < sizeof(struct pic))
		return nullptr;
	struct pic *p = static_cast<struct pic *>(malloc(size, M_PIC, M_WAITOK));
	if (p == nullptr)
		return nullptr;
	memset(p, 0, sizeof(*p));
	p->generation = pic_generation++;
	*slot = p;
	return p;
}

struct pic *pic_find(uint16_t fpc, uint16_t pic_num)
{
	VASSERT(pic_table != NULL);
	if (fpc >= if_platform()->max_fpc_slots || pic_num >= PIC_PER_FPC)
		return nullptr;
	return pic_table[fpc * PIC_PER_FPC + pic_num];
}

uint32_t pic_pfe_get_id(uint16_t fpc, uint16_t pic_num)
{
	struct pic *p = pic_table != nullptr ? pic_find(fpc, pic_num) : nullptr;
	return p != nullptr ? p->pic_type_id : 0;
}

uint32_t ifd_pic_type(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_pic != nullptr ? ifd->ifd_pic->pic_type_id : 0;
}

int pic_dealloc(struct pic *p)
{
	VASSERT(pic_table != NULL);
	// A record with a slot out of range is nobody's entry.
	if (p->fpc >= if_platform()->max_fpc_slots || p->pic_num >= PIC_PER_FPC ||
	    pic_table[p->fpc * PIC_PER_FPC + p->pic_num] != p) {
		log(LOG_ERR, "pic entry does not match\n");
		return 0;
	}
	pic_table[p->fpc * PIC_PER_FPC + p->pic_num] = nullptr;
	if (p->pic_filter_slots != nullptr && p->pic_filter_slots != p->pic_shared_map)
		free(p->pic_filter_slots, M_DEVBUF);
	free(p, M_PIC);
	return 0;
}

uint8_t *pic_port_map(struct pic *p, uint32_t bytes)
{
	if (p->pic_filter_slots == nullptr) {
		if (p->pic_shared_map != nullptr && p->pic_shared_map_len >= bytes)
			p->pic_filter_slots = p->pic_shared_map;
		else
			p->pic_filter_slots = static_cast<uint8_t *>(malloc(bytes, M_DEVBUF, M_NOWAIT | M_ZERO));
	}
	return p->pic_filter_slots;
}

void ifd_attach_to_pic(struct pic *p, struct ifd_t *ifd)
{
	if (p == nullptr || ifd == nullptr)
		return;
	p->pic_ifd_count++;
	p->ifd_attr = ifd->ifd_attr;
	if (ifd->ifd_parent == nullptr)
		p->pic_top_ifd_count++;
	p->flags |= PIC_F_HAS_IFD;
	ifd->ifd_pic = p;
}

void ifd_detach_from_pic(struct pic *p, bool top)
{
	if (p == nullptr)
		return;
	// Counts never wrap below zero on an unbalanced detach.
	if (p->pic_ifd_count)
		p->pic_ifd_count--;
	if (top && p->pic_top_ifd_count)
		p->pic_top_ifd_count--;
	if (p->pic_ifd_count == 0)
		p->flags &= (uint16_t)~PIC_F_HAS_IFD;
	if_svc_hooks.pic_pfe_change(p);
}

const struct pic_tlv *pic_req_tlv(const struct pic_req *req, uint32_t type)
{
	for (uint8_t i = 0; req != nullptr && i < req->tlv_count; i++)
		if (req->tlvs[i].type == type)
			return &req->tlvs[i];
	return nullptr;
}
