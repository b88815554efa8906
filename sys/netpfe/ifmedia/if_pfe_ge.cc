// The Ethernet media driver: a daemon's request for a front-panel Ethernet
// port becomes a device of the interface model with its Ethernet part, the
// hooks through which its units are made, and its first configuration.
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/net/if/hw_token.h"
#include "sys/netpfe/ifmedia/if_pfe_media.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_ifl.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_vlan.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"

#include "schema/pfe_peer_net.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/mbuf.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_sul.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/peer/pfe_modevent.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Slots 1 to 15 are shared between ports by reference count, and a port's own TPID list uses the
// same indexes, so slot 3 of the list and slot 3 of this table name the same TPID. Slot 0 is never
// handed out by the lookup.
struct system_tpid_table_t system_tpid_table;
// Separate from the table's own inited byte: this one only records that the first port add has
// zeroed the table. Slot 0 gets 0x8100 later, when if_pfe_ge_update_system_tpid_table finds the
// inited byte still clear.
bool system_tpid_table_inited;

struct ifd_add_entry ifd_add_if_pfe_ge, ifd_add_if_pfe_fe, ifd_add_if_pfe_xge, ifd_add_if_pfe_cge,
    ifd_add_if_pfe_wl, ifd_add_if_pfe_fte, ifd_add_if_pfe_bfte, ifd_add_if_pfe_xle;

namespace {

constexpr uint8_t AF_LINK_FAMILY = 18;
constexpr uint8_t IFT_ETHER_TYPE = 6;
constexpr uint32_t NULL_UNIT_INDEX = 0xffffffff;
constexpr uint8_t ETHER_MEDIA_TYPE = 3;
constexpr uint8_t ETHER_LINK_ENCAPS = 1;
constexpr uint32_t GE_DEFAULT_MTU = 1514;
constexpr uint16_t PORTTYPE_NO_INFO = 29;

struct prefix_row {
	struct ifd_add_entry *entry;
	const char *name;
};
// Each row ties a global registration entry to the name prefix it serves. if_pfe_ge_attach gives
// every one of them the same add function, so a new prefix needs an entry and a row here but no
// code of its own.
const prefix_row prefixes[] = {
	{ &ifd_add_if_pfe_ge, "ge-" }, { &ifd_add_if_pfe_fe, "fe-" }, { &ifd_add_if_pfe_xge, "xe-" },
	{ &ifd_add_if_pfe_cge, "et-" }, { &ifd_add_if_pfe_wl, "wl-" }, { &ifd_add_if_pfe_fte, "fte-" },
	{ &ifd_add_if_pfe_bfte, "bfte-" }, { &ifd_add_if_pfe_xle, "xle-" },
};

inline constexpr uint8_t GE_ALARM_CLASS_LINK = 5, GE_ALARM_CLASS_PHY = 20, GE_ALARM_CLASS_CFP_B = 29,
			 GE_ALARM_CLASS_CFP_A = 30;
inline constexpr uint32_t GE_ALARM_LINK_BITS = 0x3, GE_ALARM_PHY_BITS = 0x1fffffff;
inline constexpr uint32_t IFD_ALARM_KIND_LINK = 3, IFD_ALARM_KIND_PHY = 13;
inline constexpr uint32_t GE_TRACE_ALARM = 0x2;

// The value of the first class byte equal to `cls`, 0 when none.
uint32_t alarm_value(const struct if_msg_ifd_alarm_cmd_rec &a, uint8_t cls)
{
	// Classes and masks are parallel arrays, so the position of the class byte picks its mask. A
	// class missing from the message yields 0, which later sets or removes no bits, so the caller
	// need not tell "absent" from "nothing to change".
	for (uint32_t k = 0; k < sizeof(a.alarm_class); k++)
		if (a.alarm_class[k] == cls)
			return a.alarm_mask[k];
	return 0;
}

// One alarm word of the port: the class's bits set or removed, a change
// reported to the daemons.
void ge_alarm_word(struct ifd_t *ifd, struct if_pfe_ge_stats *rec, uint32_t which, uint32_t bits, bool set,
    uint32_t kind)
{
	// With old 0x1, asserting 0x2 gives 0x3 and reports 0x2 as changed; clearing 0x1 from 0x3
	// gives 0x2 and reports 0x1.
	uint32_t old = rec->alarm[which], now = set ? old | bits : old & ~bits;
	if (if_pfe_trace_flags(ifd) & GE_TRACE_ALARM)
		log(LOG_DEBUG, "%s: Alarm %s %s #%d:%x (%x => %x)\n", "if_pfe_ge", set ? "Assert" : "Clear",
		    ifd->ifd_name, ifd->ifd_index, bits, old, now);
	// A repeated assert, or a clear of bits that are not set, ends here, so the daemons hear only
	// of real transitions.
	if (now == old)
		return;
	// The new word is stored before the report goes out, so a reader prompted by the report finds
	// the current state.
	rec->alarm[which] = now;
	ifdalarm_change(ifd, kind, now, old ^ now);
}

// Alarm assert and clear, in host order as the dispatcher builds them.
int ge_alarm(struct ifd_t *ifd, struct if_pfe_ge_softc *sc, const uint8_t *msg)
{
	const auto *h = reinterpret_cast<const struct pfe_ipc_hdr *>(msg);
	// The length must cover the whole record before it is copied, as the copy is of fixed size.
	if (h->length < sizeof(struct if_msg_ifd_alarm_cmd_rec))
		return EINVAL;
	struct if_msg_ifd_alarm_cmd_rec a;
	bcopy(msg + PFE_IPC_HDR_LEN, &a, sizeof(a));
	// The caller passes in only the assert and clear subtypes, so anything that is not an assert
	// is a clear.
	bool set = h->subtype == IF_MSG_IFD_ALARM_ASSERT;
	log(LOG_DEBUG, "%s:handling ALARM ASSERT/CLEAR\n", "if_pfe_ge");
	// One message can carry several classes. Each is looked up and applied separately, and a class
	// the message lacks passes through with zero bits and changes nothing.
	ge_alarm_word(ifd, &sc->stats, 0, alarm_value(a, GE_ALARM_CLASS_LINK) & GE_ALARM_LINK_BITS, set,
	    IFD_ALARM_KIND_LINK);
	ge_alarm_word(ifd, &sc->stats, 1, alarm_value(a, GE_ALARM_CLASS_PHY) & GE_ALARM_PHY_BITS, set,
	    IFD_ALARM_KIND_PHY);
	static const uint8_t cfp_classes[] = { GE_ALARM_CLASS_CFP_B, GE_ALARM_CLASS_CFP_A };
	for (uint8_t cls : cfp_classes)
		if_pfe_ge_adjust_cfp_alarms(ifd, sc->cfp_alarm, cls, alarm_value(a, cls), set, "if_pfe_ge");
	return 0;
}

} // namespace

