// Logical tunnel units: their life cycle, the binding of each unit to its
// peer in both directions, the state flags derived from the pair, the unit
// header towards the forwarding engines, input dispatch, cross-connect
// status and the unit's information items. The device kind "lt-" and its
// module are at the end.
//
// Locks: Giant (the routing-socket request and point-change paths).
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/tunnel/if_tunsubr.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/nexthop/rnh.h"
#include "schema/ifinfo.h"
#include "schema/info.h"
#include "schema/ksync.h"
#include "schema/rtsmsg.h"
#include "sys/netbridge/vpls.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/module.h"
#include "sys/sys/syslog.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"

// Configures logical tunnel units and keeps each one tied to the peer unit it names. A unit
// request enters at lt_iflconfig, which checks it, builds or changes the unit, and then passes it
// to the forwarding engines. Binding runs through lt_ifl_peer_update: it hands out MAC addresses,
// crosses the two units' cookies, derives the down flags, and announces the peer. The unit header
// is later built from that bound state. A replica takes peer number and MAC offset from the
// master's values, so the items lt_iflinfo emits and those take_master_values reads must agree.
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_DEVBUF);

namespace {

// Flag bits a request may set, for a master and for a replica. Each KEEP value is the exact
// complement of its MASK (0xfb9fad86 and 0x04605279 share no bit and together fill the word), so a
// change takes every bit from exactly one side. Alter them in pairs.
constexpr uint32_t LT_MASK = 0xfb9fad86, LT_MASK_REP = 0xfbffbd8f;
constexpr uint32_t LT_KEEP = 0x04605279, LT_KEEP_REP = 0x04004270;
constexpr uint8_t IFT_SPECIAL = 108;
constexpr uint32_t LT_ADDI_PEER = 7, LT_ADDI_MAC = 8, LT_ADDI_SMAC = 5;

bool rep() { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }
uint32_t req_mask() { return rep() ? LT_MASK_REP : LT_MASK; }
uint32_t keep_mask() { return rep() ? LT_KEEP_REP : LT_KEEP; }

const char *dname(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }

// Found by number each time; a unit may name itself (and is found before
// it is attached).
struct ifl_t *peer_of(struct lt_ifl *u)
{
	// The peer number starts as 0 in a zeroed unit, so a unit that was given no peer is bound to
	// unit 0, and unit 0 to itself.
	return u->lt_peer_unit == u->ifl.ifl_subunit ? &u->ifl : ifl_find(u->ifl.ifl_dev, u->lt_peer_unit);
}

bool fixed_addrs(const struct ifd_t *ifd) { return (ifd->ifd_devflags & LT_IFD_FIXED_ADDRS) != 0; }

// The master's value {4, subkind, value} of the replayed request, if any.
bool addi_value(uint32_t subkind, uint32_t *out)
{
	struct if_req_ctx *c = if_req_current();
	if (c == nullptr || c->addi == nullptr)
		return false;
	for (uint32_t i = 0; i < c->addi_count; i++)
		if (c->addi[i].type == 4 && c->addi[i].id == subkind) {
			*out = c->addi[i].value;
			return true;
		}
	return false;
}

// A replica inside a replayed request takes peer unit and MAC offset from
// the master's information; outside one, both are 0.
void take_master_values(struct lt_ifl *u)
{
	struct if_req_ctx *c = if_req_current();
	// Both are cleared before the context is looked at, so a value from an earlier request cannot
	// survive into one that carries none.
	u->lt_peer_unit = 0;
	u->lt_rep_mac_offset = 0;
	if (c == nullptr || c->addi == nullptr)
		return;
	if (!c->addi_valid || c->addi_type != IF_OBJ_IFL)
		panic("Assertion %s failed!", "addi && current_rtcb->rtcb_type == 6");
	uint32_t v;
	// Inside a replayed request a missing offset is LT_NO_MAC, not 0: offset 0 is a valid pool
	// place, while LT_NO_MAC makes the pool allocation on a replica answer ENOSPC.
	u->lt_rep_mac_offset = LT_NO_MAC;
	if (addi_value(LT_ADDI_PEER, &v))
		u->lt_peer_unit = v;
	if (addi_value(LT_ADDI_MAC, &v))
		u->lt_rep_mac_offset = (uint16_t)v;
}

// Item 114 of a master's request: the peer unit.
void lt_ifl_ifinfo_process(struct lt_ifl *u, const struct ifd_req *req)
{
	// The first matching item wins. With no match the peer unit stays as it was, which is what a
	// change that does not mention the peer relies on.
	for (uint32_t i = 0; req != nullptr && req->items != nullptr && i < req->nitems; i++) {
		const struct if_info_item &it = req->items[i];
		// Only the low 24 bits of the type name the item. The length is checked before the record
		// is read, and a shorter record is passed over like an unknown item.
		if ((it.type & 0xffffff) == LT_INFO_PEER && it.data != nullptr &&
		    it.rec_len >= sizeof(ltif_peer_ifl_subunit_struct_rec)) {
			u->lt_peer_unit = static_cast<const ltif_peer_ifl_subunit_struct_rec *>(it.data)->peer_unit;
			return;
		}
	}
}

uint32_t req_mtu(const struct ifd_t *ifd, const struct ifl_req *lr)
{
	// The first four bytes of the link parameters are the MTU, copied bytewise because the buffer
	// need not be aligned. An absent, short or zero value falls back to the device's MTU.
	uint32_t mtu = 0;
	if (lr->linkparams != nullptr && lr->linkparams_len >= 4)
		memcpy(&mtu, lr->linkparams, 4);
	return mtu != 0 ? mtu : ifd->ifd_media.ifm_mtu;
}

// Sends a unit's collected change bits, and nothing when none are set. As set in this code, 0x1
// stands for flags, 0x2 for link address or peer binding, 0x8 for MTU, 0x10 for the MAC address,
// 0x20 for the SNMP index and 0x40 for bandwidth. A bundle's unit is also passed to the
// aggregation side.
void announce(struct ifl_t *ifl, uint32_t bits)
{
	if (bits == 0 || ifl == nullptr)
		return;
	ifl_change(ifl, bits);
	if (lt_is_rlt_ifl(ifl))
		lt_cifl_change(ifl, bits);
}

void mac_debug(const char *fmt, const char *fn, const struct ifl_t *ifl, int err)
{
	if (vpls_debug)
		log(LOG_DEBUG, fmt, fn, dname(ifl), ifl->ifl_subunit, err);
}

// Gives a refused unit's cookie indexes back at once: no deletion of it
// is ever announced to release them later.
void cookies_back(struct lt_ifl *u)
{
	// The identity is read out first, because the removal below still needs the cookies after the
	// unit's own record has been freed.
	struct tifl_ident id;
	if (!if_tunnel_cookies(&u->ifl, &id) || id.decap_cookie == IFTUN_PFE_NO_COOKIE)
		return;
	if_tunnel_cookie_free(&u->tun);
	if_tunnel_cookie_remove(&id);
}

// Tells each family of the unit about a change: device bits travel inside the argument, unit bits
// as the third parameter. The next pointer is read after the handler returns, so a handler must
// not free its family.
void lt_iff_walk(struct ifl_t *ifl, uint32_t dev_bits, uint32_t unit_bits)
{
	struct iffp_ifchange_args a = { dev_bits };
	for (struct iff_t *f = ifl->ifl_family; f != nullptr; f = f->iff_next)
		if (f->iff_procs != nullptr && f->iff_procs->slot[IFFP_IFCHANGE] != nullptr)
			f->iff_procs->slot[IFFP_IFCHANGE](f, &a, unit_bits);
}

// The order matters. The common part sets peer number, MTU and tunnel back pointer; the cookies
// come next because binding copies them to the peer; binding precedes the attach. Each failure
// undoes just what was done up to then, and the unit is freed on every error path.
int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	// Six bytes are the least that hold the MTU in bytes 0 to 3 and the encapsulation in byte 5.
	if (lr->linkparams == nullptr || lr->linkparams_len < 6)
		return EINVAL;
	auto *u = static_cast<struct lt_ifl *>(malloc(sizeof(struct lt_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	struct ifl_t *ifl = &u->ifl;
	tun_ifl_identity(ifl, ifd, lr);
	ifl->ifl_linktype = IFL_LT_LT;
	ifl->ifl_encaps = lr->linkparams[5];
	ifl->ifl_flags = lr->ifl_flags & req_mask();
	if (!lt_encaps_is_ether(ifl->ifl_encaps))
		ifl->ifl_flags |= LT_IFF_P2P;
	int err = lt_iflconfig_common(IFR_ADD, ifd, ifl, arg);
	if (err != 0) {
		free(u, M_IFLOGICAL);
		// A negative result is turned into ENOMEM, so callers see only zero or a positive error
		// number.
		return err > 0 ? err : ENOMEM;
	}
	// A replica must use the cookies the master chose, so it reads them from the request's
	// information; a master marks the unit as one whose cookies are made here.
	if (rep())
		if_tunnel_set_cookies_from_info(ifl);
	else
		ifl->ifl_flags |= LT_IFF_COOKIES_HERE;
	if ((err = if_tunnel_cookie_get(&u->tun, lt_dev(ifd)->lt_pfe_index)) != 0) {
		free(u, M_IFLOGICAL);
		return err;
	}
	lt_ifl_peer_update(ifl, IFR_ADD);
	(void)lt_set_mtu(ifl, u->lt_cfg_mtu);
	if ((err = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) != 0) {
		// the peer keeps nothing of a unit that never was
		lt_ifl_peer_update(ifl, IFR_DELETE);
		cookies_back(u);
		free(u, M_IFLOGICAL);
		return err > 0 ? err : ENOMEM;
	}
	arg->result = ifl;
	return 0;
}

// A unit of a device the engines know gets its record there (queue
// counters, the weight notices of a bundle member); a unit the engines'
// side refuses still stands, logged, as a tunnel unit does.
void engines_unit(struct ifl_t *ifl, int op, struct ifl_config_arg *arg)
{
	if (ifl == nullptr || !tun_pfe_has_ctx(ifl->ifl_dev))
		return;
	if (int e = tun_pfe_hooks.iflconfig(ifl, op, arg); e != 0)
		log(LOG_ERR, "%s: engines refused unit %d (%d)\n", dname(ifl), (int)ifl->ifl_subunit, e);
}

int unit_delete(struct lt_ifl *u)
{
	// The peer is released first, while this unit can still be found and still holds its address:
	// the release needs the address to withdraw a VPLS peer's static route and to return the
	// pooled offset.
	lt_ifl_peer_update(&u->ifl, IFR_DELETE);
	if_tunnel_cookie_free(&u->tun);
	u->lt_has_linkaddr = 0;
	// The tag pointer leads into the unit's own buffer, which goes away with the unit.
	u->ifl.ifl_vtag = nullptr;
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	free(u, M_IFLOGICAL);
	return 0;
}

// The request's link address kept with the unit; an Ethernet unit's VLAN
// block is its tag record, which its messages carry.
bool copy_linkaddr(struct lt_ifl *u, const uint8_t *la)
{
	// Byte 0 is the length of the whole address, itself included, so it bounds the copy into the
	// fixed buffer. Callers check the address with lt_ifl_link_encaps_update first, which still
	// needs the previous copy to compare against.
	if (la[0] > LT_LINKADDR_MAX)
		return false;
	memcpy(u->lt_linkaddr_buf, la, la[0]);
	u->lt_has_linkaddr = 1;
	if (lt_encaps_is_ether(u->ifl.ifl_encaps) && la[0] >= sizeof(struct ether_vtag))
		u->ifl.ifl_vtag = u->lt_linkaddr_buf;
	return true;
}

int common_add(struct ifd_t *ifd, struct lt_ifl *u, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	uint32_t bits = 0;
	// A zeroed offset would read as pool place 0, so a unit that is to get an address starts with
	// the explicit mark for none.
	if (lt_encaps_addressed(u->ifl.ifl_encaps))
		u->lt_mac_offset = LT_NO_MAC;
	if (rep())
		take_master_values(u);
	else
		lt_ifl_ifinfo_process(u, arg->req);
	// The change bits gathered here are dropped: a unit that is not attached yet has nobody to be
	// announced to.
	if (int e = lt_ifl_link_encaps_update(&u->ifl, IFR_ADD, lr->lladdr, &bits))
		return e;
	if (lr->lladdr != nullptr && !copy_linkaddr(u, lr->lladdr))
		return EINVAL;
	u->lt_cfg_mtu = req_mtu(ifd, lr);
	u->tun.iftun_ifl = &u->ifl;
	u->tun.iftun_cookie_base = ifd->ifd_media.ifm_type == IFT_SPECIAL ? 0x400 : 0;
	return 0;
}

// A replica's pooled address: the master gives it when the peer's family
// comes, which this engine may have replayed before it knew the master's
// offset. The unit's own change that carries the offset takes it then.
uint32_t rep_pool_catch_up(struct lt_ifl *u)
{
	struct ifl_t *ifl = &u->ifl;
	uint32_t bits = 0, pbits = 0;
	// Nothing is done unless the unit wants an address, has none, and the master has named an
	// offset. Since a held address ends the function here, repeated changes do not allocate twice.
	if (!lt_encaps_addressed(ifl->ifl_encaps) || u->lt_mac_sdl.len != 0 || u->lt_rep_mac_offset == LT_NO_MAC ||
	    fixed_addrs(ifl->ifl_dev))
		return 0;
	// A peer in paired mode is left out because its addresses come from the unit numbers and need
	// no offset from the master.
	struct ifl_t *p = peer_of(u);
	if (p == nullptr || p == ifl || !lt_encaps_pool(p->ifl_encaps) || lt_dev(ifl->ifl_dev)->lt_paired_mac)
		return 0;
	// A failure, such as the peer's family still being absent, is not reported; the next change of
	// this unit tries again.
	if (lt_ifl_alloc_mac_addr(ifl, p, IF_OBJ_IFL) != 0)
		return 0;
	lt_ifl_update_flags(ifl, p, &bits, &pbits);
	announce(p, pbits);
	// The peer is announced here, but this unit's bits go back to common_change, which sends them
	// together with its others. 0x10 tells of the new address.
	return bits | 0x10;
}

int common_change(struct ifd_t *ifd, struct lt_ifl *u, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	struct ifl_t *ifl = &u->ifl;
	const uint32_t mask = req_mask();
	const uint32_t want = lr->ifl_flags & mask;
	uint32_t bits = 0;
	if (rep()) {
		switch (ifl->ifl_encaps) {
		case 13: case 27: case 36: case 39: case 49: case 50: case 71:
			// Only a real flip of the cross-connect bit is acted on. It goes through
			// lt_ifl_ccc_status_change, and not just the flag merge below, because bundle members
			// and the peer must follow it.
			if (((ifl->ifl_flags ^ lr->ifl_flags) & LT_IFF_CCCDOWN) != 0)
				lt_ifl_ccc_status_change(ifl, (lr->ifl_flags & LT_IFF_CCCDOWN) != 0);
			break;
		default:
			break;
		}
		take_master_values(u);
		bits |= rep_pool_catch_up(u);
	} else {
		lt_ifl_ifinfo_process(u, arg->req);
	}
	if (int e = lt_ifl_link_encaps_update(ifl, IFR_CHANGE, lr->lladdr, &bits))
		return e;
	if (!fixed_addrs(ifd) && lr->lladdr != nullptr && !copy_linkaddr(u, lr->lladdr))
		return EINVAL;
	u->lt_cfg_mtu = req_mtu(ifd, lr);
	// lt_set_mtu walks the families even when the value is the same, so it is called only for a
	// different MTU.
	if (u->lt_cfg_mtu != u->lt_linkmtu)
		bits |= lt_set_mtu(ifl, u->lt_cfg_mtu);
	bool flags_changed = false;
	// Compared under the request mask alone, so bits the request has no say in neither count as a
	// change nor get lost in the merge.
	if (want != (ifl->ifl_flags & mask)) {
		ifl->ifl_flags = want | (ifl->ifl_flags & keep_mask());
		bits |= 0x1;
		flags_changed = true;
	}
	// only the interface-state clients (7 and 12) number units
	const uint32_t sender = if_req_current() != nullptr ? if_req_current()->sender : 0;
	if ((sender == 7 || sender == 12) && lr->snmp_id != 0 && lr->snmp_id != ifl->ifl_snmp_id) {
		ifl->ifl_snmp_id = lr->snmp_id;
		bits |= 0x20;
	}
	const uint64_t bw = ifd->ifd_media.ifm_speed;
	if (bw != ifl->ifl_bandwidth) {
		ifl->ifl_bandwidth = bw;
		bits |= 0x40;
	}
	if (flags_changed) {
		// The unit's own families hear first, then the peer's flags are derived again. The peer
		// update reports nothing for this unit, which is why bit 0x1 was set above and is sent
		// below.
		lt_iflchange(ifl, 1);
		lt_ifl_peer_update(ifl, IFR_CHANGE);
	}
	announce(ifl, bits);
	return 0;
}

int fr_link_update(struct lt_ifl *u, int op, const uint8_t *la, uint32_t *changes)
{
	// The parser works on copies, so a refused address leaves the unit's values alone, and an
	// address equal to the old one raises no change bit.
	uint32_t w = u->lt_fr_addr;
	uint8_t len = u->lt_fr_addrlen;
	if (int e = lt_fr_link_parse(u->ifl.ifl_encaps, op, la, &w, &len))
		return e;
	if (w != u->lt_fr_addr || len != u->lt_fr_addrlen) {
		u->lt_fr_addr = w;
		u->lt_fr_addrlen = len;
		*changes |= 0x2;
	}
	return 0;
}

// Ethernet link address: the unit's VLAN block; it cannot move under
// families.
int ether_link_update(struct lt_ifl *u, const uint8_t *la, uint32_t *changes)
{
	const uint8_t e = u->ifl.ifl_encaps;
	// The operation is not known here, so units of encapsulation 27, 46, 50 and 57 must bring a
	// link address with a change as well as with an add.
	if (la == nullptr)
		return e == 14 || e == 39 || e == 45 || e == 49 ? 0 : EDESTADDRREQ;
	if (la[0] < sizeof(struct ether_vtag))
		return EINVAL;
	struct ether_vtag v;
	memcpy(&v, la, sizeof(v));
	if (be16dec(v.outer_vid) > 4094 || be16dec(v.word2) > 1)
		return EINVAL;
	// Repeating the tags the unit already has is accepted before the family check, so a change
	// that only touches flags or MTU passes on a unit with families. Only the three compared
	// fields count as the tags.
	if (u->lt_has_linkaddr && u->lt_linkaddr_buf[0] >= sizeof(struct ether_vtag)) {
		struct ether_vtag o;
		memcpy(&o, u->lt_linkaddr_buf, sizeof(o));
		if (memcmp(o.outer_vid, v.outer_vid, 2) == 0 && memcmp(o.inner_vid, v.inner_vid, 2) == 0 &&
		    memcmp(o.word2, v.word2, 2) == 0)
			return 0;
	}
	if (u->ifl.ifl_family != nullptr)
		return EINVAL;
	*changes |= 0x2;
	return 0;
}

} // namespace

int rlt_debug_on;
// Null until the aggregation side fills it in; until then lt_iffconfig answers EOPNOTSUPP for
// family 59.
int (*lt_cont_iffconfig)(struct ifl_t *, struct iff_t *, int, const uint8_t *, struct iff_t **);

bool lt_encaps_is_fr(uint8_t e)
{
	return e == 10 || e == 11 || e == 12 || e == 13 || e == 36 || e == 71;
}

bool lt_encaps_is_ether(uint8_t e)
{
	return e == 14 || e == 27 || e == 39 || e == 45 || e == 46 || e == 49 || e == 50 || e == 57;
}

// The Ethernet encapsulations split exactly in two: the addressed ones own a MAC address, and the
// pool ones are the peers whose family's table picks the pool. Pool in turn is exactly VPLS plus
// cross-connect. A new Ethernet code has to be placed in this scheme, or its units will get no
// address.
bool lt_encaps_addressed(uint8_t e) { return e == 14 || e == 45 || e == 46 || e == 57; }
bool lt_encaps_pool(uint8_t e) { return e == 27 || e == 39 || e == 49 || e == 50; }
bool lt_encaps_vpls(uint8_t e) { return e == 49 || e == 50; }
bool lt_encaps_ccc(uint8_t e) { return e == 27 || e == 39; }

int lt_fr_link_parse(uint8_t encaps, int op, const uint8_t *la, uint32_t *addr, uint8_t *addrlen)
{
	switch (encaps) {
	case 10: case 11: case 13: case 36: case 71:
		break;
	default:
		return EINVAL;
	}
	// A change without a link address keeps the old one, and the outputs stay untouched; an add
	// cannot do without.
	if (la == nullptr)
		return op == IFR_CHANGE ? 0 : EDESTADDRREQ;
	// the name length and address length bytes are inside the address
	if (la[0] < 12)
		return EINVAL;
	// The address bytes follow the interface name, whose length is in byte 9. With a name length
	// of 0 they start at 12, so a two-byte address needs a total of at least 14.
	const uint32_t at = 12u + la[9];
	if (la[0] < at + 2)
		return EINVAL;
	uint8_t b[4] = {};
	// At most four bytes are taken, and any that are missing stay zero. A zero byte has no end
	// bit, so a cut-off address counts as longer than it is and fails the length check at the end.
	memcpy(b, la + at, la[0] - at < 4 ? la[0] - at : 4);
	uint32_t w;
	memcpy(&w, b, 4);
	uint8_t len;
	// The low bit of a Frame Relay address byte marks the last one. Bytes 0x18 0x41 end at the
	// second: 0x18 >> 2 is 6, shifted left by 4 is 96, plus 0x41 >> 4, which is 4, gives DLCI 100.
	// DLCI 0 is refused.
	if (b[1] & 0x01) {
		len = 2;
		// Clears the command/response bit in the first byte and the congestion and discard bits in
		// the second, which vary by frame and do not identify the circuit. The mask suits a word
		// loaded in little-endian order.
		w &= 0x0000f1fd;
		if (((b[0] >> 2) << 4 | b[1] >> 4) == 0)
			return EADDRINUSE;
	} else if (b[2] & 0x01) {
		len = 3;
		w &= 0x00fff1fd;
	} else {
		len = 4;
		w &= 0xfffff1fd;
	}
	// The sender's stated length must match the one found from the end bits, and all of it must
	// lie inside the address.
	if (la[10] != len || at + len > la[0])
		return ERANGE;
	*addr = w;
	*addrlen = len;
	return 0;
}

// A device is recognised by its family handler, not its name, so the handler must be set before
// anything calls this for a new device. The cast holds only while the generic device is the first
// member.
struct lt_ifd *lt_dev(struct ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_iffconfig != lt_iffconfig)
		return nullptr;
	return reinterpret_cast<struct lt_ifd *>(ifd);
}

// The checked way from a generic unit to a tunnel unit: null for no unit, another link type or a
// foreign device. Code that casts directly must already know what it holds.
struct lt_ifl *lt_unit(struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_linktype != IFL_LT_LT || lt_dev(ifl->ifl_dev) == nullptr)
		return nullptr;
	return reinterpret_cast<struct lt_ifl *>(ifl);
}

