// Channels of a device's units and their two-phase release.
#include "sys/netpfe/ifmedia/if_pfe_chan.h"

#include "platform/ztseries/sys/qzv_re.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

extern int if_pfe_ctlr_trace_enabled;

namespace {

constexpr uint32_t PIC_GEN_QIFL_LEGAL = 0x2000;
constexpr uint32_t PIC_GEN_CHAN_OP = 0x100000;
constexpr uint32_t PORT_ATTR_CHANNEL = 10;
constexpr uint32_t PORT_ATTR_QUEUED_CHANNEL = 11;
constexpr uint32_t PIC_ATTR_IDRANGE = 1;
constexpr uint32_t PIC_ATTR_CHANNELS = 9;
constexpr uint32_t PORT_ATTR_VLAN_RANGE = 8;
constexpr uint32_t PORT_ATTR_MAX_VLAN = 13;
// The value joins 0x10, 0x400 and 0x4000, the three link flags that if_pfe_check_schedulers tests
// one by one. One of them is enough for if_pfe_ifl_queued to treat the device's units as queued.
constexpr uint16_t LF_SCHEDULED = 0x4410;
constexpr uint16_t LF_PER_UNIT = 0x10;
constexpr uint32_t TRACE_CHAN = 0x1;

// Reads the first four bytes of a port attribute as a host-order word. *found tells a missing or
// short attribute from a stored zero, since the result is 0 in both cases. The bytes are copied,
// so they need no alignment.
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

// Copies n words of a card attribute, or returns false and leaves w as it was when the attribute
// is missing or shorter than n * 4 bytes. Callers may read w only after true.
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
		// The range attribute only has to exist; its value is not used. The limit is inclusive,
		// because if_pfe_chan_map refuses an id only when it is greater than this.
		return found ? w : 4096;
	}
	uint32_t range[2];
	// The first word holds flags and the second the limit. With flag 0x2 set the second word is
	// ignored and the limit is 63, so 63 passes and 64 is refused.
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
	// The name, function and line arguments go only into the debug message; the result depends on
	// the attribute and dflt alone.
	uint32_t w = port_word(ifd, attr, &found);
	if (!found)
		log(LOG_DEBUG, "%s %d %s can't find attribute %s\n", fn, line, ifd->ifd_name, attr_name);
	return found ? w : dflt;
}

} // namespace

uint32_t if_pfe_max_queued_chan(const struct ifd_t *ifd)
{
	// The default of 0 means no queued limit, which makes if_pfe_max_chan fall back to the
	// unqueued one.
	return port_limit(ifd, PORT_ATTR_QUEUED_CHANNEL, "ATTRIB_PORT_QUEUED_CHANNEL", "if_pfe_max_queued_chan", 1478, 0);
}

uint32_t if_pfe_max_nqueued_chan(const struct ifd_t *ifd)
{
	return port_limit(ifd, PORT_ATTR_CHANNEL, "ATTRIB_PORT_CHANNEL", "if_pfe_max_nqueued_chan", 1512, 1023);
}

// Picks the channel limit by the link flags of the moment: the queued limit when units have their
// own schedulers and the port names one, else the unqueued limit. The result can therefore change
// during a device's life, while maps sized from it keep their size. The port type must be set, or
// the kernel panics.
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

// Without queue statistics on the device all the second flags count as clear.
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

// Shared and hierarchical scheduling differ only in the card bit asked for. A card without the
// generic attribute logs a debug line and can still be accepted through the device's second flags.
int other_scheduler_legal(const struct ifd_t *ifd, uint32_t flag)
{
	uint32_t w;
	if (generic_attr(ifd, &w) && (w & flag) != 0)
		return 1;
	return (second_flags(ifd) & SF_SCHEDULERS) != 0 ? 1 : 0;
}

} // namespace

// Goes from the widest permission to the narrowest: product or device flag, then the card's
// generic bit, then the device's general scheduler flag, and last the low bit of the port
// attribute. The first yes ends the search, so the port attribute is read only when nothing above
// it allowed the scheduler. A port without the attribute is refused.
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

// Gives the device its channel state, once: a second call without if_pfe_free_ifc between them
// panics. With IFC_ALLOC_CHANNELISED the map is made either by the card's own hook or here as a
// bitmap of if_pfe_max_chan bits. On failure the device is left without state. The caller must be
// able to take ENOMEM, as the allocations do not wait.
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
			// The card's hooks are given only the device, so the new state has to hang on it
			// before they run; it is taken off again if one fails.
			ifd->ifd_pfe->ifc = c;
			int e = root ? pic_pfe_pic_context_op(ifd, ADD_ROOTIFD, nullptr, nullptr) : 0;
			// The order of the tests matters: ALLOC_IFC runs only after the root step worked, and
			// the root is taken back only when ALLOC_IFC itself failed. The error in e stays that
			// of the failed step, though callers see ENOMEM for any of them.
			if (e == 0 && (e = v->ifd_op(ifd, ALLOC_IFC, nullptr, nullptr)) != 0 && root)
				(void)pic_pfe_pic_context_op(ifd, DEL_ROOTIFD, nullptr, nullptr);
			if (e != 0) {
				ifd->ifd_pfe->ifc = nullptr;
				free(c, M_DEVBUF);
				return ENOMEM;
			}
		} else {
			uint32_t max = if_pfe_max_chan(ifd);
			// The size field has 16 bits, so the limit is cut before it is stored. For a limit of
			// 1023 the allocation below comes to 129 bytes, 128 for the bits and one spare.
			if (max > 0xFFFF)
				max = 0xFFFF;
			c->bitmap = static_cast<uint8_t *>(malloc((max + 7) / 8 + 1, M_DEVBUF, M_NOWAIT | M_ZERO));
			if (c->bitmap == nullptr) {
				free(c, M_DEVBUF);
				return ENOMEM;
			}
			c->size = (uint16_t)max;
		}
		// Set whichever way the map was made. Without this flag if_pfe_chan_map returns 0 for a
		// device with a bitmap before it touches the bitmap, the count or the channel.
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

