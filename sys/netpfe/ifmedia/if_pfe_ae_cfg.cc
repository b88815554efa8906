// Aggregated-Ethernet bundles: the device items the plain bundle code does
// not take itself (the option block and the options it pushes to the
// members, the tag protocol identifiers, the extended filters of a backup,
// the autoconfiguration block and the Ethernet segment identifier), their
// place in the bundle's report, the members' share of them, and the
// next-hop code version a backup takes from its master's add.
//
// Locks: Giant (the interface requests and the peer updates serialise).
#include "schema/autoconf.h"
#include "schema/ether_info.h"
#include "schema/info.h"
#include "schema/mcae.h"
#include "schema/pfe_opts.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_var.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/sys/endian.h"
#include "sys/sys/sysctl.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// The code below reaches into the option blocks by byte offset (opcodes[], the copy lists,
// AE_OPT_TPID_AT), so a field that moved in the record would silently send a value to the wrong
// option. These checks make such a shift fail the build instead.
static_assert(sizeof(if_pfe_ae_options_rec) == AE_OPTIONS_LEN - 1 && offsetof(if_pfe_ae_options_rec, tpid) == 8 &&
    offsetof(if_pfe_ae_options_rec, o10) == 40 && offsetof(if_pfe_ae_options_rec, o16) == 46);
static_assert(sizeof(if_ether_esi_info_rec) == AE_ESI_LEN);
static_assert(sizeof(if_pfe_autoconf_ifd_options_rec) == AE_AUTOCONF_LEN);
static_assert(sizeof(esw_tpid_data_rec) == AE_OPT_TPID_LEN);

MALLOC_DECLARE(M_IFLOGICAL);

