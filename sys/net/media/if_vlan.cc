// VLAN devices: "vlan" (the routed interfaces of the bridge's VLANs),
// "vme" (the stack's virtual management Ethernet) and "wsrv" (a services
// device), made through the device-type registry; their units, the
// binding of a unit to its VLAN, the hand-over of bridged frames and the
// output into a VLAN's bridge table.
#include "sys/net/media/if_vlan.h"
#include "schema/ifl.h"
#include "schema/info.h"
#include "schema/mcae.h"

#include "sys/mbuf.h"
#include "sys/net/bpf/bpf.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vlan.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/module.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Makes virtual Ethernet devices whose units are the layer-3 ends of bridge VLANs. A device comes
// up through vlan_ifdconf and vlan_ifattach, its units through vlan_iflconfig, and vlan_ifl_vlanop
// then ties a unit to a VLAN index and its hardware token. Frames from the bridge enter at
// vlan_input, which finds the unit by VLAN, checks the destination against the device's and the
// unit's filter lists and passes the frame to the Ethernet input; vlan_ifoutput goes the other way
// into bridge_host_output. A change of station address starts at the device and is carried to the
// units by vlan_ifchange, since both keep their own filter list. vlan_initialize has to run before
// a device can be added by name.
MALLOC_DECLARE(M_IFLOGICAL);
struct vlan_filter_ops vlan_filter_hooks;
struct vlan_pfe_ops vlan_pfe_hooks;
MALLOC_DECLARE(M_IFL_TLV_INFO);

namespace {

// Bits a request may set in a unit's flags; the second mask is the one for a replica. The master's
// mask ends in 0xD6 and so leaves out 0x1 and 0x8: a master ignores both in a request and sets 0x8
// itself in vlan_ifl_add, while a replica's mask, ending in 0xDF, takes them from the request.
constexpr uint32_t VLAN_IFL_FLAGS = 0xF99FADD6;
constexpr uint32_t VLAN_IFL_FLAGS_REP = 0xF9FFBDDF;
constexpr uint32_t VLAN_IFD_FLAGS = 0xE689AF06;
constexpr uint32_t VME_IFD_FLAGS = 0xE688AF0F;
constexpr uint32_t VME_IFD_FLAGS_REP = 0xE68BAF0F;
constexpr uint64_t VLAN_SPEED = 1000000000ull;
constexpr uint8_t AF_INET_FAM = 2, AF_INET6_FAM = 28;
// The hw_token of a unit that is bound to no VLAN; vlan_ifl_hwtoken also answers it for an
// interface that is not a VLAN unit.
constexpr uint32_t VLAN_TOKEN_NONE = 0xffffffffu;
const uint8_t LLDP_MAC[ETHER_ADDR_LEN] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E };

enum vlan_kind : uint8_t { KIND_VLAN, KIND_VME, KIND_WSRV };
struct vlan_prefix {
	const char *name;
	vlan_kind kind;
};
// prefix_of returns the first entry that matches, so the order decides for short names: "v"
// matches all but "wsrv" and is taken as "vlan", while "vm" fails on "vl" and becomes a "vme".
constexpr vlan_prefix PREFIXES[] = { { "vlan", KIND_VLAN }, { "vme", KIND_VME }, { "wsrv", KIND_WSRV } };

// ifd has to stay the first member, because dev_of casts an ifd_t pointer straight to this type.
struct vlan_dev {
	struct ifd_t ifd;
	struct ether_dev ed;
	vlan_kind kind;
	struct vlan_drv_ctx *drv;
	// The current and the hardware link-level address the device's
	// messages carry.
	uint8_t lladdr[ETHER_SDL_MIN], hwaddr[ETHER_SDL_MIN];
};

// A unit's TLV store: TLVs {16-bit type, 16-bit length with the header},
// each padded to 4 bytes.
struct vlan_tlv_store {
	// One allocation of exactly used bytes with no spare room, so an append replaces it and
	// pointers from tlv_find go stale.
	uint8_t *buf;
	uint16_t used;
	uint8_t kinds;
};

// ifl has to stay the first member, because unit_of and the accessors cast an ifl_t pointer
// straight to this type.
struct vlan_unit {
	struct ifl_t ifl;
	// Changed together with hw_token in vlan_ifl_vlanop; the two describe the same VLAN.
	uint16_t vidx;
	uint32_t hw_token;
	struct vlan_ifl_counters st;
	struct i802_filter filter;         // the unit's own 802 filter list
	struct vlan_tlv_store *tlv;        // M_IFL_TLV_INFO, buffer M_IFLOGICAL; null: none
};

struct ifd_add_entry vlan_entries[3];
int vlan_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *req);
int vlan_ifdpointchange(struct ifd_t *ifd, int op, void *req);
// The binding handler found in vlan_hooks at initialization; vlan_ifl_vlanop passes it the units
// of other devices.
int (*prev_vlanop)(int, uint32_t, uint16_t);

struct vlan_dev *dev_of(struct ifd_t *ifd)
{
	return vlan_is_vlan_ifd(ifd) ? reinterpret_cast<struct vlan_dev *>(ifd) : nullptr;
}

struct vlan_unit *unit_of(struct ifl_t *ifl)
{
	return vlan_is_vlan_ifl(ifl) ? reinterpret_cast<struct vlan_unit *>(ifl) : nullptr;
}

bool rep() { return if_platform()->is_rep != 0; }

// False for a device of another driver, since vlan_drv_of gives null there. The bit comes from the
// debug word that a TLV with opcode 1 sets in vlan_ifd_change.
bool debug_on(struct ifd_t *ifd)
{
	struct vlan_drv_ctx *c = vlan_drv_of(ifd);
	return c != nullptr && (c->flags & VLAN_DRV_DEBUG);
}

// The prefix a name begins with; a name shorter than a prefix is compared
// over its own length.
const vlan_prefix *prefix_of(const char *name, uint32_t len)
{
	for (const vlan_prefix &p : PREFIXES) {
		// A length of 0 would compare nothing and match "vlan", so vlan_ifdconf refuses an empty
		// name before it calls this.
		size_t n = strlen(p.name);
		if (strncmp(name, p.name, len < n ? len : n) == 0)
			return &p;
	}
	return nullptr;
}

// The station address of a link-level record: its length, family, address
// length and name length checked.
int sdl_mac(const uint8_t *sdl, const uint8_t **mac) { return ether_sdl_station(sdl, mac); }