void if_pfe_ge_adjust_cfp_alarms(struct ifd_t *ifd, uint32_t words[2], uint32_t kind, uint32_t bits, bool assert,
    const char *caller)
{
	struct row {
		uint32_t kind, mask, cls;
	};
	// The position of a row is also the index into the caller's two words: kind 30 lives in
	// words[0] and kind 29 in words[1]. Reordering the rows would swap the stored alarms.
	static const row rows[] = { { GE_ALARM_CLASS_CFP_A, 0x7fffff, 23 }, { GE_ALARM_CLASS_CFP_B, 0x3fffff, 22 } };
	for (uint32_t i = 0; i < 2; i++) {
		const row &r = rows[i];
		if (r.kind != kind)
			continue;
		// Bits beyond the kind's width are dropped before they can reach the stored word. For kind
		// 29, bits 0x400001 become 0x1, so an assert on an empty word stores 0x1 and reports class
		// 22 with change 0x1.
		bits &= r.mask;
		const uint32_t old = words[i], now = assert ? old | bits : old & ~bits;
		// The alarm line is logged once in any case, and a second time when the alarm trace flag
		// is on.
		const int times = (if_pfe_trace_flags(ifd) & GE_TRACE_ALARM) ? 2 : 1;
		for (int t = 0; t < times; t++)
			log(LOG_DEBUG, "%s: Alarm %s %s #%d:%x (%x => %x)\n", caller, assert ? "Assert" : "Clear",
			    ifd->ifd_name, ifd->ifd_index, bits, old, now);
		log(LOG_DEBUG, "%s[%d/%d]: old[0x%x] new[0x%x]\n", ifd->ifd_name, (int)kind, (int)r.cls, old, now);
		if (now == old)
			return;
		words[i] = now;
		ifdalarm_change(ifd, r.cls, now, old ^ now);
		log(LOG_DEBUG, "sent async messages %s[%d]: alarms[0x%x] mask[0x%x]\n", ifd->ifd_name, (int)r.cls, now,
		    old ^ now);
		return;
	}
}

namespace {

int if_pfe_ge_ifdstat_ipc(struct ifd_t *ifd, const uint8_t *msg, int slot)
{
	// Every device-keyed reply comes here; only an Ethernet port's are ours.
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	// Zero here means "not ours", not a failure: a device of another driver has no Ethernet part,
	// and its reply is left alone.
	if (sc == nullptr || msg == nullptr)
		return 0;
	switch (reinterpret_cast<const struct pfe_ipc_hdr *>(msg)->subtype) {
	case IF_MSG_IFD_ALARM_ASSERT:
	case IF_MSG_IFD_ALARM_CLEAR:
		return ge_alarm(ifd, sc, msg);
	default:
		// Every subtype other than the two alarms is taken as a statistics reply and lands in the
		// port's stats record.
		return if_pfe_ge_stat_reply(ifd, &sc->stats, msg, slot);
	}
}

int if_pfe_ge_iflstat_ipc(struct ifd_t *, struct ifl_t *ifl, const uint8_t *msg, int slot)
{
	// Only a unit that belongs to another media device has unit statistics.
	struct ifd_t *own = ifl != nullptr ? ifl->ifl_dev : nullptr;
	// The comparison with this very function stops endless recursion: an Ethernet port's own
	// driver record names this handler, so forwarding to it would call straight back here.
	if (own == nullptr || own->ifd_pfe == nullptr || own->ifd_pfe->driver == nullptr ||
	    own->ifd_pfe->driver->iflstat_ipc == nullptr || own->ifd_pfe->driver->iflstat_ipc == if_pfe_ge_iflstat_ipc)
		return 0;
	return own->ifd_pfe->driver->iflstat_ipc(own, ifl, msg, slot);
}

// The Ethernet rows of the IF-management message table.
const struct if_pfe_msg_desc if_pfe_ge_msg_block[] = {
	{ 54, IF_MSG_KEY_IFD, "Ether set uint8" },
	{ 151, IF_MSG_KEY_IFD, "Ether set uint32" },
	{ 55, IF_MSG_KEY_IFD, "Ether set boolean" },
	{ 56, IF_MSG_KEY_IFD, "Ether get info" },
	{ 125, IF_MSG_KEY_IFD, "Ether MAC Database Stats" },
	{ 126, IF_MSG_KEY_IFD, "Ether MAC Stats" },
	{ 256, IF_MSG_KEY_IFD, "Get optics info" },
	{ 249, IF_MSG_KEY_IFD, "Ether Optics Extension Info" },
	{ 0, 0, nullptr },
};

// The address of this record doubles as a type tag. if_pfe_ge_softc_of compares a device's driver
// pointer with it to decide whether the Ethernet part exists, so an Ethernet port must be attached
// with this record and no other device may use it.
const struct if_pfe_driver if_pfe_ge_driver = { if_pfe_ge_ifdconfig_tlv, if_pfe_ge_ifdstat_ipc,
	if_pfe_ge_iflstat_ipc };

// The Ethernet attribute records of the port's card type and port type;
// 0 or the store's error.
int ge_attrs(const struct ifmedia_t *m, uint8_t pic_slot, struct if_pfe_ge_softc *sc)
{
	// The card type is the key for both lookups; the port lookup adds the port type from the
	// request.
	uint32_t pic_type = pic_pfe_get_id(m->ifm_fpc_slot, pic_slot);
	struct attrib_value v = {};
	int err = attrib_pic_get(pic_type, ATTRIB_PIC_ETHER_GENERIC, &v);
	// A record that is found but empty or shorter than the structure counts as an error, because
	// the bytes are read through a structure pointer from here on.
	if (err == 0 && (v.bytes == nullptr || v.len < sizeof(struct attrib_pic_ether_generic)))
		err = EINVAL;
	if (err) {
		log(LOG_CRIT, "if_pfe_ge: Doesn't contain ATTRIB_PIC_ETHER_GENERIC attribute for PIC:%d\n", pic_slot);
		return err;
	}
	// The port keeps a pointer into the attribute store, not a copy, so the store's record must
	// stay in place as long as the port exists.
	sc->pic_attr = reinterpret_cast<const struct attrib_pic_ether_generic *>(v.bytes);
	err = attrib_port_get(pic_type, m->ifm_porttype, ATTRIB_PORT_ETHER_GENERIC, &v);
	if (err == 0 && (v.bytes == nullptr || v.len < sizeof(struct attrib_port_ether_generic)))
		err = EINVAL;
	if (err) {
		log(LOG_CRIT, "if_pfe_ge: Doesn't contain ATTRIB_PORT_ETHER_GENERIC attribute for PIC:%d port:%d\n",
		    pic_slot, m->ifm_porttype);
		return err;
	}
	sc->port_attr = reinterpret_cast<const struct attrib_port_ether_generic *>(v.bytes);
	return 0;
}

// A sound Ethernet link-level address: at least 18 bytes, family link,
// 6 address bytes, and its name and address inside its length (the
// address follows the name).
} // namespace