namespace {

constexpr uint32_t ITEM_OPCODES = 32, ITEM_SAFILTER = 37, ITEM_AE_OPTIONS = 69, ITEM_PARENT_OPTIONS = 70,
		   ITEM_TPID = 106, ITEM_EAFILTER = 109, ITEM_REDUNDANCY = 138, ITEM_AUTOCONF = 215, ITEM_IGNORED = 332,
		   ITEM_ESI = 385;
constexpr uint16_t PORTTYPE_AE = 29;
constexpr uint32_t CHANGE_MEMBER = 0x2001, CHANGE_FLAGS = 0x02;
constexpr uint16_t DRVFLAG_OPT101 = 0x2000;

// An opcode's byte in the bundle's block and in its members' Ethernet
// options (-1: the bundle's only).
struct ae_opcode {
	uint16_t op;
	uint8_t at;
	int16_t member_at;
};
// Each row maps one opcode to its bytes: { 122, 40, 60 } stores opcode 122's value at byte 40 of
// the bundle's block and byte 60 of each member's options. The rows are in no numeric order, and
// opcode_of takes the first match, so an opcode must have one row only. The pairs in
// ae_member_options_join repeat positions from here and have to be kept in step.
constexpr ae_opcode opcodes[] = {
	{ 101, 0, -1 }, { 102, 1, -1 }, { 103, 2, -1 }, { 201, 3, -1 }, { 110, 4, 11 }, { 115, 5, 12 }, { 116, 6, 13 },
	{ 117, 7, 14 }, { 122, 40, 60 }, { 111, 41, 15 }, { 126, 42, 64 }, { 127, 43, 65 }, { 206, 44, -1 },
	{ 207, 45, -1 }, { 130, 46, 83 },
};
// The same position as the member_at of opcode 110. It stands apart because
// propagate_stp_enable_to_children is called with a value only and never looks at the table.
constexpr uint8_t STP_ENABLE_MEMBER_AT = 11;

// Null for an opcode without a row. Callers then decide whether that is worth a log line; none of
// them treats it as an error.
const ae_opcode *opcode_of(uint16_t op)
{
	for (const ae_opcode &o : opcodes)
		if (o.op == op)
			return &o;
	return nullptr;
}

// Opcodes the daemon sends that the bundle keeps nothing of.
bool opcode_ignored(uint16_t op)
{
	// This list only silences the warning in opcodes_item. An opcode that is in neither this list
	// nor the table is skipped just the same, but logged.
	return (op >= 104 && op <= 109) || (op >= 112 && op <= 114) || (op >= 118 && op <= 121) ||
	    (op >= 123 && op <= 125) || op == 128 || op == 129 || op == 131 || op == 132 || (op >= 202 && op <= 205) ||
	    op == 208 || (op >= 301 && op <= 310);
}

bool replica(void) { return if_platform()->is_rep != 0; }

// Calls f for each filled slot whose link has a device, in slot order. A return inside f ends that
// one call and not the walk, so a callback that wants to stop must keep its own flag, as
// autoconf_item does with err.
template <typename F> void each_member(struct ae_ifd *d, F &&f)
{
	for (struct ae_cifd_t *p : d->lacp.member)
		if (p != nullptr && p->link != nullptr && p->link->aec_ifd != nullptr)
			f(p->link->aec_ifd);
}

// A member's Ethernet option byte; whether it changed.
bool member_opt_set(struct ifd_t *md, uint32_t at, uint8_t v)
{
	// False covers three cases: the member has no Ethernet softc, the position lies outside the
	// option image, or the byte already holds v. Callers that report a member whatever the result
	// was ignore it.
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(md);
	if (sc == nullptr || at >= GE_OPTS_IMAGE_LEN || sc->opts.image[at] == v)
		return false;
	sc->opts.image[at] = v;
	return true;
}

// A backup hears of its members from the master's own reports.
void report_member(struct ifd_t *md)
{
	if (!replica())
		ifd_change(md, CHANGE_MEMBER);
}

int opcodes_item(struct ae_ifd *d, const struct if_info_item *item)
{
	struct ifd_t *ifd = &d->ifd;
	const struct if_pfe_opcodes w = if_pfe_item_opcodes(item);
	// Unknown opcodes are passed over and the rest of the list still applies, so one new opcode
	// from the daemon does not lose the others. The function has no failing path.
	for (uint32_t i = 0; i < w.n; i++) {
		uint16_t op, value;
		if_pfe_opcode_at(&w, i, &op, &value);
		const ae_opcode *o = opcode_of(op);
		if (o == nullptr) {
			if (!opcode_ignored(op))
				log(LOG_WARNING, "%s: Unknown AE TLV opcode %u\n", ifd->ifd_name, (unsigned)op);
			continue;
		}
		// Only the low byte of the 16-bit value is kept: 0x0101 is stored as 1.
		const uint8_t v = (uint8_t)value;
		// Read before the store below, since the flag handling for opcode 101 needs the previous
		// value.
		const uint8_t old = d->aeifd_options[o->at];
		d->aeifd_options[o->at] = v;
		// This compares set against not set, not the values. Going from 1 to 2 rewrites the byte
		// but leaves the driver flag alone and announces nothing, while 0 to 2 sets the flag and
		// announces it.
		if (op == 101 && (old != 0) != (v != 0)) {
			// the driver flag follows the option's being set
			if (v != 0)
				ifd->ifd_devflags |= DRVFLAG_OPT101;
			else
				ifd->ifd_devflags &= (uint16_t)~DRVFLAG_OPT101;
			ifd_change(ifd, CHANGE_FLAGS);
		}
		if (op == 110) {
			// This does the whole member part for opcode 110. The continue matters because 110
			// also has a member position in the table, and falling through would report each
			// member a second time.
			propagate_stp_enable_to_children(ifd, v);
			continue;
		}
		// Members are written and reported even when the bundle's byte was already v, so sending
		// an option again brings back a member byte that had drifted. pc_opcodes, in contrast,
		// skips unchanged values.
		if (o->member_at >= 0)
			each_member(d, [&](struct ifd_t *md) {
				member_opt_set(md, (uint32_t)o->member_at, v);
				report_member(md);
			});
	}
	return 0;
}

// What a backup takes of its master's block: the bytes its members carry.
void ae_options_item(struct ae_ifd *d, const uint8_t *v, uint32_t len)
{
	if (!replica()) {
		log(LOG_WARNING, "%s: Unknown TLV type %u\n", d->ifd.ifd_name, (unsigned)ITEM_AE_OPTIONS);
		return;
	}
	// Positions in the bundle's block, not opcodes. A block shorter than expected is accepted as
	// far as it goes: with len 41, bytes 4 to 7 and 40 are taken, and 42, 43 and 46 keep their old
	// values.
	static constexpr uint8_t taken[] = { 4, 5, 6, 7, 40, 42, 43, 46 };
	for (uint8_t at : taken)
		if (v != nullptr && at < len)
			d->aeifd_options[at] = v[at];
}

bool autoconf_reported(const struct ae_ifd *d)
{
	// A null test alone is not enough: autoconf_item clears a block by zeroing it in place, so a
	// bundle whose autoconfiguration was removed still has the memory. Looking at the leading byte
	// and the counts keeps such a cleared block out of the report.
	if (d->aeifd_autoconf == nullptr)
		return false;
	static constexpr uint32_t at[] = { 0, offsetof(if_pfe_autoconf_ifd_options_rec, svlan_profile_count),
		offsetof(if_pfe_autoconf_ifd_options_rec, vlan_override_count),
		offsetof(if_pfe_autoconf_ifd_options_rec, svlan_override_count) };
	for (uint32_t a : at)
		if (d->aeifd_autoconf[a] != 0)
			return true;
	return false;
}

// The routing socket's view of the message being built.
struct items_ctx {
	struct rts_hdr_rec *hdr;
	struct mbuf **chain;
};

struct rts_msg_info_rec *items_add(void *ctx, uint32_t type)
{
	auto *x = static_cast<items_ctx *>(ctx);
	auto *it = static_cast<rts_msg_info_rec *>(rts_idl_alloc(sizeof(rts_msg_info_rec), x->chain));
	if (it == nullptr)
		return nullptr;
	// Zeroed before the selector is set, so a member of the record that the caller does not fill
	// goes out as zero. Null means that either the allocation or the linking into the message
	// failed.
	memset(it, 0, sizeof(*it));
	it->sel = type;
	return rtsm_info_add(x->hdr, it, x->chain) == 0 ? it : nullptr;
}

void *items_alloc(void *ctx, uint32_t bytes) { return rts_idl_alloc(bytes, static_cast<items_ctx *>(ctx)->chain); }

bool autoconf_present(const uint8_t *b)
{
	// Decides whether a block configures anything. When both bytes are zero, autoconf_item handles
	// the block like a missing one and clears what the bundle holds.
	static constexpr uint32_t at[] = { 0, offsetof(if_pfe_autoconf_ifd_options_rec, svlan_profile_count) };
	for (uint32_t a : at)
		if (b[a] != 0)
			return true;
	return false;
}

int autoconf_item(struct ae_ifd *d, const uint8_t *block)
{
	struct ifd_t *ifd = &d->ifd;
	if (block == nullptr || !autoconf_present(block)) {
		// The block is zeroed rather than freed, because the push below needs it: the members get
		// the zeros and so drop their own settings. A bundle that never had a block has nothing to
		// clear and leaves at the null test further down.
		if (d->aeifd_autoconf != nullptr)
			memset(d->aeifd_autoconf, 0, AE_AUTOCONF_LEN);
	} else {
		if (d->aeifd_autoconf == nullptr) {
			d->aeifd_autoconf = static_cast<uint8_t *>(malloc(AE_AUTOCONF_LEN, M_DEVBUF, M_NOWAIT | M_ZERO));
			if (d->aeifd_autoconf == nullptr)
				return ENOMEM;
		}
		memcpy(d->aeifd_autoconf, block, AE_AUTOCONF_LEN);
	}
	if (d->aeifd_autoconf == nullptr)
		return 0;
	// Every member takes it, or none does.
	struct ifd_t *done[LACP_MAX_LINKS];
	// Counts the members that have taken the block. done[0] to done[n - 1] are exactly the ones to
	// undo if a later member refuses.
	uint32_t n = 0;
	int err = 0;
	each_member(d, [&](struct ifd_t *md) {
		// The walk cannot be cut short, so after the first failure the remaining members are
		// visited but left untouched, and err keeps the first error.
		if (err != 0)
			return;
		if ((err = add_autoconf_to_cifd(md, d->aeifd_autoconf)) == 0) {
			ifd_change(md, 0x01);
			done[n++] = md;
		}
	});
	if (err != 0) {
		// Undoing passes a null block, which zeroes the member's record. A member does not get
		// back an earlier block, and it is announced again so that listeners do not keep the one
		// just withdrawn. If the third of four members fails, the first two are cleared, and the
		// third and fourth are never announced.
		for (uint32_t i = 0; i < n; i++) {
			(void)add_autoconf_to_cifd(done[i], nullptr);
			ifd_change(done[i], 0x01);
		}
		log(LOG_ERR, "%s: Error in AUTOCONF change request %d\n", ifd->ifd_name, err);
	}
	return err;
}

// The autoconfiguration block of an item: the record it points at, or
// the raw bytes of a TLV.
const uint8_t *autoconf_block(const struct if_info_item *item, const uint8_t *v, uint32_t len)
{
	// For an item held by reference, v points at a pointer word and not at the block, so len says
	// nothing about the block and is not checked. Raw bytes, on the other hand, must cover the
	// full AE_AUTOCONF_LEN, since autoconf_item copies that many.
	if (item != nullptr && item->by_ref)
		return v != nullptr ? reinterpret_cast<const uint8_t *>(
					 reinterpret_cast<const idl_ptr<if_pfe_autoconf_ifd_options_rec> *>(v)->get())
				    : nullptr;
	return v != nullptr && len >= AE_AUTOCONF_LEN ? v : nullptr;
}

// The bundle an item is for and the item's value; null for a device that
// is no bundle or has no forwarding-engine record.
struct ae_ifd *item_bundle(struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item, const uint8_t **v,
    uint32_t *len)
{
	if_pfe_tlv_value(tlv, item, v, len);
	struct ae_ifd *d = ae_ifd_of(ifd);
	return d != nullptr && ifd->ifd_pfe != nullptr ? d : nullptr;
}

} // namespace

