// PPPoE sessions as units of the PPPoE device: the unit hook, the session
// record the PPPoE module fills, the families a session carries, the
// underlying unit's PPPoE family (69), the layer-2 rewrites, MRU and
// family MTUs, and the L2TP tunnel record of a session carried to a LNS.
//
// Locks: Giant, like every configuration path.
#include "sys/net/media/if_pppoe.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/info.h"
#include "schema/pppoe.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Creates, changes and deletes PPPoE session units, and builds the layer-2 header and MTU values
// they use. Requests enter at pppoe_iflconfig for units, pppoe_iffconfig for the families a
// session carries, and pppoe_uifl_iffconfig for the PPPoE family of the unit underneath. The
// session record starts empty and is filled through the vector table each unit takes at creation;
// while its established field is 0, no header is built. Once the channel is confirmed,
// pppoe_channel_add_done starts PPP. Deletion runs the session cleanup before the record is
// detached and freed.
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFFAMILY);
MALLOC_DEFINE(M_SOCKET, "socket", "socket structures");

const struct pppoe_vec *pppoe_vectors;
struct pppoe_env pppoe_env_hooks;
int (*pppoe_chan_update_tunnel_func)(struct ifl_t *, int, const void *);
int (*pppoe_update_lac_route_func)(const uint8_t *, int, struct ifl_t *, uint8_t, int, uint32_t *);

// The PPP protocol numbers of IPv4, IPv6 and MPLS unicast, in wire order, so they can be copied
// behind the PPPoE header.
const uint8_t pppoe_ip_header[2] = { 0x00, 0x21 };
const uint8_t pppoe_ip6_header[2] = { 0x00, 0x57 };
const uint8_t pppoe_tag_header[2] = { 0x02, 0x81 };

// Weak, so the address is null when a family is not linked in; the callers test it before the
// call.
int in_pppoe_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg) __attribute__((weak));
int ml_pppoe_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg) __attribute__((weak));
int in6_pppoe_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg) __attribute__((weak));
int tag_pppoe_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg) __attribute__((weak));
int tag_pppoe_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b) __attribute__((weak));

namespace {

// The flag bits a request may set, on the master and on a replica. A change leaves bits outside
// the mask as they are.
constexpr uint32_t MASK_MASTER = 0xf99fadd6, MASK_REP = 0xf9ffbddf;
constexpr uint32_t IFL_F_HARDDOWN = 0x1;
constexpr uint16_t OPT_KA = 0x0001, OPT_KA_PARAMS = 0x0010, OPT_COPY = 0x0060;
constexpr uint32_t CHG_FLAGS = 0x1, CHG_SNMP = 0x20, CHG_SPEED = 0x40;
constexpr uint32_t ITEM_PPPOE_OPTIONS = 132, ITEM_PPPOE_INFO = 134, ITEM_UIFL_OPTIONS = 285;
constexpr uint16_t TPID_QINQ = 0x88a8;
constexpr uint16_t KA_INTERVAL = 10;
constexpr uint8_t KA_UP = 1, KA_DOWN = 3;

bool rep() { return if_platform()->is_rep != 0; }

const char *dev_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE";
}

// False as long as no platform hook is installed.
bool attr_flag1() { return pppoe_env_hooks.platform_flag1 != nullptr && pppoe_env_hooks.platform_flag1(); }

// Gives the record behind an item, or null. An inline record must have exactly the size of T, so a
// shorter or longer one is refused instead of being read past its end.
template <class T> const T *decoded(const struct if_info_item *it)
{
	if (it->data == nullptr)
		return nullptr;
	if (it->by_ref)
		return static_cast<const idl_ptr<T> *>(it->data)->get();
	return it->rec_len == sizeof(T) ? static_cast<const T *>(it->data) : nullptr;
}

const struct if_info_item *find_item(const struct ifd_req *req, uint32_t type)
{
	if (req == nullptr || req->items == nullptr)
		return nullptr;
	// Only the low 24 bits of the type are compared, and the first match wins.
	for (uint32_t i = 0; i < req->nitems; i++)
		if ((req->items[i].type & 0xffffff) == type)
			return &req->items[i];
	return nullptr;
}

// The option bits are little-endian in bytes 12 and 13: 0x11 followed by 0x00 gives 0x0011, that
// is OPT_KA with OPT_KA_PARAMS.
uint16_t lladdr_opts(const uint8_t *a) { return (uint16_t)(a[12] | a[13] << 8); }

// The units of a PPPoE device are all made here: their records are ours.
struct pppoe_ifl *of(struct ifl_t *ifl) { return reinterpret_cast<struct pppoe_ifl *>(ifl); }

// Also the error path of unit_add, hence the null tests: the record was zeroed, so whatever was
// not yet allocated is null. It does not take the unit off its device or the active list; a caller
// that got that far does so first.
void free_unit(struct pppoe_ifl *p)
{
	if (p->sess != nullptr) {
		for (void *b : p->sess->buf)
			if (b != nullptr)
				free(b, M_IFLOGICAL);
		if (p->sess->pads != nullptr)
			free(p->sess->pads, M_IFLOGICAL);
		free(p->sess, M_IFLOGICAL);
	}
	if (p->lladdr != nullptr)
		free(p->lladdr, M_SOCKET);
	if (p->tunnel != nullptr)
		free(p->tunnel, M_IFLOGICAL);
	uppp_ifl_detach(&p->ifl);
	free(p, M_IFLOGICAL);
}

// The underlying unit the add request names (item 132), or on a replica
// the index it carries.
int find_uifl(const struct ifd_t *ifd, const struct ifd_req *req, const struct ifl_req *lr, struct ifl_t **out)
{
	*out = nullptr;
	// A replica finds the underlying unit by the index in attr6; the master goes by device name
	// and unit number.
	if (rep()) {
		const struct if_info_item *it = find_item(req, ITEM_PPPOE_OPTIONS);
		const if_pfe_pppoe_options_rec *o = it != nullptr ? decoded<if_pfe_pppoe_options_rec>(it) : nullptr;
		struct ifl_t *u = o != nullptr ? ifl_get_by_index(o->attr6) : nullptr;
		if (u == nullptr || u->ifl_dev == nullptr) {
			log(LOG_ERR, "%s:%d: uintf not found for ifl %s.%d\n", "pppoe_iflconfig", 645, ifd->ifd_name,
			    (int)lr->unit);
			return EFAULT;
		}
		*out = u;
		return 0;
	}
	const struct if_info_item *it = find_item(req, ITEM_PPPOE_OPTIONS);
	const if_pfe_pppoe_options_rec *o = it != nullptr ? decoded<if_pfe_pppoe_options_rec>(it) : nullptr;
	if (o == nullptr) {
		log(LOG_ERR, "%s:%d tlv PPPOE_OPTIONS not found for ifl %s.%d\n", "pppoe_iflconfig", 658, ifd->ifd_name,
		    (int)lr->unit);
		return EFAULT;
	}
	// The count includes the NUL: the name is the count - 1 bytes before it.
	const uint32_t n = o->underlying_ifd_name.len;
	const char *name = o->underlying_ifd_name.ptr ? reinterpret_cast<const char *>(o->underlying_ifd_name.ptr.get()) : "";
	// A count of 9 for "ge-0/0/0" looks up 8 bytes. A count of 1 would be the NUL alone, and one
	// above IFD_NAMELEN cannot be a device name; both end as not found.
	struct ifd_t *ud = n >= 2 && n <= IFD_NAMELEN ? ifd_find(name, n - 1) : nullptr;
	if (ud == nullptr) {
		// One byte longer than the longest copy, so the logged name stays terminated.
		char shown[IFD_NAMELEN + 1] = {};
		memcpy(shown, name, n < IFD_NAMELEN ? n : IFD_NAMELEN);
		log(LOG_ERR, "%s:%d %s (len %d), underlying ifd not found\n", "pppoe_iflconfig", 667, shown, (int)n);
		return EFAULT;
	}
	struct ifl_t *u = ifl_find(ud, o->underlying_unit);
	if (u == nullptr) {
		log(LOG_ERR, "%s:%d (%s.%d), underlying ifl not found\n", "pppoe_iflconfig", 674, ud->ifd_name,
		    (int)o->underlying_unit);
		return EFAULT;
	}
	*out = u;
	return 0;
}