bool if_pfe_ge_sdl_ok(const uint8_t *sdl)
{
	// The link address starts at byte 12 plus the name length in byte 9, so the record must hold
	// 12 + name + 6 bytes. An 8-byte name needs a length of at least 26. Byte 0 is the record's
	// own claim of its length; the caller must make sure that many bytes are readable.
	return sdl[0] >= GE_SDL_LEN && sdl[1] == AF_LINK_FAMILY && sdl[10] == ETHER_ADDR_LEN &&
	    (uint32_t)sdl[0] >= GE_SDL_LEN + sdl[9];
}

// Our own link-level record of a 6-byte address.
void if_pfe_ge_sdl_fill(uint8_t out[GE_SDL_LEN], const uint8_t *mac)
{
	// Zeroing first leaves the name length at byte 9 as 0, which is why the address can go at the
	// fixed offset 12 and the record is exactly 18 bytes long.
	memset(out, 0, GE_SDL_LEN);
	out[0] = GE_SDL_LEN;
	out[1] = AF_LINK_FAMILY;
	uint32_t idx = NULL_UNIT_INDEX;
	// Copied bytewise because the output is a plain byte array with no promised alignment.
	memcpy(out + 4, &idx, sizeof(idx));
	out[8] = IFT_ETHER_TYPE;
	out[10] = ETHER_ADDR_LEN;
	memcpy(out + 12, mac, ETHER_ADDR_LEN);
}

// Also the single undo path of if_pfe_ge_ifd_add, so it has to accept a port built only part of
// the way. The record is allocated zeroed, and a null pointer here means that step was never
// reached. The port must already be off the device list.
void if_pfe_ge_ifd_free(struct if_pfe_ge_ifd *g)
{
	const struct attrib_pic_ether_generic *pa = g->sc.pic_attr;
	if_pfe_ifd_stp_release(&g->ifd);
	if_pfe_ge_filters_release(&g->ifd, &g->sc);
	if_pfe_ge_qbase_free(g->sc.qbase);
	g->sc.qbase = nullptr;
	if (g->sc.filter_slots != nullptr && !(pa != nullptr && (pa->port_caps & GE_PORTCAP_SHARED_SLOTS)))
		free(g->sc.filter_slots, M_DEVBUF);
	// The media list and the two optional statistics blocks hang off ifd_pfe, so they go before it
	// is freed.
	if (g->ifd.ifd_pfe != nullptr) {
		(void)if_pfe_free_ifc(&g->ifd);
		if_pfe_media_free(g->ifd.ifd_pfe->media);
		(void)if_pfe_ifd_precl_stats_alloc(g->ifd.ifd_pfe, false);
		(void)if_pfe_ifd_macsec_stats_alloc(g->ifd.ifd_pfe, false);
		free(g->ifd.ifd_pfe, M_DEVBUF);
	}
	if_pfe_ifd_stats_free(&g->ifd);
	if (g->ifd.ifd_altaddr != nullptr)
		free(g->ifd.ifd_altaddr, M_IFDEVICE);
	if (g->sc.opts.esi != nullptr)
		free(g->sc.opts.esi, M_IFDEVICE);
	if (g->sc.opts.bulk_ifl != nullptr)
		free(g->sc.opts.bulk_ifl, M_IFDEVICE);
	if (g->sc.opts.pm_inst != nullptr)
		free(g->sc.opts.pm_inst, M_IFDEVICE);
	if (g->sc.opts.autoconf != nullptr)
		free(g->sc.opts.autoconf, M_IFDEVICE);
	sul_ifd_free(&g->ifd);
	// The device is embedded in g, so every pointer to it, and the addresses it points at inside
	// the Ethernet part, are dead after this line.
	free(g, M_DEVBUF);
}

