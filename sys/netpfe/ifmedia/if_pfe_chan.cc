// Channels of a device's units and their two-phase release.
#include "sys/netpfe/ifmedia/if_pfe_chan.h"

#include "platform/ztseries/sys/qzv_re.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t PIC_GEN_QIFL_LEGAL = 0x2000;
constexpr uint32_t PIC_GEN_CHAN_OP = 0x100000;
constexpr uint32_t PORT_ATTR_CHANNEL = 10;
constexpr uint32_t PORT_ATTR_QUEUED_CHANNEL = 11;
constexpr uint32_t PIC_ATTR_IDRANGE = 1;
constexpr uint32_t PIC_ATTR_CHANNELS = 9;
constexpr uint32_t PORT_ATTR_VLAN_RANGE = 8;
constexpr uint32_t PORT_ATTR_MAX_VLAN = 13;
constexpr uint16_t LF_SCHEDULED = 0x4410;
constexpr uint16_t LF_PER_UNIT = 0x10;
constexpr uint32_t TRACE_CHAN = 0x1;

uint32_t port_word(const struct ifd_t *ifd, uint32_t kind, bool *found)
{
	struct attrib_value v = {};
	*found = attrib_port_get(ifd_pic_type(ifd), ifd->ifd_media.ifm_porttype, kind, &v) == 0 && v.bytes != nullptr &&
	    v.len >= 4;
	uint32_t w = 0;
	if (*found)
		memcpy(&w, v.bytes, sizeof(w));
	return w;
}

bool pic_words(const struct ifd_t *ifd, uint32_t kind, uint32_t *w, uint32_t n)
{
	struct attrib_value v = {};
	if (attrib_pic_get(ifd_pic_type(ifd), kind, &v) != 0 || v.bytes == nullptr || v.len < n * 4)
		return false;
	memcpy(w, v.bytes, n * 4);
	return true;
}

uint32_t generic_flags(const struct ifd_t *ifd)
{
	return attrib_pic_get_generic_flags(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd));
}

uint16_t linkflags(const struct ifd_t *ifd)
{
	return ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->media_cfg.linkflags : 0;
}

bool traced(const struct ifd_t *ifd) { return (if_pfe_trace_flags(ifd) & TRACE_CHAN) != 0; }

// The largest VLAN or DLCI identifier the port takes.
uint32_t max_id(const struct ifd_t *ifd)
{
	bool found = false;
	(void)port_word(ifd, PORT_ATTR_VLAN_RANGE, &found);
	if (found) {
		uint32_t w = port_word(ifd, PORT_ATTR_MAX_VLAN, &found);
		return found ? w : 4096;
	}
	uint32_t range[2];
	if (pic_words(ifd, PIC_ATTR_IDRANGE, range, 2))
		return (range[0] & 0x2) ? 63 : range[1];
	return 1024;
}

// The family of the device's card when it keeps the channel maps of its
// devices, else null (the kernel keeps them).
const struct pic_vector *card_vector(const struct ifd_t *ifd)
{
	const struct pic *p = ifd_is_ps(ifd) ? nullptr : pic_pfe_ifd_pic(ifd);
	if (p == nullptr)
		return nullptr;
	const struct pic_vector *v = pic_pfe_get_vectors(p->pic_type_id);
	return v->ifd_op != nullptr ? v : nullptr;
}

} // namespace

struct if_pfe_ifc *if_pfe_ifc_of(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->ifc : nullptr;
}

namespace {

// A channel limit of the port's attributes, or dflt with a debug line when the
// port has none.
uint32_t port_limit(const struct ifd_t *ifd, uint32_t attr, const char *attr_name, const char *fn, int line,
    uint32_t dflt)
{
	bool found = false;
	uint32_t w = port_word(ifd, attr, &found);
	if (!found)
		log(LOG_DEBUG, "%s %d %s can't find attribute %s\n", fn, line, ifd->ifd_name, attr_name);
	return found ? w : dflt;
}

} // namespace

uint32_t if_pfe_max_queued_chan(const struct ifd_t *ifd)
{
	return port_limit(ifd, PORT_ATTR_QUEUED_CHANNEL, "ATTRIB_PORT_QUEUED_CHANNEL", "if_pfe_max_queued_chan", 1478, 0);
}

uint32_t if_pfe_max_nqueued_chan(const struct ifd_t *ifd)
{
	return port_limit(ifd, PORT_ATTR_CHANNEL, "ATTRIB_PORT_CHANNEL", "if_pfe_max_nqueued_chan", 1512, 1023);
}

