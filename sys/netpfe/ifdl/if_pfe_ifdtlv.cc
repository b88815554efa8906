// Device configuration TLVs of forwarding-engine media and the life of a
// device's forwarding-engine record: the TLV kinds this layer keeps are
// stored in the record's option block or in the device; every other kind is
// the media driver's. The peers learn of the effect through the device
// messages ifd_change causes.
//
// Locks: Giant.
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_atm.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_sppp.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netbridge/stp_idx.h"
#include "platform/ztseries/sys/qzv_re.h"

#include "schema/ifinfo.h"
#include "schema/primitives.h"

#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_sul.h"
#include "sys/net/tree/patricia.h"
#include "sys/sys/avlt.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Applies a device request's configuration TLVs to the forwarding-engine record, guards the
// statistics buffer and keeps a port's STP index. if_pfe_ifdconfig_tlv splits a request into a raw
// block and a decoded list, runs walk_raw and then walk_items, and stops at the first error. Both
// share the record on ifd->ifd_pfe, which if_pfe_ifd_attach must have made first and
// if_pfe_ifdconfig_delete frees with what hangs on it. Opcode items are read through
// if_pfe_item_opcodes and if_pfe_opcode_at, so their handlers need not know whether the pairs came
// raw or decoded.
inline constexpr uint32_t IF_OP_REMOVE = 0;
inline constexpr uint32_t IF_OP_TRACE = 1;
inline constexpr uint32_t MCAST_HALF_LEN = 132;

// TLVs are in the board's (little-endian) order.

int walk_raw(struct ifd_t *ifd, const uint8_t *raw, uint32_t len, bool *handled)
{
	// A malformed header ends the walk with 0, not an error: TLVs already given to the driver
	// stand, and the caller goes on to the decoded items.
	uint32_t off = 0;
	while (off < len) {
		uint32_t left = len - off;
		if (left < IF_TLV_HDR) {
			log(LOG_WARNING, "if_pfe: Giant length TLV (%s): tlv_len %u length %u\n", ifd->ifd_name,
			    left, left);
			return 0;
		}
		// Bytes 05 00 08 00 read as type 5, length 8: the header and 4 bytes of value.
		uint16_t type = le16dec(raw + off);
		uint16_t tlen = le16dec(raw + off + 2);
		if (tlen == 0) {
			log(LOG_WARNING, "if_pfe: Zero length TLV (%s)\n", ifd->ifd_name);
			return 0;
		}
		if (tlen > left) {
			log(LOG_WARNING, "if_pfe: Giant length TLV (%s): tlv_len %u length %u\n", ifd->ifd_name,
			    (unsigned)tlen, left);
			return 0;
		}
		// A length under the header would walk backwards into itself.
		if (tlen < IF_TLV_HDR) {
			log(LOG_WARNING, "if_pfe: Short length TLV (%s): tlv_len %u\n", ifd->ifd_name, (unsigned)tlen);
			return 0;
		}
		// Sequence TLVs are passed over without setting handled, so a block holding nothing else
		// does not raise IFD_F_PFE_TLV.
		if (type != IF_TLV_OBJIDX_SEQ) {
			*handled = true;
			int e = if_pfe_driver_ifdconfig_tlv(type, ifd, raw + off, nullptr);
			if (e != 0)
				return e;
		}
		// TLVs start on 4-byte boundaries: lengths 5 to 8 all step 8. The last one may lack its
		// padding; with 6 bytes left and tlen 6, step 8 ends the loop, where adding it would take
		// off past len.
		uint32_t step = (tlen + 3u) & ~3u;
		if (step >= left)
			break;
		off += step;
	}
	return 0;
}

void red_opcodes(struct ifd_t *ifd, struct ifd_pfe *rec, const struct if_info_item *it)
{
	const struct if_pfe_opcodes w = if_pfe_item_opcodes(it);
	for (uint32_t i = 0; i < w.n; i++) {
		uint16_t op, v;
		if_pfe_opcode_at(&w, i, &op, &v);
		// Opcodes 0 to 7 pick a RED byte and keep the low 8 bits of the value, so 0x0123 is stored
		// as 0x23. Opcodes 9 and 10 are dropped without a log.
		if (uint8_t *f = pfe_option_field(&rec->opts, op))
			*f = (uint8_t)v;
		else if (op != 9 && op != 10)
			log(LOG_WARNING, "if_pfe: Unknown RED TLV opcode %u (%s)\n", (unsigned)op, ifd->ifd_name);
	}
}