void propagate_stp_enable_to_children(struct ifd_t *bundle, uint8_t value)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr)
		return;
	each_member(d, [&](struct ifd_t *md) {
		// A member without an Ethernet softc is neither set nor reported. For the others the
		// report goes out even if the byte already had this value.
		if (if_pfe_ge_softc_of(md) == nullptr)
			return;
		member_opt_set(md, STP_ENABLE_MEMBER_AT, value);
		report_member(md);
	});
}

int add_autoconf_to_cifd(struct ifd_t *member, const uint8_t *block)
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(member);
	if (sc == nullptr || member->ifd_pfe == nullptr)
		return EINVAL;
	// A null block means clear. The record is zeroed and kept for the next configuration, and a
	// member that never had one counts as success without an allocation.
	if (block == nullptr) {
		if (sc->opts.autoconf != nullptr)
			memset(sc->opts.autoconf, 0, AE_AUTOCONF_LEN);
		return 0;
	}
	if (sc->opts.autoconf == nullptr) {
		// the port's own record, freed with the port
		sc->opts.autoconf = static_cast<if_pfe_autoconf_ifd_options_rec *>(
		    malloc(AE_AUTOCONF_LEN, M_IFDEVICE, M_NOWAIT | M_ZERO));
		if (sc->opts.autoconf == nullptr)
			return ENOMEM;
	}
	memcpy(sc->opts.autoconf, block, AE_AUTOCONF_LEN);
	return 0;
}

// The caller must supply AE_ESI_LEN readable bytes: the identifier first, then the mode byte
// directly after it. ae_ifdconfig_item checks the length before it calls here.
int if_pfe_ae_esi_info(struct ifd_t *bundle, const uint8_t *esi)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr || esi == nullptr)
		return EINVAL;
	static const uint8_t zero[AE_ESI_ID_LEN] = {};
	// An identifier of all zeros removes the stored one, whatever the mode byte says. A null
	// aeifd_esi is therefore how the bundle shows that it has no segment.
	if (memcmp(esi, zero, AE_ESI_ID_LEN) == 0) {
		free(d->aeifd_esi, M_DEVBUF);
		d->aeifd_esi = nullptr;
		return 0;
	}
	if (d->aeifd_esi == nullptr) {
		d->aeifd_esi = static_cast<uint8_t *>(malloc(AE_ESI_LEN, M_DEVBUF, M_NOWAIT | M_ZERO));
		if (d->aeifd_esi == nullptr)
			return ENOMEM;
	}
	memcpy(d->aeifd_esi, esi, AE_ESI_LEN);
	// Room for ten octets as text: two digits for the first, three characters for each of the
	// other nine, and the terminator, 2 + 27 + 1 = 30. The loop also stops once the buffer is used
	// up.
	char text[30];
	size_t at = 0;
	for (uint32_t i = 0; i < AE_ESI_ID_LEN && at < sizeof(text); i++)
		at += (size_t)snprintf(text + at, sizeof(text) - at, i == 0 ? "%02x" : ":%02x", esi[i]);
	log(LOG_DEBUG, "%s: Got ESI Info on %s, esi:%s, mode:%s\n", "if_pfe_ae_esi_info", bundle->ifd_name, text,
	    esi[AE_ESI_ID_LEN] != 0 ? "active-active" : "single-active");
	return 0;
}