namespace {

constexpr uint32_t GE_PORTCAP_CHAN0_USED = 0x200;
constexpr uint32_t GE_TLV_HDR = 4, GE_VOQ_HDR = 8, GE_VOQ_PER_QUEUE = 2112;
// A read of the port carries its statistics TLVs in a 16-bit variable part.
constexpr uint32_t GE_STAT_TLV_MAX = 0xffff;
constexpr uint32_t GE_PORTCAP_CTX_800 = 0x4000;
constexpr uint16_t IFC_F_CTX_800 = 0x800;

// A port whose card maps its VLANs to channels gets the channel context,
// with the driver's request function.
int ge_chan_ctx(struct ifd_t *ifd, const struct attrib_pic_ether_generic *pa)
{
	// Each capability adds its own allocation bit, and a card with none of them gets no context at
	// all, which is success and not an error.
	const uint32_t mask = ((pa->port_caps & GE_PORTCAP_CHANNELISED) ? IFC_ALLOC_CHANNELISED : 0) |
	    ((pa->media_caps & GE_MEDIACAP_CHAN_OPT) ? IFC_ALLOC_2000 : 0) |
	    ((pa->port_caps & GE_PORTCAP_CHAN_OPT) ? IFC_ALLOC_1000 : 0);
	if (mask == 0)
		return 0;
	// The request function is handed over with the context; a failure leaves the caller to free
	// the port.
	if (int e = if_pfe_alloc_ifc(ifd, mask, if_msg_ge_ioctl))
		return e;
	struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	// Both capability bits must be set. Index 0 is then marked as taken and counted before any
	// unit exists, so the bitmap and the channel count agree from the start.
	if ((pa->port_caps & (GE_PORTCAP_CHANNELISED | GE_PORTCAP_CHAN0_USED)) ==
		(GE_PORTCAP_CHANNELISED | GE_PORTCAP_CHAN0_USED) &&
	    c->bitmap != nullptr && c->size > 0) {
		(void)if_pfe_set_bindex(c->bitmap, c->size, 0);
		c->ifc_chcount = 1;
		c->flags |= IFC_F_ID0_FREE;
	}
	const uint16_t pt = ifd->ifd_media.ifm_porttype;
	if (pt == 161 || pt == 136 || pt == 174 || pt == 175 || (pa->port_caps & GE_PORTCAP_CTX_800))
		c->flags |= IFC_F_CTX_800;
	return 0;
}

// The statistics TLV bytes of the port: each queue block with its
// baseline takes b, sized for the port's queues (eight at least).
uint32_t ge_stat_tlv_len(const struct if_pfe_ge_softc *sc, uint16_t porttype, uint16_t nqueues, uint16_t qflags)
{
	const struct attrib_pic_ether_generic *pa = sc->pic_attr;
	// With eight queues or fewer, b is 496 * 8 + 40 = 4008 and the base length is 4008 + 2928 =
	// 6936. Counting in 32 bits leaves room even for 65535 queues, so the limit check in the
	// caller sees the true sum.
	const uint32_t q = nqueues > 8 ? nqueues : 8, b = 496 * q + 40;
	uint32_t len = b + 2928;
	if ((pa->stats_b & 1) || (qflags & IF_QS_CHASSIS))
		len += b;
	// Port type 29 is counted as if it had ingress queues, whatever its queue flags say.
	const bool e = (qflags & IF_QS_INGRESS) || porttype == PORTTYPE_NO_INFO;
	const bool rem = (qflags & IF_QS_REMAINING) != 0;
	if (e)
		len += b;
	if (rem)
		len += b;
	// Ingress and remaining together need a third block for their combination: at eight queues the
	// two flags add 3 * 4008 = 12024, giving 18960.
	if (e && rem)
		len += b;
	// The output-queue block and its baseline, each with its TLV header.
	if ((qflags & IF_QS_VOQ) && nqueues != 0)
		len += 2 * (GE_TLV_HDR + GE_VOQ_HDR + GE_VOQ_PER_QUEUE * (uint32_t)nqueues);
	if (pa->stats_a & 1)
		len += 72;
	if (pa->media_caps & GE_MEDIACAP_PRECL)
		len += PRECL_TLVS_LEN;
	if (pa->media_caps & GE_MEDIACAP_MACSEC)
		len += MACSEC_TLVS_LEN;
	return len;
}

} // namespace

struct if_pfe_ge_softc *if_pfe_ge_softc_of(struct ifd_t *ifd)
{
	// The driver check must come before the cast below, as only a device built by
	// if_pfe_ge_ifd_add is followed by an Ethernet part.
	if (ifd == nullptr || ifd->ifd_pfe == nullptr || ifd->ifd_pfe->driver != &if_pfe_ge_driver)
		return nullptr;
	// Valid because the device is the first member of if_pfe_ge_ifd, so both start at the same
	// address. Moving it would break this cast.
	return &reinterpret_cast<struct if_pfe_ge_ifd *>(ifd)->sc;
}

struct if_pfe_ge_stats *if_pfe_ge_stats_of(struct ifd_t *ifd)
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	return sc != nullptr ? &sc->stats : nullptr;
}