bool lt_is_rlt_ifl(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_linktype == IFL_LT_LT && ifl->ifl_dev != nullptr &&
	    ifl->ifl_dev->ifd_media.ifm_porttype == IFDP_RLT;
}

bool lt_is_member_ifl(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_linktype == IFL_LT_LT && ifl->ifl_dev != nullptr &&
	    ifl->ifl_dev->ifd_media.ifm_link == LT_IFD_ENCAPS;
}

struct if_tunnel_data *lt_tunnel_data(struct ifl_t *ifl)
{
	struct lt_ifl *u = lt_unit(ifl);
	return u != nullptr ? &u->tun : nullptr;
}

// Callers pass the peer's encapsulation, since the header describes the frame to the receiving
// side. Before a peer is bound that value is 0, which gives code 0.
uint8_t lt_ifl_encaps_to_ucode_encaps(uint8_t encaps)
{
	switch (encaps) {
	case 10: case 11: case 12: return 1;
	case 13: return 2;
	case 14: return 3;
	case 39: case 27: return 5;
	case 45: return 4;
	case 46: return 12;
	case 49: case 50: return 6;
	case 57: return 11;
	default: return 0;   // 36, 71 and every other code
	}
}

int lt_ifl_link_encaps_update(struct ifl_t *ifl, int op, const uint8_t *lladdr, uint32_t *changes)
{
	struct lt_ifl *u = lt_unit(ifl);
	if (u == nullptr)
		return EINVAL;
	if (lt_encaps_is_fr(ifl->ifl_encaps))
		return fr_link_update(u, op, lladdr, changes);
	if (lt_encaps_is_ether(ifl->ifl_encaps))
		return ether_link_update(u, lladdr, changes);
	return EINVAL;
}