int ae_ifdconfig_item(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item)
{
	const uint8_t *v = nullptr;
	uint32_t len = 0;
	struct ae_ifd *d = item_bundle(ifd, tlv, item, &v, &len);
	if (d == nullptr)
		return EINVAL;
	switch (type) {
	case ITEM_OPCODES: {
		// A decoded item is used as it is. A raw TLV is wrapped in a temporary item with the same
		// type, value and length, so that opcodes_item has a single form to parse.
		if (item != nullptr)
			return opcodes_item(d, item);
		const struct if_info_item raw = { type, v, len };
		return opcodes_item(d, &raw);
	}
	case ITEM_AE_OPTIONS:
		ae_options_item(d, v, len);
		return 0;
	case ITEM_TPID:
		if (v != nullptr && len >= AE_OPT_TPID_LEN)
			memcpy(d->aeifd_options + AE_OPT_TPID_AT, v, AE_OPT_TPID_LEN);
		return 0;
	case ITEM_EAFILTER: {
		// The filters are accepted only on a backup, on an aggregated device, as a decoded item,
		// and with the Ethernet driver's handler registered. If one of these is missing the item
		// is refused with EINVAL, unlike the unknown types below, which are logged and pass.
		const struct if_pfe_drv_apis *api = if_pfe_drv_ether_get_apis();
		if (api == nullptr || api->if_pfe_ge_ea_proc == nullptr || ifd->ifd_media.ifm_porttype != PORTTYPE_AE ||
		    !replica() || item == nullptr || item->data == nullptr) {
			log(LOG_WARNING, "%s: Unexpected TLV type %u\n", ifd->ifd_name, (unsigned)type);
			return EINVAL;
		}
		return api->if_pfe_ge_ea_proc(ifd, static_cast<const struct ge_eafilter *>(item->data));
	}
	case ITEM_AUTOCONF:
		return autoconf_item(d, autoconf_block(item, v, len));
	case ITEM_ESI:
		// A missing or short segment item is logged and counts as success, leaving the stored
		// identifier as it was. Removal takes an item of full length with a zero identifier.
		if (v == nullptr || len < AE_ESI_LEN) {
			log(LOG_INFO, "%s: Failed to find ESI info TLV for IFD %s\n", "if_pfe_ae_ifdconfig_tlv", ifd->ifd_name);
			return 0;
		}
		return if_pfe_ae_esi_info(ifd, v);
	// Accepted without effect and without the log line of the default case.
	case ITEM_SAFILTER:
	case ITEM_PARENT_OPTIONS:
	case ITEM_REDUNDANCY:
	case ITEM_IGNORED:
		return 0;
	default:
		log(LOG_DEBUG, "%s: Unknown TLV type %u\n", ifd->ifd_name, (unsigned)type);
		return 0;
	}
}

void ae_member_options_join(struct ifd_t *bundle, struct ifd_t *member)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr || if_pfe_ge_softc_of(member) == nullptr)
		return;
	// Positions in the bundle's block and in the member's options. Each pair repeats a row of
	// opcodes[], so a position changed there has to be changed here too, or a port that joins
	// later ends up with a different layout from the ports already in the bundle.
	static constexpr struct {
		uint8_t from, to;
	} copied[] = { { 4, 11 }, { 5, 12 }, { 6, 13 }, { 7, 14 }, { 40, 60 }, { 42, 64 }, { 43, 65 }, { 41, 15 } };
	if (!replica())
		for (const auto &c : copied)
			member_opt_set(member, c.to, d->aeifd_options[c.from]);
	// This runs on a backup as well, unlike the option bytes above. A failure is only logged: the
	// function returns nothing, so the join itself is not held up.
	if (d->aeifd_autoconf != nullptr)
		if (int e = add_autoconf_to_cifd(member, d->aeifd_autoconf))
			log(LOG_ERR, "%s: Unable to add autoconfiguration to link, error %d\n", member->ifd_name, e);
}

void ae_cleanup_ge_config(struct ifd_t *member)
{
	if (if_pfe_ge_softc_of(member) == nullptr)
		return;
	for (uint32_t at = 11; at <= 15; at++)
		member_opt_set(member, at, 0);
}

int if_pfe_ae_ifd_rep_info(struct ifd_t *, struct if_obj_entry *out)
{
	// version 1.0 the aggregate next hops, 2.0 the container ones
	*out = { AE_REP_INFO_TYPE, AE_ADDI_NH_VERSION, use_agg_nh != 0 ? 0u : 1u };
	// The number of entries written to out, which ae_devinfo_items hands on as the entry count of
	// its index item.
	return 1;
}

int ae_nh_version_from_master(const char *name, uint32_t nlen, const struct ifd_req *req)
{
	// Nothing is checked or changed unless this is a backup handling a request that came with
	// valid additional entries for a device. Every other case returns 0 and leaves use_agg_nh
	// alone.
	const struct if_req_ctx *c = if_req_current();
	if (!replica() || c == nullptr || c->addi == nullptr || !c->addi_valid || c->addi_type != IF_OBJ_IFD)
		return 0;
	bool has = false;
	// The entries count only if the request itself carries the index item. The top byte of an
	// item's type is masked off before the comparison, so bits set there do not hide a match.
	for (uint32_t i = 0; req->items != nullptr && i < req->nitems && !has; i++)
		has = (req->items[i].type & 0xffffff) == IF_INFO_OBJ_INDEX;
	if (!has)
		return 0;
	const struct if_obj_entry none = {};
	const struct if_obj_entry &e = AE_ADDI_NH_VERSION < c->addi_count ? c->addi[AE_ADDI_NH_VERSION] : none;
	char dev[IFD_NAMELEN + 1];
	// The size limits the copy to nlen characters plus the terminator: nlen 3 on "ae0.5" gives
	// "ae0". Longer names are cut to the buffer.
	strlcpy(dev, name, nlen + 1 < sizeof(dev) ? nlen + 1 : sizeof(dev));
	if (e.id != AE_ADDI_NH_VERSION) {
		log(LOG_ERR, "%s Invalid USE_CONT_NH id: [%d](%d, %d) = %d [%d](%d, %d) = %d\n", dev,
		    (int)AE_ADDI_NH_VERSION, (int)e.type, (int)e.id, (int)e.value, (int)AE_ADDI_NH_VERSION,
		    (int)AE_REP_INFO_TYPE, (int)AE_ADDI_NH_VERSION, (int)(use_agg_nh != 0 ? 0 : 1));
		return EINVAL;
	}
	if (e.value > 1) {
		log(LOG_ERR, "%s: Invalid AE NH version %d. Current AE NH version is %s.\n", dev, (int)e.value,
		    use_agg_nh != 0 ? "1.0" : "2.0");
		return EINVAL;
	}
	// The wire value and the variable run opposite ways: 0 on the wire means aggregate next hops,
	// for which use_agg_nh is 1, and 1 on the wire makes it 0. if_pfe_ae_ifd_rep_info does the
	// reverse mapping.
	const int want = e.value == 0 ? 1 : 0;
	if (want != use_agg_nh)
		log(LOG_WARNING, want ? "%s:Switching to AE NH version 1.0\n" : "%s:Switching to AE NH version 2.0\n", dev);
	// This is one setting for the whole system and not for the bundle named in the request, so an
	// add for one bundle switches the version for all of them.
	use_agg_nh = want;
	return 0;
}

