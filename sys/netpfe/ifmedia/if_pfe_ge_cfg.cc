// Configuration of an Ethernet port: a change request is compared with
// the port field by field, what differs is taken, and everything taken is
// reported to the engines as one device change.
#include "schema/fc_fabric.h"
#include "schema/ether_info.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tree/itable.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_bfd.h"
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac.h"
#include "sys/netpfe/ifmedia/if_pfe_media.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/param.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t GE_CHG_FLAGS = 0x2;
constexpr uint32_t GE_CHG_MEDIA = 0x4;
constexpr uint32_t GE_CHG_MAC = 0x8;

// Encapsulations a PIC must say it can carry.
struct ge_encaps_row {
	uint8_t encaps;
	uint32_t cap;
	const char *name;
};
const ge_encaps_row ge_encaps_needing_caps[] = {
	{ 32, 0x80, "Extended-VLAN-CCC" },
	{ 36, 0x8, "VLAN-TCC" },
	{ 43, 0x2, "Extended-VLAN-VPLS" },
	{ 52, 0x4, "Flexible-Ethernet-Services" },
	{ 68, 0x400, "VLAN-VCI-CCC" },
};

int ge_encaps_allowed(const struct ifd_t *ifd, const struct if_pfe_ge_softc *sc, uint8_t encaps)
{
	for (const ge_encaps_row &r : ge_encaps_needing_caps) {
		if (r.encaps == encaps && !(sc->pic_attr->encaps_caps & r.cap)) {
			log(LOG_CRIT, "%s: Illegal media change. %s is invalid\n", ifd->ifd_name, r.name);
			return EOPNOTSUPP;
		}
	}
	return 0;
}

// Where each option attribute lives in the port's option image.
struct ge_opt_row {
	uint16_t attr;
	uint8_t at, width;
};
const ge_opt_row ge_opt_rows[] = {
	{ 201, 0, 1 }, { 202, 1, 1 }, { 203, 2, 1 }, { 101, 3, 1 }, { 102, 4, 1 }, { 114, 5, 1 },
	{ 103, 6, 1 }, { 204, 7, 1 }, { 109, 8, 1 }, { 105, 9, 1 }, { 107, 10, 1 }, { 110, 11, 1 },
	{ 115, 12, 1 }, { 116, 13, 1 }, { 117, 14, 1 }, { 111, 15, 1 }, { 120, 16, 1 }, { 112, 17, 1 },
	{ 113, 18, 1 }, { 302, 52, 2 }, { 303, 54, 2 }, { 118, 57, 1 }, { 119, 58, 1 }, { 121, 59, 1 },
	{ 122, 60, 1 }, { 125, 61, 1 }, { 123, 62, 1 }, { 124, 63, 1 }, { 126, 64, 1 }, { 127, 65, 1 },
	{ 304, 68, 4 }, { 305, 72, 4 }, { 205, 76, 1 }, { 307, 78, 2 }, { 206, 80, 1 }, { 207, 81, 1 },
	{ 208, 82, 1 }, { 130, 83, 1 }, { 129, 84, 1 }, { 309, 85, 1 }, { 308, 86, 1 }, { 310, 88, 4 },
	{ 132, 92, 1 },
};

// Attributes of the option list a port keeps in its image; the others of
// the list go to the engines as they come.
const uint16_t ge_opt_stored[] = { 102, 103, 105, 107, 109, 112, 113, 114, 123, 124, 129, 130, 201, 202, 203, 204,
	205, 206, 207, 208, 302, 303, 304, 305, 307, 308, 309, 310 };
const uint16_t ge_opt_passed[] = { 104, 106, 108, 110, 111, 115, 116, 117, 118, 119, 120, 121, 122, 125, 126, 127,
	128, 131, 132 };
constexpr uint16_t GE_OPT_FLAG_ATTR = 101;
constexpr uint16_t GE_DEVFLAG_OPT = 0x2000;
constexpr uint8_t GE_MEDIA_ETHER = 3;

bool ge_in(const uint16_t *list, size_t n, uint16_t attr)
{
	for (size_t i = 0; i < n; i++)
		if (list[i] == attr)
			return true;
	return false;
}

void ge_opt_store(struct if_pfe_ge_ifd_opts *o, uint16_t attr, uint32_t value)
{
	uint32_t at, width;
	if (!if_pfe_ge_opt_field(attr, &at, &width))
		return;
	if (width == 1)
		o->image[at] = (uint8_t)value;
	else if (width == 2) {
		uint16_t v = (uint16_t)value;
		memcpy(o->image + at, &v, sizeof(v));
	} else
		memcpy(o->image + at, &value, sizeof(value));
}

// The option whose turning on or off sets or clears the device flag 0x2000.
void ge_opt_flag(struct ifd_t *ifd, struct if_pfe_ge_ifd_opts *o, uint8_t value)
{
	const uint8_t old = o->image[3];
	if ((old == 0) != (value == 0) && ifd->ifd_media.ifm_type == GE_MEDIA_ETHER) {
		if (value != 0)
			ifd->ifd_devflags |= GE_DEVFLAG_OPT;
		else
			ifd->ifd_devflags &= (uint16_t)~GE_DEVFLAG_OPT;
	}
	ifd_change(ifd, GE_CHG_FLAGS);
	o->image[3] = value;
}

// Options the port's card may not support: stored anyway (the engine
// decides), with a warning. No channel record here carries the alarm flag.
void ge_opt_support(const struct ifd_t *ifd, const struct attrib_pic_ether_generic *pa, uint16_t attr, uint16_t v)
{
	const char *n = ifd->ifd_name;
	switch (attr) {
	case 105:
		if (v != 0 && !(pa->ether_caps & 0x01))
			log(LOG_WARNING, "%s:MAC learning not supported for this interface\n", n);
		break;
	case 107:
		if (v != 0 && !if_pfe_ge_alarm_capable(ifd))
			log(LOG_WARNING, "%s:ENABLE_ALARM not supported for this interface\n", n);
		break;
	case 123:
		if (v != 0 && !(pa->media_caps & 0x200))
			log(LOG_WARNING, "%s:Auto Speed not supported for this interface\n", n);
		break;
	case 124:
		if (v == 2 && !(pa->media_caps & 0x400))
			log(LOG_WARNING, "%s:Auto MDIX disable not supported for this interface\n", n);
		break;
	case 201:
		if (v != 0 && !(pa->map_caps & 0x08))
			log(LOG_WARNING, "%s: Ingress Rate (%d) limiting not supported for this interface\n", n, (int)v);
		break;
	case 202:
	case 203:
		if (v != 255 && !(pa->map_caps & (attr == 202 ? 0x02 : 0x04)))
			log(LOG_WARNING, "%s: Priority Map (%d) not supported for this interface\n", n, (int)v);
		break;
	case 205:
		if (v != 1 && !(pa->media_caps & 0x2000))
			log(LOG_WARNING, "%s: Configurable mac mode not supported for this interface\n", n);
		break;
	default:
		break;
	}
}

// Options 103 and 204 as the device's capability word lets them be: 0
// once the word is valid without the option's bit.
uint8_t ge_opt_capab(const struct ifd_t *ifd, uint16_t attr, uint8_t v)
{
	const uint16_t cw = ifd->ifd_capab;
	if ((cw & IFD_CAPAB_VALID) && !(cw & (attr == 103 ? IFD_CAPAB_OPT103 : IFD_CAPAB_OPT204)))
		return 0;
	return v;
}