int lt_iflconfig_common(int op, struct ifd_t *ifd, struct ifl_t *ifl, struct ifl_config_arg *arg)
{
	struct lt_ifl *u = lt_unit(ifl);
	if (op == IFR_ADD) {
		// the unit is not attached yet: lt_unit cannot tell it by its device
		u = reinterpret_cast<struct lt_ifl *>(ifl);
		return common_add(ifd, u, arg);
	}
	if (op == IFR_CHANGE)
		return u != nullptr ? common_change(ifd, u, arg) : EINVAL;
	log(LOG_DEBUG, "%s: Unsupported op %d\n", "lt_iflconfig_common", op);
	return 0;
}

// Derives the down flags of a pair; either unit may be null, and both may be the same unit. Bits
// are only added to the outputs, so callers can collect several changes in one word, and a null
// output means the caller does not want them.
void lt_ifl_update_flags(struct ifl_t *a, struct ifl_t *b, uint32_t *bits_a, uint32_t *bits_b)
{
	struct ifl_t *pair[2] = { a, b };
	uint32_t old[2] = { a ? a->ifl_flags : 0, b ? b->ifl_flags : 0 };
	// Hard-down means an addressed unit has no MAC address. It is settled for both units before
	// the next loop, which judges each unit by its peer's flags.
	for (struct ifl_t *x : pair) {
		struct lt_ifl *u = lt_unit(x);
		if (u == nullptr || !lt_encaps_addressed(x->ifl_encaps))
			continue;
		if (u->lt_mac_sdl.len == 0)
			x->ifl_flags |= LT_IFF_HARDDOWN;
		else
			x->ifl_flags &= ~LT_IFF_HARDDOWN;
	}
	for (int i = 0; i < 2; i++) {
		struct ifl_t *x = pair[i], *o = pair[1 - i];
		if (x == nullptr)
			continue;
		if (o == nullptr || (o->ifl_flags & LT_IFF_PEER_DOWN) != 0)
			x->ifl_flags |= LT_IFF_LINKDOWN;
		else
			x->ifl_flags &= ~LT_IFF_LINKDOWN;
	}
	uint32_t *out[2] = { bits_a, bits_b };
	for (int i = 0; i < 2; i++) {
		struct ifl_t *x = pair[i];
		if (x == nullptr)
			continue;
		if (x->ifl_flags != old[i] && out[i] != nullptr)
			*out[i] |= 0x1;
		if (lt_is_rlt_ifl(x)) {
			if (rlt_debug_on)
				log(LOG_ERR, "RLT:%s:%s.%d OLD %x NEW %x HD %d LD %d\n", "lt_ifl_update_flags", dname(x),
				    (int)x->ifl_subunit, old[i], x->ifl_flags, (x->ifl_flags & LT_IFF_HARDDOWN) != 0,
				    (x->ifl_flags & LT_IFF_LINKDOWN) != 0);
			// A bundle's unit passes its state on each time, even when its own flags did not
			// change.
			lt_ifl_update_all_flags(x, (x->ifl_flags & LT_IFF_HARDDOWN) != 0, (x->ifl_flags & LT_IFF_LINKDOWN) != 0);
		}
	}
}