// Fills in the media record and the handlers, then builds the filter list, and attaches the device
// last, when all it needs is in place. On failure it undoes its own work, but the memory of d
// stays with the caller.
int vlan_ifattach(struct vlan_dev *d, const char *name, uint32_t len)
{
	struct ifd_t *ifd = &d->ifd;
	const vlan_prefix *p = name != nullptr ? prefix_of(name, len) : nullptr;
	if (p == nullptr)
		return EINVAL;
	d->kind = p->kind;
	ifd->ifd_media.ifm_kind = p->kind == KIND_VME ? VME_DEV_KIND : VLAN_DEV_KIND;
	ifd->ifd_media.ifm_type = p->kind == KIND_VME ? VME_MEDIA_TYPE : VLAN_MEDIA_TYPE;
	// The port type and the ifd_ifdconfig pointer set below are the two marks vlan_is_vlan_ifd
	// tests. Until both are set, dev_of gives null for this device.
	ifd->ifd_media.ifm_porttype = IFDP_VLAN;
	ifd->ifd_media.ifm_fpc_slot = 255;
	ifd->ifd_media.ifm_addrlen = ETHER_ADDR_LEN;
	ifd->ifd_media.ifm_hdrlen = VLAN_HDR_LEN;
	ifd->ifd_media.ifm_speed = VLAN_SPEED;
	// The request's MTU was copied in before this call; the default applies when neither its media
	// record nor its MTU attribute gave one.
	if (ifd->ifd_media.ifm_mtu == 0)
		ifd->ifd_media.ifm_mtu = VLAN_MTU_DEFAULT;
	ifd->ifd_devflags |= 0x3;
	if (p->kind == KIND_VME)
		ifd->ifd_flags |= 0x3;   // made down
	ifd->ifd_feat_flags |= VLAN_FEAT_UNIT_FILTERS;
	ifd->ifd_attr = 3;
	ifd->ifd_ifdconfig = vlan_ifdconfig;
	ifd->ifd_iflconfig = vlan_iflconfig;
	ifd->ifd_iflpointchange = vlan_iflpointchange;
	ifd->ifd_ifdpointchange = vlan_ifdpointchange;
	ifd->ifd_iffconfig = ether_iffconfig;
	ifd->ifd_iffinfo = vlan_iffinfo;
	ifd->ifd_rawoutput = vlan_ifoutput;
	// The hook pointers are copied here, once per device: a hook installed later does not reach a
	// device that is already attached. vlan_filter_cb and the peer address code test ifd_mfilter
	// for null for that reason.
	ifd->ifd_devinfo = vlan_pfe_hooks.devinfo;
	ifd->ifd_statsop = vlan_pfe_hooks.statsop;
	ifd->ifd_mfilter = vlan_pfe_hooks.mfilter;
	ifd->ifd_ifl_update = vlan_pfe_hooks.ifl_update;
	ifd->ifd_iflitems = vlan_iflinfo;
	if (int e = i802_filter_init(&ifd->ifd_filter, d->ed.ed_mac, M_NOWAIT)) {
		log(LOG_WARNING, "%s:%d ether_attach filter init failed [%d]\n", "vlan_ifattach", 782, e);
		return EINVAL;
	}
	// The filter list is freed here because vlan_dev_free, which the caller uses on failure, does
	// not touch it.
	if (int e = ifd_attach(ifd)) {
		i802_filter_free(&ifd->ifd_filter);
		return e;
	}
	return 0;
}

// The device's forwarding-engine driver context (its debug word).
int vlan_if_pfe_attach(struct vlan_dev *d)
{
	d->drv = static_cast<struct vlan_drv_ctx *>(malloc(sizeof(struct vlan_drv_ctx), M_IFDEVICE, M_NOWAIT | M_ZERO));
	return d->drv != nullptr ? 0 : ENOMEM;
}

void vlan_if_pfe_detach(struct vlan_dev *d)
{
	free(d->drv, M_IFDEVICE);
	d->drv = nullptr;
}

// Releases the driver context and the device's memory, and nothing else: the filter list and the
// attachment have to be undone first, by vlan_ifdetach or by the failure path of vlan_ifattach.
void vlan_dev_free(struct vlan_dev *d)
{
	vlan_if_pfe_detach(d);
	free(d, M_IFDEVICE);
}

void vlan_ifdetach(struct vlan_dev *d)
{
	i802_filter_free(&d->ifd.ifd_filter);
	ifd_detach(&d->ifd);
}

int vlan_ed_output(struct ether_dev *ed, struct mbuf *m) { return vlan_ifoutput(ed->ed_ifd, m); }

// The registry's callback for a new name. It passes a null device, as the device is made in
// vlan_ifdconf, and the result comes back through arg->ifd.
int vlan_ifd_add_req(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	return vlan_ifdconf(nullptr, IFR_ADD, len, name, const_cast<struct ifd_req *>(arg->req), &arg->ifd);
}

// The device's flag bits a change may set.
uint32_t ifd_flag_mask(const struct vlan_dev *d)
{
	if (d->kind != KIND_VME)
		return VLAN_IFD_FLAGS;
	// A replica without feature bit 0x1 takes the wider vme mask, which adds the two bits
	// 0x00030000. A master, or a device with that feature bit, gets the narrow one.
	return (d->ifd.ifd_feat_flags & 0x1) || !rep() ? VME_IFD_FLAGS : VME_IFD_FLAGS_REP;
}

// A new station address: the device entry of the filter list moves (the
// new one first), then every unit hears of it.
int vlan_mac_change(struct vlan_dev *d, const uint8_t *mac)
{
	struct ifd_t *ifd = &d->ifd;
	if (memcmp(mac, d->ed.ed_mac, ETHER_ADDR_LEN) == 0)
		return 0;
	bool removing = false;
	if (int e = i802_filter_move_device_mac(&ifd->ifd_filter, d->ed.ed_mac, mac, rep(), &removing)) {
		if (removing)
			log(LOG_ERR, "vlan_ifdconf address change failed\n");
		return e;
	}
	// Stored after the filter list has moved, so a failed move leaves ed_mac at the old address.
	// lladdr is the record ifd_addr points at and is refreshed in place; hwaddr keeps its value.
	memcpy(d->ed.ed_mac, mac, ETHER_ADDR_LEN);
	ether_sdl_fill(d->lladdr, mac);
	return 0;
}

// Applies a change request and gathers what changed in bits: 0x8 address, 0x2 flags, 0x4 MTU, 0x20
// SNMP id. The address comes first because it is the one step that can fail; if it is refused, the
// flags, MTU, SNMP id and debug word are still untouched.
int vlan_ifd_change(struct vlan_dev *d, const struct ifd_req *req)
{
	struct ifd_t *ifd = &d->ifd;
	uint32_t what = 0;
	struct vlan_ifchange_rec chg = {};
	const struct ifd_attrs *a = req->attrs;
	if (a != nullptr && a->lladdr != nullptr) {
		const uint8_t *mac = nullptr;
		if (sdl_mac(a->lladdr, &mac) != 0)
			return EINVAL;
		bool same = memcmp(mac, d->ed.ed_mac, ETHER_ADDR_LEN) == 0;
		uint8_t old_mac[ETHER_ADDR_LEN];
		// Saved before vlan_mac_change overwrites ed_mac, since the units need the old address to
		// take it off their own lists.
		memcpy(old_mac, d->ed.ed_mac, ETHER_ADDR_LEN);
		if (int e = vlan_mac_change(d, mac))
			return e;
		if (!same) {
			what |= 0x8;
			memcpy(chg.new_mac, mac, ETHER_ADDR_LEN);
			memcpy(chg.old_mac, old_mac, ETHER_ADDR_LEN);
		}
	}
	for (uint32_t i = 0; i < req->nitems; i++) {
		const struct if_info_item &it = req->items[i];
		// The low 24 bits of the type select the item; the top byte is ignored.
		if ((it.type & 0xffffff) != 3 || it.data == nullptr)
			continue;
		// Records are 4 bytes, a 16-bit opcode and a 16-bit value, both big-endian. An incomplete
		// tail is skipped: with a length of 10, the offsets 0 and 4 are read and the last 2 bytes
		// are not.
		for (uint32_t off = 0; off + 4 <= it.len; off += 4) {
			const auto *b = static_cast<const uint8_t *>(it.data) + off;
			uint16_t opcode = be16dec(b), value = be16dec(b + 2);
			// Opcode 1 replaces the whole debug word. An unknown opcode is logged and passed over
			// and does not fail the change.
			if (opcode == 1 && d->drv != nullptr)
				d->drv->flags = value;
			else if (opcode != 1)
				log(LOG_ERR, "%s: Unknown IF TLV opcode %u (%s), sent by process: %s \n", "vlan_ifdconfig_tlv",
				    (unsigned)opcode, ifd->ifd_name, "UNKNOWN");
		}
	}
	// The device flags asked for, not the request's own control bits.
	uint32_t mask = ifd_flag_mask(d);
	// Bits outside the mask keep their value. For a "vlan" device the mask ends in 0x06, so with
	// old flags 0x3 and a request of 0 the bit 0x2 is cleared, 0x1 stays and the result is 0x1.
	uint32_t flags = (ifd->ifd_flags & ~mask) | (req->dev_flags & mask);
	if (flags != ifd->ifd_flags) {
		ifd->ifd_flags = flags;
		what |= 0x2;
	}
	if (a != nullptr && a->mtu != 0 && a->mtu != ifd->ifd_media.ifm_mtu) {
		ifd->ifd_media.ifm_mtu = a->mtu;
		what |= 0x4;
	}
	// An id of 0 means the request gives none, just as an MTU of 0 does above.
	if (req->snmp_id != 0 && req->snmp_id != ifd->ifd_snmp_id) {
		ifd->ifd_snmp_id = req->snmp_id;
		what |= 0x20;
	}
	// Called even when nothing changed and what is 0. vlan_ifchange, by contrast, acts only on bit
	// 0x8, so a change of flags or MTU does not reach the units through it.
	ifd_change(ifd, what);
	chg.changes = what;
	vlan_ifchange(ifd, &chg);
	return 0;
}