void default_lladdr(uint8_t *a)
{
	// Byte 0 is the length that unit_add and unit_change check. The option bytes stay 0, so a unit
	// without an address of its own has neither keepalives nor keepalive parameters switched on by
	// it.
	memset(a, 0, PPPOE_LLADDR_LEN);
	a[0] = PPPOE_LLADDR_LEN;
	a[1] = 18;
	a[8] = 23;
}

// The PPPoE items of a request go to the module's item operation.
int apply_items(struct ifd_t *ifd, struct pppoe_ifl *p, const struct ifd_req *req, bool *rewrite = nullptr)
{
	if (req == nullptr || req->items == nullptr)
		return 0;
	// Items run in request order and the first error stops the walk; those already applied stay
	// applied. Item 132 is not passed on, since find_uifl reads it.
	for (uint32_t i = 0; i < req->nitems; i++) {
		const uint32_t t = req->items[i].type & 0xffffff;
		if (t != 133 && t != ITEM_PPPOE_INFO)
			continue;
		// The unit has no table if none was registered when it was made.
		if (p->vec == nullptr || p->vec->item == nullptr) {
			log(LOG_CRIT, "%s: PPPoE (%s.%u) ifl vectors missing!\n", "if_pfe_iflconfig_tlv", ifd->ifd_name,
			    p->ifl.ifl_subunit);
			return EINVAL;
		}
		if (int e = p->vec->item(ifd, &p->ifl, i, &req->items[i]))
			return e;
		// the session's peer or id may have moved: a new session header
		if (rewrite != nullptr && t == ITEM_PPPOE_INFO)
			*rewrite = true;
	}
	return 0;
}