// Undoes if_pfe_alloc_ifc in reverse: the card's map goes first, then the card's root. Both hooks
// and if_pfe_del_scheduler run while the state still hangs on the device; the scheduler is found
// through that pointer, so clearing it earlier would leak the scheduler. A device without state
// gives 0.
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
	(void)if_pfe_del_scheduler(ifd);
	free(c, M_DEVBUF);
	ifd->ifd_pfe->ifc = nullptr;
	return 0;
}

// Takes the lowest clear bit and marks it used. Full bytes are skipped whole, and the inner bound
// keeps the spare bits of a last partial byte out of reach. With bytes 0xFF, 0x05 and size 16, bit
// 1 of the second byte is free: the result is 9 and the byte becomes 0x07. A full map gives ENOSPC
// and -1.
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

// Claims one given bit. A bit beyond the map panics instead of returning an error, so callers with
// a number from outside compare it with the size first. A bit already taken gives ENOMEM and
// changes nothing.
int if_pfe_set_bindex(uint8_t *bitmap, uint32_t size, uint32_t bit)
{
	if (bit >= size)
		panic("Assertion %s (file %s, line %d) failed!", "bindex < t_maxchan", __FILE__, __LINE__);
	if (bitmap[bit / 8] & (1u << (bit % 8)))
		return ENOMEM;
	bitmap[bit / 8] |= (uint8_t)(1u << (bit % 8));
	return 0;
}

// Serves both phases of a release. With clear 0 it only checks that the bit is in range and set;
// with clear nonzero it also clears it. ERANGE and ENOENT tell the two failures apart. Bit 9, for
// example, is mask 0x02 of byte 1.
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

// Maps a VLAN or DLCI to a channel and gives it back in two steps. IFC_MAP sets a bit and raises
// the count. IFC_RELEASE lowers the count but leaves the bit, so the channel cannot be handed out
// again yet. IFC_CLEAR at last clears the bit, in the bitmap the caller passes. IFC_ROOM only asks
// whether a map would succeed.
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
	// Without a bitmap there is nothing to allocate from, so the identifier itself serves as the
	// channel, whatever the kind.
	if (c == nullptr || c->bitmap == nullptr) {
		if (traced(ifd))
			log(LOG_INFO, "%s: no channel string\n", ifd->ifd_name);
		log(LOG_INFO, "%s: no channel string\n", ifd->ifd_name);
		*channel = id;
		return 0;
	}
	if (!(c->flags & IFC_F_KERNEL_BITMAP))
		return 0;
	// On such devices identifier 0 has the fixed channel 0, with no bit and no count. Map, release
	// and clear must all skip it alike, or the count would drift from the bits.
	const bool id0_free = id == 0 && (c->flags & IFC_F_ID0_FREE);
	// Worked out afresh from the present link flags, whereas c->size was fixed when the state was
	// allocated, so the two can differ. That is why both are checked.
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
				// *channel is an input on the replica. It is compared with the size before the bit
				// is set, because if_pfe_set_bindex panics on a number beyond the map.
				log(LOG_CRIT, "%s: %s: chan(%d) set on replicated RE vid/dlci(%d)\n", "if_pfe_chan_map",
				    ifd->ifd_name, (int)*channel, (int)id);
				return EEXIST;
			}
		} else {
			// The count covers live channels only, while released ones still hold their bits. With
			// a limit and size of 4, four channels mapped and one released, the count of 3 passes
			// here, but the bitmap below is still full and the caller gets ENOMEM instead of
			// ENOSPC.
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
		// Counts set bits rather than live channels, so channels between release and clear are
		// taken as occupied, just as IFC_MAP would find them.
		return if_pfe_get_set_bits_count(c->bitmap, c->size) >= c->size ? ENOMEM : 0;
	case IFC_RELEASE:
		if (id0_free)
			return 0;
		// The last argument 0 makes this a test only. The bit stays set until IFC_CLEAR, which
		// keeps the channel from a new unit in the meantime.
		if (*channel >= c->size || if_pfe_del_bindex(c->bitmap, c->size, *channel, 0) != 0) {
			if (traced(ifd))
				log(LOG_DEBUG, "%s: no such index vlan/dlci delete %d\n", ifd->ifd_name, (int)*channel);
			return ENOENT;
		}
		// The count is unsigned, so taking one from 0 would wrap and make every later map fail
		// with ENOSPC.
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
		// Range and bit are checked against the caller's bitmap and size, not the device's. ERANGE
		// is returned without a message.
		int e = if_pfe_del_bindex(bitmap, size, *channel, 1);
		if (e == ENOENT && traced(ifd))
			log(LOG_DEBUG, "%s: no such index vlan/dlci delete %d\n", ifd->ifd_name, (int)*channel);
		return e;
	}
	default:
		return 0;
	}
}