// Works in three stages: check the whole request while nothing is held, build a private port that
// if_pfe_ge_ifd_free can undo at any point, then attach it and run its first configuration. The
// new device is handed back through arg->ifd on success only.
int if_pfe_ge_ifd_add(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	const struct ifd_req *req = arg->req;
	const struct ifd_attrs *a = req->attrs;
	if (a == nullptr) {
		log(LOG_CRIT, "if_pfe_ge: Add attempted with no media struct\n");
		return EINVAL;
	}
	const struct ifmedia_t *m = &a->media;
	// Slot numbers are checked first because they later select the card type and the card's shared
	// map.
	if (m->ifm_fpc_slot >= if_platform()->max_fpc_slots) {
		log(LOG_CRIT, "if_pfe_ge: Add attempted with bad nic %d\n", m->ifm_fpc_slot);
		return EINVAL;
	}
	if (a->pic_slot >= PIC_PER_FPC) {
		log(LOG_CRIT, "if_pfe_ge: Add attempted with bad pic %d\n", a->pic_slot);
		return EINVAL;
	}
	if (len == 0 || len > IFD_NAMELEN)
		return EINVAL;
	// A port stacked on another takes its queues from it.
	struct ifd_t *parent = nullptr;
	if (req->parent_index != 0 && (parent = ifd_get_by_index(req->parent_index)) == nullptr) {
		log(LOG_ERR, "%.*s: no parent device %d\n", (int)len, name, (int)req->parent_index);
		return EINVAL;
	}
	// The link address is checked before anything is taken.
	if (a->lladdr == nullptr) {
		log(LOG_ERR, "%.*s: no sockaddr_dl\n", (int)len, name);
		return EINVAL;
	}
	// A hardware address is optional, but one that is given must pass the same test as the link
	// address.
	if (!if_pfe_ge_sdl_ok(a->lladdr) || (a->hwaddr != nullptr && !if_pfe_ge_sdl_ok(a->hwaddr))) {
		log(LOG_ERR, "%.*s: improper sockaddr_dl\n", (int)len, name);
		return EINVAL;
	}
	if (a->altaddr != nullptr && !if_pfe_ge_altaddr_ok(a->altaddr)) {
		log(LOG_ERR, "%.*s: Bad alt-address change (error %d)\n", (int)len, name, EINVAL);
		return EINVAL;
	}

	// Zeroed memory is required, not just tidy: the free function and the hooks left unset below
	// both rely on null meaning "none".
	auto *g = static_cast<struct if_pfe_ge_ifd *>(malloc(sizeof(struct if_pfe_ge_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (g == nullptr)
		return ENOMEM;
	struct ifd_t *ifd = &g->ifd;
	struct if_pfe_ge_softc *sc = &g->sc;
	sc->default_mode = 2;
	// The request's media block is copied as a starting point, and many of its fields are replaced
	// further down. Queue count and queue flags survive unless a parent supplies them.
	ifd->ifd_media = *m;
	if (parent != nullptr) {
		ifd->ifd_parent = parent;
		ifd->ifd_level = (uint8_t)(parent->ifd_level + 1);
		ifd->ifd_media.ifm_nqueues = parent->ifd_media.ifm_nqueues;
		ifd->ifd_media.ifm_qflags = parent->ifd_media.ifm_qflags;
	}
	// Read from the device and not from the request, after the parent's values went in, so a
	// stacked port is sized by its parent's queues.
	const uint16_t nqueues = ifd->ifd_media.ifm_nqueues, qflags = ifd->ifd_media.ifm_qflags;
	sc->pic_slot = a->pic_slot;
	if (!system_tpid_table_inited) {
		memset(&system_tpid_table, 0, sizeof(system_tpid_table));
		system_tpid_table_inited = true;
	}
	// Order matters: the channel context and the statistics length both read the attribute records
	// found here, and the length is stored in ifd_pfe, which the attach provides.
	int err = ge_attrs(m, a->pic_slot, sc);
	if (err == 0)
		err = if_pfe_ifd_attach(ifd, &if_pfe_ge_driver);
	if (err == 0)
		err = ge_chan_ctx(ifd, sc->pic_attr);
	if (err) {
		if_pfe_ge_ifd_free(g);
		return err;
	}
	// Computed with the effective queue values, before any queue counters are set up, so an
	// oversized port is turned away early.
	ifd->ifd_pfe->stat_tlv_len =
	    ge_stat_tlv_len(sc, m->ifm_porttype, nqueues, qflags) + if_pfe_ge_stat_tlv_len(m->ifm_porttype);
	// Output-queue counters reach the limit quickly: for 16 queues they alone take 2 * (4 + 8 +
	// 2112 * 16) = 67608 bytes, more than the 65535 a read can carry, so such a port is refused.
	if (ifd->ifd_pfe->stat_tlv_len > GE_STAT_TLV_MAX) {
		log(LOG_ERR, "%.*s: %d queues with queue flags 0x%x: statistics of %d bytes do not fit a read\n", (int)len,
		    name, (int)nqueues, (unsigned)qflags, (int)ifd->ifd_pfe->stat_tlv_len);
		if_pfe_ge_ifd_free(g);
		return EINVAL;
	}
	// The engines count the port's traffic, and its queues when it has any.
	ifd->ifd_statsop = if_pfe_ge_stat;
	ifd->ifd_macstatsop = if_pfe_ge_mac_stats;
	ifd->ifd_macdbop = if_pfe_ge_mac_db;
	ifd->ifd_macstatsclear = if_pfe_ge_clear_mac_stats;
	ifd->ifd_macdbclear = if_pfe_ge_clear_mac_db;
	// Output-queue counters are kept a queue each.
	if ((qflags & IF_QS_VOQ) && nqueues == 0) {
		log(LOG_ERR, "%.*s: Cannot allocate VOQ stats (0 queues)\n", (int)len, name);
		if_pfe_ge_ifd_free(g);
		return EINVAL;
	}
	// No queues is a valid port; it just has no queue counters.
	if (nqueues != 0) {
		if (int qerr = if_pfe_ifd_qstats_setup(ifd, nqueues, 0, qflags)) {
			log(LOG_ERR, "%.*s: Cannot allocate queues (%d)\n", (int)len, name, qerr);
			if_pfe_ge_ifd_free(g);
			return qerr;
		}
	}
	if (sc->pic_attr->filter_slots != 0) {
		struct pic *p = (sc->pic_attr->port_caps & GE_PORTCAP_SHARED_SLOTS) ? pic_find(m->ifm_fpc_slot, a->pic_slot)
										 : nullptr;
		// One bit a slot, rounded up to whole bytes: 9 slots take 2 bytes.
		const uint32_t bytes = (sc->pic_attr->filter_slots + 7) / 8;
		// A port of a card whose ports share their map takes the card's.
		sc->filter_slots = p != nullptr ? pic_port_map(p, bytes)
						: static_cast<uint8_t *>(malloc(bytes, M_DEVBUF, M_NOWAIT | M_ZERO));
		if (sc->filter_slots == nullptr) {
			if_pfe_ge_ifd_free(g);
			return ENOMEM;
		}
	}
	// From here the driver's own values replace what the request carried. Speed and default
	// options come from the port type's attribute record, so a daemon cannot set them through the
	// add.
	ifd->ifd_media.ifm_type = ETHER_MEDIA_TYPE;
	ifd->ifd_media.ifm_link = ETHER_LINK_ENCAPS;
	ifd->ifd_media.ifm_opt = 0;
	ifd->ifd_media.ifm_hdrlen = ETHER_HDR_LEN;
	ifd->ifd_media.ifm_mtu = GE_DEFAULT_MTU;
	ifd->ifd_media.ifm_speed = sc->port_attr->speed;
	ifd->ifd_media.ifm_port_opt = sc->port_attr->default_opt;
	ifd->ifd_media.ifm_mode = 0;
	ifd->ifd_media.ifm_addrlen = ETHER_ADDR_LEN;
	ifd->ifd_media.ifm_pic_slot = a->pic_slot;
	if_pfe_ge_hold_keep(ifd);
	// A shared uplink: this system's role on the device comes with the add.
	if (int e = sul_ifd_info_setup(ifd, req->items, req->nitems)) {
		log(LOG_ERR, "%s: %.*s failed to set up shared uplink info (%d)\n", "if_pfe_ge_ifd_add", (int)len, name, e);
		if_pfe_ge_ifd_free(g);
		return e;
	}
	// A pointer, not a copy, so a later change of the port's trace flags is seen by the
	// shared-uplink side too.
	if (ifd->ifd_shared != nullptr)
		ifd->ifd_shared->drv_trace = &ifd->ifd_pfe->opts.trace_flags;

	// The host's send queue follows the port's speed.
	uint32_t quarter = (uint32_t)nmbufs / 4;
	if (sc->port_attr->speed >= 1000000000ull) {
		// Equal to 10 ms of traffic at 1 Gb/s; the slower branch holds 10 ms at 100 Mb/s.
		sc->sendq_bytes = 1250000;
		sc->sendq_pkts = quarter < 4166 ? quarter : 4166;
	} else if (sc->port_attr->speed >= 100000000ull) {
		sc->sendq_bytes = 125000;
		sc->sendq_pkts = quarter < 416 ? quarter : 416;
	} else {
		// A speed below 100 Mb/s has no queue size and fails the add.
		log(LOG_ERR, "Invalid Speed :ifm_i2c_id:%d speed:%lld\n", m->ifm_card_id,
		    (long long)sc->port_attr->speed);
		if_pfe_ge_ifd_free(g);
		return EINVAL;
	}

	// The sender's record may carry a name; only the six address bytes after it are kept. With an
	// 8-byte name they start at byte 20.
	if_pfe_ge_sdl_fill(sc->lladdr, a->lladdr + 12 + a->lladdr[9]);
	// Without a separate hardware address the link address serves as both.
	const uint8_t *hw = a->hwaddr != nullptr ? a->hwaddr : a->lladdr;
	if_pfe_ge_sdl_fill(sc->hwaddr, hw + 12 + hw[9]);
	// Both pointers lead into the port's own record, so they need no freeing and follow later
	// changes of the stored address.
	ifd->ifd_addr = sc->lladdr;
	ifd->ifd_hwaddr = sc->hwaddr;
	uint32_t unused = 0;
	// The change mask is discarded, since a port that is not attached yet has nobody to tell about
	// a change.
	if (int e = if_pfe_ge_ifd_altaddr_update(ifd, a->altaddr, &unused)) {
		if_pfe_ge_ifd_free(g);
		return e;
	}
	// Set before the multicast filter is made because the failure message there prints it; the
	// earlier messages use the caller's name and length.
	memcpy(ifd->ifd_name, name, len);
	if (i802_filter_init(&ifd->ifd_filter, sc->lladdr + 12, M_NOWAIT) != 0) {
		if (ifd->ifd_pfe->opts.trace_flags & 0x1)
			log(LOG_ERR, "%s: Failed to initialize mcast filter for %6D\n", ifd->ifd_name, sc->lladdr + 12, ":");
		if_pfe_ge_ifd_free(g);
		return EINVAL;
	}
	ifd->ifd_mfilter = if_pfe_ge_mfilter;
	// A port with a media layer keeps a media list its plug-ins join.
	if ((sc->port_attr->flags & GE_PORT_MEDIA_LAYER) &&
	    (ifd->ifd_pfe->media = if_pfe_media_alloc(nullptr, 0, ifd)) == nullptr) {
		if_pfe_ge_ifd_free(g);
		return ENOMEM;
	}

	// All hooks must be in place before ifd_attach makes the device reachable, and the first
	// configuration below is itself called through one of them.
	ifd->ifd_ifdconfig = if_pfe_ge_ifdconfig;
	ifd->ifd_iflconfig = ether_iflconfig;
	ifd->ifd_iflpostconfig = if_pfe_ge_iflpostconfig;
	ifd->ifd_ifdpointchange = if_pfe_ge_ifdpointchange;
	ifd->ifd_iflpointchange = if_pfe_ge_iflpointchange_hook;
	ifd->ifd_iffpointchange = if_pfe_iffpointchange_hook;
	ifd->ifd_iffconfig = ether_iffconfig;
	ifd->ifd_iffinfo = ether_iffinfo;
	ifd->ifd_devinfo = if_pfe_ge_devinfo;
	ifd->ifd_update = if_pfe_ge_ifdupdate;
	ifd->ifd_ifl_update = if_pfe_ge_ifl_update;
	ifd->ifd_iflinfo = if_pfe_ge_linfo;
	ifd->ifd_iflitems = if_pfe_ge_iflitems;
	// What its engines send up of the port's frames takes the Ethernet
	// receive path.
	ifd->ifd_input = ether_input_internal;
	// A shared uplink owned elsewhere sends through the shared-uplink
	// driver; without one it has no output.
	const bool own = ifd->ifd_shared == nullptr || sul_is_ifd_owner(ifd);
	// A port with no shared-uplink record counts as owned. If it is owned elsewhere and the
	// shared-uplink driver has registered no functions, ifd_output stays null.
	if (own) {
		ifd->ifd_output = if_pfe_ttp_output;
		if (ifd->ifd_shared != nullptr)
			ifd->ifd_shared->filter_mod = if_pfe_ge_filter_mod;
	} else if (const struct if_pfe_sul_drv_apis *sul = if_pfe_drv_sul_get_apis()) {
		ifd->ifd_output = sul->output;
	}
	sc->agg_child_opts = 16;
	ifd->ifd_devflags = 3;
	// On a replica, flags and index both come from the request so that they match the master's;
	// elsewhere an owned port gets its two low flag bits here.
	const bool rep = if_platform()->is_rep != 0;
	// A replica's flags word is the master's.
	if (rep)
		ifd->ifd_flags = req->dev_flags;
	else if (own)
		ifd->ifd_flags |= 0x3;
	ifd->ifd_snmp_id = req->snmp_id;
	if (rep)
		ifd->ifd_index = req->index;

	if (int e = if_pfe_ifd_stp_alloc(ifd, name, len, rep)) {
		if_pfe_ge_ifd_free(g);
		return e;
	}
	// Last step that can fail without a detach: up to here the port is private and can simply be
	// freed.
	if (ifd_attach(ifd) != 0) {
		log(LOG_ERR, "if_pfe_ge: Failed to add ifd, no memory\n");
		if_pfe_ge_ifd_free(g);
		return ENOMEM;
	}
	ifd_change(ifd, 8);
	// Runs after the attach, so the configuration works on a listed device. If it fails, the port
	// must be detached first and freed second, or the list would keep a pointer to freed memory.
	err = ifd->ifd_ifdconfig(ifd, IFR_ADD, const_cast<struct ifd_req *>(req));
	if (err) {
		log(LOG_ERR, "if_pfe_ge: Failed to config new ifd\n");
		ifd_detach(ifd);
		if_pfe_ge_ifd_free(g);
		return err;
	}
	if (ifd->ifd_pfe->opts.trace_flags & 0x2)
		log(LOG_DEBUG, "if_pfe_ge: Added nic %d, pic %dport %d, chan %d, type %d(%s)\n", m->ifm_fpc_slot,
		    a->pic_slot, (int)a->port, (int)a->channel, m->ifm_porttype, ifd->ifd_name);
	// Written only after everything has succeeded, so a failed add never leaves the caller a
	// pointer to a freed port.
	arg->ifd = ifd;
	// The platform's token layer hears of every new port of an engine.
	if (hw_token_procs != nullptr && hw_token_procs->ge_ifd_add != nullptr)
		hw_token_procs->ge_ifd_add(a->loc2);
	return 0;
}

// Returns the address of a word inside the port, so the caller reads and writes it in place and
// must drop the pointer when the port goes. Null for other kinds, for port type 29 and for devices
// without an Ethernet part.
uint32_t *if_pfe_ge_ifd_get_info(struct ifd_t *ifd, int kind)
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr || kind != 1 || ifd->ifd_media.ifm_type != ETHER_MEDIA_TYPE ||
	    ifd->ifd_media.ifm_porttype == PORTTYPE_NO_INFO)
		return nullptr;
	return &sc->info_word;
}

bool if_pfe_is_ifl_8021q_tagged(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_subunit != 0x7fff && ifl->ifl_linktype == 13;
}

// A match always wins over a free slot, since the free one is returned only after the whole
// search. Nothing is reserved: the caller has to store the TPID and raise the count itself. If
// slot 1 holds 0x88a8 and slot 2 is free, asking for 0x9100 gives 2 with allocate and -1 without.
int if_pfe_ge_system_get_tpid_index(uint16_t tpid, bool allocate)
{
	int free_at = -1;
	// Starts at 1, so 0x8100 in slot 0 is not found here; callers filter that value out
	// beforehand.
	for (int i = 1; i < 16; i++) {
		if (system_tpid_table.tpid[i] == tpid)
			return i;
		if (allocate && free_at < 0 && system_tpid_table.refs[i] == 0)
			free_at = i;
	}
	return free_at;
}

namespace {

bool tpid_in(const uint16_t list[16], uint16_t tpid)
{
	for (int i = 0; i < 16; i++)
		if (list[i] == tpid)
			return true;
	return false;
}

} // namespace

// Moves a port from its current list to a new one and updates port_list in place. Going from
// 0x88a8 alone in slot 1 to 0x9100 drops the count of slot 1 to 0 and clears it; 0x9100 then takes
// the freed slot 1 with count 1, and port_list[1] becomes 0x9100. Zero entries and 0x8100 are
// skipped on both sides.
void if_pfe_ge_update_system_tpid_table(const uint16_t new_list[16], uint16_t port_list[16])
{
	struct system_tpid_table_t &t = system_tpid_table;
	if (!t.inited) {
		memset(&t, 0, sizeof(t));
		t.count = 16;
		t.tpid[0] = ETHERTYPE_VLAN;
		t.refs[0] = 1;
		t.inited = 1;
	} else if (t.count == 0) {
		return;
	}
	// Releases come before additions so that a slot given up by this port can be reused at once,
	// even when the table is full.
	for (int i = 0; i < 16; i++) {
		uint16_t v = port_list[i];
		if (v == 0 || v == ETHERTYPE_VLAN || tpid_in(new_list, v))
			continue;
		int at = if_pfe_ge_system_get_tpid_index(v, false);
		if (at < 0) {
			log(LOG_WARNING, "Looks like TPID:[%d] was not inserted before in System TPID table", v);
			continue;
		}
		// The TPID is wiped only when the last port using it leaves; other ports keep their slot.
		if (t.refs[at] != 0 && --t.refs[at] == 0)
			t.tpid[at] = 0;
		port_list[i] = 0;
	}
	for (int i = 0; i < 16; i++) {
		uint16_t v = new_list[i];
		// Skips what the port already has, and also a TPID listed twice in new_list: the first
		// occurrence has been written to port_list by then, so the port holds one reference for
		// it.
		if (v == 0 || v == ETHERTYPE_VLAN || tpid_in(port_list, v))
			continue;
		int at = if_pfe_ge_system_get_tpid_index(v, true);
		// With no slot left the rest of the list is dropped, but the TPIDs taken so far stay
		// counted and recorded, so a later update can release them correctly.
		if (at < 0) {
			log(LOG_ERR, "Maximum of %d TPIDs can be supported for the system", t.count);
			return;
		}
		t.tpid[at] = v;
		t.refs[at]++;
		// Stored at the system slot, not at its place in new_list, which keeps the two tables
		// aligned by index.
		port_list[at] = v;
	}
}

namespace {

// One Ethernet set message to a peer; 0 when it need not go.
int ge_set_send(struct ifd_t *ifd, uint16_t subtype, uint32_t attribute, uint32_t value, bool wide,
    struct pfe_peer_t *peer)
{
	// A missing device or peer, or a device the presence check rejects, is not an error: the
	// message has nowhere to go and callers carry on.
	if (ifd == nullptr || peer == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	uint32_t key = get_peer_index_by_pic_type(ifd);
	uint8_t cmask = get_peer_class_mask(ifd, nullptr);
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, subtype, key, 0, cmask))
		return 0;
	auto *b = static_cast<struct if_msg_ge_set_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, subtype, sizeof(struct if_msg_ge_set_body)));
	if (b == nullptr)
		return ENOMEM;
	// The message buffer is cleared so that the three bytes after a one-byte value go out as zero.
	bzero(b, sizeof(*b));
	be32enc(b->ifd_index, ifd->ifd_index);
	be32enc(b->attribute, attribute);
	// The two forms are laid out differently: 5 as a u32 is sent as 00 00 00 05, as a byte or
	// boolean it is 05 00 00 00. The receiver must tell them apart by subtype.
	if (wide)
		be32enc(b->value, value);
	else
		b->value[0] = (uint8_t)value;
	return peer_send(peer, b);
}

