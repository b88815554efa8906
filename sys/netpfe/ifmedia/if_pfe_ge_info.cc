// Device information of an Ethernet port: its Ethernet state as a plain
// TLV area (format 1) or as routing-socket info items (format 3). Nothing
// of the port changes; only the reply is written.
#include "schema/autoconf.h"
#include "schema/ether_info.h"
#include "schema/ifd.h"
#include "schema/info.h"
#include "schema/rtsmsg.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

namespace {

// A plain TLV: host order, the length counting the header, the whole
// padded to 4 bytes.
struct ge_tlv_hdr {
	uint16_t type;
	uint16_t len;
};
static_assert(sizeof(struct ge_tlv_hdr) == IF_TLV_HDR);

constexpr uint32_t tlv_room(uint32_t value_len) { return (IF_TLV_HDR + value_len + 3) & ~3u; }

// The two configuration blocks: 388 + 64 bytes.
constexpr uint32_t GE_DEVINFO_AREA_LEN = tlv_room(GE_CFG_BLOCK_LEN) + tlv_room(GE_CFG_BLOCK2_LEN);
static_assert(GE_DEVINFO_AREA_LEN == 452);

uint32_t tlv_put(uint8_t *at, uint16_t type, const void *value, uint32_t len)
{
	struct ge_tlv_hdr h = { type, (uint16_t)(IF_TLV_HDR + len) };
	uint32_t whole = tlv_room(len);
	memset(at, 0, whole);
	memcpy(at, &h, sizeof(h));
	memcpy(at + IF_TLV_HDR, value, len);
	return whole;
}

// The area: the two configuration blocks, then the port's STP index
// (which a replica's port takes as its own).
int devinfo_area(struct ifd_t *ifd, const struct if_pfe_ge_softc *sc, struct ifd_devinfo_req *req)
{
	const uint32_t stp = ifd_stp_info(ifd, nullptr);
	if (req->area == nullptr || req->area_len < GE_DEVINFO_AREA_LEN + stp)
		return EMSGSIZE;
	uint32_t at = tlv_put(req->area, GE_DEVINFO_CFG_BLOCK, sc->cfg_block, GE_CFG_BLOCK_LEN);
	at += tlv_put(req->area + at, GE_DEVINFO_CFG_BLOCK2, sc->cfg_block2, GE_CFG_BLOCK2_LEN);
	if (stp != 0) {
		memset(req->area + at, 0, stp);
		struct ifd_devinfo_req sub = { IFD_DEVINFO_TLV, req->area + at, stp, nullptr, nullptr };
		return (int)ifd_stp_info(ifd, &sub);
	}
	return 0;
}

// One info item: whether the port has it, and its record.
struct ge_item {
	uint32_t type;
	bool (*present)(const struct ifd_t *, const struct if_pfe_ge_softc *);
	// 0, or ENOMEM when a part of the record cannot be had.
	int (*fill)(struct ifd_t *, const struct if_pfe_ge_softc *, rts_msg_info_rec *, struct mbuf **chain);
};

bool always(const struct ifd_t *, const struct if_pfe_ge_softc *) { return true; }

// The filter list of a port belongs to the MAC filter code; until it
// reads it out a port has none.
void count_addr(void *arg, const uint8_t *) { ++*static_cast<uint32_t *>(arg); }

bool has_filters(const struct ifd_t *ifd, const struct if_pfe_ge_softc *)
{
	uint32_t n = 0;
	return if_pfe_ge_mac_filter_foreach(const_cast<struct ifd_t *>(ifd), count_addr, &n) == 0;
}

struct addr_cursor {
	ether_addr_rec *at;
	uint32_t left;
};

void put_addr(void *arg, const uint8_t mac[6])
{
	auto *c = static_cast<struct addr_cursor *>(arg);
	if (c->left == 0)
		return;
	memcpy(c->at->addr, mac, sizeof(c->at->addr));
	c->at++;
	c->left--;
}

int fill_safilter(struct ifd_t *ifd, const struct if_pfe_ge_softc *, rts_msg_info_rec *it, struct mbuf **chain)
{
	uint32_t n = 0;
	(void)if_pfe_ge_mac_filter_foreach(ifd, count_addr, &n);
	if (n == 0)
		return 0;
	auto *arr = static_cast<ether_addr_rec *>(rts_idl_alloc(n * (uint32_t)sizeof(ether_addr_rec), chain));
	if (arr == nullptr || !it->u.ge_safilter.source_macs.ptr.set(arr))
		return ENOMEM;
	// The list cannot change under us (requests are serialised); a
	// shorter second walk leaves the rest zero.
	memset(arr, 0, n * sizeof(ether_addr_rec));
	struct addr_cursor c = { arr, n };
	(void)if_pfe_ge_mac_filter_foreach(ifd, put_addr, &c);
	it->u.ge_safilter.source_macs.count = n;
	return 0;
}
// The entries of the port's list that hold a slot, with their slots: what a
// replica's list is made from (an entry without a slot stays out).
bool has_list(const struct ifd_t *ifd, const struct if_pfe_ge_softc *)
{
	return ea_cntlen(const_cast<struct ifd_t *>(ifd), nullptr, nullptr) != 0;
}

int fill_eafilter(struct ifd_t *ifd, const struct if_pfe_ge_softc *, rts_msg_info_rec *it, struct mbuf **chain)
{
	uint16_t nsa = 0, nplain = 0;
	(void)ea_cntlen(ifd, &nsa, &nplain);
	const uint32_t n = (uint32_t)nsa + nplain;
	if (n == 0)
		return 0;
	static_assert(sizeof(ether_filter_rec) == sizeof(struct ether_filter));
	auto *arr = static_cast<ether_filter_rec *>(rts_idl_alloc(n * (uint32_t)sizeof(ether_filter_rec), chain));
	if (arr == nullptr || !it->u.ge_eafilter.filters.ptr.set(arr))
		return ENOMEM;
	memset(arr, 0, n * sizeof(ether_filter_rec));
	auto *f = reinterpret_cast<struct ether_filter *>(arr);
	struct ge_eafilter item = { 0, 0, f, 0 };
	iftlv_ea_putblk(ifd, &item, nsa);
	uint32_t kept = 0, kept_sa = 0;
	for (uint32_t i = 0; i < item.count && i < n; i++) {
		if (f[i].index < 0)
			continue;
		kept_sa += i < item.sa_count;
		f[kept++] = f[i];
	}
	it->u.ge_eafilter.count1 = (uint16_t)kept_sa;
	it->u.ge_eafilter.count2 = (uint16_t)(kept - kept_sa);
	it->u.ge_eafilter.filters.count = kept;
	return 0;
}

// The autoconfiguration block while any of its four sections is marked,
// as a copy of its own in the reply.
bool has_autoconf(const struct ifd_t *, const struct if_pfe_ge_softc *sc)
{
	const if_pfe_autoconf_ifd_options_rec *r = sc->opts.autoconf;
	return r != nullptr && (r->vlan_profile_count != 0 || r->svlan_profile_count != 0 || r->vlan_override_count != 0 ||
	    r->svlan_override_count != 0);
}

int fill_autoconf(struct ifd_t *, const struct if_pfe_ge_softc *sc, rts_msg_info_rec *it, struct mbuf **chain)
{
	auto *r = static_cast<if_pfe_autoconf_ifd_options_rec *>(
	    rts_idl_alloc((uint32_t)sizeof(if_pfe_autoconf_ifd_options_rec), chain));
	if (r == nullptr || !it->u.if_pfe_autoconf_ifd_options.set(r))
		return ENOMEM;
	memcpy(r, sc->opts.autoconf, sizeof(*r));
	return 0;
}

bool has_picset(const struct ifd_t *, const struct if_pfe_ge_softc *sc) { return sc->cfg_items.has_picset != 0; }
bool has_capab(const struct ifd_t *, const struct if_pfe_ge_softc *sc) { return sc->cfg_items.clksync_capab != 0; }
bool has_pm_inst(const struct ifd_t *, const struct if_pfe_ge_softc *sc) { return sc->opts.pm_inst != nullptr; }

int fill_pfe_options(struct ifd_t *ifd, const struct if_pfe_ge_softc *, rts_msg_info_rec *it, struct mbuf **)
{
	static_assert(sizeof(it->u.if_pfe_options) == sizeof(struct pfe_opt_block));
	memcpy(&it->u.if_pfe_options, &ifd->ifd_pfe->opts, sizeof(struct pfe_opt_block));
	return 0;
}

int fill_ge_options(struct ifd_t *, const struct if_pfe_ge_softc *sc, rts_msg_info_rec *it, struct mbuf **)
{
	// The block's members lie where the image keeps their bytes.
	static_assert(sizeof(it->u.if_pfe_ge_options) == GE_OPTS_IMAGE_LEN);
	static_assert(offsetof(if_pfe_ge_options_rec, tpid_data) == GE_OPTS_TPID_AT);
	memcpy(&it->u.if_pfe_ge_options, sc->opts.image, GE_OPTS_IMAGE_LEN);
	return 0;
}

int fill_agg_child(struct ifd_t *, const struct if_pfe_ge_softc *sc, rts_msg_info_rec *it, struct mbuf **)
{
	it->u.agg_child_options.options = sc->agg_child_opts;
	return 0;
}

// The options the port keeps while no bundle has it, in the individual
// mode (1) with the timeout word 0, with the LACP system's address and
// priority. The stored record's string words are the daemon's, not ours.
int fill_lacp(struct ifd_t *, const struct if_pfe_ge_softc *sc, rts_msg_info_rec *it, struct mbuf **)
{
	lacp_port_options_rec &r = it->u.lacp_port_options;
	static_assert(sizeof(r) == GE_LACP_OPTS_LEN);
	memcpy(&r, sc->lacp_opts, GE_LACP_OPTS_LEN);
	r.lacp_port_opt36 = {};
	r.lacp_port_opt5 = 1;
	r.lacp_port_opt6 = 0;
	memcpy(r.system_mac, lacp_system_mac, sizeof(r.system_mac));
	r.system_priority = lacp_system_priority;
	return 0;
}

int fill_picset(struct ifd_t *, const struct if_pfe_ge_softc *sc, rts_msg_info_rec *it, struct mbuf **)
{
	static_assert(sizeof(it->u.if_pfe_picset_info) == sizeof(sc->cfg_items.picset));
	memcpy(&it->u.if_pfe_picset_info, sc->cfg_items.picset, sizeof(sc->cfg_items.picset));
	return 0;
}

// The performance-monitoring instance block as the item came: 64 data
// bytes, then the value byte.
int fill_pm_inst(struct ifd_t *, const struct if_pfe_ge_softc *sc, rts_msg_info_rec *it, struct mbuf **)
{
	if_pfe_pm_inst_info_rec &r = it->u.if_pfe_pm_inst_info;
	static_assert(sizeof(r.pm_inst_data) + sizeof(r.pm_inst_value) == GE_PM_INST_LEN);
	memcpy(r.pm_inst_data, sc->opts.pm_inst, sizeof(r.pm_inst_data));
	r.pm_inst_value = sc->opts.pm_inst[sizeof(r.pm_inst_data)];
	return 0;
}

int fill_capab(struct ifd_t *, const struct if_pfe_ge_softc *sc, rts_msg_info_rec *it, struct mbuf **)
{
	it->u.clksync_capab_tlv.capab = sc->cfg_items.clksync_capab;
	return 0;
}

int fill_ppfeid(struct ifd_t *, const struct if_pfe_ge_softc *sc, rts_msg_info_rec *it, struct mbuf **)
{
	it->u.vnode_ppfeid.ppfeid = sc->vnode_ppfeid;
	return 0;
}

int fill_i2c_id(struct ifd_t *ifd, const struct if_pfe_ge_softc *, rts_msg_info_rec *it, struct mbuf **)
{
	it->u.ifd_fpc_i2c_id.i2c_id = ifd->ifd_media.ifm_card_id;
	return 0;
}

int fill_clksync(struct ifd_t *, const struct if_pfe_ge_softc *sc, rts_msg_info_rec *it, struct mbuf **)
{
	it->u.clksync_info_tlv.info = sc->cfg_items.clksync_info;
	return 0;
}

bool is_shared(const struct ifd_t *ifd, const struct if_pfe_ge_softc *) { return ifd->ifd_shared != nullptr; }

// The items in the order of the reply.
const struct ge_item ge_items[] = {
	{ 0x004, always, fill_pfe_options },
	{ 0x021, always, fill_ge_options },
	{ 0x025, has_filters, fill_safilter },
	{ 0x047, always, fill_agg_child },
	{ IF_INFO_GE_EAFILTER, has_list, fill_eafilter },
	{ GE_ITEM_AUTOCONF, has_autoconf, fill_autoconf },
	{ 0x070, always, fill_lacp },
	{ 0x115, has_picset, fill_picset },
	{ GE_ITEM_PM_INST, has_pm_inst, fill_pm_inst },
	{ 0, is_shared, nullptr },   // the shared-uplink driver's items
	{ 0x13d, has_capab, fill_capab },
	{ 0x151, always, fill_ppfeid },
	{ 0x17a, always, fill_i2c_id },
	{ 0x12e, always, fill_clksync },
};

int devinfo_items(struct ifd_t *ifd, const struct if_pfe_ge_softc *sc, struct ifd_devinfo_req *req)
{
	if (req->hdr == nullptr || req->chain == nullptr)
		return EINVAL;
	for (const struct ge_item &g : ge_items) {
		if (!g.present(ifd, sc))
			continue;
		if (g.fill == nullptr) {
			const struct if_pfe_sul_drv_apis *sul = if_pfe_drv_sul_get_apis();
			if (sul != nullptr && sul->ifd_items != nullptr)
				if (int e = sul->ifd_items(ifd, req->hdr, req->chain))
					return e;
			continue;
		}
		// Carved from the reply's own buffers; what was added stays with
		// the reply when a later one fails.
		auto *it = static_cast<rts_msg_info_rec *>(rts_idl_alloc(sizeof(rts_msg_info_rec), req->chain));
		if (it == nullptr) {
			log(LOG_ERR, "%s(%d): Cannot allocate memory for storing idl tlv type %d.", __func__, __LINE__,
			    (int)g.type);
			return ENOMEM;
		}
		memset(it, 0, sizeof(*it));
		it->sel = g.type;
		if (g.fill(ifd, sc, it, req->chain) != 0 || rtsm_info_add(req->hdr, it, req->chain) != 0)
			return ENOMEM;
	}
	return 0;
}

} // namespace

__attribute__((weak)) int if_pfe_ge_mac_filter_foreach(struct ifd_t *, void (*)(void *, const uint8_t[6]), void *)
{
	return ENOENT;
}

int if_pfe_ge_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req)
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (req == nullptr)
		return (int)(GE_DEVINFO_AREA_LEN + ifd_stp_info(ifd, nullptr));
	if (req->format == 0 || req->format == 255)
		req->format = IFD_DEVINFO_TLV;
	if (req->format != IFD_DEVINFO_TLV && req->format != IFD_DEVINFO_ITEMS)
		return EOPNOTSUPP;
	if (sc == nullptr)
		return EINVAL;
	return req->format == IFD_DEVINFO_TLV ? devinfo_area(ifd, sc, req) : devinfo_items(ifd, sc, req);
}