namespace {

constexpr uint32_t PIC_GEN_ROOTLESS_GLOBAL = 0x10;
constexpr uint32_t PIC_GEN_NO_GROUPS = 0x20;
constexpr uint32_t PIC_IDRANGE_FR_COOKIE = 0x4;
constexpr uint32_t DEFAULT_CHAN_GROUPS = 48;
// Marks a taken entry in the card's table of channel groups; 0 marks a free one. The table belongs
// to the card, so devices of one card compete for its entries.
constexpr uint16_t GRP_USED = 0xFFFF;

// Channels per group (high half) and largest channel count (low half) of
// the card's channel attribute.
bool chan_attr(const struct ifd_t *ifd, uint32_t *max, uint32_t *per)
{
	// A word of 0x00100300, for example, means 16 channels per group and at most 768 channels,
	// which makes 48 groups. The per-group half can be 0, so callers test it before dividing.
	uint32_t w;
	if (!pic_words(ifd, PIC_ATTR_CHANNELS, &w, 1))
		return false;
	*max = w & 0xFFFF;
	*per = w >> 16;
	return true;
}

bool no_groups(const struct ifd_t *ifd) { return (generic_flags(ifd) & PIC_GEN_NO_GROUPS) != 0; }

bool bit_is_set(const uint8_t *b, uint32_t n) { return (b[n / 8] & (1u << (n % 8))) != 0; }

// The replica's copy went its own way: the master hears of it first.
int diverged(const char *fmt, const char *a, const char *b, int x, int y, int z)
{
	(void)re_msg_replication_info(1);
	log(LOG_CRIT, fmt, a, b, x, y, z);
	return EEXIST;
}

uint16_t *group_string(struct ifd_t *ifd, uint16_t n)
{
	struct pic *p = pic_pfe_ifd_pic(ifd);
	uint16_t *g = p != nullptr ? pic_pfe_chan_grpstr(p, n) : nullptr;
	if (g == nullptr)
		log(LOG_ERR, "%s can't find chanstr for pic %d on fpc %d\n", ifd->ifd_name, (int)if_pfe_ifd_pic_slot(ifd),
		    (int)ifd->ifd_media.ifm_fpc_slot);
	return g;
}

// Keeps the card's total of channels bound up in groups. It moves by whole groups, not single
// channels, and is held at 0 or above.
void grp_chans_add(struct ifd_t *ifd, int32_t delta)
{
	struct pic_context *c = pic_pfe_context_of(pic_pfe_ifd_pic(ifd));
	if (c == nullptr)
		return;
	c->grp_chans += delta;
	if (c->grp_chans < 0)
		c->grp_chans = 0;
}

// Both if_pfe_need_cookie_fr and the enabling side of if_pfe_change_scheduler go by this list, so
// a link type added here changes both.
bool is_fr_link(uint8_t link)
{
	switch (link) {
	case 5: case 10: case 18: case 28: case 48: case 49: case 50: case 65: case 66: case 67:
		return true;
	default:
		return false;
	}
}

// Kind 1: a channel and, for a group met the first time, a global group.
int chan_group_add(struct ifd_t *ifd, struct if_pfe_sched *s, uint32_t per, uint32_t ngroups, uint32_t *channel)
{
	// Channels are numbered per device and cut into local groups of per channels; each local group
	// in use borrows one global group of the card. This claims a channel bit first, then makes
	// sure its local group has a global number. Each failure after the bit is set must clear it
	// again, or the channel would be lost.
	static const char fn[] = "if_pfe_chan_op";
	const bool rep = if_platform()->is_rep != 0;
	uint32_t chan = 0;
	uint8_t mgrp = IF_PFE_GRP_NONE;
	if (rep) {
		if_pfe_queued_ifl_rep_info(&chan, &mgrp);
		// The master has already chosen, so the replica must take exactly that channel and group.
		// No group from the master is refused, and the range test comes before if_pfe_set_bindex,
		// which would panic.
		if (chan >= s->bits || mgrp == IF_PFE_GRP_NONE || if_pfe_set_bindex(s->bitmap, s->bits, chan) != 0) {
			(void)re_msg_replication_info(1);
			log(LOG_CRIT, "%s: chan %u could not be allocated\n", ifd->ifd_name, chan);
			return EEXIST;
		}
	} else {
		int32_t b = -1;
		if (if_pfe_get_bindex(s->bitmap, s->bits, &b) != 0) {
			// The bitmap is full while fewer channels are live, so released channels still wait
			// for IFC_CLEAR. That case returns 1, not an errno value; only a scheduler full of
			// live channels gives ENOSPC.
			if (s->chcount < s->bits) {
				log(LOG_ERR, "%s %s : %s\n", fn, ifd->ifd_name, "no free channel in the scheduler");
				return 1;
			}
			log(LOG_ERR, "%s:No more channels available on ifd %s\n", fn, ifd->ifd_name);
			return ENOSPC;
		}
		chan = (uint32_t)b;
	}
	const uint32_t local = chan / per;
	// The bitmap can reach past the last group, since its size comes from the port's limit and the
	// groups from the card's attribute. With 1024 bits and 48 groups of 16, channel 768 falls in
	// local group 48, one past the end, so its bit is given back.
	if (local >= ngroups || local >= s->ngroups) {
		s->bitmap[chan / 8] &= (uint8_t)~(1u << (chan % 8));
		log(LOG_ERR, "%s: %s: exceeded the number of schdulable dlci/vlan %d\n", fn, ifd->ifd_name,
		    (int)ifd->ifd_media.ifm_porttype);
		return EINVAL;
	}
	if (if_pfe_ctlr_trace_enabled)
		log(LOG_INFO, "if_pfe_chan_op(%s op=%d) bindex=%d grpnum=%d local=%d\n", ifd->ifd_name, 1, (int)chan,
		    (int)s->groups[local].global, (int)local);
	struct if_pfe_sched_grp &g = s->groups[local];
	// The first channel of a local group has to obtain a global number from the card's table.
	// Later channels of the group share it and skip this step.
	if (g.global == IF_PFE_GRP_NONE) {
		uint16_t *str = group_string(ifd, (uint16_t)ngroups);
		int e = 0;
		uint32_t gnum = 0;
		if (str == nullptr) {
			e = ENOENT;
		} else if (rep) {
			if (mgrp >= ngroups)
				e = diverged("%s: Bad global channel group number -IFD %s, grp_num %d, bindex %d\n", fn,
				    ifd->ifd_name, mgrp, (int)chan, 0);
			else if (str[mgrp] != 0)
				e = diverged("%s: Global channel group number is in use - IFD %s, grp_num %d, bindex %d\n", fn,
				    ifd->ifd_name, mgrp, (int)chan, 0);
			gnum = mgrp;
		} else {
			for (gnum = 0; gnum < ngroups && str[gnum] != 0; gnum++)
				;
			if (gnum >= ngroups) {
				struct pic_context *c = pic_pfe_context_of(pic_pfe_ifd_pic(ifd));
				log(LOG_ERR, "%s: IFD %s: Failed to get channel for queued DLCI - tot_channels_alloc %d\n", fn,
				    ifd->ifd_name, c != nullptr ? (int)c->grp_chans : 0);
				e = ENOSPC;
			}
		}
		if (e != 0) {
			s->bitmap[chan / 8] &= (uint8_t)~(1u << (chan % 8));
			return e;
		}
		// The entry is marked only after all checks passed, so the failures above have just the
		// channel bit to undo. The card's total then grows by the full group, even though one
		// channel is in use.
		str[gnum] = GRP_USED;
		g.global = (uint8_t)gnum;
		grp_chans_add(ifd, (int32_t)per);
	} else if (rep && g.global != mgrp) {
		s->bitmap[chan / 8] &= (uint8_t)~(1u << (chan % 8));
		return diverged("%s: Different group channel group number - ifd %s, old group %d, current group %d, "
		    "bindex %d\n", fn, ifd->ifd_name, g.global, mgrp, (int)chan);
	}
	s->chcount++;
	g.chans++;
	*channel = chan;
	return 0;
}

} // namespace