constexpr uint32_t GE_MEDIACAP_OPT204_10G = 0x4000;
constexpr uint64_t GE_SPEED_10G = 10000000000ull;

// Option 204 of an option list: besides the capability word, a card that
// says so takes none on a 10-gigabit port of kind 2.
uint8_t ge_opt204(const struct ifd_t *ifd, const struct attrib_pic_ether_generic *pa, uint8_t v)
{
	if (pa != nullptr && (pa->media_caps & GE_MEDIACAP_OPT204_10G) && ifd->ifd_port_kind == 2 &&
	    ifd->ifd_media.ifm_speed == GE_SPEED_10G)
		v = 0;
	return ge_opt_capab(ifd, 204, v);
}

// The option list: u16 attribute, u16 value an element.
int ge_opt_list(struct ifd_t *ifd, struct if_pfe_ge_ifd_opts *o, const struct if_info_item *item)
{
	const struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	const struct if_pfe_opcodes w = if_pfe_item_opcodes(item);
	int result = 0;
	for (uint32_t i = 0; i < w.n; i++) {
		uint16_t attr, value;
		if_pfe_opcode_at(&w, i, &attr, &value);
		if (attr == GE_OPT_FLAG_ATTR)
			ge_opt_flag(ifd, o, (uint8_t)value);
		else if (ge_in(ge_opt_stored, nitems(ge_opt_stored), attr)) {
			ge_opt_support(ifd, sc->pic_attr, attr, value);
			if (attr == 103)
				value = ge_opt_capab(ifd, attr, (uint8_t)value);
			else if (attr == 204)
				value = ge_opt204(ifd, sc->pic_attr, (uint8_t)value);
			ge_opt_store(o, attr, value);
		}
		else if (ge_in(ge_opt_passed, nitems(ge_opt_passed), attr))
			result = if_msg_set_pass_thru(ifd, attr, (uint8_t)value, GE_PASS_THRU_BOOLEAN);
		else if (attr != 301 && attr != 306)
			log(LOG_WARNING, "%s: Unknown GE TLV opcode %u\n", ifd->ifd_name, (unsigned)attr);
	}
	return result;
}

constexpr uint16_t GE_TPID_DEFAULT = 0x8100;
constexpr uint32_t GE_PORT_TPIDS = 8;

// The port's TPID table: kept in the image; a card with a TPID table gets
// it as a switch ioctl, checked against what the card allows; another
// card takes only the default TPID.
int ge_tpid_table(struct ifd_t *ifd, struct if_pfe_ge_softc *sc, const uint8_t *v, uint32_t len)
{
	if (v == nullptr || len < GE_OPTS_TPID_LEN)
		return EINVAL;
	memcpy(sc->opts.image + GE_OPTS_TPID_AT, v, GE_OPTS_TPID_LEN);
	uint16_t tpid[GE_PORT_TPIDS];
	memcpy(tpid, v, sizeof(tpid));
	const struct attrib_pic_ether_generic *pa = sc->pic_attr;
	if (!(pa->switch_caps & GE_SWITCHCAP_TPIDS)) {
		for (uint16_t t : tpid) {
			if (t != 0 && t != GE_TPID_DEFAULT) {
				log(LOG_WARNING, "%s:tag-protocol-id not configurable on this interface\n", ifd->ifd_name);
				break;
			}
		}
		return 0;
	}
	static const char fn[] = "check_configured_tpids";
	const uint32_t limit = pa->tpid_limit < GE_PORT_TPIDS ? pa->tpid_limit : GE_PORT_TPIDS;
	bool has_default = false;
	int last = -1;
	for (uint32_t i = 0; i < GE_PORT_TPIDS; i++) {
		if (i < limit && (tpid[i] == 0 || tpid[i] == GE_TPID_DEFAULT))
			has_default = true;
		if (tpid[i] != 0 && tpid[i] != GE_TPID_DEFAULT)
			last = (int)i;
	}
	if (!has_default)
		log(LOG_WARNING, "%s: %s: default tpid (0x%x) not configured. pic allows maximum of %d tpids \n",
		    ifd->ifd_name, fn, GE_TPID_DEFAULT, (int)pa->tpid_limit);
	if (last >= 0 && (uint32_t)last >= pa->tpid_limit)
		log(LOG_WARNING, "%s: %s: number of configured tpids exceeds the limit(%d)\n", ifd->ifd_name, fn,
		    (int)pa->tpid_limit);
	uint8_t arg[IF_PFE_IOCTL_PAYLOAD] = {};
	memcpy(arg, v, GE_OPTS_TPID_LEN);
	return if_msg_input_if_ioctl_request(ifd, GE_ESW_TPID_TABLE, arg);
}

// The runs of the option image a whole image replaces, the TPID table
// among them: what the engines' own attributes hold (16, 17, 84, 88-91),
// byte 56 and the padding are the port's and are kept.
struct ge_opt_run {
	uint8_t at, len;
};
constexpr ge_opt_run ge_opt_image_runs[] = {
	{ 0, 16 }, { 18, 1 }, { GE_OPTS_TPID_AT, GE_OPTS_TPID_LEN }, { 52, 4 }, { 57, 9 }, { 68, 9 }, { 78, 6 }, { 85, 2 },
	{ 92, 1 },
};

int ge_opt_image(struct ifd_t *ifd, struct if_pfe_ge_ifd_opts *o, const uint8_t *v, uint32_t len)
{
	if (v == nullptr || len < GE_OPTS_IMAGE_LEN)
		return EINVAL;
	ge_opt_flag(ifd, o, v[3]);
	for (const ge_opt_run &r : ge_opt_image_runs)
		memcpy(o->image + r.at, v + r.at, r.len);
	o->image[6] = ge_opt_capab(ifd, 103, o->image[6]);
	o->image[7] = ge_opt_capab(ifd, 204, o->image[7]);
	return 0;
}

constexpr uint32_t GE_CHG_SNMP = 0x20;
constexpr uint32_t GE_CHG_TLV = 0x2000;
constexpr uint64_t GE_PORT_MEDIA_CTX = 0x1;
constexpr uint32_t GE_MEDIACAP_SPEED_FIXED = 0x20;
constexpr uint32_t GE_MEDIACAP_MODE_FIXED = 0x40;

bool ge_trace(const struct ifd_t *ifd, uint32_t bit) { return (if_pfe_trace_flags(ifd) & bit) != 0; }

// Everything a change is refused for, checked before anything is taken so
// that a refused change leaves the port as the engines know it.
bool ge_hold_changed(const struct ifd_t *ifd, const struct ifd_attrs *a)
{
	return memcmp(a->media.ifm_hold, ifd->ifd_media.ifm_hold, sizeof(a->media.ifm_hold)) != 0;
}

constexpr uint16_t GE_LF_PER_UNIT_SCHED = 0x10, GE_LF_SHARED_SCHED = 0x400, GE_LF_HIER_SCHED = 0x4000,
		   GE_LF_FLEX_TAGGING = 0x800;
constexpr uint32_t GE_PORTCAP_FLEX_TAGGING = 0x20;