bool ae_esi_reported(void)
{
	static constexpr uint16_t types[] = { 21, 33, 48, 88, 89, 120, 121, 122, 123, 128, 137, 138, 152, 156, 157, 158,
		160, 161, 162, 163, 164, 166, 168, 170, 176 };
	for (uint16_t t : types)
		if (t == qzv_product_type)
			return true;
	return false;
}

int ae_devinfo_items(struct ifd_t *ifd, struct ifd_devinfo_req *req)
{
	struct ae_ifd *d = ae_ifd_of(ifd);
	if (d == nullptr)
		return 0;
	items_ctx c = { req->hdr, req->chain };
	struct iff_info_builder b = { IFF_INFO_ITEMS, &c, items_add, items_alloc };
	struct if_obj_entry e;
	const int n = if_pfe_ae_ifd_rep_info(ifd, &e);
	// The next-hop version goes into every bundle's report, ahead of the optional
	// autoconfiguration item, and an error here ends the report at once.
	if (int err = if_obj_index_item(&b, &e, (uint32_t)n))
		return err;
	if (!autoconf_reported(d))
		return 0;
	rts_msg_info_rec *it = items_add(&c, ITEM_AUTOCONF);
	auto *r = static_cast<if_pfe_autoconf_ifd_options_rec *>(items_alloc(&c, AE_AUTOCONF_LEN));
	// Both allocations are made before either is tested. The item is filled only once it has its
	// record and the reference to it could be stored.
	if (it == nullptr || r == nullptr || !it->u.if_pfe_autoconf_ifd_options.set(r))
		return ENOMEM;
	memcpy(r, d->aeifd_autoconf, AE_AUTOCONF_LEN);
	return 0;
}

// ---- Device point changes ----

namespace {

constexpr uint32_t PC_LP_SWITCH = 246;
constexpr uint32_t PC_FIELD_SNMP = 0x20;
constexpr uint32_t LP_SWITCH_ENTRY = 108, LP_SWITCH_NAME = 16;
static_assert(sizeof(lacp_aggr_lp_switch_rec) == 2 * LP_SWITCH_ENTRY &&
    offsetof(lacp_aggr_lp_switch_rec, link2_name) == LP_SWITCH_ENTRY && sizeof(struct lacp_port_options) == 92);

struct ae_cifd_t *port_named(struct ae_ifd *d, const uint8_t *name)
{
	char n[LP_SWITCH_NAME + 1];
	// The name field is a fixed 16 bytes and may fill them all without a terminator, hence the
	// extra byte. An empty name is turned away before the search.
	memcpy(n, name, LP_SWITCH_NAME);
	n[LP_SWITCH_NAME] = '\0';
	if (n[0] == '\0')
		return nullptr;
	for (struct ae_cifd_t *p : d->lacp.member)
		if (p != nullptr && p->link != nullptr && p->link->aec_ifd != nullptr &&
		    strncmp(p->link->aec_ifd->ifd_name, n, sizeof(p->link->aec_ifd->ifd_name)) == 0)
			return p;
	return nullptr;
}

// The daemon's switch of link protection: both members' LACP states.
int lp_switch(struct ae_ifd *d, uint32_t type, const uint8_t *v, uint32_t len)
{
	struct ae_cifd_t *p[2] = {};
	// Each entry is 108 bytes: a 16-byte name followed by 92 bytes of port options, so the two
	// need at least 216. A shorter value leaves both ports null and fails the test below.
	if (v != nullptr && len >= 2 * LP_SWITCH_ENTRY)
		for (int i = 0; i < 2; i++)
			p[i] = port_named(d, v + i * LP_SWITCH_ENTRY);
	// Both ports must be found before either is touched, so a bad name in the second entry cannot
	// leave the first port switched on its own.
	if (p[0] == nullptr || p[1] == nullptr) {
		log(LOG_ERR, "%s: Invalid or Insufficient child ifd_name in pointchange for TLV type %08x.", d->ifd.ifd_name,
		    (unsigned)type);
		return EINVAL;
	}
	if (lacp_in_userspace != 0)
		for (int i = 0; i < 2; i++) {
			struct lacp_port_options o;
			// Copied out because the options start at an arbitrary byte of the item and may not be
			// aligned for the structure.
			memcpy(&o, v + i * LP_SWITCH_ENTRY + LP_SWITCH_NAME, sizeof(o));
			lacp_update_state_userspace(&d->lacp, p[i], &o);
		}
	// This comes after the loop above, so that both ports already hold their new LACP state when
	// the first of them is evaluated and announced.
	for (struct ae_cifd_t *x : p) {
		lacp_linkstate_ifd_change(x);
		ifd_change(x->link->aec_ifd, 0x01);
	}
	return 0;
}

// The opcodes a point change may carry: each sets its bytes as the
// device item does and says what changed.
int pc_opcodes(struct ae_ifd *d, const struct if_info_item *item, uint32_t *mask)
{
	static constexpr uint16_t allowed[] = { 110, 111, 115, 116, 117, 122, 126, 127 };
	const struct if_pfe_opcodes w = if_pfe_item_opcodes(item);
	for (uint32_t i = 0; i < w.n; i++) {
		uint16_t op, value;
		if_pfe_opcode_at(&w, i, &op, &value);
		bool ok = false;
		for (uint16_t a : allowed)
			ok = ok || a == op;
		const ae_opcode *o = ok ? opcode_of(op) : nullptr;
		if (o == nullptr) {
			log(LOG_ERR, "pointchange for TLV type %08x opcode %08x not supported on IFD %s\n", (unsigned)ITEM_OPCODES,
			    (unsigned)op, d->ifd.ifd_name);
			continue;
		}
		const uint8_t v = (uint8_t)value;
		// An unchanged value adds nothing to the mask and reaches no member, so repeating a point
		// change stays silent.
		if (d->aeifd_options[o->at] == v)
			continue;
		// The mask bits gather over the whole list: opcode 115 followed by 111 gives 0x2000 |
		// 0x2001 = 0x2001. The caller announces the result once.
		d->aeifd_options[o->at] = v;
		*mask |= op == 111 || op == 116 || op == 117 ? 0x2001u : 0x2000u;
		if (op == 110)
			propagate_stp_enable_to_children(&d->ifd, v);
		else
			each_member(d, [&](struct ifd_t *md) {
				// No test for a position of -1 is needed here, because each opcode in allowed has
				// a member position in the table. An opcode added to that list without one would
				// need the test that opcodes_item makes.
				member_opt_set(md, (uint32_t)o->member_at, v);
				report_member(md);
			});
	}
	return 0;
}

int ae_pc_tlv(const uint8_t *tlv, uint32_t type, struct ifd_t *ifd, const struct if_pc_req *pc,
    const struct if_info_item *item, uint32_t *mask)
{
	const uint8_t *v = nullptr;
	uint32_t len = 0;
	struct ae_ifd *d = item_bundle(ifd, tlv, item, &v, &len);
	if (d == nullptr)
		return EINVAL;
	switch (type) {
	case PC_LP_SWITCH:
		return lp_switch(d, type, v, len);
	case ITEM_ESI:
		// A segment identifier is handled the same way at configuration time and as a point
		// change, and adds nothing to the mask.
		return ae_ifdconfig_item(type, ifd, tlv, item);
	case MCAE_ITEM_OPTIONS:   // refused: configuration only
	case MCAE_ITEM_STATUS:
	case MCAE_ITEM_PROTO_STATE:
		if (if_pfe_mcae_is_mcae_ifd(ifd))
			return mcae_ifdconfig_tlv(type, ifd, v, len, true);
		return if_pfe_ifdpointchange_tlv(tlv, type, ifd, pc, item, mask);
	case ITEM_OPCODES:
		// the list travels as an item; a raw TLV of the type carries none
		return item != nullptr ? pc_opcodes(d, item, mask) : 0;
	default:
		// what every device's point change knows
		return if_pfe_ifdpointchange_tlv(tlv, type, ifd, pc, item, mask);
	}
}

} // namespace