uint32_t if_pfe_max_chan(const struct ifd_t *ifd)
{
	if (ifd->ifd_media.ifm_porttype == 0)
		panic("Assertion %s (file %s, line %d) failed!", "ifd->ifd_porttype != IFDP_UNKNOWN", __FILE__, __LINE__);
	if (linkflags(ifd) & LF_PER_UNIT) {
		uint32_t q = if_pfe_max_queued_chan(ifd);
		if (q != 0)
			return q;
	}
	return if_pfe_max_nqueued_chan(ifd);
}

int if_pfe_ifl_queued(const struct ifd_t *ifd) { return (linkflags(ifd) & LF_SCHEDULED) != 0; }

namespace {

constexpr uint32_t PIC_GEN_PER_UNIT_SCHED = 0x2, PIC_GEN_SHARED_SCHED = 0x4, PIC_GEN_HIER_SCHED = 0x8;
constexpr uint16_t SF_PER_UNIT_SCHED = 0x80, SF_SCHEDULERS = 0x100;
constexpr uint32_t PORT_ATTR_SCHEDULER = 12;

uint16_t second_flags(const struct ifd_t *ifd)
{
	const struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd);
	return q != nullptr ? q->flags2 : 0;
}

// The card's generic attribute word, false when the card has none.
bool generic_attr(const struct ifd_t *ifd, uint32_t *w)
{
	if (pic_words(ifd, ATTRIB_PIC_GENERIC, w, 1))
		return true;
	log(LOG_DEBUG, "%s %d Can't find generic pic attribute of pic %d of fpc %d.\n", "if_pfe_chan", 1585,
	    (int)if_pfe_ifd_pic_slot(ifd), (int)ifd->ifd_media.ifm_fpc_slot);
	return false;
}

int other_scheduler_legal(const struct ifd_t *ifd, uint32_t flag)
{
	uint32_t w;
	if (generic_attr(ifd, &w) && (w & flag) != 0)
		return 1;
	return (second_flags(ifd) & SF_SCHEDULERS) != 0 ? 1 : 0;
}

} // namespace

int if_pfe_check_scheduler_legal(const struct ifd_t *ifd)
{
	if (if_pfe_switch_product(qzv_product_type) || (second_flags(ifd) & SF_PER_UNIT_SCHED) != 0)
		return 1;
	uint32_t w;
	if ((generic_attr(ifd, &w) && (w & PIC_GEN_PER_UNIT_SCHED) != 0) || (second_flags(ifd) & SF_SCHEDULERS) != 0)
		return 1;
	bool found = false;
	uint32_t sched = port_word(ifd, PORT_ATTR_SCHEDULER, &found);
	if (!found) {
		log(LOG_DEBUG, "%s %d Can't find port scheduler attribute of pic %d of fpc %d.\n", "if_pfe_chan", 1609,
		    (int)if_pfe_ifd_pic_slot(ifd), (int)ifd->ifd_media.ifm_fpc_slot);
		return 0;
	}
	return (sched & 1) != 0 ? 1 : 0;
}

int if_pfe_check_shared_scheduler_legal(const struct ifd_t *ifd) { return other_scheduler_legal(ifd, PIC_GEN_SHARED_SCHED); }

int if_pfe_check_hier_scheduler_legal(const struct ifd_t *ifd) { return other_scheduler_legal(ifd, PIC_GEN_HIER_SCHED); }

int if_pfe_check_if_chan_op_needed(const struct ifd_t *ifd) { return (generic_flags(ifd) & PIC_GEN_CHAN_OP) != 0; }

int if_pfe_check_if_msg_ioctl_qifl_legal(const struct ifd_t *ifd)
{
	return (generic_flags(ifd) & PIC_GEN_QIFL_LEGAL) != 0;
}