uint16_t pfe_of(struct ifl_t *u)
{
	// 0xffff stands for no engine. Callers pass it along with a flag saying so, and attach and
	// detach must be given the same pair.
	uint16_t id = 0xffff;
	struct ifl_t *phy = u != nullptr ? ifl_get_phy_ifl(u) : nullptr;
	if (phy == nullptr || get_pfe_id_from_ifl(phy, &id) != 0)
		id = 0xffff;
	return id;
}

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg, uint32_t flags)
{
	const struct ifl_req *lr = arg->lreq;
	ifd->ifd_media.ifm_hdrlen = 6;
	// A missing address is accepted and gets the default one below; only one of the wrong length
	// is refused, before anything is allocated.
	if (lr->lladdr != nullptr && lr->lladdr[0] != PPPOE_LLADDR_LEN) {
		log(LOG_WARNING, "%s: wrong sdl length %d\n", ifd->ifd_name, (int)lr->lladdr[0]);
		return EINVAL;
	}
	struct ifl_t *u = nullptr;
	if (int e = find_uifl(ifd, arg->req, lr, &u))
		return e;
	uint32_t ssize = 0;
	if (int e = ifl_get_stack_size(u, u->ifl_dev, &ssize)) {
		log(LOG_ERR, "%s: Get stack size failed for ifl %s.%d with err = %d\n", "pppoe_iflconfig", ifd->ifd_name,
		    (int)lr->unit, e);
		return e;
	}
	// The stack area is a fixed array inside the record, so an underlying unit whose stack needs
	// more cannot be used.
	if (ssize > IFL_STACK_AREA)
		return ENOMEM;
	auto *p = static_cast<struct pppoe_ifl *>(malloc(sizeof(struct pppoe_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (p == nullptr)
		return ENOMEM;
	p->sess = static_cast<struct pppoe_session *>(malloc(sizeof(struct pppoe_session), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (p->sess == nullptr || uppp_ifl_attach(&p->ifl) != 0) {
		free_unit(p);
		return ENOMEM;
	}
	struct ifl_t *ifl = &p->ifl;
	ifl->ifl_uppp->ml_link_index = -1;
	ifl->ifl_subunit = lr->unit;
	// A replica takes over the index in the request, so that both sides know the unit by the same
	// number.
	if (rep())
		ifl->ifl_index = lr->index;
	// The unit starts hard down whatever flags the request carries.
	ifl->ifl_flags = flags | IFL_F_HARDDOWN;
	ifl->ifl_dev = ifd;
	// The parameters may be cut short: four bytes give the MTU and a fifth the link type. With
	// only four, the link type stays PPPOE_LINKTYPE; an MTU of 0 means that of the device.
	const uint8_t *lp = lr->linkparams;
	const uint32_t lpl = lp != nullptr ? lr->linkparams_len : 0;
	uint32_t mtu = 0;   // host order
	if (lpl >= 4)
		memcpy(&mtu, lp, sizeof(mtu));
	p->mtu = mtu != 0 ? mtu : ifd->ifd_media.ifm_mtu;
	ifl->ifl_linktype = lpl >= 5 && lp[4] != 0 ? lp[4] : PPPOE_LINKTYPE;
	ifl->ifl_encaps = PPPOE_ENCAPS;
	ifl->ifl_snmp_id = lr->snmp_id;
	p->speed = lr->rate != 0 ? lr->rate : ifd->ifd_media.ifm_speed;
	ifl->ifl_bandwidth = p->speed;
	// The underlying unit is held by index, not by pointer, and is looked up again on use.
	ifl->ifl_under = u->ifl_index;
	p->vec = pppoe_vectors;
	// The name and unit number are copied as well, because pppoe_delete_uifl matches sessions by
	// them.
	strlcpy(p->sess->uifd_name, u->ifl_dev->ifd_name, sizeof(p->sess->uifd_name));
	p->sess->uifl_unit = u->ifl_subunit;
	p->lladdr = static_cast<uint8_t *>(malloc(PPPOE_LLADDR_LEN, M_SOCKET, M_NOWAIT | M_ZERO));
	if (p->lladdr == nullptr) {
		free_unit(p);
		return ENOMEM;
	}
	// Nothing to build yet: the session is not established.
	uint8_t trial[PPPOE_RW_BUF];
	// With the session not established the trial buffer comes back all zero, so l2hdr_len stays 0
	// and pppoe_get_mru answers PPPOE_MRU_MAX.
	if (pppoe_setrewrite(ifl, trial, nullptr, 0, 1) == 0 && trial[PPPOE_RW_LEN_AT] != 0) {
		p->sess->l2hdr_len = trial[PPPOE_RW_LEN_AT];
		p->sess->len_off = trial[PPPOE_RW_OFF_AT];
	}
	struct uppp_ifl *pp = ifl->ifl_uppp;
	const uint8_t *ka = nullptr;
	if (lr->lladdr != nullptr) {
		memcpy(p->lladdr, lr->lladdr, PPPOE_LLADDR_LEN);
		pp->ppp_mflags |= (uint16_t)(lladdr_opts(p->lladdr) & (OPT_COPY | OPT_KA));
		if (lladdr_opts(p->lladdr) & OPT_KA_PARAMS)
			ka = p->lladdr + 14;
	} else {
		default_lladdr(p->lladdr);
	}
	// Only stores the keepalive values, so it can run before the unit is attached.
	pppoe_ka_config_sess_down(ifd, ifl, ka);
	const uint16_t pfe = pfe_of(u);
	// Up to here a failure needs just free_unit. Once attached, the unit can be found by others
	// and has to be taken apart step by step, as below.
	if (int e = ifl_attach(ifd, ifl, pfe, pfe == 0xffff)) {
		free_unit(p);
		return e;
	}
	int e = uppp_ifl_add_handle_tlvs(ifl, arg->req);
	if (e == 0)
		e = apply_items(ifd, p, arg->req);
	// The list entry is removed by index and the PPP state cleaned up while the unit is still
	// attached; the memory goes last.
	if (e != 0) {
		pppoe_remove_from_list(ifl->ifl_index);
		uppp_ifl_cleanup(ifl);
		ifl_detach(ifl, pfe, pfe == 0xffff);
		free_unit(p);
		return e;
	}
	arg->result = ifl;
	return 0;
}

int unit_change(struct ifd_t *ifd, struct pppoe_ifl *p, struct ifl_config_arg *arg, uint32_t mask)
{
	struct ifl_t *ifl = &p->ifl;
	const struct ifl_req *lr = arg->lreq;
	uint32_t chg = 0;
	if (int e = uppp_ifl_change(ifl, arg->req, lr, &chg)) {
		log(LOG_DEBUG, "%s: IFL %s.%d uppp_ifl_change failed err=%d\n", "pppoe_iflconfig", ifd->ifd_name,
		    (int)ifl->ifl_subunit, e);
		return e;
	}
	bool rewrite = false;
	if (int e = apply_items(ifd, p, arg->req, &rewrite))
		return e;
	// Done before the early return below, so a point change that moves the peer or the session id
	// also renews the families' headers.
	if (rewrite)
		pppoe_fam_rewrite_changed(ifl);
	// A point change carries only PPP options and PPPoE items; the other request fields are not
	// looked at, so they cannot reset speed, flags or address.
	if (lr->flags & IFLR_F_POINTCHANGE) {
		if (chg != 0)
			ifl_change(ifl, chg);
		return 0;
	}
	const uint32_t sender = if_req_sender();
	// Only senders 7 and 12 may set the SNMP id. An id of 0 from sender 7 is reported as a change
	// even if the unit already has 0.
	if ((sender == 7 || sender == 12) && (lr->snmp_id != ifl->ifl_snmp_id || (lr->snmp_id == 0 && sender == 7))) {
		ifl->ifl_snmp_id = lr->snmp_id;
		chg |= CHG_SNMP;
	}
	const uint64_t speed = lr->rate != 0 ? lr->rate : ifd->ifd_media.ifm_speed;
	if (speed != p->speed) {
		p->speed = speed;
		ifl->ifl_bandwidth = speed;
		chg |= CHG_SPEED;
	}
	const uint32_t want = lr->ifl_flags & mask;
	if (want != (ifl->ifl_flags & mask)) {
		// Bits outside the mask survive, among them those the kernel keeps for itself.
		ifl->ifl_flags = (ifl->ifl_flags & ~mask) | want;
		chg |= CHG_FLAGS;
	}
	if (lr->lladdr != nullptr && lr->lladdr[0] == PPPOE_LLADDR_LEN) {
		struct uppp_ifl *pp = ifl->ifl_uppp;
		memcpy(p->lladdr, lr->lladdr, PPPOE_LLADDR_LEN);
		const uint16_t o = lladdr_opts(p->lladdr);
		// The OPT_COPY bits are replaced as a whole. OPT_KA is left out because turning it on or
		// off must also reset the keepalives, and only when it really changes.
		pp->ppp_mflags = (uint16_t)((pp->ppp_mflags & ~OPT_COPY) | (o & OPT_COPY));
		const bool was = pp->ppp_mflags & OPT_KA, now = o & OPT_KA;
		if (now && !was) {
			pp->ppp_mflags |= OPT_KA;
			uppp_ifl_reset_ka(ifl, nullptr, 1);
		} else if (!now && was) {
			pp->ppp_mflags &= (uint16_t)~OPT_KA;
			uppp_ifl_reset_ka(ifl, nullptr, 16);
		}
		if (o & OPT_KA_PARAMS) {
			// An established session has its running keepalives reconfigured; otherwise the values
			// are stored for later. Bytes 14 to 17 of 0x0a 0x00 0x01 0x03 mean interval 10, up
			// count 1 and down count 3.
			if (p->sess->established) {
				struct sppp_ka_block b = {};
				b.interval = le16dec(p->lladdr + 14);
				b.upcnt = p->lladdr[16];
				b.downcnt = p->lladdr[17];
				sppp_ka_config(ifd, ifl, &b);
			} else {
				pppoe_ka_config_sess_down(ifd, ifl, p->lladdr + 14);
			}
		}
	} else if (lr->lladdr != nullptr) {
		// An address of the wrong length is logged and ignored; the rest of the change still
		// counts.
		log(LOG_DEBUG, "%s: Wrong sdl length %d in RTM_CHANGE\n", "pppoe_iflconfig", (int)lr->lladdr[0]);
	}
	// One notification covers all the changes collected in chg.
	if (chg != 0)
		ifl_change(ifl, chg);
	return 0;
}

int unit_delete(struct ifd_t *ifd, struct pppoe_ifl *p)
{
	struct ifl_t *ifl = &p->ifl;
	// Families must be removed first: they point back at this unit.
	if (ifl->ifl_family != nullptr)
		return EISCONN;
	// Looked up before the teardown, since the engine id for the detach is derived from the
	// underlying unit.
	struct ifl_t *u = ifl_get_uifl(ifl);
	pppoe_remove_from_list(ifl->ifl_index);
	// Runs while the session record, the vector table and the device link are still there, as the
	// module's delete call needs them.
	pppoe_ifl_cleanup(ifl);
	if (ifl->ifl_uppp != nullptr)
		uppp_ifl_stop_keepalives(ifl);
	uppp_ifl_cleanup(ifl);
	const uint16_t pfe = pfe_of(u);
	ifl_detach(ifl, pfe, pfe == 0xffff);
	(void)ifd;
	free_unit(p);
	return 0;
}

// ---- rewrites

// The Ethernet header of a session: destination, source unless the card
// inserts it, the unit's tags, then the PPPoE session header.
int ether_rewrite(struct pppoe_ifl *p, struct ifl_t *l2, struct ifd_t *phy, uint8_t *buf, int src_flag, uint32_t *len)
{
	// Bytes written with the source address in place: 12 + 8 = 20 untagged, 24 with one tag, 28
	// with two. Without it, each is 6 less.
	uint32_t n = 0;
	memcpy(buf, p->sess->peer_mac, ETHER_ADDR_LEN);
	n += ETHER_ADDR_LEN;
	struct ether_dev *ed = ether_dev_of(phy);
	// A src_flag of 1 forces the source address into the header even if the card would insert it.
	const bool inserts = src_flag != 1 && attr_flag1() && pppoe_env_hooks.src_mac_inserted != nullptr &&
	    pppoe_env_hooks.src_mac_inserted(phy);
	if (ed != nullptr && !inserts) {
		memcpy(buf + n, ed->ed_mac, ETHER_ADDR_LEN);
		n += ETHER_ADDR_LEN;
	}
	if ((l2->ifl_linktype == 13 || l2->ifl_linktype == 61) && l2->ifl_vtag != nullptr) {
		const auto *vt = reinterpret_cast<const struct ether_vtag *>(l2->ifl_vtag);
		const uint16_t count = be16dec(vt->tag_count);
		// An inner VLAN id counts as a second tag even when tag_count is below 2; 0 and
		// ETHER_VID_NONE mean there is none.
		const bool two = count >= 2 || (be16dec(vt->inner_vid) != 0 && be16dec(vt->inner_vid) != ETHER_VID_NONE);
		// A TPID of 0 means the default: 0x88a8 for the outer of two tags, the plain VLAN type for
		// a single or inner one.
		const uint16_t otpid = be16dec(vt->outer_tpid) != 0 ? be16dec(vt->outer_tpid) : (two ? TPID_QINQ : ETHERTYPE_VLAN);
		const uint16_t itpid = be16dec(vt->inner_tpid) != 0 ? be16dec(vt->inner_tpid) : ETHERTYPE_VLAN;
		const bool hw_outer = two && pppoe_class_b() && l2->ifl_encaps == 14;
		if (!hw_outer) {
			be16enc(buf + n, otpid);
			be16enc(buf + n + 2, be16dec(vt->outer_vid));
			n += 4;
		}
		if (two) {
			be16enc(buf + n, itpid);
			be16enc(buf + n + 2, be16dec(vt->inner_vid));
			n += 4;
		}
	}
	be16enc(buf + n, ETHERTYPE_PPPOE_SESS);
	// Version 1 and type 1 share this byte; the code 0 after it marks session data.
	buf[n + 2] = 0x11;
	buf[n + 3] = 0x00;
	be16enc(buf + n + 4, p->sess->session_id);
	be16enc(buf + n + 6, 0);   // the payload length, set per packet
	*len = n + 8;
	return 0;
}

} // namespace

// Products whose members form a virtual chassis: a session unit there is
// layer-1 ready by the daemon only when it is a tunnelled one.
static constexpr uint32_t CHASSIS_MEMBER_PRODUCTS[] = { 21, 33, 48, 88, 89, 120, 121, 122, 123, 128, 137, 138, 149, 150,
	151, 152, 166, 170 };

static bool chassis_member_product(void)
{
	// A linear search over a short list, made when a channel is confirmed and not per packet.
	for (uint32_t p : CHASSIS_MEMBER_PRODUCTS)
		if (p == qzv_product_type)
			return true;
	return false;
}

void pppoe_channel_add_done(struct ifl_t *ifl)
{
	if (ifl == nullptr) {
		log(LOG_DEBUG, "%s: Can't bring ifl up, ifl not found\n", "pfe_pppoe_channel_add_done");
		return;
	}
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	// Only a session waiting for its channel, and only once.
	if (p == nullptr || p->sess == nullptr || !p->sess->established || p->sess->chan_done == 1)
		return;
	// Set before PPP is started, so a second confirmation returns at the test above.
	p->sess->chan_done = 1;
	struct sppp_ka_block b = {};
	// Without parameters in the address a null block is passed instead of one filled with zeros.
	const bool params = p->lladdr != nullptr && (lladdr_opts(p->lladdr) & OPT_KA_PARAMS);
	if (params) {
		b.interval = le16dec(p->lladdr + 14);
		b.upcnt = p->lladdr[16];
		b.downcnt = p->lladdr[17];
	}
	(void)sppp_ifl_add_common(ifl->ifl_dev, ifl, 0, params ? &b : nullptr);
	// Units the PPP daemon supports get the layer-1 flag only on the listed products, and their
	// channel is marked ready separately. Other units are made layer-1 ready at once.
	if (is_ifl_supported_in_wpppd(ifl)) {
		(void)uppp_ifl_set_l1ready(ifl, chassis_member_product() && ifl->ifl_encaps == PPPOE_ENCAPS);
		(void)uppp_ifl_set_pfe_chan_ready(ifl, 1);
	} else {
		(void)uppp_ifl_set_l1ready(ifl, 1);
	}
	ifl_change(ifl, 0x10);
}

// No platform type of this system stacks PPPoE units or hands sessions to
// the module at cleanup.
bool pppoe_class_b(void) { return false; }
// Both follow class B, which is false here, so the branches that test any of the three classes are
// not taken.
bool pppoe_class_a(void) { return pppoe_class_b(); }
bool pppoe_class_c(void) { return pppoe_class_b(); }

// The kernel's own Ethernet units (the management port's) carry neither
// a link type nor an encapsulation: they are plain Ethernet.
uint8_t pppoe_l2_linktype(const struct ifl_t *l2)
{
	// Only a link type of 0 on an Ethernet device is replaced; a value that was set is returned as
	// it is.
	if (l2->ifl_linktype == 0 && l2->ifl_dev != nullptr && ether_dev_of(l2->ifl_dev) != nullptr)
		return 3;
	return l2->ifl_linktype;
}

uint8_t pppoe_l2_encaps(const struct ifl_t *u)
{
	if (u->ifl_encaps == 0 && u->ifl_dev != nullptr && ether_dev_of(u->ifl_dev) != nullptr)
		return 14;
	return u->ifl_encaps;
}

bool is_pppoe_ifl(const struct ifl_t *ifl)
{
	// Either field is enough, because a request may give the unit another link type while unit_add
	// always sets the encapsulation.
	return ifl != nullptr && (ifl->ifl_linktype == PPPOE_LINKTYPE || ifl->ifl_encaps == PPPOE_ENCAPS);
}

struct pppoe_ifl *pppoe_ifl_of(struct ifl_t *ifl)
{
	// The hook comparison shows that the unit came from unit_add and really lies inside a
	// pppoe_ifl. Link type or encapsulation alone would not justify the cast.
	if (!is_pppoe_ifl(ifl) || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_iflconfig != pppoe_iflconfig)
		return nullptr;
	return of(ifl);
}

void if_pppoe_set_vectors(const struct pppoe_vec *table)
{
	// Existing units keep the table they were created with, so an earlier table must remain valid
	// for as long as such units exist.
	pppoe_vectors = table;
	pppoe_update_lac_route_func = pppoe_update_lac_route;
	pppoe_chan_update_tunnel_func = pppoe_chan_update_tunnel;
}

void pppoe_ka_config_sess_down(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *params)
{
	struct uppp_ifl *u = ifl != nullptr ? ifl->ifl_uppp : nullptr;
	// Devices of another media type are left untouched.
	if (u == nullptr || ifd == nullptr || ifd->ifd_media.ifm_type != PPPOE_MEDIA_TYPE)
		return;
	if (params == nullptr) {
		u->ka_interval = KA_INTERVAL;
		u->ka_up_count = KA_UP;
		u->ka_down_count = KA_DOWN;
		return;
	}
	// The interval is read as signed: 0 and values from 0x8000 up fall back to the default. The
	// bytes 00 00 05 00 give interval 10, up count 5 and down count 3.
	const int16_t iv = (int16_t)le16dec(params);
	u->ka_interval = iv <= 0 ? KA_INTERVAL : (uint16_t)iv;
	u->ka_up_count = params[2] != 0 ? params[2] : KA_UP;
	u->ka_down_count = params[3] != 0 ? params[3] : KA_DOWN;
}

int pppoe_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	// The mask limits the flags of both an add and a change.
	const uint32_t mask = rep() ? MASK_REP : MASK_MASTER;
	log(LOG_DEBUG, "%s: %s.%d: op=%d\n", "pppoe_iflconfig", ifd != nullptr ? ifd->ifd_name : "NONE",
	    ifl != nullptr ? (int)ifl->ifl_subunit : arg != nullptr && arg->lreq != nullptr ? (int)arg->lreq->unit : -1, op);
	switch (op) {
	case IFR_ADD:
		if (ifd == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return unit_add(ifd, arg, arg->lreq->ifl_flags & mask);
	case IFR_CHANGE:
		if (ifd == nullptr || ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return unit_change(ifd, of(ifl), arg, mask);
	case IFR_DELETE:
		if (ifl == nullptr)
			return ENODEV;
		return unit_delete(ifd, of(ifl));
	default:
		return EOPNOTSUPP;
	}
}

int pppoe_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	// On an add there is no family record yet, so the address family and the unit come from the
	// request.
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	if (op == IFR_DELETE && iff != nullptr)
		pppoe_uiff_detach(iff);
	if (af == 2 && in_pppoe_iffconfig != nullptr)
		return in_pppoe_iffconfig(ifl, iff, op, varg);
	if (af == 28 && in6_pppoe_iffconfig != nullptr)
		return in6_pppoe_iffconfig(ifl, iff, op, varg);
	if (af == 37 && tag_pppoe_iffconfig != nullptr)
		return tag_pppoe_iffconfig(ifl, iff, op, varg);
	if (af == 43 && ml_pppoe_iffconfig != nullptr)
		return ml_pppoe_iffconfig(ifl, iff, op, varg);
	return EPFNOSUPPORT;
}

void pppoe_fam_rewrite_changed(struct ifl_t *ifl)
{
	// Families without an interface-change slot are skipped, and a failure in one does not keep
	// the others from being told.
	struct iffp_ifchange_args a = { 0 };
	for (struct iff_t *f = ifl->ifl_family; f != nullptr; f = f->iff_next)
		if (iff_proc_t ch = iffp_slot(f, IFFP_IFCHANGE))
			(void)ch(f, &a, 0x2);
}

int pppoe_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (iff != nullptr && iff->iff_af == 37 && tag_pppoe_iffinfo != nullptr)
		return tag_pppoe_iffinfo(op, iff, b);
	return 0;
}

struct ifl_t *pppoe_uintf_find(struct ifl_t *ifl, struct ifd_t **ifdp, struct ifl_t **uiflp)
{
	// Both outputs are cleared before anything can fail, so a caller may test them without
	// checking the return value.
	if (ifdp != nullptr)
		*ifdp = nullptr;
	if (uiflp != nullptr)
		*uiflp = nullptr;
	if (ifl == nullptr) {
		log(LOG_ERR, "%s: pifl is NULL, returning\n", "pppoe_uintf_find");
		return nullptr;
	}
	if (ifl->ifl_under == 0) {
		log(LOG_ERR, "%s: ifl %s.%d uintf not present\n", "pppoe_uintf_find", dev_name(ifl), (int)ifl->ifl_subunit);
		return nullptr;
	}
	struct ifl_t *u = ifl_get_uifl(ifl);
	// The outputs are filled only if the underlying unit still has a device; the unit itself is
	// returned either way.
	if (u != nullptr && u->ifl_dev != nullptr) {
		if (ifdp != nullptr)
			*ifdp = u->ifl_dev;
		if (uiflp != nullptr)
			*uiflp = u;
	}
	return u;
}

void pppoe_ifl_cleanup(struct ifl_t *ifl)
{
	if (ifl == nullptr) {
		log(LOG_ERR, "pppoe ifl cleanup with NULL PPPoE ifl\n");
		return;
	}
	if (ifl->ifl_dev == nullptr) {
		log(LOG_ERR, "pppoe ifl cleanup with NULL ifd for PPPoE unit %d\n", (int)ifl->ifl_subunit);
		return;
	}
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	if (p == nullptr || p->sess == nullptr)
		return;
	struct pppoe_session *s = p->sess;
	auto missing = [&]() {
		log(LOG_ERR, "%s: PPPoE ifl vectors not registered (%s.%u)\n", "pppoe_ifl_cleanup", ifl->ifl_dev->ifd_name,
		    ifl->ifl_subunit);
	};
	// The module is told to delete an established session through a 48-byte request that carries
	// the session word and id in little-endian order.
	if (s->established) {
		if (p->vec == nullptr || p->vec->session_delete == nullptr) {
			missing();
			return;
		}
		uint8_t req[48] = {};
		req[0] = 2;
		req[1] = 0x1;
		le32enc(req + 4, s->session_word);
		le16enc(req + 8, s->session_id);
		req[26] = 1;
		(void)p->vec->session_delete(ifl->ifl_dev, ifl, req);
		// Cleared once PPP has been told, so a second cleanup of the same unit does not delete the
		// PPP part twice.
		if (s->active) {
			sppp_ifl_delete_common(ifl);
			s->active = 0;
		}
		if (s->kind == 1 && pppoe_class_a()) {
			if (p->vec->session_release != nullptr)
				(void)p->vec->session_release(ifl);
			else
				missing();
		}
	} else if (s->kind == 1 && s->session_id != 0 && pppoe_class_a()) {
		if (p->vec == nullptr || p->vec->session_release == nullptr || p->vec->session_op == nullptr) {
			missing();
			return;
		}
		(void)p->vec->session_release(ifl);
		(void)p->vec->session_op(ifl, 3);
	}
}

void pppoe_delete_uifl(struct ifl_t *ifl)
{
	struct ifd_t *pp = ifd_find("pp0", 3);
	if (pp == nullptr) {
		log(LOG_ERR, "%s: ifd %s not found\n", "pppoe_delete_uifl", "pp0");
		return;
	}
	// Has an effect only where the platform attribute flag is set.
	if (ifl == nullptr || ifl->ifl_dev == nullptr || !attr_flag1())
		return;
	const size_t n = strlen(ifl->ifl_dev->ifd_name);
	for (struct ifl_t *s = ifl_findnext(pp, nullptr); s != nullptr; s = ifl_findnext(pp, s)) {
		struct pppoe_ifl *p = pppoe_ifl_of(s);
		if (p == nullptr || p->sess == nullptr || p->sess->kind != 1)
			continue;
		if (strncmp(p->sess->uifd_name, ifl->ifl_dev->ifd_name, n) != 0 || p->sess->uifl_unit != ifl->ifl_subunit)
			continue;
		log(LOG_DEBUG, "%s: %s.%d %s.%d %s.%d reset session id %d\n", "pppoe_delete_uifl", ifl->ifl_dev->ifd_name,
		    (int)ifl->ifl_subunit, p->sess->uifd_name, (int)p->sess->uifl_unit, pp->ifd_name, (int)s->ifl_subunit,
		    (int)p->sess->session_id);
		pppoe_ifl_cleanup(s);
		// Cleared after the cleanup, which still needs the id for the module. The PPPoE unit
		// itself stays, so the walk can go on from it.
		p->sess->session_id = 0;
	}
}

int pppoe_pads_adjust_outer_tag(struct ifl_t *ifl)
{
	struct ifl_t *u = ifl != nullptr ? ifl_get_uifl(ifl) : nullptr;
	if (u == nullptr)
		return EINVAL;
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	// A frame under 20 bytes cannot hold both tags, whose type fields are read at offsets 12 and
	// 16.
	if (p == nullptr || !pppoe_class_b() || pppoe_l2_encaps(u) != 14 || p->sess->pads == nullptr || p->sess->pads_len < 20)
		return 0;
	uint8_t *f = p->sess->pads;
	const uint16_t t1 = be16dec(f + 12), t2 = be16dec(f + 16);
	if ((t1 == TPID_QINQ || t1 == ETHERTYPE_VLAN) && t2 == ETHERTYPE_VLAN) {
		// Drops the outer tag by moving the rest four bytes down over it: of a 60-byte frame, 44
		// bytes move from offset 16 to 12 and the length becomes 56.
		memmove(f + 12, f + 16, p->sess->pads_len - 16);
		p->sess->pads_len -= 4;
	}
	return 0;
}

// ---- rewrites, MRU, MTU

int pppoe_setrewrite(struct ifl_t *ifl, uint8_t *buf, const uint8_t *trailer, uint32_t trailer_len, int src_flag)
{
	if (buf == nullptr)
		return EINVAL;
	// The header fills up to 40 bytes; the total length is the byte at 40 and the offset of the
	// PPPoE length field a 32-bit value at 44. For a session that is not established the buffer
	// stays zero and 0 is returned, so callers have to look at the length byte too.
	memset(buf, 0, PPPOE_RW_BUF);
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	if (p == nullptr || p->sess == nullptr || !p->sess->established)
		return 0;
	struct ifl_t *l2 = ifl_get_l2ifl(ifl);
	struct ifd_t *phy = ifl_get_phy_ifd(ifl);
	if (l2 == nullptr || phy == nullptr)
		return ENOENT;
	uint32_t n = 0;
	switch (pppoe_l2_linktype(l2)) {
	case 3: case 13: case 60: case 61:
		(void)ether_rewrite(p, l2, phy, buf, src_flag, &n);
		break;
	default:
		// ATM ports here carry no bridged frames to build behind.
		return EOPNOTSUPP;
	}
	// The largest Ethernet header, 28 bytes with two tags, leaves room for a 12-byte trailer. On
	// failure the buffer is cleared again, so no half-built header is left behind.
	if (n + trailer_len > PPPOE_RW_HDR_MAX) {
		memset(buf, 0, PPPOE_RW_BUF);
		return EINVAL;
	}
	// The length field is the last two bytes before the trailer: offset 18 for an untagged 20-byte
	// header.
	le32enc(buf + PPPOE_RW_OFF_AT, n - 2);
	if (trailer != nullptr && trailer_len != 0)
		memcpy(buf + n, trailer, trailer_len);
	buf[PPPOE_RW_LEN_AT] = (uint8_t)(n + trailer_len);
	return 0;
}

int pppoe_setrewrite_with_src_mac(struct ifl_t *ifl, const uint8_t *rw, uint8_t *buf)
{
	// rw and buf must be different buffers, because the length in buf is cleared before the one in
	// rw is read.
	buf[PPPOE_RW_LEN_AT] = 0;
	const uint8_t len = rw[PPPOE_RW_LEN_AT];
	// Puts the port's own address behind the destination: a 16-byte rewrite without source address
	// becomes 22 bytes. It must be longer than the destination address alone to be a usable
	// header.
	if (len > ETHER_ADDR_LEN) {
		struct ifd_t *phy = ifl_get_phy_ifd(ifl);
		if (phy == nullptr)
			return ENOENT;
		struct ether_dev *ed = ether_dev_of(phy);
		if (ed == nullptr)
			return ENOMEM;
		if (len + ETHER_ADDR_LEN > PPPOE_RW_HDR_MAX)
			return EINVAL;
		uint8_t tmp[PPPOE_RW_HDR_MAX];
		memcpy(tmp, rw, ETHER_ADDR_LEN);
		memcpy(tmp + ETHER_ADDR_LEN, ed->ed_mac, ETHER_ADDR_LEN);
		memcpy(tmp + 2 * ETHER_ADDR_LEN, rw + ETHER_ADDR_LEN, len - ETHER_ADDR_LEN);
		memcpy(buf, tmp, len + ETHER_ADDR_LEN);
		buf[PPPOE_RW_LEN_AT] = (uint8_t)(len + ETHER_ADDR_LEN);
		return 0;
	}
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	// No log line for a session that is not established: a length of 0 is normal there.
	if (p != nullptr && p->sess->established)
		log(LOG_ERR, "%s: Invalid rewrite length (%d) for ifl %s.%d\n", "pppoe_setrewrite_with_src_mac", (int)len,
		    dev_name(ifl), (int)ifl->ifl_subunit);
	return EINVAL;
}

int pppoe_setrewrite_control(struct ifl_t *, uint8_t *, uint32_t *len)
{
	// Only bridged ATM circuits take a header here; the daemon builds the
	// Ethernet one itself.
	*len = 0;
	return 0;
}

uint32_t pppoe_getrewrite_len(struct ifl_t *ifl)
{
	struct ifl_t *u = pppoe_uintf_find(ifl, nullptr, nullptr);
	if (u == nullptr)
		return 0;
	switch (pppoe_l2_encaps(u)) {
	case 14: case 62:
		// 14 + 6 + 2 = 22: Ethernet header, PPPoE header and PPP protocol number. VLAN tags are
		// not counted.
		return ETHER_HDR_LEN + PPPOE_SESS_HDR + 2;
	default:
		log(LOG_WARNING, "%s: l2 encapsulation %d not supported\n", "pppoe_getrewrite_len", (int)ifl->ifl_encaps);
		return 0;
	}
}

uint8_t pppoe_ifl_l2hdr_len(struct ifl_t *ifl)
{
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	if (p == nullptr || !p->sess->established)
		return 0;
	struct ifl_t *l2 = ifl_get_l2ifl(ifl);
	if (l2 == nullptr || ifl_get_phy_ifd(ifl) == nullptr)
		return 0;
	switch (pppoe_l2_linktype(l2)) {
	case 3: case 13: case 60: case 61: {
		uint32_t tags = 0;
		if ((l2->ifl_linktype == 13 || l2->ifl_linktype == 61) && l2->ifl_vtag != nullptr) {
			const auto *vt = reinterpret_cast<const struct ether_vtag *>(l2->ifl_vtag);
			const uint16_t iv = be16dec(vt->inner_vid);
			// The same rule for a second tag as in ether_rewrite; the two must be changed
			// together, or this length no longer fits the header built there.
			tags = be16dec(vt->tag_count) >= 2 || (iv != 0 && iv != ETHER_VID_NONE) ? 2 : 1;
		}
		// 20, 24 or 28 bytes for none, one or two tags, with the source address always included.
		return (uint8_t)(ETHER_HDR_LEN + 4 * tags + PPPOE_SESS_HDR);
	}
	default:
		return 0;
	}
}

uint16_t pppoe_mru_for(uint32_t dev_mtu, uint8_t l2len, uint16_t cfg_mru, uint8_t kind)
{
	// A length of 0 means the header is not known yet.
	if (l2len == 0)
		return PPPOE_MRU_MAX;
	if (cfg_mru != 0 && cfg_mru < dev_mtu && kind == 1)
		return cfg_mru;
	// The 2 is the PPP protocol number. A device MTU of 1514 and a 20-byte header give 1492; 1500
	// gives 1478. The signed 64-bit type keeps a header longer than the MTU from wrapping to a
	// huge value; the result is then 0.
	const int64_t v = (int64_t)dev_mtu - l2len - 2;
	return v < 0 ? 0 : v < PPPOE_MRU_MAX ? (uint16_t)v : PPPOE_MRU_MAX;
}

uint16_t pppoe_get_mru(struct ifl_t *ifl)
{
	struct ifd_t *phy = ifl_get_phy_ifd(ifl);
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	if (phy == nullptr || p == nullptr)
		return PPPOE_MRU_MAX;
	return pppoe_mru_for(phy->ifd_media.ifm_mtu, p->sess->l2hdr_len, p->sess->mru, p->sess->kind);
}

int pppoe_family_mtu_for(uint32_t *mtu, bool have_phy, uint32_t dev_mtu, uint32_t overhead, bool explicit_mtu,
    uint16_t cfg_mru)
{
	if (explicit_mtu && *mtu != 0) {
		// An explicit MTU above what the device can carry is lowered: 1500 with a device MTU of
		// 1514 and an overhead of 22 becomes 1492. The test on overhead comes first so that the
		// subtraction cannot wrap.
		if (have_phy && dev_mtu > overhead && *mtu > dev_mtu - overhead) {
			*mtu = dev_mtu - overhead;
			return 0;
		}
		return *mtu > PPPOE_MRU_MAX ? E2BIG : 0;
	}
	// Without an explicit MTU, a configured MRU below the device MTU wins; otherwise it is the
	// device MTU less overhead, at most 1492, and 0 if the overhead uses it all up.
	if (!have_phy || overhead == 0)
		*mtu = PPPOE_MRU_MAX;
	else if (cfg_mru != 0 && cfg_mru < dev_mtu)
		*mtu = cfg_mru;
	else if (dev_mtu <= overhead)
		*mtu = 0;
	else
		*mtu = dev_mtu - overhead < PPPOE_MRU_MAX ? dev_mtu - overhead : PPPOE_MRU_MAX;
	return 0;
}

int pppoe_check_family_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t *mtu, uint32_t overhead, uint64_t fflags,
    uint8_t af)
{
	struct ifd_t *phy = ifl_get_phy_ifd(ifl);
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	log(LOG_DEBUG, "%s:  (%s) Entered with MTU : %d\n", "pppoe_check_family_mtu", dev_name(ifl), (int)*mtu);
	// A value counts as explicit only together with flag 0x800; without it the MTU is worked out
	// afresh.
	const bool explicit_mtu = *mtu != 0 && (fflags & 0x800);
	const uint32_t dmtu = phy != nullptr ? phy->ifd_media.ifm_mtu : 0;
	// Worked on as a copy, so the caller's value is unchanged when an error is returned.
	uint32_t v = *mtu;
	if (int e = pppoe_family_mtu_for(&v, phy != nullptr, dmtu, overhead, explicit_mtu, p != nullptr ? p->sess->mru : 0)) {
		log(LOG_DEBUG, "%s: E2BIG (%s) MTU being set: %d\n", "pppoe_check_family_mtu", dev_name(ifl), (int)*mtu);
		return e;
	}
	// For an MTU that is not explicit, a replica records the requested value in the PPP state,
	// while the master lets a nonzero ppp_mtu there replace the computed one.
	if (!explicit_mtu && p != nullptr && ifl->ifl_uppp != nullptr) {
		if (rep())
			ifl->ifl_uppp->ppp_mtu = (uint16_t)*mtu;
		else if (ifl->ifl_uppp->ppp_mtu != 0)
			v = ifl->ifl_uppp->ppp_mtu;
	}
	(void)af;
	if (iff != nullptr)
		iff->iff_mtu = v;
	*mtu = v;
	log(LOG_DEBUG, "%s:  (%s) Exit: family MTU is being set to : %d\n", "pppoe_check_family_mtu", dev_name(ifl), (int)v);
	return 0;
}

// ---- the underlying unit's PPPoE family

namespace {

// The text arrays include the NUL, so they hold 64, 64 and 32 characters. An add starts from
// zeroed memory, that is from empty names and zero options.
struct pppoe_uifl_part {
	char dynprof[65];
	char acname[65];
	char name3[33];
	uint8_t opt1;
	uint32_t max_sess;
	uint8_t opt2, opt3;
	uint32_t opt4, opt5;
	uint8_t opt6;
};
// The family record has to stay first: the code casts between the two and frees both as one block.
struct pppoe_uifl {
	struct iff_t iff;
	struct pppoe_uifl_part part;
};
// The 14 slots stay empty: nothing is sent or routed on this family.
constinit const struct iff_procs_t pppoe_uifl_procs = {};

bool traced_dev(const struct ifl_t *) { return false; }

// Returns 1 if the stored text changed, else 0. Trailing NULs are dropped and a longer text is cut
// to cap - 1, so "isp" is the same text whether it arrives with 3 bytes or with 4.
int set_text(char *to, size_t cap, const idl_bytes &b)
{
	const char *s = b.ptr ? reinterpret_cast<const char *>(b.ptr.get()) : "";
	size_t n = b.ptr ? b.len : 0;
	while (n > 0 && s[n - 1] == '\0')
		n--;
	if (n >= cap)
		n = cap - 1;
	if (strlen(to) == n && memcmp(to, s, n) == 0)
		return 0;
	// The whole array is cleared first, which also supplies the terminating NUL.
	memset(to, 0, cap);
	memcpy(to, s, n);
	return 1;
}

} // namespace

int pppoe_uifl_config_tlv(struct pppoe_uifl_part *part, const if_pfe_pppoe_uifl_options_rec *o, int *changes)
{
	*changes = 0;
	if (part == nullptr || o == nullptr) {
		log(LOG_ERR, "%s: invalid args\n", "pppoe_uifl_config_tlv");
		return 0;
	}
	// The count lets the change request skip its notification when the options arrive again with
	// the same values.
	int c = 0;
	c += set_text(part->dynprof, sizeof(part->dynprof), o->dynamic_profile);
	c += set_text(part->acname, sizeof(part->acname), o->ac_name);
	c += set_text(part->name3, sizeof(part->name3), o->attr3);
	auto sc = [&c](auto &to, auto v) {
		if (to != v) {
			to = v;
			c++;
		}
	};
	sc(part->opt1, o->dupl);
	sc(part->max_sess, o->max_sessions);
	sc(part->opt2, o->vsa_ignore);
	sc(part->opt3, o->attr7);
	sc(part->opt4, o->attr8);
	sc(part->opt5, o->attr9);
	sc(part->opt6, o->attr10);
	*changes = c;
	return 0;
}

namespace {

// A name as the reply carries it: its bytes without the NUL, in the
// reply's own buffer.
bool put_text(struct iff_info_builder *b, idl_bytes &to, const char *from)
{
	const uint32_t n = (uint32_t)strlen(from);
	// An empty name is left out of the reply, and nothing is allocated for it.
	if (n == 0)
		return true;
	auto *d = static_cast<uint8_t *>(b->alloc(b->ctx, n));
	if (d == nullptr || !to.ptr.set(d))
		return false;
	memcpy(d, from, n);
	to.len = n;
	return true;
}

} // namespace

int pppoe_uifl_info_tlv(const struct pppoe_uifl_part *part, if_pfe_pppoe_uifl_options_rec *o, struct iff_info_builder *b)
{
	if (part == nullptr || o == nullptr || b == nullptr)
		return EINVAL;
	if (!put_text(b, o->dynamic_profile, part->dynprof) || !put_text(b, o->ac_name, part->acname) ||
	    !put_text(b, o->attr3, part->name3))
		return ENOMEM;
	o->dupl = part->opt1;
	o->max_sessions = part->max_sess;
	o->vsa_ignore = part->opt2;
	o->attr7 = part->opt3;
	o->attr8 = part->opt4;
	o->attr9 = part->opt5;
	o->attr10 = part->opt6;
	return 0;
}

int pppoe_uifl_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	// Adds nothing, and still returns 0, for a deletion, another kind of reply or another family.
	if (op == IFR_DELETE || iff == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS || iff->iff_af != PPPOE_UIFL_AF)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, ITEM_UIFL_OPTIONS);
	if (it == nullptr)
		return ENOMEM;
	return pppoe_uifl_info_tlv(&reinterpret_cast<struct pppoe_uifl *>(iff)->part, &it->u.if_pfe_pppoe_uifl_options, b);
}