// Handles the station address, field 0x8, of a VLAN device and gives every other case to the
// generic handler. It sets bit 0x8 in *mask when the address really changed, which tells the
// caller to announce the device.
int vlan_ifdpointchange_field(struct ifd_t *ifd, uint32_t field, const struct if_pc_req *pc, uint32_t *mask)
{
	struct vlan_dev *d = dev_of(ifd);
	if (field != 0x8 || d == nullptr)
		return ifd_ifd_pointchange_field(ifd, field, pc, mask);
	if (pc->lladdr == nullptr)
		return 0;
	const uint8_t *mac = nullptr;
	if (sdl_mac(pc->lladdr, &mac) != 0) {
		log(LOG_ERR, "invalid sdl info\n");
		return EINVAL;
	}
	if (memcmp(mac, d->ed.ed_mac, ETHER_ADDR_LEN) == 0)
		return 0;
	if (debug_on(ifd))
		log(LOG_DEBUG, "%s: Updating mac address\n", ifd->ifd_name);
	// Both addresses are recorded before vlan_mac_change replaces ed_mac.
	struct vlan_ifchange_rec chg = {};
	memcpy(chg.old_mac, d->ed.ed_mac, ETHER_ADDR_LEN);
	memcpy(chg.new_mac, mac, ETHER_ADDR_LEN);
	if (int e = vlan_mac_change(d, mac))
		return e;
	*mask |= 0x8;
	chg.changes = *mask;
	vlan_ifchange(ifd, &chg);
	return 0;
}

// A device point change: the station address first (its units follow),
// then the flags, the other fields and the TLVs as every device takes them.
int vlan_ifdpointchange(struct ifd_t *ifd, int, void *req)
{
	const auto *pc = static_cast<const struct if_pc_req *>(req);
	if (dev_of(ifd) == nullptr || pc == nullptr)
		return EINVAL;
	uint32_t mask = 0;
	if (pc->fields & 0x8)
		if (int e = vlan_ifdpointchange_field(ifd, 0x8, pc, &mask))
			return e;
	// A copy without bit 0x8, because the request is const and the generic handler must not take
	// the address a second time.
	struct if_pc_req rest = *pc;
	rest.fields &= ~0x8u;
	int e = rest.fields != 0 || rest.tlv_len != 0 || rest.nitems != 0
	    ? if_ifdpointchange_flags(ifd, &rest, ifd_ifd_pointchange_flag)
	    : 0;
	// Announced even if the remaining fields failed: the address has already moved by then, and e
	// still reports the failure.
	if (mask != 0)
		ifd_change(ifd, mask);
	return e;
}

// The ifd_t lies inside d, so the caller's device pointer is dead after this returns.
int vlan_ifd_delete(struct vlan_dev *d)
{
	vlan_ifdetach(d);
	vlan_dev_free(d);
	return 0;
}

// ---- units ----

constexpr uint32_t IF_INFO_SA_FILTER_ITEM = 221;
constexpr uint32_t IF_INFO_EA_FILTER_ITEM = 222;
constexpr uint32_t IF_INFO_CAPTIVE_PORTAL = 294;
constexpr uint32_t IF_INFO_MCLAG_PEER_MAC = 339;
constexpr uint16_t TLV_HDR = 4;
// Kept apart from the device's own address kind, so that removing a peer address leaves a device
// entry for the same MAC in place. covers_dst accepts entries of this kind as destinations.
constexpr uint8_t FILTER_KIND_PEER = I802FF_FLAGS;   // a multichassis peer address

// Keeps a store that already exists, so it can be called before each tlv_set.
int vlan_drv_ifl_tlv_alloc_mem(struct vlan_unit *u)
{
	if (u->tlv != nullptr)
		return 0;
	u->tlv = static_cast<struct vlan_tlv_store *>(
	    malloc(sizeof(struct vlan_tlv_store), M_IFL_TLV_INFO, M_NOWAIT | M_ZERO));
	return u->tlv != nullptr ? 0 : ENOMEM;
}

void vlan_drv_ifl_tlv_free_mem(struct vlan_unit *u)
{
	if (u->tlv == nullptr)
		return;
	free(u->tlv->buf, M_IFLOGICAL);
	free(u->tlv, M_IFL_TLV_INFO);
	u->tlv = nullptr;
}

// The TLV of a type in the store, or null.
uint8_t *tlv_find(const struct vlan_tlv_store *st, uint16_t type)
{
	// Steps by the padded length: a TLV of length 6 takes 8 bytes. A length below the 4-byte
	// header ends the search, as a length of 0 would never advance the offset. A null store finds
	// nothing, so callers need not test for one.
	for (uint16_t off = 0; st != nullptr && off + TLV_HDR <= st->used;) {
		uint8_t *t = st->buf + off;
		uint16_t len = be16dec(t + 2);
		if (len < TLV_HDR)
			return nullptr;
		if (be16dec(t) == type)
			return t;
		off = (uint16_t)(off + ((len + 3u) & ~3u));
	}
	return nullptr;
}