// Example with units 0 and 1 naming each other, both of encapsulation 14: adding 0 finds no peer
// and leaves it link-down without an address. Adding 1 finds 0, gives unit 1 offset 1 and unit 0
// offset 0, crosses the cookies and clears the down state that came from the missing peer. Changes
// to the calling unit itself are not announced here; that is left to the caller.
void lt_ifl_peer_update(struct ifl_t *ifl, int op)
{
	struct lt_ifl *u = reinterpret_cast<struct lt_ifl *>(ifl);
	struct ifl_t *p = peer_of(u);
	if (p == ifl && op == IFR_DELETE)
		p = nullptr;   // a unit that names itself leaves no peer behind
	struct lt_ifl *pu = p == ifl ? u : lt_unit(p);
	if (pu == nullptr) {
		lt_ifl_update_flags(ifl, nullptr, nullptr, nullptr);
		return;
	}
	if (rlt_debug_on)
		log(LOG_ERR, "RLT:%s:%s.%d %s.%d op %d\n", "lt_ifl_peer_update", dname(ifl), (int)ifl->ifl_subunit, dname(p),
		    (int)p->ifl_subunit, op);
	const bool fixed = fixed_addrs(ifl->ifl_dev);
	uint32_t pbits = 0;
	switch (op) {
	case IFR_CHANGE:
		lt_ifl_update_flags(ifl, p, nullptr, &pbits);
		announce(p, pbits);
		return;
	case IFR_DELETE:
		// A cookie of 0 means not bound. Bundle units are left out because their headers take the
		// cookie from the forwarding member.
		if (!lt_is_rlt_ifl(ifl) && pu->tun.iftun_encap_cookie != 0) {
			pu->tun.iftun_encap_cookie = 0;
			pbits |= 0x2;
		}
		// Each address is freed with the other unit as its peer, because the peer's encapsulation
		// decides how it is given back. The free does nothing for a unit that holds none.
		if (!fixed) {
			if (lt_encaps_addressed(ifl->ifl_encaps))
				lt_ifl_free_mac_addr(ifl, p);
			if (lt_encaps_addressed(p->ifl_encaps))
				lt_ifl_free_mac_addr(p, ifl);
		}
		// With no second unit given, the peer becomes link-down.
		lt_ifl_update_flags(p, nullptr, &pbits, nullptr);
		announce(p, pbits);
		lt_iff_peer_bound(p, IFR_DELETE);
		return;
	case IFR_ADD:
		break;
	default:
		return;
	}
	if (!fixed) {
		if (lt_encaps_addressed(ifl->ifl_encaps)) {
			const int e = lt_ifl_alloc_mac_addr(ifl, p, 6);
			if (e == 0)
				mac_debug("%s: MAC allocated for ifl %s.%u err %d", "lt_ifl_peer_update", ifl, e);
			else if (e != EADDRINUSE)
				mac_debug("%s: MAC allocation failed for ifl %s.%u: err %d", "lt_ifl_peer_update", ifl, e);
		}
		// A pool needs the table of this unit's family, and a unit being added has no family yet.
		// The peer's address therefore waits until the family comes, except in paired mode, which
		// needs no table.
		const bool later = lt_encaps_pool(ifl->ifl_encaps) && !lt_dev(ifl->ifl_dev)->lt_paired_mac;
		if (lt_encaps_addressed(p->ifl_encaps) && !later && p != ifl) {
			const int e = lt_ifl_alloc_mac_addr(p, ifl, 6);
			if (e == 0) {
				pbits |= 0x10;
				mac_debug("%s: MAC allocated for peer ifl %s.%u", "lt_ifl_peer_update", p, e);
			} else if (e != EADDRINUSE) {
				mac_debug("%s: MAC allocation failed for peer ifl %s.%u, err %d", "lt_ifl_peer_update", p, e);
			}
		}
	}
	if (!lt_is_rlt_ifl(ifl)) {
		if (rlt_debug_on)
			log(LOG_ERR, "RLT:%s:OLD {%s.%d-%s.%d} cooki{%d %d}\n", "lt_ifl_peer_update", dname(ifl),
			    (int)ifl->ifl_subunit, dname(p), (int)p->ifl_subunit, u->tun.iftun_encap_cookie,
			    pu->tun.iftun_encap_cookie);
		// Each side sends with the cookie the other receives on: if this unit receives on 5 and
		// the peer on 6, this one sends with 6 and the peer with 5.
		u->tun.iftun_encap_cookie = pu->tun.iftun_decap_cookie;
		pu->tun.iftun_encap_cookie = u->tun.iftun_decap_cookie;
		if (rlt_debug_on)
			log(LOG_ERR, "RLT:%s:NEW {%s.%d-%s.%d} cooki{%d %d}\n", "lt_ifl_peer_update", dname(ifl),
			    (int)ifl->ifl_subunit, dname(p), (int)p->ifl_subunit, u->tun.iftun_encap_cookie,
			    pu->tun.iftun_encap_cookie);
	}
	u->lt_peer_encaps = p->ifl_encaps;
	pu->lt_peer_encaps = ifl->ifl_encaps;
	// Set without comparing, since the peer's header now carries a new cookie and code and its
	// listeners must learn of it.
	pbits |= 0x2;
	lt_ifl_update_flags(ifl, p, nullptr, &pbits);
	announce(p, pbits);
	// the peer's families follow its new peer (their next hops and MTUs)
	lt_iflchange(p, 0x2);
	// Comes last, when cookies, encapsulations and flags of both units are already in place for
	// the families to use.
	lt_iff_peer_bound(p, IFR_ADD);
}