int if_pfe_ae_ifdpointchange(struct ifd_t *ifd, int, void *request)
{
	const auto *pc = static_cast<const struct if_pc_req *>(request);
	if (ifd == nullptr || pc == nullptr)
		return EINVAL;
	// Flags are handled first, and an error there returns before the LACP id or any TLV is
	// touched.
	if (int e = if_pfe_pc_flags_only(ifd, pc, ether_ae_ifdpointchange_flag))
		return e;
	if ((pc->fields & PC_FIELD_SNMP) != 0 && ifd->ifd_lag_ops != nullptr && ifd->ifd_lag_ops->change_lacp_id != nullptr)
		ifd->ifd_lag_ops->change_lacp_id(ifd);
	// The TLV handlers collect their change bits here, so a request with several TLVs leads to one
	// announcement for the bundle. It is sent even when e is set, since TLVs handled before the
	// failure may already have taken effect.
	uint32_t mask = 0;
	int e = if_pfe_pc_each_tlv(ifd, pc, &mask, ae_pc_tlv);
	if (mask != 0)
		ifd_change(ifd, mask);
	return e;
}

// ---- Bundle units: forwarding options and inter-chassis links ----

int debug_stateful_lb = 0;
SYSCTL_INT(_net, OID_AUTO, debug_stateful_lb, CTLFLAG_RW, &debug_stateful_lb, 0,
    "Log aggregated-Ethernet units' forwarding options");