// Sets a TLV of the store: an existing one of the same length is
// overwritten, one of another length refused (EINVAL); a new one appended.
int tlv_set(struct vlan_tlv_store *st, uint16_t type, const uint8_t *val, uint16_t vlen)
{
	uint16_t len = (uint16_t)(TLV_HDR + vlen);
	if (uint8_t *t = tlv_find(st, type)) {
		if (be16dec(t + 2) != len)
			return EINVAL;
		memcpy(t + TLV_HDR, val, vlen);
		return 0;
	}
	uint16_t padded = (uint16_t)((len + 3u) & ~3u);
	// The new buffer is complete before the old one is freed, so ENOMEM leaves the store as it
	// was. It is zeroed, which also clears the padding after the value.
	auto *nb = static_cast<uint8_t *>(malloc((size_t)st->used + padded, M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (nb == nullptr)
		return ENOMEM;
	if (st->buf != nullptr)
		memcpy(nb, st->buf, st->used);
	free(st->buf, M_IFLOGICAL);
	st->buf = nb;
	be16enc(nb + st->used, type);
	be16enc(nb + st->used + 2, len);
	memcpy(nb + st->used + TLV_HDR, val, vlen);
	st->used = (uint16_t)(st->used + padded);
	st->kinds++;
	return 0;
}

// The presence of the TLV is the whole setting; it carries no value. It lasts until the unit is
// freed, as nothing else removes TLVs from the store.
bool captive(const struct vlan_unit *u) { return tlv_find(u->tlv, IF_INFO_CAPTIVE_PORTAL) != nullptr; }

// A change of the unit's list goes to the device's multicast filter, if it
// has one (the engines' programming is the media driver's).
int vlan_filter_cb(void *arg, struct mfilter_request *req, struct i802_filter_entry *entry)
{
	auto *u = static_cast<struct vlan_unit *>(arg);
	req->ifl = &u->ifl;
	struct ifd_t *ifd = u->ifl.ifl_dev;
	return ifd != nullptr && ifd->ifd_mfilter != nullptr ? ifd->ifd_mfilter(ifd, req, entry) : 0;
}

// A station address of kind on the unit's own list, added (MFILTER_OP_ADD)
// or removed, the engines told through vlan_filter_cb when it becomes or
// stops being visible.
int unit_filter_mod(struct vlan_unit *u, uint32_t op, const uint8_t *mac, uint8_t kind)
{
	if (op == MFILTER_OP_ADD) {
		bool visible = false;
		struct i802_filter_entry *e = nullptr;
		int err = i802_filter_add(&u->filter, I802_FULL_LEN, mac, kind, M_NOWAIT, &visible, &e, nullptr);
		// An address that is already there counts as success. An entry that did not become visible
		// is no news for the engine, so it is not told.
		if (err != 0 || !visible)
			return err == EEXIST ? 0 : err;
		struct mfilter_request r = { MFILTER_OP_ADD, I802_NO_INDEX, I802_FULL_LEN, mac, nullptr, &u->ifl, kind };
		// The engine refused, so the entry leaves the list again and the two stay in step.
		if ((err = vlan_filter_cb(u, &r, e)) != 0)
			(void)i802_filter_remove(&u->filter, I802_FULL_LEN, mac, kind, nullptr, nullptr, nullptr);
		return err;
	}
	bool gone = false;
	int16_t index = I802_NO_INDEX;
	struct i802_filter_backlink *subs = nullptr;
	int err = i802_filter_remove(&u->filter, I802_FULL_LEN, mac, kind, &gone, &index, &subs);
	// The engine is told if the entry is gone or if an index was handed back that it has to
	// release. Its answer is ignored, because the list has already changed.
	if (err == 0 && (gone || index != I802_NO_INDEX)) {
		struct mfilter_request r = { MFILTER_OP_DELETE, index, I802_FULL_LEN, mac, subs, &u->ifl, kind };
		(void)vlan_filter_cb(u, &r, nullptr);
	}
	return err;
}

// The record's layout belongs to the module that fills vlan_filter_hooks; here its length is
// compared with the minimum the module states. Without the module the item is refused with
// EOPNOTSUPP.
int filter_item(struct vlan_unit *u, const struct if_info_item &it, bool sa)
{
	auto proc = sa ? vlan_filter_hooks.sa_proc : vlan_filter_hooks.ea_proc;
	uint32_t want = sa ? vlan_filter_hooks.sa_item_len : vlan_filter_hooks.ea_item_len;
	if (proc == nullptr)
		return EOPNOTSUPP;
	if (it.data == nullptr || it.rec_len < want)
		return EINVAL;
	return proc(&u->filter, it.data, vlan_filter_cb, u);
}

// Operation 1 adds the peer address and 3 removes it; any other value does nothing and returns 0.
// A raw TLV needs 10 bytes, 4 for the operation and 6 for the address.
int vlan_mclag_peer_mac_install(struct vlan_unit *u, const uint8_t *val, uint32_t len, bool item)
{
	struct ifd_t *ifd = u != nullptr ? u->ifl.ifl_dev : nullptr;
	if (ifd == nullptr)
		return ENOENT;
	// The routing socket's decoded entry (host order), or a raw TLV's
	// value: the operation big-endian, then the address.
	if (val == nullptr || (!item && len < 10))
		return EINVAL;
	const auto *rec = item ? reinterpret_cast<const mclag_peer_mac_entry_rec *>(val) : nullptr;
	uint32_t op = rec != nullptr ? rec->op : be32dec(val);
	const uint8_t *mac = rec != nullptr ? rec->mac : val + 4;
	bool debug = debug_on(ifd);
	if (op == 1) {
		if (debug)
			log(LOG_DEBUG, "%s: Adding filter with %6D\n", ifd->ifd_name, mac, ":");
		bool visible = false;
		struct i802_filter_entry *e = nullptr;
		int err = i802_filter_add(&u->filter, I802_FULL_LEN, mac, FILTER_KIND_PEER, M_NOWAIT, &visible, &e, nullptr);
		// A repeated add succeeds, and without a device filter the unit's list is all there is to
		// change.
		if (err != 0 || !visible || ifd->ifd_mfilter == nullptr)
			return err == EEXIST ? 0 : err;
		if (debug)
			log(LOG_DEBUG, "%s: Adding mfilter with %6D\n", ifd->ifd_name, mac, ":");
		struct mfilter_request r = { MFILTER_OP_ADD, I802_NO_INDEX, I802_FULL_LEN, mac, nullptr, &u->ifl,
			FILTER_KIND_PEER };
		// As in unit_filter_mod, a refusal by the device takes the entry off the list again.
		if ((err = ifd->ifd_mfilter(ifd, &r, e)) != 0) {
			log(LOG_ERR, "%s:%s IFD mfilter ADD failed for mac %6D\n", "vlan_mclag_peer_mac_install", ifd->ifd_name,
			    mac, ":");
			(void)i802_filter_remove(&u->filter, I802_FULL_LEN, mac, FILTER_KIND_PEER, nullptr, nullptr, nullptr);
		}
		return err;
	}
	if (op == 3) {
		if (debug)
			log(LOG_DEBUG, "%s: Removing filter with %6D\n", ifd->ifd_name, mac, ":");
		bool gone = false;
		int16_t index = I802_NO_INDEX;
		struct i802_filter_backlink *subs = nullptr;
		int err = i802_filter_remove(&u->filter, I802_FULL_LEN, mac, FILTER_KIND_PEER, &gone, &index, &subs);
		if (err == 0 && (gone || index != I802_NO_INDEX) && ifd->ifd_mfilter != nullptr) {
			if (debug)
				log(LOG_DEBUG, "%s: Removnig mfilter with %6D\n", ifd->ifd_name, mac, ":");
			struct mfilter_request r = { MFILTER_OP_DELETE, index, I802_FULL_LEN, mac, subs, &u->ifl,
				FILTER_KIND_PEER };
			(void)ifd->ifd_mfilter(ifd, &r, nullptr);
		}
		return err;
	}
	return 0;
}

// A unit's point change: multichassis peer MACs are the VLAN device's,
// every other TLV the generic handler's.
int vlan_iflpointchange_tlv(struct ifl_t *ifl, uint32_t type, const uint8_t *val, uint32_t len, bool item,
    uint32_t *mask)
{
	// unit_of gives null for an interface of another driver, which the install function answers
	// with ENOENT.
	if (type == IF_INFO_MCLAG_PEER_MAC)
		return vlan_mclag_peer_mac_install(unit_of(ifl), val, len, item);
	return ifd_ifl_pointchange_tlv(ifl, type, val, len, item, mask);
}

int vlan_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, int, void *req)
{
	if (ifd != nullptr && debug_on(ifd) && ifl != nullptr && req != nullptr)
		log(LOG_DEBUG, "%s: Attempt a point change[%x] of VLAN IFL (vlan.%d)\n", "vlan_iflpointchange",
		    static_cast<const struct if_pc_req *>(req)->fields, (int)ifl->ifl_subunit);
	// The generic code walks the request and calls back vlan_iflpointchange_tlv for the TLVs.
	return if_iflpointchange_tlvs(ifd, ifl, req, vlan_iflpointchange_tlv);
}

} // namespace