void bucket_opcodes(struct ifd_t *ifd, struct ifd_pfe *rec, const struct if_info_item *it)
{
	const struct if_pfe_opcodes w = if_pfe_item_opcodes(it);
	for (uint32_t i = 0; i < w.n; i++) {
		uint16_t op, v;
		if_pfe_opcode_at(&w, i, &op, &v);
		// The opcode is itself the bucket index, 0 to 5, so this bound is what keeps the write
		// inside the option block.
		if (op < PFE_OPT_BUCKETS)
			rec->opts.bucket[op] = v;
		else
			log(LOG_WARNING, "if_pfe: Unknown Bucket TLV opcode %u (%s)\n", (unsigned)op, ifd->ifd_name);
	}
}

void if_opcodes(struct ifd_t *ifd, struct ifd_pfe *rec, const struct if_info_item *it)
{
	const struct if_pfe_opcodes w = if_pfe_item_opcodes(it);
	for (uint32_t i = 0; i < w.n; i++) {
		uint16_t op, v;
		if_pfe_opcode_at(&w, i, &op, &v);
		if (op == IF_OP_REMOVE)
			if_pfe_ifd_remove(ifd, 1);
		else if (op == IF_OP_TRACE)
			rec->opts.trace_flags = v;
		else
			log(LOG_WARNING, "if_pfe: Unknown IF TLV opcode %u (%s)\n", (unsigned)op, ifd->ifd_name);
	}
}

// Byte 0 is the on switch. Two configurations with it clear are equal whatever the other four
// bytes hold, so editing a disabled one causes no device change.
bool fc_equal(const uint8_t *a, const uint8_t *b)
{
	return a[0] == b[0] && (a[0] == 0 || memcmp(a + 1, b + 1, IFD_FC_CONFIG_LEN - 1) == 0);
}

inline constexpr uint32_t FC_STATS_LEN = 64;

int fc_option(struct ifd_t *ifd, struct ifd_pfe *rec, const struct if_info_item *it)
{
	if (it->data == nullptr || it->len < IFD_FC_CONFIG_LEN)
		return 0;
	// The zeroed block reads as disabled, so a first configuration with byte 0 clear compares
	// equal to it and ends here without a change.
	if (rec->fc_config == nullptr) {
		rec->fc_config = static_cast<uint8_t *>(malloc(IFD_FC_CONFIG_LEN, M_DEVBUF, M_NOWAIT | M_ZERO));
		if (rec->fc_config == nullptr)
			return 0;
	}
	const uint8_t *v = static_cast<const uint8_t *>(it->data);
	if (fc_equal(rec->fc_config, v))
		return 0;
	memcpy(rec->fc_config, v, IFD_FC_CONFIG_LEN);
	int e = 0;
	if (v[0] != 0) {
		if (rec->fc_stats == nullptr) {
			rec->fc_stats = malloc(FC_STATS_LEN, M_IFSTAT, M_NOWAIT | M_ZERO);
			if (rec->fc_stats == nullptr) {
				e = ENOMEM;
				log(LOG_ERR, "%s %s: ifd_fc_stats_alloc returned error %d \n", "if_pfe_ifdconfig_tlv",
				    ifd->ifd_name, e);
			}
		}
	} else if (rec->fc_stats != nullptr) {
		// Clearing the pointer lets a later enable allocate fresh zeroed counters and keeps
		// if_pfe_ifdconfig_delete from freeing the block twice.
		free(rec->fc_stats, M_IFSTAT);
		rec->fc_stats = nullptr;
	}
	ifd_change(ifd, IFD_CHANGE_FC);
	return e;
}

int walk_items(struct ifd_t *ifd, struct ifd_pfe *rec, const struct if_item_list *list, bool *handled)
{
	// Items take effect in list order and an error stops the walk, with the earlier ones left
	// applied. Only bucket items and those passed to the driver set handled.
	for (uint32_t i = 0; i < list->count; i++) {
		const struct if_info_item *it = &list->items[i];
		int e = 0;
		switch (it->type) {
		case IFTLV_RED_OPCODES:
			red_opcodes(ifd, rec, it);
			break;
		case IFTLV_BUCKET_OPCODES:
			bucket_opcodes(ifd, rec, it);
			*handled = true;
			break;
		case IFTLV_IF_OPCODES:
			if_opcodes(ifd, rec, it);
			break;
		// The copy replaces the whole option block, so bucket, RED and trace values set by earlier
		// items of the same list are lost, while later items write over it.
		case IFTLV_PFE_OPTIONS:
			if (it->data != nullptr && it->len >= PFE_OPT_LEN)
				memcpy(&rec->opts, it->data, PFE_OPT_LEN);
			break;
		// walk_raw has already gone through the raw block that the generic item carries; taking it
		// here would apply it twice.
		case IF_TLV_OBJIDX_SEQ:
		case IFTLV_GENERIC:
			break;
		case IFTLV_SUL_INFO:
			sul_ifd_info_update(ifd, it);
			break;
		case IFTLV_FC_OPTIONS:
			e = fc_option(ifd, rec, it);
			break;
		// The cases above compare the full type, while the driver gets the low 24 bits: 0x07000190
		// reaches it as 0x190.
		default:
			*handled = true;
			e = if_pfe_driver_ifdconfig_tlv(it->type & 0xffffff, ifd, nullptr, it);
			break;
		}
		if (e != 0)
			return e;
	}
	return 0;
}

} // namespace