namespace {

constexpr uint32_t ITEM_FWD_OPTIONS = 352, ITEM_ICL_LIST = 307;
constexpr uint32_t AE_ICL_ENTRY = 68;
static_assert(sizeof(if_ge_agg_fwd_info_rec) == 4 && sizeof(mc_ae_icl_rec) == AE_ICL_ENTRY);
static_assert(sizeof(struct if_msg_agg_fwd_body) == 8);

const char *unit_dev(const struct ifl_t *u) { return u->ifl_dev != nullptr ? u->ifl_dev->ifd_name : "?"; }

// A unit's item of this type: its decoded record, else its TLV in the
// request's TLV area; null when the request has none.
const uint8_t *unit_item(const struct ifd_req *req, uint32_t type, uint32_t *len, const struct if_info_item **decoded)
{
	*decoded = nullptr;
	for (uint32_t i = 0; req != nullptr && req->items != nullptr && i < req->nitems; i++)
		if ((req->items[i].type & 0xffffff) == type && req->items[i].data != nullptr) {
			*decoded = &req->items[i];
			const uint8_t *v = nullptr;
			// For a decoded item, len is set from the item and *decoded stays set, which is how a
			// caller tells the two forms apart. On a raw match *decoded is null.
			if_pfe_tlv_value(nullptr, &req->items[i], &v, len);
			return v;
		}
	if (req == nullptr)
		return nullptr;
	const struct if_item_list list = { req->items, req->nitems };
	const uint8_t *raw = nullptr;
	uint32_t raw_len = 0;
	if_pfe_items_raw(&list, &raw, &raw_len);
	for (uint32_t at = 0; raw != nullptr && raw_len - at >= IF_TLV_HDR;) {
		// The header fields are copied out because a TLV may start at an address that is not
		// aligned for them. The length counts the header too, so the value has l - IF_TLV_HDR
		// bytes.
		uint16_t t, l;
		memcpy(&t, raw + at, sizeof(t));
		memcpy(&l, raw + at + 2, sizeof(l));
		// A length below the header size could leave the step at zero and the loop stuck, and one
		// beyond the remaining bytes would reach outside the area. Either one ends the search as
		// not found.
		if (l < IF_TLV_HDR || l > raw_len - at)
			break;
		if (t == type) {
			*len = l - IF_TLV_HDR;
			return raw + at + IF_TLV_HDR;
		}
		// the last TLV's padding may run past the area
		const uint32_t step = (l + 3u) & ~3u;
		// TLVs are padded to four bytes, so a length of 5 steps by 8. Stopping here keeps at below
		// raw_len, without which the unsigned subtraction in the loop condition would wrap.
		if (step >= raw_len - at)
			break;
		at += step;
	}
	return nullptr;
}

// Item 307: the unit's inter-chassis links; an unchanged list changes nothing.
int icl_item(struct ifl_t *unit, struct agg_bundle *b, const struct if_info_item *it)
{
	// A missing or short record means no statement about the links and keeps the list. A full
	// record without entries is different: it gives n = 0 and empties the list.
	if (it == nullptr || it->rec_len < sizeof(mc_ae_icl_list_rec))
		return 0;
	const auto *l = static_cast<const mc_ae_icl_list_rec *>(it->data);
	const mc_ae_icl_rec *e = l->icls.ptr.get();
	const uint32_t n = e != nullptr ? l->icls.count : 0;
	if (debug_aggr)
		log(LOG_DEBUG, "%s: %s.%d: icl: %d; icl existing: %d\n", "if_pfe_ae_mcae_ifl_tlv_config", unit_dev(unit),
		    (int)unit->ifl_subunit, (int)n, (int)b->icl_count);
	if (n == b->icl_count && (n == 0 || memcmp(b->icl_list, e, (size_t)n * AE_ICL_ENTRY) == 0))
		return 0;
	uint8_t *copy = nullptr;
	if (n != 0) {
		// The size is computed in 32 bits. With 68 bytes an entry, the largest count let through
		// is 63161283, for 4294967244 bytes; one more would wrap to a small allocation.
		if (n > UINT32_MAX / AE_ICL_ENTRY)
			return EINVAL;
		copy = static_cast<uint8_t *>(malloc(n * AE_ICL_ENTRY, M_IFLOGICAL, M_NOWAIT));
		if (copy == nullptr)
			return ENOMEM;
		memcpy(copy, e, (size_t)n * AE_ICL_ENTRY);
	}
	// The old list goes only after the new copy exists, so running out of memory leaves the unit
	// with its previous links. Pointer and count are then replaced together, as the comparison
	// above and mcae_icl_iflinfo rely on both matching.
	free(b->icl_list, M_IFLOGICAL);
	b->icl_list = copy;
	b->icl_count = n;
	ifl_change(unit, 0x10);
	return 0;
}

// Item 306 on a backup: the colour the master gave the unit.
void colour_item(struct ifl_t *unit, struct agg_bundle *b, const uint8_t *v, uint32_t len)
{
	if (v == nullptr || len < 2 || if_platform()->is_rep == 0)
		return;
	if (debug_aggr)
		log(LOG_DEBUG, "%s: %s.%d: tlv color type: %d, color: %d; color existing: %d, %d\n",
		    "if_pfe_ae_mcae_ifl_tlv_config", unit_dev(unit), (int)unit->ifl_subunit, (int)v[0], (int)v[1],
		    (int)b->icl_color_type, (int)b->icl_color);
	// The same pair again changes nothing and announces nothing, so repeated updates from the
	// master stay quiet.
	if (v[0] == b->icl_color_type && v[1] == b->icl_color)
		return;
	b->icl_color_type = v[0];
	b->icl_color = v[1];
	ifl_change(unit, 0x10);
}

} // namespace

struct agg_fwd_options *agg_pfe_get_fwd_options(struct ifl_t *unit, int create)
{
	// The device type is checked before the unit's bundle record is asked for, so a unit on
	// another kind of device ends up with null here.
	struct agg_bundle *b = unit != nullptr && unit->ifl_dev != nullptr &&
		unit->ifl_dev->ifd_media.ifm_porttype == PORTTYPE_AE
	    ? if_pfe_agg_get_bundle(unit)
	    : nullptr;
	if (b == nullptr) {
		log(LOG_DEBUG, "%s: %s.%u: ifd is NULL or ifl is not aggregate\n", "agg_pfe_get_fwd_options",
		    unit != nullptr ? unit_dev(unit) : "?", unit != nullptr ? (unsigned)unit->ifl_subunit : 0u);
		return nullptr;
	}
	// Only the low byte of create counts: 1 creates the options, 0x100 does not. Without creation,
	// null just means that the unit has none yet.
	if (b->fwd == nullptr && (create & 0xff) != 0) {
		b->fwd = static_cast<struct agg_fwd_options *>(malloc(sizeof(*b->fwd), M_IFLOGICAL, M_NOWAIT | M_ZERO));
		if (b->fwd == nullptr && debug_stateful_lb)
			log(LOG_DEBUG, "%s: %s.%u: malloc failed\n", "agg_pfe_get_fwd_options", unit_dev(unit),
			    (unsigned)unit->ifl_subunit);
	}
	return b->fwd;
}

int agg_pfe_fwd_options_proc(struct ifd_t *ifd, struct ifl_t *unit, const uint8_t *v, uint32_t len)
{
	if (v == nullptr || len < sizeof(if_ge_agg_fwd_info_rec)) {
		log(LOG_DEBUG, "%s: Fwd options TLV not present\n", "agg_pfe_fwd_options_proc");
		return EINVAL;
	}
	if (unit == nullptr) {
		log(LOG_DEBUG, "%s: invalid IFL argument\n", "agg_pfe_fwd_options_proc");
		return EINVAL;
	}
	if_ge_agg_fwd_info_rec in;
	// Copied because v may point into the raw TLV area, where the record need not be aligned.
	memcpy(&in, v, sizeof(in));
	struct agg_fwd_options *o = agg_pfe_get_fwd_options(unit, 1);
	if (o == nullptr) {
		if (ifd != nullptr && (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG))
			log(LOG_DEBUG, "%s: AE forwarding options not found and not created\n", "agg_pfe_fwd_options_proc");
		// Failing to find or create the options is not passed on as an error, so the rest of the
		// unit's configuration goes ahead.
		return 0;
	}
	// Options created just now are all zero, so a first item of zeros also ends here: the record
	// stays, but no change is announced.
	if (o->stateful == in.stateful && o->lb == in.lb && o->rebalance == in.rebalance)
		return 0;
	o->stateful = in.stateful;
	o->lb = in.lb;
	o->rebalance = in.rebalance;
	if (debug_stateful_lb)
		log(LOG_DEBUG, "%s RTM_ADD stateful:%d, lb:%d, rebalance:%d\n", "agg_pfe_fwd_options_proc", (int)in.stateful,
		    (int)in.lb, (int)(int16_t)in.rebalance);
	ifl_change(unit, 0x10);
	return 0;
}