// A per-unit scheduler the port cannot have refuses the media change, before
// anything of it is taken.
int ge_linkflags_check(struct ifd_t *ifd, const struct ifd_attrs *a)
{
	if (a->blk == nullptr || !(a->blk->linkflags & GE_LF_PER_UNIT_SCHED) || if_pfe_check_scheduler_legal(ifd))
		return 0;
	log(LOG_WARNING, "%s doesn't support per-unit-scheduler\n", ifd->ifd_name);
	return EOPNOTSUPP;
}

int ge_change_check(struct ifd_t *ifd, const struct if_pfe_ge_softc *sc, const struct ifd_attrs *a)
{
	if (a->mtu == 0 && !ge_hold_changed(ifd, a)) {
		// A change must say the MTU it wants, unless it changes the hold times.
		if (ge_trace(ifd, 0x4))
			log(LOG_CRIT, "%s: Illegal media change (error %d)\n", ifd->ifd_name, EINVAL);
		return EINVAL;
	}
	if (a->lladdr != nullptr && !if_pfe_ge_sdl_ok(a->lladdr)) {
		if (ge_trace(ifd, 0x4))
			log(LOG_CRIT, "%s: Bad media change (error %d)\n", ifd->ifd_name, EINVAL);
		return EINVAL;
	}
	if (a->altaddr != nullptr && !if_pfe_ge_altaddr_ok(a->altaddr)) {
		if (ge_trace(ifd, 0x1))
			log(LOG_ERR, "%s: Bad alt-address change (error %d)\n", ifd->ifd_name, EINVAL);
		return EINVAL;
	}
	if (int err = ge_linkflags_check(ifd, a))
		return err;
	return a->media.ifm_link != 0 ? ge_encaps_allowed(ifd, sc, a->media.ifm_link) : 0;
}

// An SNMP index another device holds is not taken: both would answer to it,
// and the first delete would drop the other's.
int ge_snmp_check(struct ifd_t *ifd, uint32_t id)
{
	if (id == 0 || id == ifd->ifd_snmp_id || ifd_snmp_table == nullptr)
		return 0;
	const void *holder = itable32_lookup(ifd_snmp_table, &id);
	if (holder == nullptr || holder == ifd)
		return 0;
	log(LOG_ERR, "%s: SNMP index %u is another device's\n", ifd->ifd_name, id);
	return EEXIST;
}

// The media fields of the request that differ from the port's: taken,
// with the change bits they cause.
uint32_t ge_media_take(struct ifd_t *ifd, const struct if_pfe_ge_softc *sc, const struct ifd_attrs *a)
{
	struct ifmedia_t *cur = &ifd->ifd_media;
	const struct ifmedia_t *req = &a->media;
	const struct attrib_pic_ether_generic *pa = sc->pic_attr;
	const struct attrib_port_ether_generic *pt = sc->port_attr;
	uint32_t mask = 0;
	if (ge_hold_changed(ifd, a)) {
		memcpy(cur->ifm_hold, req->ifm_hold, sizeof(cur->ifm_hold));
		if_pfe_ge_hold_keep(ifd);
		mask |= GE_CHG_MEDIA;
	}
	if ((pt->flags & GE_PORT_MEDIA_CTX) && req->ifm_opt != cur->ifm_opt) {
		cur->ifm_opt = req->ifm_opt;
		mask |= GE_CHG_MEDIA;
	}
	if (pa->media_caps & GE_MEDIACAP_SPEED_FIXED) {
		if (req->ifm_speed != 0 && req->ifm_speed != cur->ifm_speed)
			log(LOG_CRIT, "%s: Illegal media change: invalid speed\n", ifd->ifd_name);
	} else {
		uint64_t speed = req->ifm_speed != 0 ? req->ifm_speed : pt->speed;
		if (speed != cur->ifm_speed) {
			cur->ifm_speed = speed;
			mask |= GE_CHG_MEDIA;
			// The units' bandwidth is the port's speed.
			ifl_walk(ifd, if_pfe_change_ifl_bandwidth, nullptr);
		}
	}
	if ((pa->media_caps & GE_MEDIACAP_MODE_FIXED) && req->ifm_mode != 0 && req->ifm_mode != sc->default_mode) {
		log(LOG_CRIT, "%s:Illegal media change: invalid mode\n", ifd->ifd_name);
	} else if (!(pa->media_caps & GE_MEDIACAP_MODE_FIXED) && req->ifm_mode != cur->ifm_mode) {
		cur->ifm_mode = req->ifm_mode;
		mask |= GE_CHG_MEDIA;
	}
	uint8_t opt = req->ifm_port_opt != 0 ? req->ifm_port_opt : pt->default_opt;
	if (opt == 0 && pt->opt_clearable == 0)
		opt = cur->ifm_port_opt;
	if (opt != cur->ifm_port_opt) {
		cur->ifm_port_opt = opt;
		mask |= GE_CHG_MEDIA;
	}
	if (a->mtu > pa->max_mtu) {
		log(LOG_CRIT, "%s: Illegal media change. MTU invalid: %d. Max MTU supported on this PIC: %d\n",
		    ifd->ifd_name, (int)a->mtu, (int)pa->max_mtu);
	} else if (a->mtu != 0 && a->mtu != cur->ifm_mtu) {
		cur->ifm_mtu = a->mtu;
		mask |= GE_CHG_MEDIA;
	}
	if (req->ifm_link != 0 && req->ifm_link != cur->ifm_link) {
		cur->ifm_link = req->ifm_link;
		mask |= GE_CHG_MEDIA;
	}
	if (a->blk != nullptr && a->blk->linkflags != ifd->ifd_pfe->media_cfg.linkflags)
		mask |= GE_CHG_MEDIA;
	return mask;
}

// The option flags of a media change: the other scheduler kinds and
// flexible tagging the port cannot have are kept, EOPNOTSUPP the change's
// result (in *later). The word is what the channel code and the queue
// statistics read.
void ge_linkflags_take(struct ifd_t *ifd, const struct if_pfe_ge_softc *sc, uint16_t lf, int *later)
{
	const int porttype = (int)ifd->ifd_media.ifm_porttype;
	if ((lf & GE_LF_SHARED_SCHED) && !if_pfe_check_shared_scheduler_legal(ifd)) {
		log(LOG_WARNING, "%s (porttype %d) doesn't support shared-scheduler\n", ifd->ifd_name, porttype);
		*later = EOPNOTSUPP;
	}
	if ((lf & GE_LF_HIER_SCHED) && !if_pfe_check_hier_scheduler_legal(ifd)) {
		log(LOG_WARNING, "%s (porttype %d) doesn't support hierarchical-scheduler\n", ifd->ifd_name, porttype);
		*later = EOPNOTSUPP;
	}
	if ((lf & GE_LF_FLEX_TAGGING) && !(sc->pic_attr->port_caps & GE_PORTCAP_FLEX_TAGGING)) {
		log(LOG_ERR, "%s (porttype %d) does not support flexible-vlan-tagging \n", ifd->ifd_name, porttype);
		*later = EOPNOTSUPP;
	}
	ifd->ifd_pfe->media_cfg.linkflags = lf;
}

// A new link-level address of the port.
uint32_t ge_lladdr_take(struct ifd_t *ifd, struct if_pfe_ge_softc *sc, const uint8_t *sdl)
{
	const uint8_t *mac = sdl + 12 + sdl[9];
	if (memcmp(mac, sc->lladdr + 12, ETHER_ADDR_LEN) == 0)
		return 0;
	if (ge_trace(ifd, 0x1))
		log(LOG_INFO, "%s: new %6D; previous %6D\n", ifd->ifd_name, mac, ":", sc->lladdr + 12, ":");
	if_pfe_ge_sdl_fill(sc->lladdr, mac);
	return GE_CHG_MAC;
}