// Never returns 0, so callers divide by it without a test; a card without a usable attribute
// counts as one channel per group.
uint32_t if_pfe_channel_per_group(const struct ifd_t *ifd)
{
	uint32_t max = 0, per = 0;
	if (chan_attr(ifd, &max, &per) && per != 0)
		return per;
	log(LOG_ERR, "%s %d Error in getting channel number per group pic with id: %x\n", "if_pfe_channel_per_group", 2216,
	    (unsigned)ifd_pic_type(ifd));
	return 1;
}

// Gives the length of the card's group table: 1 when the card does without groups, else largest
// count over channels per group, 768 / 16 = 48 for instance. Without a usable attribute it is the
// default.
uint32_t if_pfe_max_channel_groups(const struct ifd_t *ifd)
{
	if (no_groups(ifd))
		return 1;
	uint32_t max = 0, per = 0;
	if (chan_attr(ifd, &max, &per) && per != 0)
		return max / per;
	return DEFAULT_CHAN_GROUPS;
}

int if_pfe_need_cookie_fr(const struct ifl_t *ifl)
{
	const struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	uint32_t range[2];
	if (ifd == nullptr || !pic_words(ifd, PIC_ATTR_IDRANGE, range, 2))
		return 0;
	return (range[0] & PIC_IDRANGE_FR_COOKIE) != 0 && is_fr_link(ifd->ifd_media.ifm_link);
}

// Does for scheduled channels what if_pfe_chan_map does for plain ones, with the same map, release
// and clear steps, but on the scheduler's bitmap and with groups. A card with its own ifl_op
// decides alone unless it answers PIC_OP_NOT_HANDLED. The code after that needs a scheduler, so
// if_pfe_add_scheduler has to come first.
int if_pfe_chan_op(struct ifd_t *ifd, int kind, uint32_t *channel)
{
	static const char fn[] = "if_pfe_chan_op";
	uint32_t max = 0, per = 0;
	if (ifd == nullptr || channel == nullptr || !chan_attr(ifd, &max, &per))
		return EINVAL;
	if (per == 0) {
		log(LOG_CRIT, "%s: invalid channel per block (%d) for pic %d\n", ifd->ifd_name, 0, (int)ifd_pic_type(ifd));
		return EINVAL;
	}
	if (if_pfe_ctlr_trace_enabled)
		log(LOG_INFO, "%s op=%d ifd(%s) bindex(chan)=%d\n", fn, kind, ifd->ifd_name, (int)*channel);
	const struct pic *p = pic_pfe_ifd_pic(ifd);
	const struct pic_vector *v = p != nullptr ? pic_pfe_get_vectors(p->pic_type_id) : nullptr;
	if (v != nullptr && v->ifl_op != nullptr) {
		const int e = v->ifl_op(ifd, kind, nullptr, channel);
		if (e != PIC_OP_NOT_HANDLED)
			return e;
	}
	struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	struct if_pfe_sched *s = c != nullptr ? c->qsched : nullptr;
	if (s == nullptr) {
		log(LOG_ERR, "%s: %s: ifc not defined %d\n", fn, ifd->ifd_name, (int)ifd->ifd_media.ifm_porttype);
		return EINVAL;
	}
	const uint32_t ngroups = max / per;
	if (ngroups == 0) {
		log(LOG_ERR, "%s: IFD %s: Invalid channel attribute mac channel:%d, channel per block %d\n", fn,
		    ifd->ifd_name, (int)max, (int)per);
		return EINVAL;
	}
	if (kind == IFC_MAP)
		return chan_group_add(ifd, s, per, ngroups, channel);
	if (kind != IFC_RELEASE && kind != IFC_CLEAR) {
		log(LOG_ERR, "%s: unknown op %u\n", fn, (unsigned)kind);
		return 0;
	}
	const uint32_t chan = *channel;
	const uint32_t local = chan / per;
	// Three bounds are checked because the card's attribute, the group array and the bitmap were
	// sized from different sources; the group reference and the bitmap access below rely on them.
	if (local >= ngroups || local >= s->ngroups || chan >= s->bits) {
		log(LOG_ERR, "if_pfe_ifc_chan_op: %s: exceeded the number of %s dlci/vlan %d\n", ifd->ifd_name,
		    kind == IFC_RELEASE ? "schedulable" : "schdulable",
		    kind == IFC_RELEASE ? (int)chan : (int)ifd->ifd_media.ifm_porttype);
		return EINVAL;
	}
	struct if_pfe_sched_grp &g = s->groups[local];
	const int e = if_pfe_del_bindex(s->bitmap, s->bits, chan, kind == IFC_CLEAR);
	if (e != 0) {
		if (e == ENOENT) {
			if (traced(ifd))
				log(LOG_DEBUG, "%s: no such index vlan/dlci delete %d\n", ifd->ifd_name, (int)chan);
		} else {
			log(LOG_ERR, "%s: vlan/dlci delete %d: %s\n", ifd->ifd_name, (int)chan, "out of range");
		}
		return e;
	}
	// First phase: only the counts fall. The channel's bit and the group's global number stay, so
	// neither can be given to another user before IFC_CLEAR. The card's total drops by a whole
	// group once the last live channel of the group is gone.
	if (kind == IFC_RELEASE) {
		if (s->chcount > 0)
			s->chcount--;
		if (g.chans > 0 && --g.chans == 0)
			grp_chans_add(ifd, -(int32_t)per);
		return 0;
	}
	// The group stays the card's while any of its 16 bits is set.
	const uint32_t first = local * 16;
	bool busy = false;
	for (uint32_t i = first; i < first + 16 && i < s->bits; i++)
		busy |= bit_is_set(s->bitmap, i);
	if (!busy && g.global != IF_PFE_GRP_NONE) {
		struct pic *pp = pic_pfe_ifd_pic(ifd);
		struct pic_context *pc = pic_pfe_context_of(pp);
		// Second phase for the group: its entry in the card's table turns free and the local group
		// forgets its number, so the next channel mapped in it must obtain one again.
		if (pc != nullptr && pc->grpstr != nullptr && g.global < pc->grp_count)
			pc->grpstr[g.global] = 0;
		g.global = IF_PFE_GRP_NONE;
	}
	return 0;
}