int ae_ifl_items(struct ifd_t *ifd, struct ifl_t *unit, const struct ifd_req *req)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	// Stacked units take none of these items, whatever the request carries.
	if (b == nullptr || req == nullptr || ifl_is_stacked(unit))
		return 0;
	uint32_t len = 0;
	const struct if_info_item *dec = nullptr;
	if (const uint8_t *v = unit_item(req, ITEM_FWD_OPTIONS, &len, &dec))
		if (int e = agg_pfe_fwd_options_proc(ifd, unit, v, len))
			return e;
	// The forwarding options apply to units of every bundle; the items after this point only to
	// multi-chassis ones.
	if (!if_pfe_mcae_is_mcae_ifd(ifd))
		return 0;
	colour_item(unit, b, unit_item(req, MCAE_ITEM_COLOR, &len, &dec), len);
	// The list is taken in decoded form only. If it is found as a raw TLV, dec is null and
	// icl_item leaves the stored links alone.
	if (unit_item(req, ITEM_ICL_LIST, &len, &dec) != nullptr)
		return icl_item(unit, b, dec);
	return 0;
}

void mcae_iflconfig_delete(struct ifl_t *unit)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr)
		return;
	free(b->icl_list, M_IFLOGICAL);
	// Pointer and count are reset together, so a later icl_item compares against an empty list and
	// not against freed memory. The forwarding options are not touched here.
	b->icl_list = nullptr;
	b->icl_count = 0;
}

int ae_ifl_pfe_fwd_update(struct ifl_t *unit, int, struct pfe_peer_t *peer)
{
	const struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr || b->fwd == nullptr) {
		if (debug_stateful_lb && unit != nullptr)
			log(LOG_DEBUG, "%s: fwd options not created %s.%u\n", "agg_msg_fwd_options", unit_dev(unit),
			    (unsigned)unit->ifl_subunit);
		return 0;
	}
	struct ifd_t *ifd = unit->ifl_dev;
	if (ifd == nullptr || peer == nullptr)
		return 0;
	// A non-zero result is handled as the device being absent. The update is then dropped with
	// success, so it does not count as a failed send to the peer.
	if (if_pfe_msg_ifd_present(ifd) != 0) {
		log(LOG_ERR, "%s: IFD Device not present \n", "agg_msg_fwd_options");
		return 0;
	}
	const uint32_t key = get_peer_index_by_pic_type(ifd);
	const uint8_t cmask = get_peer_class_mask(ifd, nullptr);
	// Asked before a message is built, so a peer that does not need the update costs no buffer.
	// The same key and class mask are used again for the relay filter below.
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_AGG_FWD_OPTIONS, key, 0, cmask))
		return 0;
	auto *m = static_cast<struct if_msg_agg_fwd_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_AGG_FWD_OPTIONS, sizeof(struct if_msg_agg_fwd_body)));
	if (m == nullptr)
		return ENOMEM;
	memset(m, 0, sizeof(*m));
	// The unit index and the rebalance value go out in big-endian order. The body was zeroed
	// first, so no leftover buffer contents reach the peer.
	be32enc(m->ifl, unit->ifl_index);
	m->stateful = b->fwd->stateful;
	m->lb = b->fwd->lb;
	be16enc(m->rebalance, b->fwd->rebalance);
	(void)peer_build_ipc_relayg_filter(peer, m, key, cmask, 1);
	return peer_send(peer, m);
}

int ae_agg_iflinfo(struct ifd_t *, struct ifl_t *unit, struct iff_info_builder *b)
{
	const struct agg_bundle *r = if_pfe_agg_get_bundle(unit);
	if (r == nullptr || r->fwd == nullptr)
		return 0;
	// a reply without room drops the item, not the reply
	rts_msg_info_rec *it = b->add(b->ctx, ITEM_FWD_OPTIONS);
	if (it == nullptr)
		return 0;
	it->u.if_ge_agg_fwd_info.stateful = r->fwd->stateful;
	it->u.if_ge_agg_fwd_info.lb = r->fwd->lb;
	it->u.if_ge_agg_fwd_info.rebalance = r->fwd->rebalance;
	return 0;
}

int mcae_icl_iflinfo(struct ifd_t *bundle, struct ifl_t *unit, struct iff_info_builder *b)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	const struct agg_bundle *r = if_pfe_agg_get_bundle(unit);
	// The links are reported only for a multi-chassis bundle in mode 2 with a non-empty list.
	// Otherwise the item is left out and the reply still succeeds.
	if (d == nullptr || d->mcae == nullptr || d->mcae->options.mode != 2 || r == nullptr || r->icl_count == 0)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, ITEM_ICL_LIST);
	// The product fits 32 bits because icl_item refuses larger counts before it stores them.
	auto *e = static_cast<mc_ae_icl_rec *>(b->alloc(b->ctx, r->icl_count * AE_ICL_ENTRY));
	if (it == nullptr || e == nullptr || !it->u.mc_ae_icl_list.icls.ptr.set(e))
		return ENOMEM;
	memcpy(e, r->icl_list, (size_t)r->icl_count * AE_ICL_ENTRY);
	// Set last, once the entries are attached and copied. In contrast to ae_agg_iflinfo, a lack of
	// room here is returned as ENOMEM.
	it->u.mc_ae_icl_list.icls.count = r->icl_count;
	return 0;
}