uint32_t lt_set_mtu(struct ifl_t *ifl, uint32_t mtu)
{
	struct lt_ifl *u = reinterpret_cast<struct lt_ifl *>(ifl);
	uint32_t bits = 0;
	if (mtu != u->lt_linkmtu) {
		u->lt_linkmtu = mtu;
		bits = 0x8;
	}
	// Families are told even when the link MTU is unchanged. On an add the list is still empty, so
	// the walk does nothing.
	lt_iff_walk(ifl, 0, 0x8000);
	return bits;
}

void lt_iflchange(struct ifl_t *ifl, uint32_t changes)
{
	if (ifl != nullptr)
		lt_iff_walk(ifl, 0, changes);
}

void lt_do_ifchange(struct ifl_t *ifl, uint32_t changes)
{
	if (ifl != nullptr)
		lt_iff_walk(ifl, changes, 0);
}

// Only bit 0x2 concerns the units; a change without it ends here. Each step searches on from the
// current unit, so a family handler must not remove that unit.
void lt_ifchange(struct ifd_t *ifd, uint32_t changes)
{
	if (ifd == nullptr || (changes & 0x2) == 0)
		return;
	for (struct ifl_t *l = ifl_findnext(ifd, nullptr); l != nullptr; l = ifl_findnext(ifd, l))
		lt_do_ifchange(l, changes);
}