bool ge_traced(const struct ifd_t *ifd) { return ifd != nullptr && ifd->ifd_pfe != nullptr && (ifd->ifd_pfe->opts.trace_flags & 0x1); }

} // namespace

int if_msg_ge_set_boolean(struct ifd_t *ifd, uint32_t attribute, uint8_t value, struct pfe_peer_t *peer)
{
	if (ge_traced(ifd))
		log(LOG_DEBUG, "if_msg_ge_set_boolean: %s, #%d %u = %d\n", ifd->ifd_name, (int)ifd->ifd_index, attribute,
		    value);
	return ge_set_send(ifd, IF_MSG_GE_SET_BOOLEAN, attribute, value, false, peer);
}

int if_msg_ge_set_byte(struct ifd_t *ifd, uint32_t attribute, uint8_t value, struct pfe_peer_t *peer)
{
	if (ge_traced(ifd))
		log(LOG_DEBUG, "if_msg_ge_set_byte: %s #%d %u = %d\n", ifd->ifd_name, (int)ifd->ifd_index, attribute, value);
	return ge_set_send(ifd, IF_MSG_GE_SET_BYTE, attribute, value, false, peer);
}

int if_msg_ge_set_u32(struct ifd_t *ifd, uint32_t attribute, uint32_t value, struct pfe_peer_t *peer)
{
	if (ge_traced(ifd))
		log(LOG_DEBUG, "%s: %s #%d %u = %d\n", "if_msg_ge_set_u32", ifd->ifd_name, (int)ifd->ifd_index, attribute,
		    (int)value);
	return ge_set_send(ifd, IF_MSG_GE_SET_U32, attribute, value, true, peer);
}