// The request's configuration items, applied through the download's walk
// (which hands the Ethernet ones back to if_pfe_ge_ifdconfig_tlv).
int ge_items_apply(struct ifd_t *ifd, const struct ifd_req *req, uint32_t *mask)
{
	if (req->items == nullptr || req->nitems == 0)
		return 0;
	struct if_item_list list = { req->items, req->nitems };
	struct if_info_obj info = { &list, 0, IFI_TYPE_IFD_ITEMS };
	*mask |= GE_CHG_TLV;
	return if_pfe_ifdconfig_tlv(ifd, 0, &info);
}

// The statistics records of the counters the port's card keeps beyond the
// traffic counters. A failure is the change's result, but the change goes
// on without them.
int ge_stats_alloc(struct ifd_t *ifd, const struct if_pfe_ge_softc *sc)
{
	static const char fn[] = "if_pfe_ge_ifdconfig_change";
	struct row {
		uint32_t cap;
		const char *trace, *failed;
		int level;   // of the trace line
		bool (*has)(const struct ifd_pfe *);
		int (*alloc)(struct ifd_pfe *, bool);
	};
	static const row rows[] = {
		{ GE_MEDIACAP_PRECL, "%s: %s precl statistics for ifd(%s)\n",
		    "%s: Failed to allocate precl statistics for ifd(%s)\n", LOG_DEBUG,
		    [](const struct ifd_pfe *r) { return r->precl_stats != nullptr; }, if_pfe_ifd_precl_stats_alloc },
		{ GE_MEDIACAP_MACSEC, "%s: %s macsec statistics for ifd(%s)\n",
		    "%s: Failed to allocate macsec statistics for ifd(%s)\n", LOG_ERR,
		    [](const struct ifd_pfe *r) { return r->macsec_stats != nullptr; }, if_pfe_ifd_macsec_stats_alloc },
	};
	struct ifd_pfe *rec = ifd->ifd_pfe;
	int result = 0;
	for (const row &r : rows) {
		if (!(sc->pic_attr->media_caps & r.cap) || r.has(rec))
			continue;
		if (ge_trace(ifd, 0x1))
			log(r.level, r.trace, fn, "Allocating", ifd->ifd_name);
		if (int e = r.alloc(rec, true)) {
			log(LOG_ERR, r.failed, fn, ifd->ifd_name);
			result = e;
		}
	}
	return result;
}

constexpr uint32_t GE_CFG_TAKEN = 0x5;      // multicast statistics and the bit kept with it
constexpr uint32_t GE_CFG_MCAST = 0x1;
constexpr uint32_t GE_CFG_B5_GIVEN = 0x10, GE_CFG_B5 = 0x20;
// Flags a routing engine that mirrors no master leaves to the engines.
constexpr uint32_t GE_FLAGS_NOT_TAKEN = 0x6000000 | 0x8;

// The settable flags and configuration bits a change asks for: mask bit
// 0x2 when they differ; a change of the multicast-statistics bit makes or
// frees the port's multicast block first.
int ge_flags_check(struct ifd_t *ifd, const struct ifd_req *req, uint32_t *mask)
{
	const uint32_t m = ifd_canset_flags_get(ifd);
	if ((req->dev_flags & m) != (ifd->ifd_flags & m))
		*mask |= GE_CHG_FLAGS;
	if (!req->spec_given)
		return 0;
	struct ifd_pfe *rec = ifd->ifd_pfe;
	uint32_t diff = (rec->mcast_flags ^ req->spec_flags) & GE_CFG_TAKEN;
	if (diff != 0)
		*mask |= GE_CHG_FLAGS;
	if (diff & GE_CFG_MCAST)
		return if_pfe_ifd_mcast_stats_toggle(ifd, "if_pfe_ge_ifdconfig_change", "allocated");
	return 0;
}

// The flags taken (mask bit 0x2 set): whether a bundle member's up or
// down bits changed, which its bundle must hear of.
bool ge_flags_take(struct ifd_t *ifd, const struct ifd_req *req)
{
	uint32_t m = ifd_canset_flags_get(ifd);
	if (!if_platform()->is_rep)
		m &= ~GE_FLAGS_NOT_TAKEN;
	const uint32_t old = ifd->ifd_flags;
	ifd->ifd_flags = (old & ~m) | (req->dev_flags & m);
	struct ifd_pfe *rec = ifd->ifd_pfe;
	if (req->spec_given) {
		rec->mcast_flags = (rec->mcast_flags & ~GE_CFG_TAKEN) | (req->spec_flags & GE_CFG_TAKEN);
		if (req->spec_flags & GE_CFG_B5_GIVEN)
			rec->mcast_flags = (rec->mcast_flags & ~GE_CFG_B5) | GE_CFG_B5_GIVEN | (req->spec_flags & GE_CFG_B5);
	}
	return rec->in_bundle && ((old ^ ifd->ifd_flags) & 0x3) != 0;
}

// A change of the device (op 2), or the first configuration of a new one
// (op 1, which the engines always hear of as a media change): what differs
// from the request is taken and reported as one change.
int if_pfe_ge_ifdconfig_change(struct ifd_t *ifd, int op, const struct ifd_req *req)
{
	struct if_pfe_ge_softc *sc = &reinterpret_cast<struct if_pfe_ge_ifd *>(ifd)->sc;
	const struct ifd_attrs *a = req != nullptr ? req->attrs : nullptr;
	uint32_t mask = op == IFR_ADD ? GE_CHG_MEDIA : 0;
	if (op == IFR_CHANGE && req != nullptr) {
		int err = a != nullptr ? ge_change_check(ifd, sc, a) : 0;
		if (err == 0)
			err = ge_snmp_check(ifd, req->snmp_id);
		if (err)
			return err;
	}
	if (op == IFR_CHANGE && req != nullptr && !if_platform()->is_rep) {
		if (int err = ge_flags_check(ifd, req, &mask))
			return err;
	}
	// A new port takes the encapsulation it is made with, when its card
	// can carry it.
	if (op == IFR_ADD && a != nullptr && a->media.ifm_link != 0) {
		if (int err = ge_encaps_allowed(ifd, sc, a->media.ifm_link))
			return err;
		ifd->ifd_media.ifm_link = a->media.ifm_link;
	}
	const int stats_err = ge_stats_alloc(ifd, sc);
	const uint32_t old_mtu = ifd->ifd_media.ifm_mtu;
	if (a != nullptr && op == IFR_CHANGE) {
		// The one step that can fail for want of memory goes first.
		if (int err = if_pfe_ge_ifd_altaddr_update(ifd, a->altaddr, &mask))
			return err;
		mask |= ge_media_take(ifd, sc, a);
		if (a->lladdr != nullptr)
			mask |= ge_lladdr_take(ifd, sc, a->lladdr);
		if ((mask & GE_CHG_MAC) && stats_err != 0) {
			if (ge_trace(ifd, 0x1))
				log(LOG_ERR, "%s: change failed for mac addr/fam\n", ifd->ifd_name);
			return stats_err;
		}
	} else if (a != nullptr && op == IFR_ADD) {
		if (int err = ge_linkflags_check(ifd, a))
			return err;
		// A new port takes the media it is made with over the defaults:
		// a backup's re-take makes each port with the master's MTU.
		mask |= ge_media_take(ifd, sc, a);
	}
	int opt_err = 0;
	if ((mask & GE_CHG_MEDIA) && a != nullptr && a->blk != nullptr)
		ge_linkflags_take(ifd, sc, a->blk->linkflags, &opt_err);
	const bool tell_bundle = (mask & GE_CHG_FLAGS) != 0 && ge_flags_take(ifd, req);
	uint32_t old_snmp = ifd->ifd_snmp_id;
	if (op == IFR_CHANGE && req != nullptr && req->snmp_id != 0 && req->snmp_id != old_snmp)
		mask |= GE_CHG_SNMP;
	int result = req != nullptr ? ge_items_apply(ifd, req, &mask) : 0;
	if (result == 0)
		result = if_pfe_ge_mac_items(ifd, req);
	if (result == 0)
		result = stats_err;
	if (result == 0)
		result = opt_err;
	// What the items set in the flags word on a replica is the master's
	// to say: the word is the one it sent.
	if (result == 0 && req != nullptr && if_platform()->is_rep && ifd->ifd_flags != req->dev_flags) {
		ifd->ifd_flags = req->dev_flags;
		mask |= GE_CHG_FLAGS;
	}
	if (mask == 0)
		return result;
	if (mask & GE_CHG_SNMP) {
		snmp_ifd_node_delete(old_snmp);
		ifd->ifd_snmp_id = req->snmp_id;
	}
	ifd_change(ifd, mask);
	// A smaller MTU reaches the families too: one left above the port's
	// payload would send what the port no longer carries, and a backup
	// taking the state later would hold the family at the payload.
	if ((mask & (GE_CHG_FLAGS | GE_CHG_MAC)) || (op == IFR_CHANGE && ifd->ifd_media.ifm_mtu < old_mtu))
		ether_ifchange(ifd, mask);
	if (tell_bundle)
		agg_linkstate_ifd_change(ifd);
	return result;
}

} // namespace