int pppoe_uifl_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const auto *filters = arg != nullptr ? static_cast<const struct iffilter_rec *>(arg->arg) : nullptr;
	auto item = [r]() -> const if_pfe_pppoe_uifl_options_rec * {
		// The first options item decides: if it cannot be decoded the result is null and the
		// options stay as they are.
		for (uint32_t i = 0; r != nullptr && r->items != nullptr && i < r->nitems; i++)
			if ((r->items[i].type & 0xffffff) == ITEM_UIFL_OPTIONS)
				return decoded<if_pfe_pppoe_uifl_options_rec>(&r->items[i]);
		return nullptr;
	};
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || arg == nullptr)
			return EINVAL;
		auto *f = static_cast<struct pppoe_uifl *>(malloc(sizeof(struct pppoe_uifl), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff.iff_procs = &pppoe_uifl_procs;
		f->iff.iff_af = PPPOE_UIFL_AF;
		int changed = 0;
		// The filters are copied before the attach, so a failure here has only the memory to give
		// back.
		if (int e = iff_copy_filter_rec(&f->iff, filters, &changed)) {
			free(f, M_IFFAMILY);
			return e;
		}
		if (int e = iff_attach(ifl, &f->iff)) {
			iff_free_filter(&f->iff);
			free(f, M_IFFAMILY);
			return e;
		}
		// The options are filled in after the attach, so this add can no longer fail once they are
		// read.
		int c = 0;
		if (const auto *o = item())
			(void)pppoe_uifl_config_tlv(&f->part, o, &c);
		if (traced_dev(ifl)) {
			log(LOG_DEBUG, "%s: (%s.%d) add\n", "pppoe_uifl_iffconfig", dev_name(ifl), (int)ifl->ifl_subunit);
			log(LOG_DEBUG, "%s: acname=%s, dynprof=%s, max_sess=%u\n", "pppoe_uifl_iffconfig", f->part.acname,
			    f->part.dynprof, f->part.max_sess);
		}
		arg->result = &f->iff;
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr || arg == nullptr)
			return EINVAL;
		auto *f = reinterpret_cast<struct pppoe_uifl *>(iff);
		int c = 0, fc = 0;
		if (const auto *o = item())
			(void)pppoe_uifl_config_tlv(&f->part, o, &c);
		if (int e = iff_copy_filter_rec(iff, filters, &fc))
			return e;
		// Listeners hear of a change only if an option or a filter really differs.
		if (c != 0 || fc != 0)
			iff_change(iff);
		arg->result = iff;
		return 0;
	}
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		// The family is taken off the unit before its filters and its memory are released.
		iff_remove(iff);
		iff_detach(iff);
		iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		if (arg != nullptr)
			arg->result = nullptr;
		return 0;
	default:
		return EINVAL;
	}
}