// Moves one unit to the device's new address. The feature bits choose the way: with neither 0x1
// nor 0x20 a master adds the new entry and then removes the old one; with 0x1 the list is moved in
// one call; with 0x20 alone the list is left as it is. A filter failure does not stop the messages
// to daemons and families.
void vlan_do_ifchange(const struct vlan_ifchange_rec *c, struct ifl_t *ifl)
{
	struct vlan_unit *u = unit_of(ifl);
	if (c == nullptr || u == nullptr || !(c->changes & 0x8))
		return;
	struct ifd_t *ifd = ifl->ifl_dev;
	const uint32_t feat = ifd->ifd_feat_flags;
	// the unit's own list follows (a replica hears of its own from its master)
	if (!rep() && !(feat & 0x21) && unit_filter_mod(u, MFILTER_OP_ADD, c->new_mac, I802FF_DEVICE) == 0)
		(void)unit_filter_mod(u, MFILTER_OP_DELETE, c->old_mac, I802FF_DEVICE);
	if (feat & 0x1) {
		bool removing = false;
		if (int e = i802_filter_move_device_mac(&u->filter, c->old_mac, c->new_mac, rep(), &removing))
			log(LOG_ERR, removing ? "%s(%p): removing %6D failed (err %d)\n" : "%s(%p): adding %6D failed (err %d)\n",
			    "vlan_do_ifchange", (void *)ifl, removing ? c->old_mac : c->new_mac, ":", e);
	}
	// daemons hear the unit again (its messages carry the device address)
	ifl_change(ifl, 0x10);
	struct iffp_ifchange_args a = { c->changes };
	// iff_next is read after the callback, so a handler must not free its own family.
	for (struct iff_t *f = ifl->ifl_family; f != nullptr; f = f->iff_next)
		if (f->iff_procs != nullptr && f->iff_procs->slot[IFFP_IFCHANGE] != nullptr)
			f->iff_procs->slot[IFFP_IFCHANGE](f, &a, 0);
}

void vlan_ifchange(struct ifd_t *ifd, const struct vlan_ifchange_rec *c)
{
	if (ifd == nullptr || c == nullptr || !(c->changes & 0x8))
		return;
	// The next unit is fetched before this one is handled, so the walk does not depend on l
	// afterwards.
	for (struct ifl_t *l = ifl_findnext(ifd, nullptr), *next; l != nullptr; l = next) {
		next = ifl_findnext(ifd, l);
		vlan_do_ifchange(c, l);
	}
}

// Adds the information a family needs beyond the generic part: ARP for IPv4, and the tag code for
// MPLS when it is present. Other families add nothing and succeed.
int vlan_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (iff == nullptr)
		return 0;
	switch (iff->iff_af) {
	case AF_INET_FAM:
		return arp_iffinfo(op, iff, b);
	case AF_MPLS_FAMILY:
		return ether_tag_iffinfo != nullptr ? ether_tag_iffinfo(op, iff, b) : 0;
	default:
		return 0;
	}
}

int vlan_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	if (b == nullptr || ifl == nullptr || ifl->ifl_dev == nullptr)
		return 0;
	if (int e = arp_iflinfo(op, ifl, b))
		return e;
	struct vlan_unit *u = unit_of(ifl);
	if (u == nullptr || b->kind != IFF_INFO_ITEMS || vlan_filter_hooks.ea_item == nullptr)
		return 0;
	if (int e = vlan_filter_hooks.ea_item(&u->filter, b))
		return e;
	if (!captive(u))
		return 0;
	// A null return from the builder means it has no room for the item and is reported as ENOMEM.
	rts_msg_info_rec *it = b->add(b->ctx, IF_INFO_CAPTIVE_PORTAL);
	if (it == nullptr)
		return ENOMEM;
	it->u.ifl_cp_enabled_vlan.enabled = 1;
	return 0;
}