namespace {

// The port's Ethernet part and a TLV's value, in either form.
struct if_pfe_ge_softc *ge_tlv_of(struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item,
    const uint8_t **v, uint32_t *len)
{
	if_pfe_tlv_value(tlv, item, v, len);
	return if_pfe_ge_softc_of(ifd);
}

// A shared uplink's remote filters go to its driver; without one there is
// nothing to apply them.
int ge_remote_filter(struct ifd_t *ifd, uint32_t type, const uint8_t *v, uint32_t len)
{
	static const char fn[] = "if_pfe_ge_ifdconfig_tlv";
	const struct if_pfe_sul_drv_apis *sul = if_pfe_drv_sul_get_apis();
	if (sul == nullptr || sul->remote_filter == nullptr) {
		log(LOG_ERR, "%s: %s can't process remote ea filter - shared uplink driver api's NULL\n", fn, ifd->ifd_name);
		return EOPNOTSUPP;
	}
	if (ge_trace(ifd, 0x2) && type == GE_PC_REMOTE_FILTER_OP && v != nullptr && len >= 20)
		log(LOG_DEBUG, "%s: %s process remote filter op %d for qvx %d, count: add %d  del %d\n", fn, ifd->ifd_name,
		    (int)v[0], (int)be16dec(v + 2), (int)be32dec(v + 8), (int)be32dec(v + 16));
	int e = sul->remote_filter(ifd, type, v, len);
	if (e != 0)
		log(LOG_ERR, "%s shared uplink process remote filter err(%d)\n", ifd->ifd_name, e);
	return e;
}

// Item 332: on the products that send it, the index of the bundle it
// names (0 for an empty or unknown name).
constexpr uint32_t GE_AGG_PARENT_PRODUCTS[] = { 85, 90, 165 };

int ge_agg_parent(struct ifd_t *ifd, struct if_pfe_ge_softc *sc, const uint8_t *v, uint32_t len)
{
	bool sent = false;
	for (uint32_t p : GE_AGG_PARENT_PRODUCTS)
		sent |= qzv_product_type == p;
	if (!sent)
		return 0;
	const uint32_t n = v != nullptr ? (uint32_t)strnlen(reinterpret_cast<const char *>(v), len) : 0;
	const struct ifd_t *parent = n != 0 ? ifd_find(reinterpret_cast<const char *>(v), n) : nullptr;
	(void)ifd;
	sc->agg_parent_index = parent != nullptr ? parent->ifd_index : 0;
	return 0;
}

} // namespace