// Turns a device's channel number into the card-wide one by swapping the local group for the
// global one. With 16 channels per group, channel 19 is position 3 of local group 1; if that group
// holds global group 5, the result is 3 + 16 * 5 = 83. Where the card has no groups, or the device
// no scheduler, the channel comes back unchanged.
uint32_t if_pfe_get_global_index(const struct ifd_t *ifd, uint32_t channel)
{
	if (ifd == nullptr)
		return channel;
	const uint32_t gen = generic_flags(ifd);
	if (gen & PIC_GEN_NO_GROUPS)
		return channel;
	const bool rootless = ifd->ifd_parent == nullptr && ifd->ifd_level == 0;
	if (rootless && (gen & PIC_GEN_ROOTLESS_GLOBAL))
		return channel;
	const struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	const struct if_pfe_sched *s = c != nullptr ? c->qsched : nullptr;
	uint32_t max = 0, per = 0;
	if (s == nullptr || !chan_attr(ifd, &max, &per) || per == 0 || channel / per >= s->ngroups)
		return channel;
	return channel % per + per * s->groups[channel / per].global;
}

// A queued unit has a channel of its own; otherwise the units share the channel of the device.
uint32_t if_get_dlcivlan_l1index(const struct ifl_t *ifl)
{
	const struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr)
		return 0;
	return if_pfe_ifl_queued(ifd) ? if_pfe_get_global_index(ifd, ifl->ifl_channel) : ifd->ifd_chan;
}

uint32_t if_pfe_getrewrite(const struct ifl_t *ifl, int flag)
{
	const struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr)
		return 0;
	const uint32_t index = if_pfe_ifl_queued(ifd) && if_pfe_need_cookie_fr(ifl)
	    ? if_pfe_get_global_index(ifd, ifl->ifl_channel)
	    : ifd->ifd_chan;
	// The index sits in the top ten bits and the word is returned in big-endian order. Index 5
	// gives 0x01400000 before the swap, and 0x01580000 with the flag.
	return htobe32_k((index << 22) | (flag ? 0x180000u : 0u));
}

namespace {

// Also takes a half-built scheduler, so if_pfe_add_scheduler can call it after a failed allocation
// of either part.
void sched_free(struct if_pfe_sched *s)
{
	if (s == nullptr)
		return;
	if (s->bitmap != nullptr)
		free(s->bitmap, M_DEVBUF);
	if (s->groups != nullptr)
		free(s->groups, M_DEVBUF);
	free(s, M_DEVBUF);
}

} // namespace