int if_msg_send_ge_pass_thru(struct pfe_peer_t *peer, const struct if_msg_ge_pass_thru *request)
{
	// Only boolean requests are passed on; any other subtype is dropped with 0, so the caller
	// cannot tell it from one that was sent.
	if (request == nullptr || request->ifd == nullptr || request->subtype != IF_MSG_GE_SET_BOOLEAN)
		return 0;
	return if_msg_ge_set_boolean(request->ifd, request->attribute, request->value, peer);
}

int ifpfed_eth_modevent(struct module *, int event, void *argument)
{
	// The argument is the attach function named in the module record below, so loading the module
	// ends in if_pfe_ge_attach.
	return pfe_modevent_load_once("ifpfed_eth", event, argument);
}

int if_pfe_ge_attach(void)
{
	if (bootverbose)
		printf("Loading the NETPFE ethernet module\n");
	(void)if_pfe_drv_ether_set_apis(&if_pfe_ether_drv_apis);
	for (const prefix_row &r : prefixes) {
		strlcpy(r.entry->name, r.name, sizeof(r.entry->name));
		// The prefix does not change how a port is built: what sets ports apart is the card type
		// and port type in the request.
		r.entry->add = if_pfe_ge_ifd_add;
		ifd_add_register(r.entry);
	}
	if_pfe_msg_register(if_pfe_ge_msg_block);
	// Static storage keeps the address passed to the registration valid after this function
	// returns.
	static const struct if_pfe_driver_ipc_hooks ge_ipc = { if_pfe_ge_ifdstat_ipc };
	if_pfe_driver_ipc_register(&ge_ipc);
	return 0;
}