// ---- L2TP hand-off

int pppoe_chan_update_tunnel(struct ifl_t *ifl, int op, const void *params)
{
	log(LOG_DEBUG, "%s ifl_index = 0x%x op = %d \n", "pppoe_chan_update_tunnel", ifl != nullptr ? ifl->ifl_index : 0, op);
	// Only units with PPPoE encapsulation that were made by unit_add can be handed to a tunnel.
	struct pppoe_ifl *p = ifl != nullptr && ifl->ifl_encaps == PPPOE_ENCAPS ? pppoe_ifl_of(ifl) : nullptr;
	if (p == nullptr)
		return EOPNOTSUPP;
	log(LOG_DEBUG, "%s pppoe_vec->pppoe_chan_update_tunnel = %p \n", "pppoe_chan_update_tunnel",
	    p->vec != nullptr ? reinterpret_cast<void *>(p->vec->tunnel_update) : nullptr);
	if (p->vec == nullptr || p->vec->tunnel_update == nullptr)
		return EOPNOTSUPP;
	int e;
	switch (op) {
	case IFR_ADD:
		if (params == nullptr)
			return EINVAL;
		// A second add reuses the record and overwrites it.
		if (p->tunnel == nullptr) {
			p->tunnel = static_cast<struct pppoe_tunnel *>(malloc(sizeof(struct pppoe_tunnel), M_IFLOGICAL, M_NOWAIT | M_ZERO));
			if (p->tunnel == nullptr)
				return ENOMEM;
		}
		// params must point at a full 44-byte tunnel record; no length comes with it.
		memcpy(p->tunnel, params, sizeof(struct pppoe_tunnel));
		// Keepalives stop before the module is told of the tunnel.
		if (ifl->ifl_uppp != nullptr)
			uppp_ifl_stop_keepalives(ifl);
		e = p->vec->tunnel_update(ifl, 1);
		break;
	case IFR_DELETE:
		e = p->vec->tunnel_update(ifl, 3);
		// A tunnel the module does not know counts as deleted.
		if (e == ENOENT)
			e = 0;
		break;
	default:
		e = EOPNOTSUPP;
		break;
	}
	log(LOG_DEBUG, "%s returning err = %d \n", "pppoe_chan_update_tunnel", e);
	return e;
}