int if_pfe_ge_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item)
{
	const uint8_t *v;
	uint32_t len;
	struct if_pfe_ge_softc *sc = ge_tlv_of(ifd, tlv, item, &v, &len);
	if (sc == nullptr)
		return EINVAL;
	struct if_pfe_ge_cfg_items *c = &sc->cfg_items;
	switch (type) {
	case GE_ITEM_CLKSYNC_INFO:
		if (len < 1)
			return EINVAL;
		c->clksync_info = v[0];
		return 0;
	case GE_ITEM_CLKSYNC_CAPAB:
		if (len < 1) {
			log(LOG_ERR, "%s: Failed to find Synchronous Ethernet Capability TLV for IFD %s\n",
			    "if_pfe_ge_ifdconfig_tlv", ifd->ifd_name);
			return EINVAL;
		}
		c->clksync_capab = v[0];
		return 0;
	case GE_ITEM_PICSET:
		if (len < sizeof(c->picset))
			return EINVAL;
		memcpy(c->picset, v, sizeof(c->picset));
		c->has_picset = 1;
		return 0;
	case GE_ITEM_OPTION_LIST:
		return ge_opt_list(ifd, &sc->opts, item);
	case GE_ITEM_OPTIONS:
		return ge_opt_image(ifd, &sc->opts, v, len);
	case GE_ITEM_ESI:
		if (v == nullptr || len < sizeof(struct if_pfe_ge_esi)) {
			log(LOG_ERR, "%s: Failed to find ESI info TLV for IFD %s\n", "if_pfe_ge_ifdconfig_tlv", ifd->ifd_name);
			return 0;
		}
		return if_pfe_ge_esi_info(ifd, &sc->opts, v);
	case GE_DEVINFO_CFG_BLOCK:
	case GE_DEVINFO_CFG_BLOCK2: {
		uint8_t *block = type == GE_DEVINFO_CFG_BLOCK ? sc->cfg_block : sc->cfg_block2;
		const uint32_t want = type == GE_DEVINFO_CFG_BLOCK ? GE_CFG_BLOCK_LEN : GE_CFG_BLOCK2_LEN;
		if (v == nullptr || len < want)
			return EINVAL;
		memcpy(block, v, want);
		return 0;
	}
	case IF_INFO_GE_SAFILTER:
	case IF_INFO_GE_EAFILTER:
		// Taken with the request's MAC items once the walk is done.
		return 0;
	case GE_ITEM_AGG_CHILD: {
		uint16_t o;
		if (v == nullptr || len < sizeof(o))
			return EINVAL;
		memcpy(&o, v, sizeof(o));
		sc->agg_child_opts = o;
		return 0;
	}
	case GE_ITEM_PPFEID:
	case GE_ITEM_FPC_I2C: {
		uint16_t id;
		if (v == nullptr || len < sizeof(id)) {
			log(type == GE_ITEM_PPFEID ? LOG_INFO : LOG_ERR,
			    type == GE_ITEM_PPFEID ? "%s: Failed to find vnode ppfeid TLV for IFD %s\n"
						   : "%s: Failed to find FPC_I2C_TLV for IFD %s\n",
			    "if_pfe_ge_ifdconfig_tlv", ifd->ifd_name);
			return 0;
		}
		memcpy(&id, v, sizeof(id));
		if (type == GE_ITEM_FPC_I2C) {
			ifd->ifd_media.ifm_card_id = id;
			return 0;
		}
		sc->vnode_ppfeid = id;
		log(LOG_WARNING, "%s: get tlv ppfeid %d", "if_pfe_ge_ifdconfig_tlv", (int)id);
		return 0;
	}
	case GE_ITEM_LACP_OPTS:
		return if_pfe_ge_lacp_item(ifd, v, len, item != nullptr && item->rec_len != 0);
	case GE_ITEM_BFD_STATE:
		if (v == nullptr || len < 1)
			return EINVAL;
		return if_pfe_ge_update_bfd_port_state(ifd, nullptr, nullptr, v[0], nullptr);
	case GE_ITEM_TPIDS:
		return ge_tpid_table(ifd, sc, v, len);
	case GE_ITEM_AUTOCONF:
		// The routing socket holds the record by reference.
		return if_pfe_ge_autoconf_item(ifd, v, len, item != nullptr && item->by_ref);
	case GE_ITEM_PM_INST:
		if (v == nullptr || len < GE_PM_INST_LEN)
			return EINVAL;
		if (sc->opts.pm_inst == nullptr) {
			sc->opts.pm_inst = static_cast<uint8_t *>(malloc(GE_PM_INST_LEN, M_IFDEVICE, M_NOWAIT | M_ZERO));
			if (sc->opts.pm_inst == nullptr)
				return ENOMEM;
		}
		memcpy(sc->opts.pm_inst, v, GE_PM_INST_LEN);
		return 0;
	case IFTLV_STP_INFO:
		return if_pfe_ifd_stp_tlv(ifd, v, len, "if_pfe_ge_ifdconfig_tlv", "%s: IFD %s associated with STP index %u\n");
	case GE_ITEM_SONET_J1_PATH:
	case GE_ITEM_SONET_OPTIONS:
	case GE_ITEM_SONET_TRIG:
	case 8:
		// The framing's own: a port's media layer takes them.
		if ((sc->port_attr->flags & GE_PORT_MEDIA_LAYER) && ifd->ifd_pfe->media != nullptr)
			return if_pfe_media_config_tlv(type, item != nullptr ? static_cast<const void *>(item) : tlv,
			    ifd->ifd_pfe->media, ifd, nullptr);
		log(LOG_ERR, "%s %s\n", "if_pfe_ge_ifdconfig_tlv", "SONET config valid only in WAN mode");
		return 0;
	case GE_ITEM_REMOTE_FILTERS:
		return ge_remote_filter(ifd, type, v, len);
	case GE_ITEM_AGG_PARENT:
		return ge_agg_parent(ifd, sc, v, len);
	case 4:
		return 0;
	default:
		// No port here has an OTN framing to take its items.
		if (ge_item_is_otn(type))
			return 0;
		log(LOG_WARNING, "%s: Unknown TLV type %u\n", "if_pfe_ge_ifdconfig_tlv", (unsigned)type);
		return 0;
	}
}

// The device's own configuration: add and change, and its delete.
int if_pfe_ge_ifdconfig(struct ifd_t *ifd, int op, void *request)
{
	switch (op) {
	case IFR_ADD:
	case IFR_CHANGE:
		return if_pfe_ge_ifdconfig_change(ifd, op, static_cast<const struct ifd_req *>(request));
	case IFR_DELETE: {
		int err = if_pfe_ifdconfig_delete(ifd);
		if (err == 0)
			if_pfe_ge_ifd_free(reinterpret_cast<struct if_pfe_ge_ifd *>(ifd));
		return err;
	}
	case 4:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}


uint8_t lacp_system_mac[6];
uint16_t lacp_system_priority;

int if_pfe_ge_ifd_lacp_portoptions_tlv(struct ifd_t *ifd, const uint8_t options[GE_LACP_OPTS_LEN])
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr || options == nullptr)
		return EINVAL;
	memcpy(sc->lacp_opts, options, GE_LACP_OPTS_LEN);
	// A member's options are the LACP daemon's report of it.
	if (lacp_in_userspace != 0)
		if (struct ifd_t *bundle = ae_parent_of(ifd))
			if (struct ae_cifd_t *port = lacp_member_of_port(bundle, ifd)) {
				struct lacp_port_options o;
				memcpy(&o, options, sizeof(o));
				lacp_update_state_userspace(port->aggr, port, &o);
			}
	if (if_platform()->is_rep) {
		memcpy(lacp_system_mac, options + 16, sizeof(lacp_system_mac));
		memcpy(&lacp_system_priority, options + 14, sizeof(lacp_system_priority));
		// A backup mirrors the master's LACP of a member.
		if (struct ifd_t *bundle = ae_parent_of(ifd))
			if (struct ae_cifd_t *port = lacp_member_of_port(bundle, ifd)) {
				struct lacp_port_options o;
				memcpy(&o, options, sizeof(o));
				lacp_update_slave_state(port->aggr, port, &o);
			}
	}
	return 0;
}

int if_pfe_ge_lacp_item(struct ifd_t *ifd, const uint8_t *v, uint32_t len, bool decoded)
{
	static_assert(offsetof(lacp_port_options_rec, lacp_port_opt36) == GE_LACP_FIXED_LEN);
	uint8_t rec[GE_LACP_OPTS_LEN] = {};
	// The decoded record ends in the byte string's reference, which is
	// not kept; the raw record is kept whole.
	const uint32_t want = decoded ? (uint32_t)sizeof(lacp_port_options_rec) : GE_LACP_OPTS_LEN;
	if (v == nullptr || len < want)
		return EINVAL;
	memcpy(rec, v, decoded ? GE_LACP_FIXED_LEN : GE_LACP_OPTS_LEN);
	return if_pfe_ge_ifd_lacp_portoptions_tlv(ifd, rec);
}

const char *bfd_state_to_string(uint8_t state)
{
	switch (state) {
	case BFD_STATE_UP: return "UP";
	case BFD_STATE_DOWN: return "DOWN";
	case BFD_STATE_INIT_UP: return "INIT_UP";
	case BFD_STATE_INIT_DOWN: return "INIT_DOWN";
	default: return "INVALID_STATE";
	}
}

int if_pfe_ge_update_bfd_port_state(struct ifd_t *ifd, void *, struct ifd_t *, uint8_t state, uint32_t *)
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr)
		return EINVAL;
	// A member of a bundle with micro-BFD takes it; any other port keeps
	// it for the bundle it joins.
	const int taken = ae_mbfd_port_state(ifd, state);
	if (taken < 0)
		return -taken;
	if (taken == 0)
		sc->bfd_state = state;
	return 0;
}

namespace {

constexpr uint32_t GE_ALTADDR_MIN = 100;
constexpr uint8_t GE_ALTADDR_FAMILY = 18;
constexpr uint8_t GE_ALTADDR_MARK = 0xA1;

} // namespace