// Attaches an empty scheduler to the device's channel state, which must exist already. A second
// call finds the scheduler and returns 0 without touching its channels.
int if_pfe_add_scheduler(struct ifd_t *ifd)
{
	if (ifd == nullptr || pic_pfe_ifd_pic(ifd) == nullptr) {
		log(LOG_CRIT, "%s %d can't find pic structure of pic %d at nic %d\n.", "if_pfe_add_scheduler", 2232,
		    ifd != nullptr ? (int)if_pfe_ifd_pic_slot(ifd) : -1, ifd != nullptr ? (int)ifd->ifd_media.ifm_fpc_slot : -1);
		return ENOENT;
	}
	struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	if (c == nullptr)
		return ENOMEM;
	if (c->qsched != nullptr)
		return 0;
	uint32_t max = if_pfe_max_chan(ifd);
	// Keeps the bit count, which is one more than the limit, within 16 bits. A limit of 1023 gives
	// 1024 bits, numbered 0 to 1023, in (1023 + 8) / 8 = 128 bytes.
	if (max > 0xFFFE)
		max = 0xFFFE;
	const uint32_t ngroups = if_pfe_max_channel_groups(ifd);
	auto *s = static_cast<struct if_pfe_sched *>(malloc(sizeof(struct if_pfe_sched), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (s == nullptr)
		return ENOMEM;
	s->bits = max + 1;
	s->ngroups = (uint16_t)(ngroups < 0xFFFF ? ngroups : 0xFFFF);
	s->bitmap = static_cast<uint8_t *>(malloc((max + 8) / 8, M_DEVBUF, M_NOWAIT | M_ZERO));
	s->groups = s->ngroups != 0 ? static_cast<struct if_pfe_sched_grp *>(
	    malloc(sizeof(struct if_pfe_sched_grp) * s->ngroups, M_DEVBUF, M_NOWAIT | M_ZERO)) : nullptr;
	if (s->bitmap == nullptr || (s->ngroups != 0 && s->groups == nullptr)) {
		sched_free(s);
		return ENOMEM;
	}
	// The zeroed memory will not do here, because 0 is a valid global group; every local group
	// must start out as having none.
	for (uint32_t i = 0; i < s->ngroups; i++)
		s->groups[i].global = IF_PFE_GRP_NONE;
	c->qsched = s;
	return 0;
}

// Frees the scheduler's memory only. Entries it holds in the card's group table are not handed
// back here, so they must be released, or noted for release, before this call.
int if_pfe_del_scheduler(struct ifd_t *ifd)
{
	struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	if (c == nullptr)
		return 0;
	sched_free(c->qsched);
	c->qsched = nullptr;
	return 0;
}

// Adding builds the scheduler, maps its first free channel and replaces *channel with the
// card-wide number. Every other op removes the scheduler, and succeeds when there is none. Only
// adding needs a channel pointer.
int if_pfe_scheduler_op(struct ifd_t *ifd, int op, int flag, uint32_t *channel)
{
	if (ifd == nullptr)
		return EINVAL;
	if (op == ADD_SCHEDULER) {
		if (channel == nullptr)
			return EINVAL;
		if (int e = if_pfe_add_scheduler(ifd)) {
			log(LOG_CRIT, "%s error(%d) is adding scheduler for ifd %s\n", "if_pfe_scheduler_op", e, ifd->ifd_name);
			return e;
		}
		if (int e = if_pfe_chan_op(ifd, IFC_MAP, channel))
			return e;
		*channel = if_pfe_get_global_index(ifd, *channel);
		return 0;
	}
	const struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	if (c != nullptr && c->qsched != nullptr) {
		// Must come before the scheduler is freed, because it reads the first group's global
		// number from it. A nonzero flag leaves this step out.
		if (flag == 0)
			(void)if_pfe_ctlr_sched_dlci0_delete(ifd);
		(void)if_pfe_del_scheduler(ifd);
	}
	return 0;
}

// Asks about each scheduler bit that is set in lf and stops at the first kind the port does not
// support. Flags without a scheduler bit pass.
int if_pfe_check_schedulers(const struct ifd_t *ifd, uint16_t lf)
{
	static const struct {
		uint16_t bit;
		int (*legal)(const struct ifd_t *);
		const char *what;
	} kinds[] = {
		{ LF_PER_UNIT, if_pfe_check_scheduler_legal, "%s (porttype %d) doesn't support per-unit-scheduler\n" },
		{ 0x400, if_pfe_check_shared_scheduler_legal, "%s (porttype %d) doesn't support shared-scheduler\n" },
		{ 0x4000, if_pfe_check_hier_scheduler_legal, "%s (porttype %d) doesn't support hierarchical-scheduler\n" },
	};
	for (const auto &k : kinds) {
		if ((lf & k.bit) && !k.legal(ifd)) {
			log(LOG_WARNING, k.what, ifd->ifd_name, (int)ifd->ifd_media.ifm_porttype);
			return EINVAL;
		}
	}
	return 0;
}

int if_pfe_change_scheduler(struct ifd_t *ifd, uint16_t lf, int value)
{
	static const char fn[] = "if_pfe_change_scheduler";
	if (ifd == nullptr)
		return EINVAL;
	if (int e = if_pfe_check_schedulers(ifd, lf))
		return e;
	if (ifd->ifd_pfe == nullptr)
		return EINVAL;
	// A device without channel state has nothing to switch; the flags were still checked above, so
	// an unsupported scheduler is refused even then.
	if (if_pfe_ifc_of(ifd) == nullptr)
		return 0;
	const struct pic *p = pic_pfe_ifd_pic(ifd);
	const struct pic_vector *v = p != nullptr ? pic_pfe_get_vectors(p->pic_type_id) : nullptr;
	if (v == nullptr || v->ifd_op == nullptr) {
		log(LOG_CRIT, "%s: %d null pic vector %s\n", fn, 1746, ifd->ifd_name);
		return EINVAL;
	}
	const bool on = (lf & LF_SCHEDULED) != 0;
	int32_t chan = -1;
	int e;
	if (on) {
		if (!is_fr_link(ifd->ifd_media.ifm_link)) {
			log(LOG_WARNING, "%s: illegal encapsulation for per-unit-scheduler\n", ifd->ifd_name);
			return EINVAL;
		}
		e = v->ifd_op(ifd, ADD_SCHEDULER, nullptr, &chan);
	} else {
		// After a delete the cookie goes back to the device's own channel; after an add it carries
		// the one the card's hook wrote to chan.
		chan = ifd->ifd_chan;
		e = v->ifd_op(ifd, DEL_SCHEDULER, &value, nullptr);
	}
	if (e == PIC_OP_NOT_HANDLED)
		return 0;
	// A 1 from a delete is passed on without a message and leaves the cookie as it was.
	if (e == 1 && !on)
		return e;
	if (e != 0) {
		log(LOG_CRIT, on ? "%s error(%d) is adding scheduler for ifd %s\n"
		                 : "%s error(%d) while deleting scheduler for ifd %s\n", fn, e, ifd->ifd_name);
		return e;
	}
	// The engines find the device by the channel in its cookie.
	be16enc(ifd->ifd_pfe->chan_cookie, (uint16_t)((uint32_t)chan << 6));
	// The channel fills the top ten bits of the first two bytes, the same place if_pfe_getrewrite
	// puts its index. Channel 5 gives 0x0140, so the cookie reads 01 40 04.
	ifd->ifd_pfe->chan_cookie[2] = 4;
	return 0;
}

// Fetches the channel and group the master chose from the request being replayed. Type 5 carries
// only a group and leaves the channel at 0; type 6 carries both. Contents marked not valid read as
// 0, while absent contents leave the group at IF_PFE_GRP_NONE, which chan_group_add refuses. Off
// the replica both results are the defaults.
void if_pfe_queued_ifl_rep_info(uint32_t *channel, uint8_t *group)
{
	*channel = 0;
	*group = IF_PFE_GRP_NONE;
	const routecb_t *cb = if_platform()->is_rep ? current_rtcb : nullptr;
	if (cb == nullptr)
		return;
	if (cb->rtcb_type != 5 && cb->rtcb_type != 6) {
		log(LOG_CRIT, "%s: Unknown rtcb_type=%d\n", "if_pfe_queued_ifl_rep_info", (int)cb->rtcb_type);
		return;
	}
	// A request without the master's choices keeps the defaults: the
	// replica cannot honour what it was not told.
	if (cb->rtcb_addi == nullptr) {
		log(LOG_CRIT, "%s: %s\n", "if_pfe_queued_ifl_rep_info",
		    cb->rtcb_type == 5 ? "addi && current_rtcb->rtcb_type == 5" : "addi && current_rtcb->rtcb_type == 6");
		return;
	}
	const bool valid = cb->rtcb_addi_valid != 0;
	if (cb->rtcb_type == 5) {
		const auto *a = static_cast<const struct if_pfe_qifl_addi5 *>(cb->rtcb_addi);
		*group = valid ? a->group : 0;
	} else {
		const auto *a = static_cast<const struct if_pfe_qifl_addi6 *>(cb->rtcb_addi);
		*channel = valid ? a->channel : 0;
		*group = valid ? a->group : 0;
	}
}

// *group is set to IF_PFE_GRP_NONE first, so callers that ignore the result still have a defined
// value. On a card without groups that value comes with success. A channel between release and
// clear still has its bit set and is still found.
int if_pfe_get_sched_grp_num(const struct ifd_t *ifd, uint32_t channel, uint8_t *group)
{
	*group = IF_PFE_GRP_NONE;
	const struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	const struct if_pfe_sched *s = c != nullptr ? c->qsched : nullptr;
	if (s == nullptr || !if_pfe_ifl_queued(ifd))
		return EINVAL;
	if (no_groups(ifd))
		return 0;
	if (channel >= s->bits)
		return ERANGE;
	if (!bit_is_set(s->bitmap, channel))
		return ENOENT;
	const uint32_t per = if_pfe_channel_per_group(ifd);
	if (channel / per >= s->ngroups)
		return ERANGE;
	*group = s->groups[channel / per].global;
	return *group == IF_PFE_GRP_NONE ? ENOENT : 0;
}

int if_pfe_ctlr_rep_info(struct ifd_t *ifd, struct iff_info_builder *b)
{
	if (ifd == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	if (!if_pfe_ifl_queued(ifd)) {
		if (ifd->ifd_media.ifm_link == IFD_LINK_APS_CONTROLLER && if_pfe_ctlr_trace_enabled)
			log(LOG_INFO, "%s ifd(%s) invalid grp.\n", "if_pfe_ctlr_rep_info", ifd->ifd_name);
		return 0;
	}
	// The device's own group is the one DLCI 0's channel lies in.
	uint8_t group = IF_PFE_GRP_NONE;
	(void)if_pfe_get_sched_grp_num(ifd, 0, &group);
	// A failed lookup is not an error here: the item is then sent with IF_PFE_GRP_NONE as its
	// group.
	const struct if_obj_entry e = { 8, 0, group };
	return if_obj_index_item(b, &e, 1);
}

int if_pfe_scheduled_dlci_info(struct ifl_t *ifl, struct iff_info_builder *b)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	// Units that are neither queued nor on a card needing channel operations have no choice to
	// report, so nothing is added and 0 is returned.
	if (!if_pfe_ifl_queued(ifd) && !if_pfe_check_if_chan_op_needed(ifd))
		return 0;
	uint8_t group = IF_PFE_GRP_NONE;
	(void)if_pfe_get_sched_grp_num(ifd, ifl->ifl_channel, &group);
	const struct if_obj_entry e[2] = { { 4, 0, ifl->ifl_channel }, { 4, 1, group } };
	return if_obj_index_item(b, e, 2);
}

namespace {

// A card's group entry handed back: only a used entry turns free.
void group_free(struct ifd_t *ifd, uint8_t group)
{
	struct pic_context *pc = pic_pfe_context_of(pic_pfe_ifd_pic(ifd));
	if (pc != nullptr && pc->grpstr != nullptr && group < pc->grp_count && pc->grpstr[group] == GRP_USED)
		pc->grpstr[group] = 0;
}

} // namespace

// Second phase for the first group: frees the card's entry recorded in the node. The device is
// looked up by index, since it may have gone since the request; then, or when forced, only a
// message is logged. The cast relies on node being the first member of if_pfe_dlci0_subs.
void if_pfe_ctlr_dlci0_op_done(struct rts_substruct_node *node, int, int force)
{
	auto *s = reinterpret_cast<struct if_pfe_dlci0_subs *>(node);
	struct ifd_t *ifd = force ? nullptr : ifd_get_by_index(s->ifd_index);
	if (ifd == nullptr) {
		log(LOG_INFO, "%s: ifdevtable lookup failed idx=%d\n", "if_pfe_ctlr_dlci0_op_done", (int)s->ifd_index);
		return;
	}
	if (s->group == IF_PFE_GRP_NONE)
		return;
	if (group_string(ifd, (uint16_t)if_pfe_max_channel_groups(ifd)) != nullptr)
		group_free(ifd, s->group);
}

// First phase for the device's own channel 0: gives its count back, moves the global number of
// group 0 into a record, and asks for a callback on the device's state. The card's entry stays
// taken until if_pfe_ctlr_dlci0_op_done runs.
int if_pfe_ctlr_sched_dlci0_delete(struct ifd_t *ifd)
{
	static const char fn[] = "if_pfe_ctlr_sched_dlci0_delete";
	struct ifd_t *root = ifd != nullptr ? if_pfe_get_root_ctlr(ifd) : nullptr;
	if (root == nullptr) {
		log(LOG_CRIT, "%s: Can't find root ifd for ifd=%s\n", fn, ifd != nullptr ? ifd->ifd_name : "");
		return ENOENT;
	}
	uint32_t zero = 0;
	(void)if_pfe_chan_op(ifd, IFC_RELEASE, &zero);
	struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	struct if_pfe_sched *s = c != nullptr ? c->qsched : nullptr;
	auto *r = static_cast<struct if_pfe_dlci0_subs *>(malloc(sizeof(struct if_pfe_dlci0_subs), M_IFSTATE,
	    M_NOWAIT | M_ZERO));
	if (r == nullptr) {
		// The count is back already; the group stays the card's rather
		// than going to another device while an engine may still use it.
		log(LOG_ERR, "%s: %s: no memory for the DLCI 0 release\n", fn, ifd->ifd_name);
		return ENOMEM;
	}
	r->node.kind = IF_PFE_DLCI0_SUBS_KIND;
	r->node.rts_subs_op_done = if_pfe_ctlr_dlci0_op_done;
	r->node.release_when_live = 1;
	r->node.live = 0;
	// The root's index is kept rather than a pointer, so the callback can find out whether the
	// device still exists.
	r->ifd_index = root->ifd_index;
	r->group = IF_PFE_GRP_NONE;
	if (s != nullptr && s->ngroups > 0) {
		r->group = s->groups[0].global;
		// The number now belongs to the record alone. Left in the scheduler as well, it would have
		// two owners, and a later clear could free the same entry a second time.
		s->groups[0].global = IF_PFE_GRP_NONE;
	}
	ifd_change(ifd, 0x10);
	auto *ifs = static_cast<struct rts_ifstate *>(ifd->ifd_ifstate);
	if (ifs == nullptr || rts_ifstate_substruct_request(ifs, &r->node, 3) != 0) {
		// Nobody follows the device: no engine can hold the group.
		if_pfe_ctlr_dlci0_op_done(&r->node, 3, 0);
		free(r, M_IFSTATE);
	}
	return 0;
}

// First phase for all groups of a device: copies their global numbers to the caller and takes
// their channels off the card's total, without freeing an entry. The array needs room for
// if_pfe_max_channel_groups bytes. On a card without groups it is not written at all.
void if_pfe_ctlr_sched_chans_invalidate(struct ifd_t *ifd, uint8_t *groups)
{
	static const char fn[] = "if_pfe_ctlr_sched_chans_invalidate";
	if (ifd == nullptr || groups == nullptr)
		return;
	if (if_pfe_ctlr_trace_enabled)
		log(LOG_INFO, "%s ifd=%s\n", fn, ifd->ifd_name);
	if (no_groups(ifd))
		return;
	const uint32_t n = if_pfe_max_channel_groups(ifd);
	memset(groups, IF_PFE_GRP_NONE, n);
	const struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	const struct if_pfe_sched *s = c != nullptr ? c->qsched : nullptr;
	if (s == nullptr || !(linkflags(ifd) & LF_PER_UNIT))
		return;
	const uint32_t per = if_pfe_channel_per_group(ifd);
	struct pic_context *pc = pic_pfe_context_of(pic_pfe_ifd_pic(ifd));
	uint32_t total = 0;
	for (uint32_t i = 0; i < s->ngroups && i < n; i++) {
		// Copied before the count is tested, so a group whose channels are all released but not
		// yet cleared is still handed to the caller.
		groups[i] = s->groups[i].global;
		if (s->groups[i].chans == 0)
			continue;
		total += s->groups[i].chans;
		// Takes off one full group for each group with live channels, matching how the total was
		// raised, and leaves it alone when it is smaller than a group.
		if (pc != nullptr && pc->grp_chans >= (int32_t)per)
			pc->grp_chans -= (int32_t)per;
	}
	if (total > 1)
		log(LOG_DEBUG, "%s: ifc total group count %d > 1 for ifd=%s\n", fn, (int)total, ifd->ifd_name);
}

// Second phase: frees in the card's table the groups that if_pfe_ctlr_sched_chans_invalidate
// collected. Values outside the table are skipped, and an entry already free is left as it is. It
// works from the array alone and does not need the device's scheduler any more.
int if_pfe_ctlr_sched_chans_clear(struct ifd_t *root, const uint8_t *groups, uint32_t n)
{
	if (root == nullptr || groups == nullptr || no_groups(root))
		return 0;
	const uint32_t ngroups = if_pfe_max_channel_groups(root);
	if (group_string(root, (uint16_t)ngroups) == nullptr)
		return ENOENT;
	for (uint32_t i = 0; i < n && i < ngroups; i++)
		if (groups[i] < ngroups)
			group_free(root, groups[i]);
	return 0;
}