// Writes the unit header, then the given layer 2 bytes, and returns the total length, or 0 when
// the unit or buffer is unusable. There is no size parameter: the caller's buffer must have room
// for the header plus l2len bytes.
uint32_t lt_ifl_l2hdr_compute(struct ifl_t *ifl, const struct rnh_t *nh, const uint8_t *l2, uint32_t l2len,
    uint8_t *out)
{
	struct lt_ifl *given = lt_unit(ifl);
	if (given == nullptr || out == nullptr)
		return 0;
	struct lt_ifl *c = given;
	// For a bundle the cookie must be the one of the member that carries the traffic, while the
	// code still comes from the bundle unit's own peer. With no member found, the bundle unit's
	// own cookie is used and the case is logged.
	if (lt_is_rlt_ifl(ifl)) {
		struct lt_ifl *m = lt_unit(lt_agg_forwarding_member(ifl));
		if (m == nullptr)
			log(LOG_ERR, "RLT:%s:%s.%d:Can't find any LT ifd\n", "lt_ifl_l2hdr_compute", dname(ifl),
			    (int)ifl->ifl_subunit);
		else
			c = m;
	}
	struct lt_unit_hdr h;
	be16enc(h.cookie, c->tun.iftun_encap_cookie);
	h.marker = LT_HDR_MARKER;
	h.ucode = lt_ifl_encaps_to_ucode_encaps(given->lt_peer_encaps);
	// These four codes are exactly those of the addressed encapsulations 14, 45, 46 and 57; the
	// next hop's flag has no effect on the others.
	if (nh != nullptr && (nh->rnh_flags & LT_NH_HDR_FLAG) &&
	    (h.ucode == 3 || h.ucode == 4 || h.ucode == 11 || h.ucode == 12))
		h.ucode |= LT_HDR_NH_BIT;
	memcpy(out, &h, sizeof(h));
	if (l2 == nullptr || l2len == 0)
		return sizeof(h);
	memcpy(out + sizeof(h), l2, l2len);
	return l2len + sizeof(h);
}