bool if_pfe_ge_altaddr_ok(const uint8_t *block)
{
	return block[0] >= GE_ALTADDR_MIN && block[1] == GE_ALTADDR_FAMILY && block[8] == GE_ALTADDR_MARK;
}

int if_pfe_ge_ifd_altaddr_update(struct ifd_t *ifd, const uint8_t *block, uint32_t *mask)
{
	uint8_t *kept = ifd->ifd_altaddr;
	if (block == nullptr) {
		if (kept != nullptr) {
			free(kept, M_IFDEVICE);
			ifd->ifd_altaddr = nullptr;
			*mask |= GE_CHG_ALTADDR;
		}
		return 0;
	}
	if (!if_pfe_ge_altaddr_ok(block)) {
		if (ge_trace(ifd, 0x1))
			log(LOG_ERR, "%s: Bad alt-address change (error %d)\n", ifd->ifd_name, EINVAL);
		return EINVAL;
	}
	uint32_t len = block[0];
	if (kept != nullptr && kept[0] == len && memcmp(kept, block, len) == 0)
		return 0;
	// A kept block at least as long is reused; the old length byte tells
	// how long it is.
	if (kept == nullptr || kept[0] < len) {
		if (kept != nullptr)
			free(kept, M_IFDEVICE);
		ifd->ifd_altaddr = nullptr;
		kept = static_cast<uint8_t *>(malloc(len, M_IFDEVICE, M_WAITOK | M_ZERO));
		if (kept == nullptr)
			return ENOMEM;
		ifd->ifd_altaddr = kept;
	}
	memcpy(kept, block, len);
	*mask |= GE_CHG_ALTADDR;
	return 0;
}

void if_pfe_ge_hold_keep(struct ifd_t *ifd)
{
	if (ifd->ifd_pfe == nullptr)
		return;
	ifd->ifd_pfe->media_cfg.up_hold = ifd->ifd_media.ifm_hold[0];
	ifd->ifd_pfe->media_cfg.down_hold = ifd->ifd_media.ifm_hold[1];
}

bool if_pfe_ge_opt_field(uint16_t attr, uint32_t *at, uint32_t *width)
{
	for (const ge_opt_row &r : ge_opt_rows) {
		if (r.attr == attr) {
			*at = r.at;
			*width = r.width;
			return true;
		}
	}
	return false;
}

namespace {

const char *ge_esi_mode_name(uint8_t mode)
{
	static const char *const names[] = { "Single-homed", "Single-active", "All-active" };
	return mode < nitems(names) ? names[mode] : "Invalid-mode";
}

} // namespace

int if_pfe_ge_esi_info(struct ifd_t *ifd, struct if_pfe_ge_ifd_opts *opts, const uint8_t value[11])
{
	static const uint8_t zero[GE_ESI_LEN] = {};
	if (memcmp(value, zero, GE_ESI_LEN) == 0) {
		if (opts->esi != nullptr)
			free(opts->esi, M_IFDEVICE);
		opts->esi = nullptr;
		return 0;
	}
	if (opts->esi == nullptr) {
		opts->esi = static_cast<struct if_pfe_ge_esi *>(malloc(sizeof(struct if_pfe_ge_esi), M_IFDEVICE, M_NOWAIT | M_ZERO));
		if (opts->esi == nullptr)
			return ENOMEM;
	}
	memset(opts->esi, 0, sizeof(*opts->esi));
	memcpy(opts->esi->esi, value, GE_ESI_LEN);
	opts->esi->mode = value[GE_ESI_LEN];
	if (ge_trace(ifd, 0x1)) {
		static char buf[45];
		char *p = buf;
		for (uint32_t i = 0; i < GE_ESI_LEN; i++)
			p += snprintf(p, buf + 30 - p, i == 0 ? "%02x" : ":%02x", value[i]);
		log(LOG_DEBUG, "%s: Got ESI Info on %s, esi:%s, mode:%s\n", "if_pfe_ge_esi_info", ifd->ifd_name, buf,
		    ge_esi_mode_name(opts->esi->mode));
	}
	return 0;
}

namespace {

constexpr uint32_t GE_PC_OPT_CHANGE = 0x2001;
constexpr uint32_t GE_PC_DEV_CHANGE = 0xF;
constexpr uint32_t GE_PC_STATE_CHANGE = 3;
constexpr uint32_t GE_VLAN_IDS = 4096;

// Attributes a point change may set, and only these.
const uint16_t ge_pc_attrs[] = { 110, 111, 115, 116, 117, 118, 119, 121, 122, 126, 127, 132, 302, 303, 307 };

// The LLDP bit (attribute 125) and the OAM CFM option (111) carry in bit 1
// whether their destination filters follow: LLDP's by bit 0, CFM's by bit 3.
constexpr uint16_t GE_OPT_LLDP = 125, GE_OPT_CFM = 111;
constexpr uint16_t GE_OPT_FILTERS = 0x2;

int ge_pc_opt_list(struct ifd_t *ifd, struct if_pfe_ge_ifd_opts *o, const struct if_info_item *item, uint32_t *mask)
{
	const struct if_pfe_opcodes w = if_pfe_item_opcodes(item);
	int result = 0;
	auto filters = [&](uint8_t group, bool on) {
		int e = if_pfe_ge_da_group(ifd, group, on);
		if (result == 0)
			result = e;
	};
	for (uint32_t i = 0; i < w.n; i++) {
		uint16_t attr, value;
		if_pfe_opcode_at(&w, i, &attr, &value);
		if (attr == GE_OPT_LLDP) {
			if (o->image[61] != (value & 1)) {
				o->image[61] = value & 1;
				*mask |= GE_PC_OPT_CHANGE;
			}
			if (value & GE_OPT_FILTERS)
				filters(GE_DA_LLDP, (value & 0x1) != 0);
			continue;
		}
		uint32_t at, width;
		if (!ge_in(ge_pc_attrs, nitems(ge_pc_attrs), attr) || !if_pfe_ge_opt_field(attr, &at, &width)) {
			log(LOG_ERR, "pointchange for TLV type %08x opcode %08x not supported on IFD %s\n", 0x20u,
			    (unsigned)attr, ifd->ifd_name);
			continue;
		}
		uint32_t cur = 0;
		memcpy(&cur, o->image + at, width);
		const uint32_t want = width == 1 ? (uint8_t)value : value;
		if (cur != want) {
			ge_opt_store(o, attr, value);
			*mask |= GE_PC_OPT_CHANGE;
		}
		if (attr == GE_OPT_CFM && (value & GE_OPT_FILTERS))
			filters(GE_DA_CFM, (value & 0x8) != 0);
	}
	return result;
}

// The IPv6 all-multicast filter: one prefix covering every IPv6 multicast
// address, on with a value byte of 1.
int ge_pc_v6_allmcast(struct ifd_t *ifd, uint32_t type, const uint8_t *v, uint32_t len)
{
	static const char fn[] = "if_pfe_ge_ethv6_allmcast_tlv";
	if (type != GE_PC_V6_ALLMCAST) {
		log(LOG_ERR, "%s: IFD %s: Invalid TLV type - Actual %d, Expected %d\n", fn, ifd->ifd_name, (int)type,
		    (int)GE_PC_V6_ALLMCAST);
		return EINVAL;
	}
	if (v == nullptr || len < 1) {
		log(LOG_ERR, "%s: IFD %s: Short length TLV - Actual %d, Expected %zd\n", fn, ifd->ifd_name, (int)(len + 4),
		    (size_t)5);
		return EINVAL;
	}
	int err = if_pfe_ge_da_group(ifd, GE_DA_V6_ALLMCAST, v[0] == 1);
	if (err != 0)
		log(LOG_ERR, "%s: IFD %s: Unexpected TLV type %d - error %d\n", fn, ifd->ifd_name, (int)type, err);
	return err;
}

// One chunk of the bulk-unit bitmap; the chunk that reaches the end of the
// VLAN ids is the last.
int ge_pc_bulk_ifl(struct ifd_t *ifd, struct if_pfe_ge_ifd_opts *o, const uint8_t *v, uint32_t len)
{
	struct if_pfe_ge_bulk_ifl_chunk c;
	if (v == nullptr || len < sizeof(c)) {
		log(LOG_ERR, "%s:Invalid BULK IFL TLV Message: %d\n", ifd->ifd_name, (int)len);
		return EINVAL;
	}
	memcpy(&c, v, sizeof(c));
	const uint32_t s = c.start_vlan;
	if (s > GE_VLAN_IDS) {
		log(LOG_ERR, "%s:Invalid BULK IFL TLV Message: %d\n", ifd->ifd_name, (int)s);
		return EINVAL;
	}
	log(LOG_DEBUG, "%s: -TLV type for IFD %s is %d Line: %d, start_vlan: %d\n", "if_pfe_ge_ifdpointchange_tlv",
	    ifd->ifd_name, (int)GE_ITEM_BULK_IFL, 10082, (int)s);
	if (o->bulk_ifl == nullptr) {
		o->bulk_ifl = static_cast<uint8_t *>(malloc(GE_BULK_IFL_LEN, M_IFDEVICE, M_NOWAIT | M_ZERO));
		if (o->bulk_ifl == nullptr)
			return ENOMEM;
	}
	o->bulk_ifl_last = 0;
	if (s == GE_VLAN_IDS) {
		memset(o->bulk_ifl, 0, GE_BULK_IFL_LEN);
	} else if (s + 8 * GE_BULK_CHUNK_LEN < GE_VLAN_IDS) {
		memcpy(o->bulk_ifl + s / 8, c.bitmap, GE_BULK_CHUNK_LEN);
	} else {
		memcpy(o->bulk_ifl + s / 8, c.bitmap, (GE_VLAN_IDS - s) / 8);
		o->bulk_ifl_last = 1;
	}
	return 0;
}

template <typename T> bool ge_take(T *field, T value, uint32_t *mask, uint32_t bits)
{
	if (*field == value)
		return false;
	*field = value;
	*mask |= bits;
	return true;
}

} // namespace