int pppoe_is_ifl_tunneled(struct ifl_t *ifl)
{
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	return p != nullptr && p->tunnel != nullptr;
}

struct ifl_t *pppoe_get_tunnel_state(struct ifl_t *ifl, struct pppoe_tunnel_state *st)
{
	struct pppoe_ifl *p = ifl != nullptr && ifl->ifl_encaps == PPPOE_ENCAPS ? pppoe_ifl_of(ifl) : nullptr;
	// Without a tunnel record st is left untouched, so the caller has to clear present beforehand
	// to tell the two cases apart.
	if (p == nullptr || p->tunnel == nullptr || st == nullptr)
		return ifl;
	const auto *t = reinterpret_cast<const uint8_t *>(p->tunnel);
	// The fields are copied bytewise from fixed offsets in the record; the highest read ends at
	// byte 40 of 44.
	auto w32 = [t](int at) { uint32_t v; memcpy(&v, t + at, 4); return v; };
	auto w16 = [t](int at) { uint16_t v; memcpy(&v, t + at, 2); return v; };
	st->present = 1;
	st->a = w32(24);
	st->b = w16(22);
	st->c = w16(36);
	st->d = w16(38);
	st->e = w32(4);
	st->f = w16(2);
	st->g = w16(16);
	st->h = w16(18);
	return ifl;
}