namespace {

// The unit's TLV items: source and destination filters (through the
// engines' filter module), the captive portal marker and multichassis peer
// addresses; the last item's result.
int vlan_iflconfig_tlv(struct vlan_unit *u, const struct ifd_req *req)
{
	int err = 0;
	for (uint32_t i = 0; req != nullptr && i < req->nitems; i++) {
		const struct if_info_item &it = req->items[i];
		switch (it.type & 0xffffff) {
		case IF_INFO_SA_FILTER_ITEM:
			err = filter_item(u, it, true);
			break;
		case IF_INFO_EA_FILTER_ITEM:
			err = filter_item(u, it, false);
			break;
		case IF_INFO_CAPTIVE_PORTAL: {
			// The store is made the first time a unit needs it; most of the unit's code copes with
			// a null one.
			if ((err = vlan_drv_ifl_tlv_alloc_mem(u)) != 0) {
				log(LOG_ERR, " %s: Captive Portal TLV memory alloc failed %d \n", "vlan_iflconfig_tlv",
				    (int)u->ifl.ifl_index);
				break;
			}
			// The length passed is 0, so no byte of the marker is stored; it just gives tlv_set a
			// valid pointer.
			const uint8_t marker[4] = {};
			if ((err = tlv_set(u->tlv, IF_INFO_CAPTIVE_PORTAL, marker, 0)) != 0)
				log(LOG_ERR, " %s: Captive Portal TLV set failed %d \n", "vlan_iflconfig_tlv",
				    (int)u->ifl.ifl_index);
			break;
		}
		case IF_INFO_MCLAG_PEER_MAC:
			// The record is read as a struct further down, so its size has to match exactly.
			err = it.rec_len == sizeof(mclag_peer_mac_entry_rec)
			    ? vlan_mclag_peer_mac_install(u, static_cast<const uint8_t *>(it.data), it.rec_len, true)
			    : EINVAL;
			break;
		// Unknown items are skipped and leave err as it was.
		default:
			break;
		}
	}
	return err;
}

void vlan_filter_free_cb(struct i802_filter_entry *e)
{
	if (vlan_pfe_hooks.filter_free != nullptr)
		vlan_pfe_hooks.filter_free(e);
}

// The unit has to be detached from the device already, or never attached. The walk reads e->next
// after the callback, so the hook may release the engine's index but not the entry, which
// i802_filter_free frees.
void vlan_unit_free(struct vlan_unit *u, const struct ifd_t *ifd)
{
	// The entries' engine filter indexes go back first, unless the
	// device's platform keeps them (feature bits 0x21).
	if (!(ifd->ifd_feat_flags & 0x21))
		for (struct i802_filter_entry *e = u->filter.root; e != nullptr; e = e->next)
			vlan_filter_free_cb(e);
	i802_filter_free(&u->filter);
	vlan_drv_ifl_tlv_free_mem(u);
	free(u, M_IFLOGICAL);
}

// Builds a unit in the order allocation, filter list, attach, TLVs; a failure undoes the steps
// before it in reverse. arg->result is written on success only.
int vlan_ifl_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	if (ifl_find(ifd, lr->unit) != nullptr)
		return EEXIST;
	auto *u = static_cast<struct vlan_unit *>(malloc(sizeof(struct vlan_unit), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	u->hw_token = VLAN_TOKEN_NONE;
	u->ifl.ifl_subunit = lr->unit;
	// On a master a request of 0x3 gives 0xA: the mask drops 0x1 and keeps 0x2, and 0x8 is added
	// below. A replica takes 0x3 as it is.
	u->ifl.ifl_flags = lr->ifl_flags & (rep() ? VLAN_IFL_FLAGS_REP : VLAN_IFL_FLAGS);
	if (!rep())
		u->ifl.ifl_flags |= 0x8;
	u->ifl.ifl_linktype = 3;
	u->ifl.ifl_encaps = 14;
	u->ifl.ifl_snmp_id = lr->snmp_id;
	u->ifl.ifl_aux_id = lr->aux_id;
	// The unit's list starts out from the device's current station address; vlan_do_ifchange keeps
	// it up to date later.
	if (int e = i802_filter_init(&u->filter, ether_dev_of(ifd)->ed_mac, M_NOWAIT)) {
		free(u, M_IFLOGICAL);
		return e;
	}
	if (int e = ifl_attach(ifd, &u->ifl, IFL_PFE_ID_UNKNOWN, 0)) {
		log(LOG_WARNING, "ifl attach for %s.%d failed with err %d\n", ifd->ifd_name, (int)lr->unit, e);
		i802_filter_free(&u->filter);
		free(u, M_IFLOGICAL);
		return e;
	}
	// The TLVs come after the attach because the filter code works through ifl_dev, which nothing
	// in this function sets earlier.
	if (int e = vlan_iflconfig_tlv(u, arg->req)) {
		log(LOG_WARNING, "ifl config for %s.%d failed with err %d\n", ifd->ifd_name, (int)lr->unit, e);
		ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
		vlan_unit_free(u, ifd);
		return e;
	}
	arg->result = &u->ifl;
	return 0;
}

// The TLVs go first, and an error there returns before the flags or the SNMP id are touched.
int vlan_ifl_change(struct vlan_unit *u, const struct ifl_req *lr, const struct ifd_req *req)
{
	if (int e = vlan_iflconfig_tlv(u, req))
		return e;
	uint32_t mask = rep() ? VLAN_IFL_FLAGS_REP : VLAN_IFL_FLAGS, what = 0;
	uint32_t flags = (u->ifl.ifl_flags & ~mask) | (lr->ifl_flags & mask);
	if (flags != u->ifl.ifl_flags) {
		// A change in the low four bits counts as a change of state and adds bit 0x1. Going from
		// 0x8 to 0xA differs in 0x2 and gives what = 0x3, while a change in 0x10 alone gives 0x2,
		// and IPv6 is not told.
		bool low = ((flags ^ u->ifl.ifl_flags) & 0xf) != 0;
		u->ifl.ifl_flags = flags;
		what |= 0x2;
		if (low)
			what |= 0x1;
	}
	if (lr->snmp_id != 0 && lr->snmp_id != u->ifl.ifl_snmp_id) {
		u->ifl.ifl_snmp_id = lr->snmp_id;
		what |= 0x20;
	}
	if (what)
		ifl_change(&u->ifl, what);
	// IPv6 hears of the state: it restarts the detection of addresses
	// added while the unit was down
	if (what & 0x1)
		if (struct iff_t *f6 = iff_find(&u->ifl, AF_INET6_FAM);
		    f6 != nullptr && f6->iff_procs != nullptr && f6->iff_procs->slot[IFFP_IFCHANGE] != nullptr) {
			// The bits go in the last argument and the record is zero, the reverse of
			// vlan_do_ifchange, which puts its bits in the record and passes 0.
			struct iffp_ifchange_args a = { 0 };
			f6->iff_procs->slot[IFFP_IFCHANGE](f6, &a, what);
		}
	return 0;
}

// Refused with EISCONN while a family is still configured. An error while leaving the VLAN also
// returns early, with the unit still attached and usable.
int vlan_ifl_delete(struct vlan_unit *u)
{
	if (u->ifl.ifl_family != nullptr)
		return EISCONN;
	// the layer-3 unit of its VLAN leaves the VLAN first
	if (u->vidx != VLAN_INVAL_IDX)
		if (struct vlan_entry *ve = vlan_lookup(u->vidx); ve != nullptr && ve->ve_l3_ifl_index == u->ifl.ifl_index)
			if (int e = vlan_change_l3ifl_index(u->vidx, 0))
				return e;
	// Kept for vlan_unit_free, which reads the device's feature bits after the detach.
	struct ifd_t *ifd = u->ifl.ifl_dev;
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	vlan_unit_free(u, ifd);
	return 0;
}

// The destination is the device's or the unit's (the device list holds the
// station address, broadcast and what the daemons added).
// A list covers a destination with any entry but a source-address filter
// alone.
bool covers_dst(const struct i802_filter *list, const uint8_t *dst)
{
	// An entry made by a source filter alone has the SA flag, a refcnt of 0 and none of the
	// broadcast, device or peer flags. If the same MAC is also the device's address or has a
	// refcnt, the entry does admit frames to it.
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next) {
		const bool sa_only =
		    (e->flags & I802FF_SA) && e->refcnt == 0 && !(e->flags & (I802FF_BCAST | I802FF_DEVICE | I802FF_FLAGS));
		if (!sa_only && i802_filter_covers(e, dst))
			return true;
	}
	return false;
}

bool dst_accepted(struct ifd_t *ifd, const struct vlan_unit *u, const uint8_t *dst)
{
	return covers_dst(&ifd->ifd_filter, dst) || covers_dst(&u->filter, dst);
}

moduledata_t if_vlan_mod = {"if_vlan", if_vlan_modevent, nullptr};

} // namespace

DECLARE_MODULE(if_vlan, if_vlan_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);

// Every cast to vlan_dev and vlan_unit rests on this test. The handler pointer is compared as well
// as the port type, so a device that merely has the same port type is not taken for one of these.
bool vlan_is_vlan_ifd(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_media.ifm_porttype == IFDP_VLAN && ifd->ifd_ifdconfig == vlan_ifdconfig;
}

bool vlan_is_vlan_ifl(const struct ifl_t *ifl) { return ifl != nullptr && vlan_is_vlan_ifd(ifl->ifl_dev); }

// VLAN_INVAL_IDX stands both for an interface of another kind and for a unit without a VLAN; a
// caller that has to tell them apart needs vlan_is_vlan_ifl.
uint16_t vlan_ifl_vidx(const struct ifl_t *ifl)
{
	return vlan_is_vlan_ifl(ifl) ? reinterpret_cast<const struct vlan_unit *>(ifl)->vidx : VLAN_INVAL_IDX;
}

uint32_t vlan_ifl_hwtoken(const struct ifl_t *ifl)
{
	return vlan_is_vlan_ifl(ifl) ? reinterpret_cast<const struct vlan_unit *>(ifl)->hw_token : VLAN_TOKEN_NONE;
}

struct vlan_drv_ctx *vlan_drv_of(struct ifd_t *ifd)
{
	struct vlan_dev *d = dev_of(ifd);
	return d != nullptr ? d->drv : nullptr;
}

// Points into the unit itself and is valid until the unit is deleted.
struct i802_filter *vlan_ifl_filter(struct ifl_t *ifl)
{
	struct vlan_unit *u = unit_of(ifl);
	return u != nullptr ? &u->filter : nullptr;
}

const struct vlan_ifl_counters *vlan_ifl_counters_of(const struct ifl_t *ifl)
{
	return vlan_is_vlan_ifl(ifl) ? &reinterpret_cast<const struct vlan_unit *>(ifl)->st : nullptr;
}