// A nonzero rec_len marks a decoded record, zero marks raw bytes. The result points into the
// item's own storage, so it must not outlive the item.
struct if_pfe_opcodes if_pfe_item_opcodes(const struct if_info_item *it)
{
	if (it == nullptr || it->data == nullptr)
		return { nullptr, nullptr, 0 };
	if (it->rec_len != 0) {
		if (it->rec_len < sizeof(if_opcode_rec))
			return { nullptr, nullptr, 0 };
		const auto *rec = static_cast<const if_opcode_rec *>(it->data);
		const iftlv_opcode_rec *e = rec->entries.ptr.get();
		return { nullptr, e, e != nullptr ? rec->entries.count : 0 };
	}
	// A trailing part of a pair is dropped: 10 bytes give 2 entries.
	return { static_cast<const uint8_t *>(it->data), nullptr, it->len / 4 };
}

void if_pfe_opcode_at(const struct if_pfe_opcodes *w, uint32_t i, uint16_t *op, uint16_t *value)
{
	// The caller keeps i below w->n; nothing here checks it. In the raw form entry 2 has its
	// opcode at byte 8 and its value at byte 10.
	if (w->decoded != nullptr) {
		const iftlv_opcode_rec &e = static_cast<const iftlv_opcode_rec *>(w->decoded)[i];
		*op = e.op1;
		*value = e.op2;
	} else {
		*op = le16dec(w->raw + 4 * i);
		*value = le16dec(w->raw + 4 * i + 2);
	}
}

void if_pfe_tlv_value(const uint8_t *tlv, const struct if_info_item *item, const uint8_t **value, uint32_t *len)
{
	*value = nullptr;
	*len = 0;
	if (item != nullptr) {
		// An item the routing socket decoded is as long as its record.
		*value = static_cast<const uint8_t *>(item->data);
		*len = *value == nullptr ? 0 : item->rec_len != 0 ? item->rec_len : item->len;
	} else if (tlv != nullptr) {
		// The copy avoids an unaligned 16-bit load. A length of 12 leaves 8 value bytes; 4 or less
		// gives length 0 with a non-null value, so callers must test the length and not the
		// pointer.
		uint16_t whole;
		memcpy(&whole, tlv + 2, sizeof(whole));
		*value = tlv + IF_TLV_HDR;
		*len = whole > IF_TLV_HDR ? whole - IF_TLV_HDR : 0;
	}
}