int pppoe_update_lac_route(const uint8_t *, int plen, struct ifl_t *ifl, uint8_t af, int op, uint32_t *)
{
	log(LOG_DEBUG, "%s rt_prefix_len = %d ifl_id = 0x%x af = %d op = %d \n", "pppoe_update_lac_route", plen,
	    ifl != nullptr ? ifl->ifl_index : 0, (int)af, op);
	int e;
	if (op == IFR_ADD) {
		// No L2TP access concentrator runs here to carry the route's
		// packets: the route is refused.
		e = EOPNOTSUPP;
	} else if (op == IFR_DELETE) {
		// The family number is checked against 1 to 80 before the lookup. If the unit has no such
		// family there is nothing to delete and the result is 0; otherwise it is the ENOENT of
		// pppoe_delete_lac_route.
		struct iff_t *iff = af >= 1 && af <= 80 && ifl != nullptr ? iff_find(ifl, af) : nullptr;
		e = iff != nullptr ? pppoe_delete_lac_route(iff) : 0;
	} else {
		e = EOPNOTSUPP;
	}
	log(LOG_DEBUG, "%s returning err = %d \n", "pppoe_update_lac_route", e);
	return e;
}

int pppoe_delete_lac_route(struct iff_t *)
{
	// No family holds a LAC route (none is ever added).
	log(LOG_DEBUG, " %s returning err = %d \n", "pppoe_delete_lac_route", ENOENT);
	return ENOENT;
}

void pppoe_uiff_detach(struct iff_t *iff)
{
	// Called by pppoe_iffconfig ahead of the family's own delete; it changes no state.
	log(LOG_DEBUG, "%s err = %d \n", "pppoe_uiff_detach", 0);
	(void)iff;
}