// Takes over the buffer: it is either handed to Ethernet input or freed here, also when an error
// is returned, so the caller must not touch it afterwards.
int lt_input(struct ifd_t *, struct mbuf *m)
{
	if (m == nullptr)
		return EINVAL;
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
	if (ifl == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	if (lt_encaps_is_ether(ifl->ifl_encaps)) {
		ether_input_internal(ifl, m);
		return 0;
	}
	// Frame Relay units' frames need the Frame Relay input, not built here
	m_freem(m);
	return EOPNOTSUPP;
}

void lt_ifl_ccc_status_change(struct ifl_t *ifl, bool down)
{
	if (ifl == nullptr)
		return;
	// The flag is changed before the peer update below, which works out the peer's link state from
	// this unit's flags.
	if (down)
		ifl->ifl_flags |= LT_IFF_CCCDOWN;
	else
		ifl->ifl_flags &= ~LT_IFF_CCCDOWN;
	if (lt_is_rlt_ifl(ifl))
		lt_agg_set_members_ccc(ifl, down);
	lt_ifl_peer_update(ifl, IFR_CHANGE);
	ifl_change(ifl, 0x1);
	if (lt_is_rlt_ifl(ifl))
		lt_cifl_change(ifl, 0x1);
}

int lt_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	// An add or change is refused unless all three parts are there, because the code below reads
	// them unchecked. A delete may come without an argument.
	if ((op == IFR_ADD || op == IFR_CHANGE) && (arg == nullptr || arg->lreq == nullptr || arg->req == nullptr))
		return EINVAL;
	switch (op) {
	case IFR_ADD: {
		int e = ifd != nullptr && lt_dev(ifd) != nullptr ? unit_add(ifd, arg) : EINVAL;
		if (e == 0)
			engines_unit(arg->result, IFR_ADD, arg);
		return e;
	}
	case IFR_CHANGE: {
		if (lt_unit(ifl) == nullptr)
			return EINVAL;
		// a refused link address is told, not answered as done
		arg->result = ifl;
		int e = lt_iflconfig_common(IFR_CHANGE, ifd, ifl, arg);
		if (e == 0)
			engines_unit(ifl, IFR_CHANGE, arg);
		return e;
	}
	case IFR_DELETE:
		if (lt_unit(ifl) == nullptr)
			return EINVAL;
		// The engines are told while the unit still exists; unit_delete frees it.
		engines_unit(ifl, IFR_DELETE, arg);
		return unit_delete(lt_unit(ifl));
	default:
		return EOPNOTSUPP;
	}
}

int lt_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	// An existing family knows its unit; for a new one, both unit and family number come from the
	// request. When neither source has a number, 0 falls through to the refusal below.
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	if (lt_unit(ifl) == nullptr)
		return EINVAL;
	switch (af) {
	case 2: case 7: case 28: case 37: case 40: case 47: case 50:
		return lt_iff_iffconfig(ifl, iff, op, arg);
	case 59:
		// a bundle member's container family is the aggregation framework's
		if (lt_cont_iffconfig == nullptr)
			return EOPNOTSUPP;
		return lt_cont_iffconfig(ifl, iff, op, arg != nullptr && arg->freq != nullptr ? arg->freq->lladdr : nullptr,
		    arg != nullptr ? &arg->result : nullptr);
	default:
		return EPROTONOSUPPORT;
	}
}

int lt_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	struct lt_ifl *u = lt_unit(ifl);
	if (op == IFR_DELETE || u == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, LT_INFO_PEER);
	if (it == nullptr)
		return ENOMEM;
	it->u.ltif_peer_ifl_subunit_struct.peer_unit = u->lt_peer_unit;
	// no forwarding-class statistics options are kept here: zeros
	if ((it = b->add(b->ctx, LT_INFO_FC_STATS)) == nullptr)
		return ENOMEM;
	// Up to three entries are added here after those of if_tunnel_iflinfo, so that call may fill
	// at most two of the five places. Entries with subkinds 7 and 8 are what take_master_values
	// looks for on a replica.
	struct if_obj_entry e[5] = {};
	uint32_t n = if_tunnel_iflinfo(nullptr, ifl, e, 0);
	e[n++] = { 4, LT_ADDI_PEER, u->lt_peer_unit };
	if (lt_encaps_addressed(ifl->ifl_encaps)) {
		e[n++] = { 4, LT_ADDI_MAC, u->lt_mac_offset };
		if (uint32_t nh = lt_vpls_peer_smac_nh(u))
			e[n++] = { 4, LT_ADDI_SMAC, nh };
	}
	return tun_obj_index_item(b, e, n);
}

int lt_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	// the MPLS family's information is its layer's (not built on these units)
	return iff != nullptr && iff->iff_af == AF_VPLS ? vpls_lt_iffinfo(op, iff, b) : 0;
}

// ---- the device kind