int if_pfe_alloc_ifc(struct ifd_t *ifd, uint32_t flags, ifc_hook_t hook)
{
	if (ifd == nullptr || ifd->ifd_pfe == nullptr)
		return EINVAL;
	if (ifd->ifd_pfe->ifc != nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "ifd->ifc == NULL", __FILE__, __LINE__);
	auto *c = static_cast<struct if_pfe_ifc *>(malloc(sizeof(struct if_pfe_ifc), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (c == nullptr)
		return ENOMEM;
	if (flags & IFC_ALLOC_CHANNELISED) {
		const struct pic_vector *v = card_vector(ifd);
		if (v != nullptr) {
			// The card keeps the map: a root device first takes its
			// card's root.
			const bool root = ifd->ifd_parent == nullptr && ifd->ifd_level == 0;
			ifd->ifd_pfe->ifc = c;
			int e = root ? pic_pfe_pic_context_op(ifd, ADD_ROOTIFD, nullptr, nullptr) : 0;
			if (e == 0 && (e = v->ifd_op(ifd, ALLOC_IFC, nullptr, nullptr)) != 0 && root)
				(void)pic_pfe_pic_context_op(ifd, DEL_ROOTIFD, nullptr, nullptr);
			if (e != 0) {
				ifd->ifd_pfe->ifc = nullptr;
				free(c, M_DEVBUF);
				return ENOMEM;
			}
		} else {
			uint32_t max = if_pfe_max_chan(ifd);
			if (max > 0xFFFF)
				max = 0xFFFF;
			c->bitmap = static_cast<uint8_t *>(malloc((max + 7) / 8 + 1, M_DEVBUF, M_NOWAIT | M_ZERO));
			if (c->bitmap == nullptr) {
				free(c, M_DEVBUF);
				return ENOMEM;
			}
			c->size = (uint16_t)max;
		}
		c->flags |= IFC_F_KERNEL_BITMAP;
	}
	if (flags & IFC_ALLOC_2000)
		c->flags |= IFC_F_MEDIA_2000;
	if (flags & IFC_ALLOC_1000)
		c->flags |= IFC_F_MEDIA_1000;
	c->hook = hook;
	ifd->ifd_pfe->ifc = c;
	return 0;
}

int if_pfe_free_ifc(struct ifd_t *ifd)
{
	struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	if (c == nullptr)
		return 0;
	const struct pic_vector *v = card_vector(ifd);
	if (v != nullptr) {
		(void)v->ifd_op(ifd, FREE_IFC, nullptr, nullptr);
		if (ifd->ifd_parent == nullptr && ifd->ifd_level == 0)
			(void)pic_pfe_pic_context_op(ifd, DEL_ROOTIFD, nullptr, nullptr);
	}
	if (c->bitmap != nullptr)
		free(c->bitmap, M_DEVBUF);
	free(c, M_DEVBUF);
	ifd->ifd_pfe->ifc = nullptr;
	return 0;
}

int if_pfe_get_bindex(uint8_t *bitmap, uint32_t size, int32_t *out)
{
	for (uint32_t b = 0; b * 8 < size; b++) {
		if (bitmap[b] == 0xFF)
			continue;
		for (uint32_t i = 0; i < 8 && b * 8 + i < size; i++) {
			if (!(bitmap[b] & (1u << i))) {
				bitmap[b] |= (uint8_t)(1u << i);
				*out = (int32_t)(b * 8 + i);
				return 0;
			}
		}
	}
	*out = -1;
	return ENOSPC;
}

int if_pfe_set_bindex(uint8_t *bitmap, uint32_t size, uint32_t bit)
{
	if (bit >= size)
		panic("Assertion %s (file %s, line %d) failed!", "bindex < t_maxchan", __FILE__, __LINE__);
	if (bitmap[bit / 8] & (1u << (bit % 8)))
		return ENOMEM;
	bitmap[bit / 8] |= (uint8_t)(1u << (bit % 8));
	return 0;
}

int if_pfe_del_bindex(uint8_t *bitmap, uint32_t size, uint32_t bit, int clear)
{
	if (bit >= size)
		return ERANGE;
	if (!(bitmap[bit / 8] & (1u << (bit % 8))))
		return ENOENT;
	if (clear)
		bitmap[bit / 8] &= (uint8_t)~(1u << (bit % 8));
	return 0;
}

uint32_t if_pfe_get_set_bits_count(const uint8_t *bitmap, uint32_t size)
{
	uint32_t n = 0;
	for (uint32_t i = 0; i < size; i++)
		if (bitmap[i / 8] & (1u << (i % 8)))
			n++;
	return n;
}

int if_pfe_chan_map(struct ifd_t *ifd, int kind, uint32_t id, uint32_t *channel, uint8_t *bitmap, uint32_t size)
{
	if (channel == nullptr || ifd == nullptr)
		return EINVAL;
	uint32_t max = max_id(ifd);
	if (id > max) {
		if (traced(ifd))
			log(LOG_CRIT, "%s: VLAN/DLCI %d > %d is invalid on this interface\n", ifd->ifd_name, (int)id, (int)max);
		log(LOG_CRIT, "%s: VLAN/DLCI  %d> %d is invalid on this interface\n", ifd->ifd_name, (int)id, (int)max);
		return EINVAL;
	}
	struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	if (c == nullptr || c->bitmap == nullptr) {
		if (traced(ifd))
			log(LOG_INFO, "%s: no channel string\n", ifd->ifd_name);
		log(LOG_INFO, "%s: no channel string\n", ifd->ifd_name);
		*channel = id;
		return 0;
	}
	if (!(c->flags & IFC_F_KERNEL_BITMAP))
		return 0;
	const bool id0_free = id == 0 && (c->flags & IFC_F_ID0_FREE);
	const uint32_t limit = if_pfe_max_chan(ifd);
	switch (kind) {
	case IFC_MAP: {
		if (id0_free) {
			*channel = 0;
			return 0;
		}
		if (if_platform()->is_rep) {
			// The master's channel: a used one means this engine went
			// its own way.
			if (*channel >= c->size || if_pfe_set_bindex(c->bitmap, c->size, *channel) != 0) {
				log(LOG_CRIT, "%s: %s: chan(%d) set on replicated RE vid/dlci(%d)\n", "if_pfe_chan_map",
				    ifd->ifd_name, (int)*channel, (int)id);
				return EEXIST;
			}
		} else {
			if (c->ifc_chcount >= limit) {
				log(LOG_CRIT, "%s: limit of %d vlans/dlcis exceeded(%d)\n", ifd->ifd_name,
				    (int)(limit - c->reserved), (int)id);
				return ENOSPC;
			}
			int32_t b = -1;
			if (if_pfe_get_bindex(c->bitmap, c->size, &b) != 0) {
				log(LOG_INFO, "%s: can't find empty vlan/dlci index(%d)\n", ifd->ifd_name, (int)id);
				return ENOMEM;
			}
			*channel = (uint32_t)b;
		}
		c->ifc_chcount++;
		return 0;
	}
	case IFC_ROOM:
		if (if_platform()->is_rep)
			return 0;
		if (c->ifc_chcount >= limit)
			return ENOSPC;
		return if_pfe_get_set_bits_count(c->bitmap, c->size) >= c->size ? ENOMEM : 0;
	case IFC_RELEASE:
		if (id0_free)
			return 0;
		if (*channel >= c->size || if_pfe_del_bindex(c->bitmap, c->size, *channel, 0) != 0) {
			if (traced(ifd))
				log(LOG_DEBUG, "%s: no such index vlan/dlci delete %d\n", ifd->ifd_name, (int)*channel);
			return ENOENT;
		}
		if (c->ifc_chcount == 0) {
			if (traced(ifd))
				log(LOG_DEBUG, "%s: %s bindex=%d ifc_chcount is already 0.\n", ifd->ifd_name, "if_pfe_chan_map",
				    (int)*channel);
		} else {
			c->ifc_chcount--;
		}
		return 0;
	case IFC_CLEAR: {
		if (id0_free)
			return 0;
		if (bitmap == nullptr) {
			if (traced(ifd))
				log(LOG_DEBUG, "%s: delete vlan/dlci index %d with NULL del_ifc_bitstr\n", ifd->ifd_name,
				    (int)*channel);
			return EINVAL;
		}
		int e = if_pfe_del_bindex(bitmap, size, *channel, 1);
		if (e == ENOENT && traced(ifd))
			log(LOG_DEBUG, "%s: no such index vlan/dlci delete %d\n", ifd->ifd_name, (int)*channel);
		return e;
	}
	default:
		return 0;
	}
}

int if_pfe_chan_op(struct ifd_t *ifd, int, uint32_t *)
{
	uint32_t w[1];
	if (ifd == nullptr || !pic_words(ifd, PIC_ATTR_CHANNELS, w, 1))
		return EINVAL;
	// Channels per group sit in the high half; no card here has groups.
	log(LOG_CRIT, "%s: invalid channel per block (%d) for pic %d\n", ifd->ifd_name, (int)(w[0] >> 16),
	    (int)ifd_pic_type(ifd));
	return EINVAL;
}

uint32_t if_pfe_get_global_index(const struct ifd_t *, uint32_t channel) { return channel; }

uint32_t if_get_dlcivlan_l1index(const struct ifl_t *ifl)
{
	const struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr)
		return 0;
	return if_pfe_ifl_queued(ifd) ? if_pfe_get_global_index(ifd, ifl->ifl_channel) : ifd->ifd_chan;
}