int if_pfe_ge_ifdpointchange_tlv(const uint8_t *tlv, uint32_t type, struct ifd_t *ifd, const struct if_pc_req *,
    const struct if_info_item *item, uint32_t *mask)
{
	const uint8_t *v;
	uint32_t len;
	struct if_pfe_ge_softc *sc = ge_tlv_of(ifd, tlv, item, &v, &len);
	if (sc == nullptr)
		return EINVAL;
	if (ge_item_is_otn(type))
		return 0;
	switch (type) {
	case GE_PC_REMOTE_FILTER_OP:
		return ge_remote_filter(ifd, type, v, len);
	case GE_ITEM_OPTION_LIST:
		return ge_pc_opt_list(ifd, &sc->opts, item, mask);
	case GE_DEVINFO_CFG_BLOCK2:
		if (v == nullptr || len < GE_CFG_BLOCK2_LEN)
			return EINVAL;
		memcpy(sc->cfg_block2, v, GE_CFG_BLOCK2_LEN);
		return 0;
	case GE_ITEM_CLKSYNC_INFO:
	case GE_ITEM_CLKSYNC_CAPAB:
		if (v == nullptr || len < 1)
			return EINVAL;
		(void)ge_take(type == GE_ITEM_CLKSYNC_INFO ? &sc->cfg_items.clksync_info : &sc->cfg_items.clksync_capab,
		    v[0], mask, GE_PC_DEV_CHANGE);
		return 0;
	case GE_ITEM_PPFEID: {
		uint16_t id;
		if (v == nullptr || len < sizeof(id))
			return EINVAL;
		memcpy(&id, v, sizeof(id));
		(void)ge_take(&sc->vnode_ppfeid, id, mask, GE_PC_DEV_CHANGE);
		return 0;
	}
	case GE_ITEM_DCBX: {
		// kept for the engines, which alone read the value
		dcbx_info_tlv_rec d;
		if (v == nullptr || len < sizeof(d))
			return EINVAL;
		memcpy(&d, v, sizeof(d));
		sc->opts.dcbx_info = d.dcbx_info;
		sc->opts.dcbx_info_set = 1;
		*mask |= GE_PC_STATE_CHANGE;
		return 0;
	}
	case GE_ITEM_BULK_IFL:
		return ge_pc_bulk_ifl(ifd, &sc->opts, v, len);
	case GE_ITEM_FPC_I2C: {
		uint16_t id;
		if (v == nullptr || len < sizeof(id))
			return EINVAL;
		memcpy(&id, v, sizeof(id));
		ifd->ifd_media.ifm_card_id = id;
		log(LOG_ERR, "%s: Changed fpc_i2c_id to 0x%x\n", ifd->ifd_name, (unsigned)id);
		return 0;
	}
	case GE_ITEM_ESI:
		if (v == nullptr || len < sizeof(struct if_pfe_ge_esi))
			return EINVAL;
		return if_pfe_ge_esi_info(ifd, &sc->opts, v);
	case GE_ITEM_LACP_OPTS:
		return if_pfe_ge_lacp_item(ifd, v, len, item != nullptr && item->rec_len != 0);
	case GE_ITEM_BFD_STATE: {
		struct ifd_t *bundle = ae_parent_of(ifd);
		if (bundle == nullptr || v == nullptr || len < 1) {
			log(LOG_ERR, "%s: MBFD-STATE: pifd(%s) cifd(%s)\n", "if_pfe_ge_ifdpointchange_tlv",
			    bundle != nullptr ? bundle->ifd_name : "null", ifd->ifd_name);
			return EINVAL;
		}
		return if_pfe_ge_update_bfd_port_state(ifd, nullptr, bundle, v[0], mask);
	}
	case GE_PC_V6_ALLMCAST:
		if (tlv != nullptr)
			return ge_pc_v6_allmcast(ifd, type, v, len);
		[[fallthrough]];
	default:
		// What every device takes (a filter apply), else not supported.
		return ifd_ifd_pointchange_tlv(ifd, type, item != nullptr ? static_cast<const uint8_t *>(item->data) : v,
		    item != nullptr ? if_pc_item_len(item) : len, item != nullptr, mask);
	}
}

int if_pfe_ge_ifdpointchange(struct ifd_t *ifd, int op, void *request)
{
	const struct if_pc_req *pc = static_cast<const struct if_pc_req *>(request);
	if (ifd == nullptr || pc == nullptr)
		return EINVAL;
	if (int e = if_pfe_pc_flags_only(ifd, pc, ether_ifdpointchange_flag))
		return e;
	uint32_t mask = 0;
	if (int e = if_pfe_pc_each_tlv(ifd, pc, &mask, if_pfe_ge_ifdpointchange_tlv))
		return e;
	if (mask != 0)
		ifd_change(ifd, mask);
	return 0;
}