int if_pfe_ifd_attach(struct ifd_t *ifd, const struct if_pfe_driver *driver)
{
	if (ifd == nullptr)
		return EINVAL;
	// A second attach keeps the record and its settings and changes only the driver.
	if (ifd->ifd_pfe == nullptr) {
		ifd->ifd_pfe = static_cast<struct ifd_pfe *>(malloc(sizeof(struct ifd_pfe), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (ifd->ifd_pfe == nullptr)
			return ENOMEM;
	}
	ifd->ifd_pfe->driver = driver;
	return 0;
}

uint32_t if_pfe_trace_flags(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->opts.trace_flags : 0;
}

int if_pfe_driver_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv,
    const struct if_info_item *item)
{
	if (ifd == nullptr || ifd->ifd_pfe == nullptr || ifd->ifd_pfe->driver == nullptr ||
	    ifd->ifd_pfe->driver->ifdconfig_tlv == nullptr)
		return EINVAL;
	return ifd->ifd_pfe->driver->ifdconfig_tlv(type, ifd, tlv, item);
}

void if_pfe_items_raw(const struct if_item_list *list, const uint8_t **raw, uint32_t *len)
{
	*raw = nullptr;
	*len = 0;
	for (uint32_t i = 0; list != nullptr && list->items != nullptr && i < list->count; i++) {
		const struct if_info_item *it = &list->items[i];
		// A generic item without data is skipped, but the first one with data ends the search even
		// if its block pointer is null. The block stays owned by the item.
		if (it->type != IFTLV_GENERIC || it->data == nullptr)
			continue;
		// The routing socket's decoded form of the raw block.
		const auto *g = static_cast<const iftlv_generic_rec *>(it->data);
		*raw = g->block.ptr.get();
		*len = *raw != nullptr ? g->block.len : 0;
		return;
	}
}

int if_pfe_ifdconfig_tlv(struct ifd_t *ifd, int op, const struct if_info_obj *info)
{
	(void)op;
	if (ifd == nullptr || ifd->ifd_pfe == nullptr || info == nullptr)
		return EINVAL;
	struct ifd_pfe *rec = ifd->ifd_pfe;
	const uint8_t *raw = nullptr;
	uint32_t raw_len = 0;
	const struct if_item_list *list = nullptr;
	if (info->ifi_type == IFI_TYPE_IFD_ITEMS) {
		list = static_cast<const struct if_item_list *>(info->data);
		if_pfe_items_raw(list, &raw, &raw_len);
	} else if (info->ifi_type == IFI_TYPE_RAW) {
		raw = static_cast<const uint8_t *>(info->data);
		raw_len = raw != nullptr ? info->length : 0;
	} else {
		return EINVAL;
	}
	bool handled = false;
	int e = raw_len != 0 ? walk_raw(ifd, raw, raw_len, &handled) : 0;
	if (e == 0 && list != nullptr)
		e = walk_items(ifd, rec, list, &handled);
	// The flag is raised only if the whole request succeeded and something set handled; nothing
	// here lowers it again.
	if (e == 0 && handled)
		ifd->ifd_flags |= IFD_F_PFE_TLV;
	return e;
}

uint8_t *pfe_option_field(struct pfe_opt_block *opts, uint32_t index)
{
	return opts != nullptr && index < PFE_OPT_RED ? &opts->red[index] : nullptr;
}

// Opcode 8 maps to word 0 and 11 to 18 map to words 1 to 8, so block must hold at least nine
// words. Opcodes 9 and 10 have no slot.
uint16_t *pfe_l_option_field(uint16_t *block, uint32_t opcode)
{
	if (block == nullptr)
		return nullptr;
	if (opcode == 8)
		return &block[0];
	if (opcode >= 11 && opcode <= 18)
		return &block[opcode - 10];
	return nullptr;
}

int if_pfe_ifdconfig_delete(struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return EINVAL;
	uint32_t trace = if_pfe_trace_flags(ifd);
	// The refusal comes before anything is detached or freed, so the device is still whole and the
	// delete can be tried again once its units are gone.
	if (!patricia_isempty(&ifd->ifd_ifl_root)) {
		if (trace & IF_PFE_TRACE_REFUSE)
			log(LOG_CRIT, "if_pfe: Delete of %s with IFLs present\n", ifd->ifd_name);
		return EBUSY;
	}
	ifd_detach(ifd);
	// This needs only the index kept in the device, so it comes before the test for a record and
	// also serves a device that has none.
	if_pfe_ifd_stp_release(ifd);
	struct ifd_pfe *rec = ifd->ifd_pfe;
	if (rec == nullptr)
		return 0;
	if (rec->fc_stats != nullptr)
		free(rec->fc_stats, M_IFSTAT);
	if (rec->mcast_stats != nullptr) {
		if (trace & IF_PFE_TRACE_CONFIG)
			log(LOG_DEBUG, "%s: %s multicast statistics for ifd(%s)\n", "if_pfe_ifdconfig_delete",
			    "Deallocating", ifd->ifd_name);
		free(rec->mcast_stats, M_IFSTAT);
	}
	if (rec->mcast_base != nullptr)
		free(rec->mcast_base, M_IFSTAT);
	(void)if_pfe_ifd_precl_stats_alloc(rec, false);
	(void)if_pfe_ifd_macsec_stats_alloc(rec, false);
	if (rec->fc_config != nullptr)
		free(rec->fc_config, M_DEVBUF);
	if (rec->pass_thru != nullptr)
		free(rec->pass_thru, M_DEVBUF);
	if (rec->ka_sdl != nullptr)
		free(rec->ka_sdl, M_IFDEVICE);
	sul_ifd_free(ifd);
	(void)if_pfe_free_ifc(ifd);
	fr_free_ifd_state(ifd);
	mfr_mb_detach(ifd);
	sppp_free_ifd_state(ifd);
	if_pfe_atm_free(ifd);
	// The record goes after the calls above, which take the device and may still reach it through
	// ifd_pfe. With the pointer cleared, the trace flags read as 0.
	free(rec, M_DEVBUF);
	ifd->ifd_pfe = nullptr;
	if_pfe_ifd_stats_free(ifd);
	return 0;
}

uint32_t if_pfe_ifd_stat_buffer_len(const struct ifd_t *ifd)
{
	const struct ifd_pfe *rec = ifd != nullptr ? ifd->ifd_pfe : nullptr;
	if (rec == nullptr)
		return 0;
	uint32_t n = rec->stat_tlv_len;
	// The multicast part counts only for a device outside a bundle with bit 0 set and the block
	// allocated: 200 bytes of media statistics and two halves make 200 + 264 = 464.
	if (!rec->in_bundle && (rec->mcast_flags & 0x1) != 0 && rec->mcast_stats != nullptr)
		n += rec->mcast_halves >= 2 ? 2 * MCAST_HALF_LEN : MCAST_HALF_LEN;
	return n;
}

void if_pfe_check_tlv_buffer_overflow(const char *name, const struct ifd_pfe *rec, uint32_t length)
{
	// Size 0, from a missing record or an unset length, turns the check off. The multicast halves
	// are not counted here, unlike in if_pfe_ifd_check_tlv_overflow.
	uint32_t size = rec != nullptr ? rec->stat_tlv_len : 0;
	if (size != 0 && size < length)
		panic("%s - Stats length[%d] > tlv_stat buffer[%d]", name, (int)length, (int)size);
}

void if_pfe_ifd_check_tlv_overflow(struct ifd_t *ifd, const char *name, uint32_t length)
{
	uint32_t size = if_pfe_ifd_stat_buffer_len(ifd);
	if (size != 0 && size < length)
		panic("%s - IFD %s: Stats length[%d] > tlv_stat buffer[%d]", name, ifd ? ifd->ifd_name : "NONE",
		    (int)length, (int)size);
}

int if_pfe_ifd_stp_alloc(struct ifd_t *ifd, const char *name, uint32_t len, bool replicated)
{
	if (replicated)
		return 0;
	char n[STP_NAME_LEN] = {};
	// At most STP_NAME_LEN - 1 bytes are copied, so the last zero of the initialiser ends the
	// string even if name is longer or unterminated.
	memcpy(n, name, len < STP_NAME_LEN - 1 ? len : STP_NAME_LEN - 1);
	struct stp_forw_state *s = nullptr;
	int err = stp_alloc_idx(n, STP_INSTANCE_PORT, 0, STP_STATE_DISCARDING, 0, 0, 0, 0, 0, &s);
	if (err == 0)
		ifd->ifd_stp_index = s->stp_index;
	return err;
}

int if_pfe_ifd_stp_tlv(struct ifd_t *ifd, const uint8_t *value, uint32_t len, const char *fn, const char *fmt)
{
	if (!if_platform()->is_rep)
		return 0;
	if (value == nullptr || len < sizeof(uint16_t))
		return EINVAL;
	uint16_t idx = le16dec(value);
	if (idx == ifd->ifd_stp_index)
		return 0;
	ifd->ifd_stp_index = idx;
	if (stp_kernel_debug)
		log(LOG_DEBUG, fmt, fn, ifd->ifd_name, (unsigned)idx);
	return 0;
}

int if_pfe_ifd_raw_items(struct ifd_t *ifd, const struct if_info_item *items, uint32_t nitems)
{
	struct if_item_list list = { items, nitems };
	const uint8_t *raw = nullptr;
	uint32_t len = 0;
	if_pfe_items_raw(&list, &raw, &len);
	if (raw == nullptr || len == 0)
		return 0;
	// The length field of if_info_obj has 16 bits; without this test a block of 65536 bytes would
	// be passed on as length 0.
	if (len > UINT16_MAX)
		return EINVAL;
	// Only the raw block goes on; the other decoded items are not applied by this path.
	struct if_info_obj info = { raw, (uint16_t)len, IFI_TYPE_RAW };
	return if_pfe_ifdconfig_tlv(ifd, 0, &info);
}

void if_pfe_ifd_stp_release(struct ifd_t *ifd)
{
	// A replica's index names the master's record, so it is neither deleted nor cleared here.
	// Index 0 means there is none, which makes a second call harmless.
	if (ifd->ifd_stp_index == 0 || if_platform()->is_rep)
		return;
	stp_delete_idx(ifd->ifd_stp_index);
	ifd->ifd_stp_index = 0;
}