// Event 0 is the load and 1 the unload. Unloading is refused; vlan_hooks, for one, keeps a pointer
// to a function of this module.
int if_vlan_modevent(struct module *, int event, void *)
{
	switch (event) {
	case 0:
		vlan_initialize();
		return 0;
	case 1:
		printf("if_vlan module unload - not possible for this module type\n");
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

void vlan_initialize(void)
{
	static const char *const names[] = { "vlan", "vme", "wsrv" };
	for (int i = 0; i < 3; i++) {
		strlcpy(vlan_entries[i].name, names[i], sizeof(vlan_entries[i].name));
		vlan_entries[i].add = vlan_ifd_add_req;
		ifd_add_register(&vlan_entries[i]);
	}
	// the VLAN table binds units of other devices (IRB) through whoever was there first
	prev_vlanop = vlan_hooks.ifl_vlanop;
	// This has to run once: a second run would save vlan_ifl_vlanop as its own predecessor, and a
	// call for another driver's unit would then recurse without end.
	vlan_hooks.ifl_vlanop = vlan_ifl_vlanop;
}

// Makes a device for IFR_ADD and leaves every other operation to vlan_ifdconfig. The name, the
// request and the station address are checked before anything is allocated, and *out stays null
// unless the device is complete.
int vlan_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *varg, struct ifd_t **out)
{
	auto *req = static_cast<struct ifd_req *>(varg);
	if (op != IFR_ADD)
		return vlan_ifdconfig(ifd, op, req);
	if (out != nullptr)
		*out = nullptr;
	if (req == nullptr || req->attrs == nullptr)
		return EINVAL;
	if (name == nullptr || namelen == 0) {
		log(LOG_WARNING, "%s: name not specified for vlan interface\n", "vlan_ifdconf");
		return EINVAL;
	}
	if (namelen > VLAN_NAME_MAX) {
		log(LOG_WARNING, "%s: interface name too long\n", "vlan_ifdconf");
		return EINVAL;
	}
	if (prefix_of(name, namelen) == nullptr) {
		log(LOG_WARNING, "%s: interface name prefix has to be %s,%s or %s\n", "vlan_ifdconf", "vlan", "vme",
		    "wsrv");
		return EINVAL;
	}
	const uint8_t *mac = nullptr;
	if (sdl_mac(req->attrs->lladdr, &mac) != 0)
		return EINVAL;
	auto *d = static_cast<struct vlan_dev *>(malloc(sizeof(struct vlan_dev), M_IFDEVICE, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return ENOMEM;
	if (vlan_if_pfe_attach(d) != 0) {
		free(d, M_IFDEVICE);
		return ENOMEM;
	}
	struct ifd_t *nifd = &d->ifd;
	// Copies no terminator. The zeroed allocation supplies it, so VLAN_NAME_MAX has to stay below
	// the size of ifd_name.
	memcpy(nifd->ifd_name, name, namelen);
	memcpy(d->ed.ed_mac, mac, ETHER_ADDR_LEN);
	const uint8_t *hw = nullptr;
	// A missing or malformed hardware address is no error; the station address stands in for it.
	if (req->attrs->hwaddr == nullptr || sdl_mac(req->attrs->hwaddr, &hw) != 0)
		hw = mac;
	ether_sdl_fill(d->lladdr, mac);
	ether_sdl_fill(d->hwaddr, hw);
	// Both pointers lead into d, so vlan_mac_change can refresh the address by rewriting the
	// record alone.
	nifd->ifd_addr = d->lladdr;
	nifd->ifd_hwaddr = d->hwaddr;
	d->ed.ed_mtu = ETHER_MTU;
	d->ed.ed_ifd = nifd;
	d->ed.ed_output = vlan_ed_output;
	nifd->ifd_lladdr = &d->ed;
	// Copied before vlan_ifattach, which overwrites the kind, type, speed and lengths but keeps an
	// MTU that is not zero. The MTU attribute wins over the one in the media record.
	nifd->ifd_media = req->attrs->media;
	if (req->attrs->mtu != 0)
		nifd->ifd_media.ifm_mtu = req->attrs->mtu;
	nifd->ifd_snmp_id = req->snmp_id;
	nifd->ifd_gen = req->gen;
	// A replica uses the index from the request, and it has to be in place before vlan_ifattach
	// attaches the device.
	if (rep())
		nifd->ifd_index = req->index;
	if (int e = vlan_ifattach(d, name, namelen)) {
		vlan_dev_free(d);
		return e;
	}
	// A replica's copy has the flags the master's device has, as a change
	// would set them: a download brings the device as an add.
	if (rep()) {
		// Done after the attach because the mask depends on the kind and the feature bits, which
		// vlan_ifattach sets.
		uint32_t mask = ifd_flag_mask(d);
		nifd->ifd_flags = (nifd->ifd_flags & ~mask) | (req->dev_flags & mask);
	}
	ifd_change(nifd, 8);
	// Lets frames to the LLDP group address through the management device's destination check. A
	// failure is logged, and the device is kept without it.
	if (d->kind == KIND_VME && ether_add_da_mac_filter(nifd, LLDP_MAC) != 0)
		log(LOG_WARNING, "Unable to Add LLDP mac address to VME filter list\n");
	if (out != nullptr)
		*out = nifd;
	return 0;
}

// Besides handling the operations, the address of this function marks a device as one of these,
// see vlan_is_vlan_ifd. After IFR_DELETE ifd must not be used again.
int vlan_ifdconfig(struct ifd_t *ifd, int op, void *varg)
{
	struct vlan_dev *d = dev_of(ifd);
	if (d == nullptr)
		return EINVAL;
	switch (op) {
	case IFR_CHANGE:
		return varg != nullptr ? vlan_ifd_change(d, static_cast<struct ifd_req *>(varg)) : EINVAL;
	case IFR_DELETE:
		return vlan_ifd_delete(d);
	case IFR_GET:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

// Checks the arguments for the unit functions, which do not repeat the tests. arg->req may be null
// for an add or a change; the unit then gets no TLV items.
int vlan_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	switch (op) {
	case IFR_ADD:
		if (ifd == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return vlan_ifl_add(ifd, arg);
	case IFR_CHANGE:
		if (unit_of(ifl) == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return vlan_ifl_change(unit_of(ifl), arg->lreq, arg->req);
	case IFR_DELETE:
		return unit_of(ifl) != nullptr ? vlan_ifl_delete(unit_of(ifl)) : EINVAL;
	case IFR_GET:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

// Called through vlan_hooks when a VLAN gains or loses its layer-3 unit: operations 1 and 2 bind,
// 3 unbinds.
int vlan_ifl_vlanop(int op, uint32_t ifl_index, uint16_t vidx)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (ifl == nullptr)
		return ENOENT;
	struct vlan_unit *u = unit_of(ifl);
	if (u == nullptr)
		return prev_vlanop(op, ifl_index, vidx);
	switch (op) {
	case 1:
	case 2: {
		// A unit serves one VLAN at a time. If the VLAN it leaves still names it as its layer-3
		// unit, that reference is cleared before the new binding is stored.
		if (u->vidx != VLAN_INVAL_IDX && u->vidx != vidx)
			if (struct vlan_entry *old = vlan_lookup(u->vidx);
			    old != nullptr && old->ve_l3_ifl_index == ifl_index)
				(void)vlan_change_l3ifl_index(u->vidx, 0);
		uint32_t token = VLAN_TOKEN_NONE;
		// The token is fetched before the unit's fields are written, so an unknown VLAN does not
		// leave a new index beside an old token.
		if (int e = vlanidx2hwtoken(vidx, &token))
			return e;
		u->vidx = vidx;
		u->hw_token = token;
		if (grat_arp_on_ifup)
			if (struct iff_t *in = iff_find(ifl, AF_INET_FAM))
				arp_announce(in);
		break;
	}
	case 3:
		// An unbind for a VLAN the unit no longer serves changes nothing: after a move from 5 to
		// 7, a late unbind of 5 leaves 7 in place.
		if (u->vidx == vidx) {
			u->vidx = VLAN_INVAL_IDX;
			u->hw_token = VLAN_TOKEN_NONE;
		}
		break;
	default:
		return EOPNOTSUPP;
	}
	ifl_change(ifl, 0x400);
	return 0;
}

int vlan_ifl_tagop(int, uint32_t, uint16_t) { return 0; }

// Takes over m on every path, either freeing it or handing it on. Refused frames count in
// ed_ierrors, but frames for a unit that is down do not.
void vlan_input(struct ifd_t *ifd, struct mbuf *m)
{
	struct ether_dev *ed = ether_dev_of(ifd);
	if (ifd == nullptr || ed == nullptr || m == nullptr) {
		m_freem(m);
		return;
	}
	if (ifd->ifd_media.ifm_porttype != IFDP_VLAN) {
		ed->ed_ierrors++;
		panic("%s:%d ifd (%p) port type (%d) is not IFDP_VLAN\n", "vlan_input", __LINE__, (void *)ifd,
		    (int)ifd->ifd_media.ifm_porttype);
	}
	// Tapped before the checks, so a capture also shows frames that are rejected below.
	bpf_ifdmtap(ifd, m, BPF_DIR_IN);
	uint16_t vidx = bridge_pkthdr_get_vidx(m);
	struct ifl_t *l3 = vidx != BRIDGE_VIDX_NONE ? vlan_get_ifl(vidx) : nullptr;
	// The VLAN's layer-3 interface may belong to another device, and then the frame is not for
	// this one.
	struct vlan_unit *u = l3 != nullptr && l3->ifl_dev == ifd ? unit_of(l3) : nullptr;
	// m_pullup frees the chain when it fails and returns null, so m is null in that case and the
	// m_freem below has nothing to do.
	if (u == nullptr || m->m_pkthdr.len < ETHER_HDR_LEN ||
	    (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr)) {
		ed->ed_ierrors++;
		m_freem(m);
		return;
	}
	// Read now, because rcvidx still names the bridge port here and is overwritten with the unit's
	// index further down.
	struct ifl_t *port = ifl_get_by_index(m->m_pkthdr.rcvidx);
	const uint8_t *dst = mtod(m, const uint8_t *);
	if (!dst_accepted(ifd, u, dst)) {
		if (debug_on(ifd))
			log(LOG_ERR, "vlan MAC filter: %6D from port %s rejected\n", dst, ":",
			    port != nullptr && port->ifl_dev != nullptr ? port->ifl_dev->ifd_name : "NONE");
		ed->ed_ierrors++;
		m_freem(m);
		return;
	}
	if (u->ifl.ifl_flags & 0x3) {
		m_freem(m);
		return;
	}
	u->st.ipackets++;
	u->st.ibytes += (uint64_t)m->m_pkthdr.len;
	if (dst[0] & 0x01)
		u->st.imcasts++;
	// Without a port or its bridge family the length stays 0 and the frame is dropped, which is
	// why port can be used without a test below. The call gets &m and may replace the mbuf, so dst
	// must not be used after it.
	struct iff_t *br = port != nullptr ? iff_find(port, AF_BRIDGE) : nullptr;
	uint16_t etype = 0;
	uint32_t l2len = br != nullptr ? bridge_get_raw_l2len(br, &m, &etype) : 0;
	if (l2len == 0 || m == nullptr) {
		ed->ed_ierrors++;
		m_freem(m);
		return;
	}
	// the layer-3 families read a plain header
	if (l2len == ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN && (m = bridge_vlan_tag_remove(m)) == nullptr)
		return;
	// An untagged header of 14 bytes passes as it is and one of 18 has just lost its tag. Anything
	// longer, such as 22 with two tags, is dropped.
	if (l2len > ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN) {
		ed->ed_ierrors++;
		m_freem(m);
		return;
	}
	// Keeps the real bridge port with the frame, since the next step makes the unit the receiving
	// interface.
	if (!irb_store_underlying_ifl(m, port->ifl_index, u->ifl.ifl_index)) {
		m_freem(m);
		return;
	}
	m->m_pkthdr.rcvidx = u->ifl.ifl_index;
	ether_input_internal(&u->ifl, m);
}

// Input for frames whose rcvidx already names the unit, so no VLAN lookup is made and no
// destination filter applied. Takes over m on every path.
int vlan_services_input(struct ifd_t *ifd, struct mbuf *m)
{
	struct ether_dev *ed = ether_dev_of(ifd);
	if (m == nullptr || ed == nullptr) {
		if (ed != nullptr)
			ed->ed_ierrors++;
		m_freem(m);
		return EINVAL;
	}
	bpf_ifdmtap(ifd, m, BPF_DIR_IN);
	struct vlan_unit *u = unit_of(ifl_get_by_index(m->m_pkthdr.rcvidx));
	// The order matters: the header is made contiguous before the EtherType is read from it. Only
	// IPv4, 0x0800, goes on.
	if (u == nullptr || u->ifl.ifl_dev != ifd || m->m_pkthdr.len < ETHER_HDR_LEN ||
	    (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) ||
	    be16dec(mtod(m, const uint8_t *) + ETHER_OFF_TYPE) != 0x0800) {
		ed->ed_ierrors++;
		m_freem(m);
		return EINVAL;
	}
	// A unit that is down drops the frame and still returns 0, so the caller does not see an
	// error.
	if (u->ifl.ifl_flags & 0x3) {
		m_freem(m);
		return 0;
	}
	u->st.ipackets++;
	u->st.ibytes += (uint64_t)m->m_pkthdr.len;
	ether_input_internal(&u->ifl, m);
	return 0;
}

// Sends a frame into the VLAN of the unit that fwdidx names, and takes over m on every path.
// Frames dropped for want of a VLAN, a tag or a token return 0 and are not counted in ed_odrops.
int vlan_ifoutput(struct ifd_t *ifd, struct mbuf *m)
{
	struct ether_dev *ed = ether_dev_of(ifd);
	if (ed == nullptr || m == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	bpf_ifdmtap(ifd, m, 0);
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.fwdidx);
	struct vlan_unit *u = ifl != nullptr && ifl->ifl_dev == ifd ? unit_of(ifl) : nullptr;
	if (u == nullptr) {
		ed->ed_odrops++;
		m_freem(m);
		return EINVAL;
	}
	// a captive-portal unit sends into the VLAN its frame names
	uint16_t vidx = u->vidx;
	int from_host = 1;
	if (captive(u)) {
		// The frame's tag overrides the unit's own VLAN, and the bridge is told that it does not
		// come from the host. A frame without the tag is dropped, not sent into the unit's VLAN.
		struct m_tag *t = m_tag_find(m, PACKET_TAG_CAPTIVE_VIDX, nullptr);
		if (t == nullptr) {
			m_freem(m);
			return 0;
		}
		memcpy(&vidx, m_tag_data(t), sizeof(vidx));
		from_host = 0;
	}
	if (vidx == VLAN_INVAL_IDX) {
		m_freem(m);
		return 0;
	}
	// Counted before the token lookup and the bridge's verdict, so frames that fail there are
	// included.
	u->st.opackets++;
	u->st.obytes += (uint64_t)m->m_pkthdr.len;
	if (vlan_token_map) {
		// the frame carries its VLAN's token; a VLAN without one sends nothing
		uint32_t token = 0;
		if (vlanidx2hwtoken(vidx, &token) != 0 || bridge_pkthdr_set_vlan_hwtoken(m, token) != 0) {
			m_freem(m);
			return 0;
		}
	}
	// The mbuf passes to the bridge here; on an error the drop is counted, but m is not freed
	// again.
	int e = bridge_host_output(vidx, m, from_host);
	if (e != 0)
		ed->ed_odrops++;
	return e;
}

// Gives 14 for an untagged header, 18 for one tag and 22 for two. Bytes 12 and 13 hold the outer
// type, 16 and 17 the one behind the first tag. It looks at the first mbuf alone, and if that
// holds fewer than 18 bytes the answer is 14, whatever the frame carries.
int es_get_l2len(const struct mbuf *m)
{
	if (m == nullptr || m->m_len < ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN)
		return ETHER_HDR_LEN;
	const uint8_t *p = mtod(m, const uint8_t *);
	if (be16dec(p + 12) != ETHERTYPE_VLAN)
		return ETHER_HDR_LEN;
	return be16dec(p + 16) == ETHERTYPE_VLAN ? ETHER_HDR_LEN + 2 * ETHER_VLAN_ENCAP_LEN
						  : ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
}