namespace {

moduledata_t ifpfed_eth_mod = {"ifpfed_eth", ifpfed_eth_modevent, reinterpret_cast<void *>(if_pfe_ge_attach)};

} // namespace

// The Ethernet capabilities of the device's card: the record a media
// driver's port holds, else what the card type of the device registered.
static uint32_t pic_port_caps(struct ifd_t *ifd)
{
	// Works for any device: an Ethernet port answers from the record it already holds, others
	// through a lookup by card type, and a card without a usable record gives 0, meaning no
	// capabilities.
	const struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc != nullptr && sc->pic_attr != nullptr)
		return sc->pic_attr->port_caps;
	struct attrib_value v = {};
	if (attrib_pic_get(ifd_pic_type(ifd), ATTRIB_PIC_ETHER_GENERIC, &v) != 0 || v.bytes == nullptr ||
	    v.len < sizeof(struct attrib_pic_ether_generic))
		return 0;
	// Copied out and not cast, so the alignment of the stored bytes does not matter.
	struct attrib_pic_ether_generic a;
	memcpy(&a, v.bytes, sizeof(a));
	return a.port_caps;
}

// The media flag word the device's last media change gave.
static uint16_t media_flags(const struct ifd_t *ifd)
{
	return ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->media_cfg.linkflags : 0;
}

// The extern is needed: a const object at namespace scope would otherwise have internal linkage
// and could not be reached from other source files.
extern const struct ether_pfe_ops ether_pfe_hooks = {
	.pic_port_caps = pic_port_caps,
	.vlan = if_pfe_ge_vlan_chan,
	.media_flags = media_flags,
};

DECLARE_MODULE(ifpfed_eth, ifpfed_eth_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