namespace {

struct ifd_add_entry ifd_lt_add;

// The device leaves the engines (which detach it), else detaches here;
// its slot in the cookie database goes with it.
int device_delete(struct ifd_t *ifd)
{
	struct lt_ifd *d = lt_dev(ifd);
	if (d == nullptr)
		return EINVAL;
	if (tun_pfe_has_ctx(ifd)) {
		const struct tun_pfe_loc loc = tun_pfe_loc_of(&ifd->ifd_media, ifd->ifd_media.ifm_pic_slot);
		// A refusal by the engines stops the delete with the device left whole; only after they
		// have let go is its memory released.
		if (int e = tun_pfe_hooks.ifd_start(IFR_DELETE, &loc); e != 0)
			return e;
		tun_pfe_hooks.ifd_done(IFR_DELETE, ifd, 0);
	}
	tun_ifd_free(ifd, d->lt_pfe_index);
	return 0;
}

int lt_ifdconfig(struct ifd_t *ifd, int op, void *varg)
{
	auto *req = static_cast<struct ifd_req *>(varg);
	switch (op) {
	case IFR_CHANGE: {
		if (req == nullptr)
			return EINVAL;
		const bool engines = tun_pfe_has_ctx(ifd);
		if (engines) {
			const struct tun_pfe_loc loc = tun_pfe_loc_of(&ifd->ifd_media, ifd->ifd_media.ifm_pic_slot);
			if (int e = tun_pfe_hooks.ifd_start(IFR_CHANGE, &loc); e != 0)
				return e;
		}
		const uint32_t m = rep() ? 0xe68baf0f : 0xe688af06;
		const uint32_t want = req->dev_flags & m;
		// Engines, listeners and the units' families hear of a change only when a flag under the
		// mask differs.
		if (want != (ifd->ifd_flags & m)) {
			ifd->ifd_flags = (ifd->ifd_flags & ~m) | want;
			if (engines)
				tun_pfe_hooks.ifd_done(IFR_CHANGE, ifd, 0x2);
			ifd_change(ifd, 0x2);
			lt_ifchange(ifd, 0x2);
		}
		return 0;
	}
	case IFR_DELETE:
		return device_delete(ifd);
	default:
		return EOPNOTSUPP;
	}
}

// A device add: its base address from the request's link address, the
// pool's capacity by the port type. A device of a tunnel port is also the
// engines' (their driver's record, its statistics hook): their refusal of
// its place refuses it.
int lt_ifd_add_req(const char *name, uint32_t namelen, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	const struct ifd_req *req = arg->req;
	const struct ifd_attrs *a = req != nullptr ? req->attrs : nullptr;
	// redundant bundle devices are the aggregation framework's to make
	if (a == nullptr || a->media.ifm_porttype == 0 || a->media.ifm_porttype == IFDP_RLT || a->lladdr == nullptr ||
	    a->lladdr[0] < 12)
		return EINVAL;
	const uint8_t *la = a->lladdr;
	// Same layout as a unit's link address: the MAC follows the name. With a name length of 8 it
	// starts at byte 20, so the total must be at least 26.
	const uint32_t at = 12u + la[9];
	if (la[10] != 6 || at + 6 > la[0])
		return EINVAL;
	const bool engines = a->media.ifm_porttype == LT_TUNNEL_PORT;
	if (engines) {
		const struct tun_pfe_loc loc = tun_pfe_loc_of(&a->media, a->pic_slot);
		if (int e = tun_pfe_hooks.ifd_start(IFR_ADD, &loc); e != 0)
			return e;
	}
	auto *d = static_cast<struct lt_ifd *>(malloc(sizeof(struct lt_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return ENOMEM;
	struct ifd_t *ifd = &d->ifd;
	// A longer name is cut, leaving one byte that the zeroed allocation already made the
	// terminator.
	const uint32_t n = namelen < IFD_NAMELEN - 1 ? namelen : IFD_NAMELEN - 1;
	memcpy(ifd->ifd_name, name, n);
	ifd->ifd_index = req->index;
	ifd->ifd_snmp_id = req->snmp_id;
	ifd->ifd_media = a->media;
	ifd->ifd_media.ifm_pic_slot = a->pic_slot;
	ifd->ifd_media.ifm_link = LT_IFD_ENCAPS;
	// The MTU comes from the media, else from the request, else it is 9192. Units that ask for no
	// MTU inherit the result through req_mtu.
	if (ifd->ifd_media.ifm_mtu == 0)
		ifd->ifd_media.ifm_mtu = a->mtu != 0 ? a->mtu : 9192;
	if (ifd->ifd_media.ifm_speed == 0)
		ifd->ifd_media.ifm_speed = 800000000ull;
	ifd->ifd_devflags = 3;
	// A master always sets bit 0 itself, and since its change mask leaves that bit out, later
	// requests cannot clear it. A replica takes the bit from the master's request.
	ifd->ifd_flags = rep() ? (req->dev_flags & 0xe68bac0f) : ((req->dev_flags & 0xe688ac06) | 1);
	// Each address given out starts as a copy of this whole record, and its nonzero length is what
	// marks a unit as having an address.
	d->lt_base_sdl = { 18, 18, 0, 0, {}, 6, 0, 6, 0, {}, {} };
	memcpy(d->lt_base_sdl.mac, la + at, 6);
	// the device's messages carry its base address (a mirror makes it so)
	ifd->ifd_addr = ifd->ifd_hwaddr = reinterpret_cast<const uint8_t *>(&d->lt_base_sdl);
	d->lt_mac_capacity = LT_MAC_CAPACITY;
	// One pool per routing table, keyed by the two bytes of the table number, high byte first as
	// in the lookup.
	patricia_root_init(&d->lt_mac_tree, false, 2, 0);
	ifd->ifd_ifdconfig = lt_ifdconfig;
	ifd->ifd_iflconfig = lt_iflconfig;
	ifd->ifd_iffconfig = lt_iffconfig;
	ifd->ifd_iflitems = lt_iflinfo;
	ifd->ifd_iffinfo = lt_iffinfo;
	// The handlers are set before this point, so the device can be recognised as a tunnel device
	// as soon as it is attached.
	int err = if_tunnel_cookie_init(ifd, &d->lt_pfe_index);
	if (err == 0)
		err = ifd_attach(ifd);
	if (err != 0) {
		// An index of 0, left from the zeroed allocation, means no cookie slot was taken, so there
		// is none to release.
		if (d->lt_pfe_index != 0)
			if_tunnel_cookie_release(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic_slot, d->lt_pfe_index);
		free(d, M_DEVBUF);
		return err;
	}
	if (engines) {
		tun_pfe_hooks.ifd_hooks(ifd);
		tun_pfe_hooks.ifd_done(IFR_ADD, ifd, TUN_PFE_CHANGE_ADD);
	}
	arg->ifd = ifd;
	return 0;
}

// Run through the module's load event; from then on, requests for devices named with this prefix
// reach lt_ifd_add_req.
int lt_initialize(void)
{
	strlcpy(ifd_lt_add.name, "lt-", sizeof(ifd_lt_add.name));
	ifd_lt_add.add = lt_ifd_add_req;
	ifd_add_register(&ifd_lt_add);
	return 0;
}

int if_lt_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_lt", event, arg); }
moduledata_t if_lt_mod = { "if_lt", if_lt_modevent, reinterpret_cast<void *>(lt_initialize) };

} // namespace

DECLARE_MODULE(if_lt, if_lt_mod, 0x7000000, 0xfffffff);

SYSCTL_INT(_debug, OID_AUTO, rlt_debug_on, CTLFLAG_RW, &rlt_debug_on, 0, "RLT runtime debug flag");
