// The demux device: one pseudo device of the routing engine whose units
// demultiplex an underlying unit's traffic by source prefix. Its own
// configuration is the download's generic device change.
//
// Locks: Giant, like the rest of the interface download.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/media/if_ether.h"
#include "sys/mbuf.h"
#include "sys/netpfe/ifdl/if_pfe_demux.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_ifl.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "schema/demux.h"
#include "schema/info.h"
#include "sys/sys/endian.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/peer/pfe_modevent.h"
#include "sys/sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);

struct ifd_add_entry ifd_add_if_pfe_demux;

namespace {

constexpr uint16_t DEMUX_PORTTYPE = 107;
constexpr uint8_t DEMUX_FPC = 255;
constexpr uint32_t DEMUX_STAT_TLV_LEN = 10572;
constexpr uint32_t DEMUX_MTU = 1500;
constexpr uint16_t DEMUX_TLV_SEND_MASK = 5;

int if_pfe_demux_ifdconfig_tlv(uint32_t, struct ifd_t *ifd, const uint8_t *, const struct if_info_item *)
{
	log(LOG_WARNING, "if_pfe_demux: No TLV to config for Demux ifd (%s)\n", ifd != nullptr ? ifd->ifd_name : "");
	return EINVAL;
}

int demux_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg);
int if_pfe_demux_iflupdate(struct ifl_t *ifl, void *peerp, int op);
int if_pfe_demux_linfo(int op, struct ifl_t *ifl, struct iff_info_builder *b);
int demux_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *varg);
int demux_input(struct ifl_t *ifl, struct mbuf *m);
int if_pfe_demux_output(struct ifd_t *ifd, struct mbuf *m);
int demux_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
int if_pfe_demux_mnh_attach(struct ifl_t *ifl, void *scratch, struct rnh_t *new_nh, struct rnh_t *old_nh);
int if_pfe_demux_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *req);
int if_pfe_demux_iffpointchange(struct ifd_t *ifd, struct iff_t *iff, int op, void *req);
int if_pfe_demux_stat(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st);
int if_pfe_demux_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req);
int send_prefixes(struct ifl_t *ifl, struct demux_ifl *d, bool v6, struct pfe_peer_t *peer);
int below(const char *fn, struct ifl_t *ifl, int absent, int missing, struct ifl_t **out, bool name_index);
int delegate_iflconfig(const char *fn, struct ifl_t *ifl, int op, void *varg, int absent, int missing);
extern struct ifl_t *demux_cur_uifl;

int if_pfe_demux_ifdstat_ipc(struct ifd_t *, const uint8_t *, int) { return 0; }

int if_pfe_demux_iflstat_ipc(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *msg, int slot)
{
	struct ifd_t *own = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (own == nullptr || own == ifd || own->ifd_pfe == nullptr || own->ifd_pfe->driver == nullptr ||
	    own->ifd_pfe->driver->iflstat_ipc == nullptr || own->ifd_pfe->driver->iflstat_ipc == if_pfe_demux_iflstat_ipc)
		return 0;
	return own->ifd_pfe->driver->iflstat_ipc(own, ifl, msg, slot);
}

const struct if_pfe_driver if_pfe_demux_driver = { if_pfe_demux_ifdconfig_tlv, if_pfe_demux_ifdstat_ipc, if_pfe_demux_iflstat_ipc };

// The device has no message rows of its own.
const struct if_pfe_msg_desc if_pfe_demux_msg_block[] = { { 0, 0, nullptr } };

void demux_free(struct ifd_t *ifd)
{
	if (ifd->ifd_pfe != nullptr)
		free(ifd->ifd_pfe, M_DEVBUF);
	if_pfe_ifd_stats_free(ifd);
	free(ifd, M_DEVBUF);
}

// The demux hooks while the device's units are demux units; an
// encapsulation whose media takes the units (Frame Relay, ATM, PPP and the
// like) installs its own, and a demux hook it leaves would take that
// media's units for demux ones.
void demux_hooks(struct ifd_t *ifd)
{
	const bool media = ifd->ifd_iflconfig != nullptr && ifd->ifd_iflconfig != demux_iflconfig;
	auto slot = [media](auto &hook, auto fn) {
		if (media && hook == fn)
			hook = nullptr;
		else if (!media && hook == nullptr)
			hook = fn;
	};
	slot(ifd->ifd_iflconfig, demux_iflconfig);
	slot(ifd->ifd_iffconfig, demux_iffconfig);
	slot(ifd->ifd_ifl_update, if_pfe_demux_iflupdate);
	slot(ifd->ifd_iflitems, if_pfe_demux_linfo);
	slot(ifd->ifd_input, demux_input);
	slot(ifd->ifd_output, if_pfe_demux_output);
	slot(ifd->ifd_iffinfo, demux_iffinfo);
	slot(ifd->ifd_mnh_attach, if_pfe_demux_mnh_attach);
	slot(ifd->ifd_iflpointchange, if_pfe_demux_iflpointchange);
	slot(ifd->ifd_iffpointchange, if_pfe_demux_iffpointchange);
}

int if_pfe_demux_ifdconfig(struct ifd_t *ifd, int op, void *request)
{
	switch (op) {
	case IFR_ADD:
		return EINVAL;
	case IFR_CHANGE: {
		int e = if_pfe_ifdconfig_change(ifd, op, static_cast<const struct ifd_req *>(request));
		demux_hooks(ifd);
		return e;
	}
	case IFR_DELETE: {
		int err = if_pfe_ifdconfig_delete(ifd);
		if (err == 0)
			demux_free(ifd);
		return err;
	}
	case 4:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int if_pfe_demux_ifd_add(const char *name, uint32_t len, void *argp)
{
	auto *arg = static_cast<struct ifd_add_arg *>(argp);
	const struct ifd_req *req = arg->req;
	const struct ifd_attrs *a = req->attrs;
	if (a == nullptr)
		return EINVAL;
	const struct ifmedia_t *m = &a->media;
	if (m->ifm_fpc_slot != DEMUX_FPC) {
		log(LOG_CRIT, "if_pfe_demux: Add attempted with bad nic %d/n", (int)m->ifm_fpc_slot);
		return EINVAL;
	}
	if (a->pic_slot != 0) {
		log(LOG_CRIT, "if_pfe_demux: Add attempted with bad pic %d/n", (int)a->pic_slot);
		return EINVAL;
	}
	if (m->ifm_porttype != DEMUX_PORTTYPE) {
		log(LOG_CRIT, "if_pfe_demux: Add attempted with unknown port type\n");
		return EINVAL;
	}
	if (len == 0 || len > IFD_NAMELEN)
		return EINVAL;
	auto *ifd = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (ifd == nullptr)
		return ENOMEM;
	if (int e = if_pfe_ifd_attach(ifd, &if_pfe_demux_driver)) {
		demux_free(ifd);
		return e;
	}
	ifd->ifd_pfe->stat_tlv_len = DEMUX_STAT_TLV_LEN;
	const bool rep = if_platform()->is_rep != 0;
	ifd->ifd_flags = rep ? req->dev_flags : 0x10;
	struct ifmedia_t *md = &ifd->ifd_media;
	md->ifm_type = 2;
	md->ifm_link = 0;
	md->ifm_addrlen = 1;
	md->ifm_mode = 2;
	md->ifm_opt = 1;
	md->ifm_mtu = m->ifm_mtu != 0 ? m->ifm_mtu : DEMUX_MTU;
	md->ifm_speed = 0;
	md->ifm_porttype = DEMUX_PORTTYPE;
	md->ifm_fpc_slot = DEMUX_FPC;
	md->ifm_pic_slot = 0;
	md->ifm_nqueues = m->ifm_nqueues;
	ifd->ifd_ifdconfig = if_pfe_demux_ifdconfig;
	ifd->ifd_devinfo = if_pfe_demux_devinfo;
	ifd->ifd_statsop = if_pfe_demux_stat;
	demux_hooks(ifd);
	memcpy(ifd->ifd_name, name, len);
	ifd->ifd_snmp_id = req->snmp_id;
	if (rep)
		ifd->ifd_index = req->index;
	// The device's queue counters, which its reads carry.
	if (md->ifm_nqueues != 0) {
		if (int e = if_pfe_ifd_qstats_setup(ifd, md->ifm_nqueues, 0, 0)) {
			demux_free(ifd);
			return e;
		}
	}
	if (ifd_attach(ifd) != 0) {
		demux_free(ifd);
		return ENOMEM;
	}
	// The first configuration is a change like any later one.
	int err = ifd->ifd_ifdconfig(ifd, IFR_CHANGE, const_cast<struct ifd_req *>(req));
	if (err) {
		ifd_detach(ifd);
		demux_free(ifd);
		return err;
	}
	if (if_pfe_trace_flags(ifd) & 0x2)
		log(LOG_DEBUG, "%s: Added nic %d, pic %d port %d, chan %d, type %d\n", "if_pfe_demux_ifd_add", 255, 0, 0, 0,
		    (int)DEMUX_PORTTYPE);
	arg->ifd = ifd;
	return 0;
}

// ---- units

bool traced(const struct ifd_t *ifd) { return (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG) != 0; }
const char *dname(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }

const if_pfe_demux_options_rec *options_of(const struct if_info_item *it)
{
	if (it == nullptr || it->data == nullptr)
		return nullptr;
	if (it->by_ref)
		return static_cast<const idl_ptr<if_pfe_demux_options_rec> *>(it->data)->get();
	return it->rec_len == sizeof(if_pfe_demux_options_rec) ? static_cast<const if_pfe_demux_options_rec *>(it->data)
								: nullptr;
}

const struct if_info_item *find_options(const struct ifd_req *req)
{
	if (req == nullptr || req->items == nullptr)
		return nullptr;
	for (uint32_t i = 0; i < req->nitems; i++)
		if ((req->items[i].type & 0xffffff) == IFLITEM_DEMUX_OPTIONS)
			return &req->items[i];
	return nullptr;
}

// The unit the record names below the demux unit; logs the miss.
int find_named(const char *fn, const if_pfe_demux_options_rec *o, struct ifl_t **out)
{
	*out = nullptr;
	const uint32_t n = o->underlying_ifd.len;
	const char *name = o->underlying_ifd.ptr ? reinterpret_cast<const char *>(o->underlying_ifd.ptr.get()) : "";
	// The count includes the terminating zero.
	struct ifd_t *ud = n >= 2 && n <= IFD_NAMELEN ? ifd_find(name, n - 1) : nullptr;
	if (ud == nullptr) {
		char shown[IFD_NAMELEN + 1] = {};
		memcpy(shown, name, n < IFD_NAMELEN ? n : IFD_NAMELEN);
		log(LOG_ERR, "%s: %s (len %d), underlying ifd not found\n", fn, shown, (int)n);
		return ENOENT;
	}
	struct ifl_t *u = ifl_find(ud, o->underlying_unit);
	if (u == nullptr) {
		log(LOG_ERR, "%s: (%s.%d), underlying ifl not found\n", fn, ud->ifd_name, (int)o->underlying_unit);
		return ENOENT;
	}
	*out = u;
	return 0;
}

void block_free(struct demux_src_block *&b)
{
	if (b == nullptr)
		return;
	if (b->entries != nullptr)
		free(b->entries, M_DEVBUF);
	free(b, M_DEVBUF);
	b = nullptr;
}

// One family's block brought to the item's prefixes; the changes counted.
// The item holds 16 of a family: a count above is refused, not cut short.
template <typename Entry, typename Item>
int block_update(struct demux_src_block *&b, uint16_t mode, uint16_t count, const Item *items, bool v6,
    uint32_t *changes)
{
	if (count > DEMUX_MAX_PREFIXES) {
		log(LOG_ERR, "%s: %s prefix count %d above %d\n", "if_pfe_demux_options_proc", v6 ? "inet6" : "inet",
		    (int)count, (int)DEMUX_MAX_PREFIXES);
		return EINVAL;
	}
	if (b == nullptr) {
		if (count == 0)
			return 0;
		b = static_cast<struct demux_src_block *>(malloc(sizeof(*b), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (b == nullptr)
			return ENOMEM;
	}
	if (b->mode != mode) {
		b->mode = mode;
		(*changes)++;
	}
	if (b->count != count || (b->entries == nullptr && count != 0)) {
		void *n = nullptr;
		if (count != 0 && (n = malloc(sizeof(Entry) * count, M_DEVBUF, M_NOWAIT | M_ZERO)) == nullptr)
			return ENOMEM;
		if (b->entries != nullptr)
			free(b->entries, M_DEVBUF);
		b->entries = n;
		b->count = count;
		(*changes)++;
	}
	auto *e = static_cast<Entry *>(b->entries);
	for (uint16_t i = 0; i < count; i++) {
		Entry want = {};
		if constexpr (sizeof(Entry) == sizeof(struct demux_inet6_entry)) {
			be32enc(want.addr, items[i].addr.addr0);
			be32enc(want.addr + 4, items[i].addr.addr1);
			be32enc(want.addr + 8, items[i].addr.addr2);
			be32enc(want.addr + 12, items[i].addr.addr3);
		} else {
			be32enc(want.addr, items[i].addr.s_addr);
		}
		want.plen = items[i].plen;
		if (memcmp(&e[i], &want, sizeof(Entry)) != 0) {
			e[i] = want;
			(*changes)++;
		}
	}
	return 0;
}

struct ifl_t *uifl_of(struct ifl_t *ifl)
{
	return ifl != nullptr && ifl_has_underlying_ifl(ifl) ? ifl_get_by_index(ifl->ifl_under) : nullptr;
}

} // namespace

struct demux_ifl *demux_ifl_of(struct ifl_t *ifl)
{
	// A unit of the device under another media's encapsulation is that
	// media's record.
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_ifdconfig != if_pfe_demux_ifdconfig ||
	    ifl->ifl_dev->ifd_iflconfig != demux_iflconfig)
		return nullptr;
	return reinterpret_cast<struct demux_ifl *>(ifl);
}

int if_pfe_demux_options_proc(struct ifd_t *ifd, struct ifl_t *ifl, const if_pfe_demux_options_rec *o)
{
	static const char fn[] = "if_pfe_demux_options_proc";
	struct demux_ifl *d = demux_ifl_of(ifl);
	if (ifd == nullptr || d == nullptr || o == nullptr)
		return EINVAL;
	struct ifl_t *u = nullptr;
	if (find_named(fn, o, &u) != 0)
		return ENOENT;
	uint32_t changes = 0;
	if (ifl->ifl_under == 0) {
		ifl->ifl_under = u->ifl_index;
	} else if (ifl->ifl_under != u->ifl_index) {
		log(LOG_ERR, "%s: Not supported change of underlying ifl to %s.%d\n", fn, u->ifl_dev->ifd_name,
		    (int)u->ifl_subunit);
		return EOPNOTSUPP;
	} else {
		const demux_inetprefixes_rec &v4 = o->inet_prefixes;
		const demux_inet6prefixes_rec &v6 = o->inet6_prefixes;
		// Both families are checked before either changes.
		if (v4.count > DEMUX_MAX_PREFIXES || v6.count > DEMUX_MAX_PREFIXES) {
			log(LOG_ERR, "%s: inet/inet6 prefix count (%d/%d) above %d\n", fn, (int)v4.count, (int)v6.count,
			    (int)DEMUX_MAX_PREFIXES);
			return EINVAL;
		}
		if (int e = block_update<struct demux_inet_entry>(d->inet, v4.prefixes_opt1, v4.count, v4.prefixes, false,
			&changes))
			return e;
		if (int e = block_update<struct demux_inet6_entry>(d->inet6, v6.prefixes_opt1, v6.count, v6.prefixes,
			true, &changes))
			return e;
	}
	if (traced(ifd))
		log(LOG_DEBUG, "%s: (%s.%d) ifl %d uiflx %d change %d\n", fn, ifd->ifd_name, (int)ifl->ifl_subunit,
		    (int)ifl->ifl_index, (int)ifl->ifl_under, (int)changes);
	if (changes != 0) {
		if (traced(ifd))
			log(LOG_DEBUG, "%s: inet/inet6 prefix count (%d/%d), mtu %d, chan %d\n", fn,
			    d->inet != nullptr ? (int)d->inet->count : 0, d->inet6 != nullptr ? (int)d->inet6->count : 0,
			    (int)ifd->ifd_media.ifm_mtu, (int)ifl->ifl_channel);
		ifl_change(ifl, 16);
	}
	return 0;
}

bool if_pfe_demux_fill_prefixes(const struct ifl_t *ifl, const struct demux_src_block *b, bool v6,
    struct if_msg_ifl_demux_prefix_body *out)
{
	if (ifl == nullptr || b == nullptr || out == nullptr)
		return false;
	memset(out, 0, sizeof(*out));
	be32enc(out->ifl_index, ifl->ifl_index);
	out->mode = b->mode == 1 ? 1 : 2;
	out->family = v6 ? 6 : 2;
	const uint16_t n = b->entries != nullptr ? (b->count < DEMUX_MAX_PREFIXES ? b->count : DEMUX_MAX_PREFIXES) : 0;
	out->count = (uint8_t)n;
	for (uint16_t i = 0; i < n; i++) {
		if (v6) {
			const auto &e = static_cast<const struct demux_inet6_entry *>(b->entries)[i];
			be16enc(out->plen[i], e.plen);
			memcpy(out->addr[i], e.addr, 16);
		} else {
			const auto &e = static_cast<const struct demux_inet_entry *>(b->entries)[i];
			be16enc(out->plen[i], e.plen);
			memcpy(out->addr[i], e.addr, 4);
		}
	}
	return true;
}

namespace {

// The engines' part of a unit: the generic change, with the prefixes of
// every DEMUX_OPTIONS item, then the underlying device's own step for the
// unit (whose refusal does not undo the unit); a delete and the queries
// other than "stacked" are the underlying device's.
int if_pfe_demux_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	static const char fn[] = "if_pfe_demux_iflconfig";
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	switch (op) {
	case IFR_ADD:
	case IFR_CHANGE: {
		struct if_item_list list = { nullptr, 0 };
		if (arg != nullptr && arg->req != nullptr) {
			list.items = arg->req->items;
			list.count = arg->req->nitems;
		}
		struct ifl_cfg_req req = { nullptr, &list };
		if (int e = if_pfe_iflconfig_change(ifl, op, &req))
			return e;
		for (uint32_t i = 0; i < list.count; i++) {
			if ((list.items[i].type & 0xffffff) != IFLITEM_DEMUX_OPTIONS)
				continue;
			if (int e = if_pfe_demux_options_proc(ifd, ifl, options_of(&list.items[i])))
				return e;
		}
		(void)delegate_iflconfig(fn, ifl, op, varg, ENOENT, EFAULT);
		return 0;
	}
	case IFR_DELETE: {
		// A unit whose unit below has gone still goes: only a device
		// below that is there has a step to run.
		struct ifl_t *u = ifl_has_underlying_ifl(ifl) ? ifl_get_uifl(ifl) : nullptr;
		const bool below_there = u != nullptr && u != ifl && u->ifl_dev != nullptr;
		int e = below_there ? delegate_iflconfig(fn, ifl, op, varg, EINVAL, EFAULT) : 0;
		// The unit's own record goes whatever the device below did with it.
		(void)if_pfe_iflconfig_delete(ifl, op, nullptr);
		return e;
	}
	case IFR_GET: {
		auto *q = static_cast<struct ge_ifl_query *>(varg);
		if (q == nullptr)
			return EINVAL;
		if (q->sub == GE_IFL_QUERY_STACKED) {
			q->stacked = 1;
			return 0;
		}
		return delegate_iflconfig(fn, ifl, op, varg, ENOENT, EFAULT);
	}
	default:
		return EOPNOTSUPP;
	}
}

void unit_free(struct demux_ifl *d)
{
	block_free(d->inet);
	block_free(d->inet6);
	free(d, M_IFLOGICAL);
}

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	static const char fn[] = "demux_iflconfig";
	const struct ifl_req *lr = arg->lreq;
	const bool rep = if_platform()->is_rep != 0;
	const if_pfe_demux_options_rec *o = options_of(find_options(arg->req));
	if (o == nullptr) {
		// The backup engine's copy names the unit below by the same item.
		log(LOG_ERR, rep ? "%s: uintf not found for ifl %s.%d\n" : "%s: tlv DEMUX_OPTIONS not found for ifl %s.%d\n",
		    fn, ifd->ifd_name, (int)lr->unit);
		return EFAULT;
	}
	struct ifl_t *u = nullptr;
	if (find_named(fn, o, &u) != 0)
		return EFAULT;
	uint32_t ssize = 0;
	if (int e = ifl_get_stack_size(u, u->ifl_dev, &ssize)) {
		log(LOG_ERR, "%s: Get stack size failed for ifl %s.%d with error = %d\n", fn, ifd->ifd_name, (int)lr->unit,
		    e);
		return e;
	}
	if (ssize > IFL_STACK_AREA)
		return ENOMEM;
	auto *d = static_cast<struct demux_ifl *>(malloc(sizeof(struct demux_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return ENOMEM;
	struct ifl_t *ifl = &d->ifl;
	ifl->ifl_dev = ifd;
	ifl->ifl_subunit = lr->unit;
	if (rep)
		ifl->ifl_index = lr->index;
	ifl->ifl_flags = lr->ifl_flags & (rep ? 0xf9ffbddfu : 0xf99fadd6u);
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_bandwidth = lr->rate != 0 ? lr->rate : u->ifl_bandwidth;
	ifl->ifl_under = u->ifl_index;
	if (ssize != 0) {
		if (int e = ifl_stack_init(ifl, sizeof(struct ifl_t), ssize)) {
			unit_free(d);
			return e;
		}
	}
	if (int e = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) {
		unit_free(d);
		return e;
	}
	ifl_increment_uifl_count(u);
	int e = if_pfe_demux_iflconfig(ifd, ifl, IFR_ADD, arg);
	if (e != 0) {
		(void)if_pfe_demux_iflconfig(ifd, ifl, IFR_DELETE, arg);
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		ifl_decrement_uifl_count(u);
		unit_free(d);
		return e;
	}
	arg->result = ifl;
	return 0;
}

int unit_delete(struct ifd_t *ifd, struct ifl_t *ifl, struct ifl_config_arg *arg)
{
	if (ifl->ifl_family != nullptr)
		return EISCONN;
	struct demux_ifl *d = demux_ifl_of(ifl);
	if (d == nullptr)
		return EINVAL;
	ifl->ifl_flags |= 0x1;
	int e = if_pfe_demux_iflconfig(ifd, ifl, IFR_DELETE, arg);
	(void)if_pfe_advisory_options_proc(ifl, nullptr);
	(void)if_pfe_aci_vlan_options_proc(ifd, ifl, nullptr);
	if (struct ifl_t *u = uifl_of(ifl))
		ifl_decrement_uifl_count(u);
	ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
	unit_free(d);
	return e;
}

// The unit configuration hook: a unit comes on its underlying unit, takes
// its prefixes, and goes.
int demux_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	switch (op) {
	case IFR_ADD:
		if (ifd == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		if (ifl != nullptr)
			return EEXIST;
		return unit_add(ifd, arg);
	case IFR_CHANGE:
		if (ifl == nullptr)
			return EINVAL;
		if (!ifl_has_underlying_ifl(ifl)) {
			log(LOG_ERR, "%s: ifl %s.%d uintf not present\n", "demux_iflconfig", dname(ifl), (int)ifl->ifl_subunit);
			return ENOENT;
		}
		if (uifl_of(ifl) == nullptr) {
			log(LOG_ERR, "%s: uintf not found for ifl %s.%d (uifl %s.%d)\n", "demux_iflconfig", dname(ifl),
			    (int)ifl->ifl_subunit, "?", (int)ifl->ifl_under);
			return EFAULT;
		}
		if (arg != nullptr && arg->lreq != nullptr) {
			const uint32_t mask = if_platform()->is_rep != 0 ? 0xf9ffbddfu : 0xf99fadd6u;
			const uint32_t want = arg->lreq->ifl_flags & mask;
			if (want != (ifl->ifl_flags & mask)) {
				ifl->ifl_flags = (ifl->ifl_flags & ~mask) | want;
				ifl_change(ifl, 1);
			}
		}
		return if_pfe_demux_iflconfig(ifd, ifl, IFR_CHANGE, varg);
	case IFR_DELETE:
		if (ifl == nullptr)
			return EINVAL;
		return unit_delete(ifd, ifl, arg);
	case 4: {
		// Query 1, and the stack-size walk's (which asks with 0): a demux
		// unit adds no stack entry of its own.
		auto *q = static_cast<uint32_t *>(varg);
		if (q == nullptr || *q > 1)
			return EOPNOTSUPP;
		*q = 0;
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

// The unit a delegating hook works on: the one the call in progress has
// reached, else the unit itself. A stack of demux units resolves one level
// per call. Configuration holds Giant.
struct ifl_t *demux_cur_uifl;

struct demux_level {
	struct ifl_t *saved;
	explicit demux_level(struct ifl_t *u) : saved(demux_cur_uifl) { demux_cur_uifl = u; }
	~demux_level() { demux_cur_uifl = saved; }
};

// The unit below the unit in hand, and its device; the errno of a miss.
// The family information's miss names the underlying index too.
int below(const char *fn, struct ifl_t *ifl, int absent, int missing, struct ifl_t **out, bool name_index)
{
	struct ifl_t *h = demux_cur_uifl != nullptr ? demux_cur_uifl : ifl;
	*out = nullptr;
	if (!ifl_has_underlying_ifl(h)) {
		log(LOG_ERR, "%s: ifl %s.%d uintf not present\n", fn, dname(h), (int)h->ifl_subunit);
		return absent;
	}
	struct ifl_t *u = ifl_get_uifl(h);
	if (u == nullptr || u == h || u->ifl_dev == nullptr) {
		const char *uname = u != nullptr && u->ifl_dev != nullptr ? u->ifl_dev->ifd_name : "?";
		const int uunit = u != nullptr ? (int)u->ifl_subunit : -1;
		if (name_index)
			log(LOG_ERR, "%s: uintf %d not found for ifl %s.%d (uifl %s.%d)\n", fn, (int)h->ifl_under, dname(h),
			    (int)h->ifl_subunit, uname, uunit);
		else
			log(LOG_ERR, "%s: uintf not found for ifl %s.%d (uifl %s.%d)\n", fn, dname(h), (int)h->ifl_subunit,
			    uname, uunit);
		return missing;
	}
	*out = u;
	return 0;
}

// A hook of the underlying device, called with the unit below recorded:
// below()'s errno, 0 when the device has no such hook, else the hook's.
template <typename Hook, typename Call>
int handed_down(const char *fn, struct ifl_t *ifl, int absent, int missing, bool name_index, Hook hook, Call call)
{
	struct ifl_t *u = nullptr;
	if (int e = below(fn, ifl, absent, missing, &u, name_index))
		return e;
	if (u->ifl_dev->*hook == nullptr)
		return 0;
	demux_level l(u);
	return call(u->ifl_dev);
}

// The underlying device's unit step (its ifd_iflpostconfig) for the unit.
int delegate_iflconfig(const char *fn, struct ifl_t *ifl, int op, void *varg, int absent, int missing)
{
	return handed_down(fn, ifl, absent, missing, false, &ifd_t::ifd_iflpostconfig,
	    [&](struct ifd_t *d) { return d->ifd_iflpostconfig(d, ifl, op, varg); });
}

// A demux unit's families are the underlying device's kind of family.
int demux_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *varg)
{
	static const char fn[] = "demux_iffconfig";
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	if (ifl == nullptr)
		return EINVAL;
	struct ifl_t *u = nullptr;
	if (int e = below(fn, ifl, ENOENT, EFAULT, &u, false))
		return e;
	if (u->ifl_dev->ifd_iffconfig == nullptr)
		return EOPNOTSUPP;
	int e;
	{
		demux_level l(u);
		e = u->ifl_dev->ifd_iffconfig(u->ifl_dev, iff, op, varg);
	}
	if (traced(ifd))
		log(LOG_DEBUG, "%s: primary iff config, error %d\n", fn, e);
	return e;
}

// A demux unit's family information is the underlying device's.
int demux_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	static const char fn[] = "demux_iffinfo";
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl == nullptr)
		return EINVAL;
	return handed_down(fn, ifl, ENOENT, EFAULT, true, &ifd_t::ifd_iffinfo,
	    [&](struct ifd_t *d) { return d->ifd_iffinfo(op, iff, b); });
}

// A demux unit's multicast member lists are kept by the underlying device.
int if_pfe_demux_mnh_attach(struct ifl_t *ifl, void *scratch, struct rnh_t *new_nh, struct rnh_t *old_nh)
{
	struct ifl_t *u = nullptr;
	if (ifl == nullptr || below("if_pfe_demux_mnh_attach", ifl, ENOENT, EFAULT, &u, false) != 0 ||
	    u->ifl_dev->ifd_mnh_attach == nullptr)
		return 0;
	demux_level l(u);
	return u->ifl_dev->ifd_mnh_attach(ifl, scratch, new_nh, old_nh);
}

// The engine's point change of a demux unit: the unit's down (0x1) and
// 0x8 flags are its own; the rest is the generic change.
int if_pfe_demux_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, int, void *req)
{
	static const char fn[] = "if_pfe_demux_iflpointchange";
	const auto *pc = static_cast<const struct if_pc_req *>(req);
	if (ifl == nullptr || pc == nullptr)
		return EINVAL;
	uint32_t changes = 0;
	int e = 0;
	struct if_pc_req rest = *pc;
	if (pc->fields & 0x1) {
		rest.fields &= ~0x1u;
		changes |= 0x1;
		for (uint64_t f = 1; e == 0 && f != 0 && (pc->changed_flags & ~(f - 1)) != 0; f <<= 1) {
			if ((pc->changed_flags & f) == 0)
				continue;
			if (f == 0x1 || f == 0x8) {
				log(LOG_DEBUG, "%s: called flag %x, reqflags %x\n", fn, (unsigned)f, (unsigned)pc->flags);
				ifl->ifl_flags = (ifl->ifl_flags & ~(uint32_t)f) | (uint32_t)(pc->flags & f);
			} else {
				e = ifd_ifl_pointchange_flag(ifl, f, pc, &changes);
			}
		}
	}
	if (e == 0)
		e = if_pfe_iflpointchange_apply(ifd, ifl, &rest, &changes, nullptr);
	if (e == 0 && changes != 0)
		ifl_change(ifl, changes);
	return e;
}

// A demux unit's family takes the generic family point change.
int if_pfe_demux_iffpointchange(struct ifd_t *ifd, struct iff_t *iff, int, void *req)
{
	return if_pfe_iffpointchange(ifd, iff, static_cast<const struct if_pc_req *>(req));
}

// A unit's counters are its underlying device's to read; the device's own
// come from what the engines reported, no request being sent for them.
int if_pfe_demux_stat(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st)
{
	if (kind != 0 && kind != 2 && kind != 3)
		return -1;
	if (ifl != nullptr) {
		struct ifl_t *u = nullptr;
		if (below("if_pfe_demux_stat", ifl, -1, -1, &u, false) != 0 || u->ifl_dev->ifd_statsop == nullptr)
			return -1;
		demux_level l(u);
		return u->ifl_dev->ifd_statsop(u->ifl_dev, op, ifl, kind, st);
	}
	if (ifd == nullptr)
		return -1;
	if (op == IFR_CLEAR)
		return if_pfe_ifd_statsop(ifd, op, nullptr, kind, st);
	if ((op != IFR_GET && op != IFR_GETNEXT) || st == nullptr || st->tlv == nullptr)
		return 0;
	const uint32_t room = st->tlv_len;
	st->tlv_len = if_pfe_ifd_qstats_of(ifd) != nullptr ? if_pfe_ifd_qstats_tlv_put(ifd, st->tlv, room) : 0;
	// The routing engine's own device: no engine takes its messages.
	const uint8_t mask[8] = {};
	if (!if_pfe_stat_put_tlv(st, room, DEMUX_TLV_SEND_MASK, mask, sizeof(mask)))
		log(LOG_ERR, "%s: no room for the statistics of %s\n", "if_pfe_demux_ifdstat", ifd->ifd_name);
	return 0;
}

int if_pfe_demux_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req)
{
	return if_pfe_devinfo_opt_block(req, ifd != nullptr && ifd->ifd_pfe != nullptr ? &ifd->ifd_pfe->opts : nullptr);
}

// The unit a packet is at: the stacked unit its tag records, else the
// unit it names. The unit below it, or the errno the packet is freed with.
int packet_below(struct ifl_t *named, struct mbuf *m, struct ifl_t **out)
{
	*out = nullptr;
	struct ifl_t *h = ifl_get_stackifl_from_mbuf(m);
	if (h == nullptr)
		h = named;
	if (h == nullptr)
		return ENETDOWN;
	if (!ifl_has_underlying_ifl(h))
		return ENOENT;
	struct ifl_t *u = ifl_get_uifl(h);
	if (u == nullptr || u == h || u->ifl_dev == nullptr)
		return ENETDOWN;
	*out = u;
	return 0;
}

// A packet the engines sent up on a demux unit goes to the underlying
// device's input, still received on the demux unit: the tag says where in
// the stack it is.
int demux_input(struct ifl_t *ifl, struct mbuf *m)
{
	if (m == nullptr)
		return EINVAL;
	struct ifl_t *u = nullptr;
	int e = packet_below(ifl, m, &u);
	if (e == 0 && (e = ifl_store_stackifl_in_mbuf(m, u->ifl_index)) == 0) {
		if (u->ifl_dev->ifd_input != nullptr)
			return u->ifl_dev->ifd_input(ifl, m);
		if (ether_dev_of(u->ifl_dev) != nullptr)
			return ether_input_internal(ifl, m);
		e = EOPNOTSUPP;
	}
	m_freem(m);
	return e;
}

// A host packet on a demux unit leaves through the underlying device.
int if_pfe_demux_output(struct ifd_t *, struct mbuf *m)
{
	if (m == nullptr)
		return EINVAL;
	struct ifl_t *u = nullptr;
	int e = packet_below(ifl_get_by_index(m->m_pkthdr.fwdidx), m, &u);
	if (e == 0 && (e = ifl_store_stackifl_in_mbuf(m, u->ifl_index)) == 0) {
		if (u->ifl_dev->ifd_output != nullptr)
			return u->ifl_dev->ifd_output(u->ifl_dev, m);
		e = EOPNOTSUPP;
	}
	m_freem(m);
	return e;
}

// The prefix messages of a unit's peer update, one per family it has.
int if_pfe_demux_iflupdate(struct ifl_t *ifl, void *peerp, int op)
{
	static const char fn[] = "if_pfe_demux_iflupdate";
	(void)op;
	auto *peer = static_cast<struct pfe_peer_t *>(peerp);
	if (peer == nullptr || ifl == nullptr)
		panic("args && (args->peer != NULL) && (ifl != NULL)");
	struct demux_ifl *d = demux_ifl_of(ifl);
	struct ifl_t *h = demux_cur_uifl != nullptr ? demux_cur_uifl : ifl;
	if (d == nullptr && h == ifl)
		return 0;
	if (!ifl_has_underlying_ifl(h)) {
		log(LOG_ERR, "%s: ifl %s.%d uintf not present\n", fn, dname(h), (int)h->ifl_subunit);
		return ENOENT;
	}
	struct ifl_t *u = ifl_get_uifl(h);
	if (u == nullptr || u == h || u->ifl_dev == nullptr) {
		log(LOG_ERR, "%s: uifd not found, iflindex %d\n", fn, (int)ifl->ifl_index);
		return ENETDOWN;
	}
	struct ifd_t *ifd = ifl->ifl_dev;
	if (if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	// The prefixes go once, at the top of a stack of demux units.
	for (int f = 0; d != nullptr && h == ifl && f < 2; f++) {
		if (int e = send_prefixes(ifl, d, f == 1, peer))
			return e;
	}
	// The underlying device's own messages of the unit follow.
	if (u->ifl_dev->ifd_ifl_update == nullptr)
		return 0;
	demux_level l(u);
	return u->ifl_dev->ifd_ifl_update(ifl, peer, op);
}

int send_prefixes(struct ifl_t *ifl, struct demux_ifl *d, bool v6, struct pfe_peer_t *peer)
{
	static const char fn[] = "if_pfe_demux_iflupdate";
	struct ifd_t *ifd = ifl->ifl_dev;
	const uint32_t key = if_pfe_slot_key(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd), peer);
	{
		const struct demux_src_block *b = v6 ? d->inet6 : d->inet;
		if (b == nullptr)
			return 0;
		if (traced(ifd))
			log(LOG_DEBUG, "%s: ifl index %d pfx count %d\n",
			    v6 ? "if_msg_ifl_demux_set_cmd_inet6" : "if_msg_ifl_demux_set_cmd_inet", (int)ifl->ifl_index,
			    (int)b->count);
		if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_IFL_DEMUX_SET_PREFIXES, key, 0,
			(uint8_t)(1u << peer->pfe_class)))
			return 0;
		auto *m = static_cast<struct if_msg_ifl_demux_prefix_body *>(
		    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_IFL_DEMUX_SET_PREFIXES, sizeof(struct if_msg_ifl_demux_prefix_body)));
		if (m == nullptr)
			return ENOMEM;
		(void)if_pfe_demux_fill_prefixes(ifl, b, v6, m);
		if (!v6 && traced(ifd))
			for (uint8_t i = 0; i < m->count; i++)
				log(LOG_DEBUG, "%s: adding inet prefix, iflindex %d, %d.%d.%d.%d/%d\n", fn, (int)ifl->ifl_index,
				    m->addr[i][0], m->addr[i][1], m->addr[i][2], m->addr[i][3], (int)be16dec(m->plen[i]));
		return peer_send(peer, m);
	}
}

// The unit's DEMUX_OPTIONS item in its routing-socket message, then the
// generic items.
int if_pfe_demux_linfo(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	static const char fn[] = "if_pfe_demux_linfo";
	if (ifl == nullptr)
		return EINVAL;
	if (b == nullptr)
		return EINVAL;
	// The unit's generic items and DEMUX_OPTIONS go once, at the top of a
	// stack of demux units.
	const bool top = demux_cur_uifl == nullptr;
	if (top)
		if (int e = if_pfe_linfo_items(op, ifl, b))
			return e;
	struct demux_ifl *d = demux_ifl_of(ifl);
	if (top && d != nullptr && b->kind == IFF_INFO_ITEMS) {
		struct ifl_t *u = uifl_of(ifl);
		if (u == nullptr || u->ifl_dev == nullptr)
			return EINVAL;
		rts_msg_info_rec *it = b->add(b->ctx, IFLITEM_DEMUX_OPTIONS);
		auto *o = static_cast<if_pfe_demux_options_rec *>(b->alloc(b->ctx, sizeof(if_pfe_demux_options_rec)));
		const size_t nl = strnlen(u->ifl_dev->ifd_name, 59);
		auto *name = static_cast<uint8_t *>(b->alloc(b->ctx, (uint32_t)nl + 1));
		if (it == nullptr || o == nullptr || name == nullptr)
			return ENOMEM;
		memset(o, 0, sizeof(*o));
		memcpy(name, u->ifl_dev->ifd_name, nl);
		name[nl] = 0;
		o->underlying_ifd.ptr.set(name);
		o->underlying_ifd.len = (uint32_t)nl + 1;
		o->underlying_unit = u->ifl_subunit;
		if (const struct demux_src_block *v4 = d->inet) {
			o->inet_prefixes.prefixes_opt1 = v4->mode;
			const uint16_t n = v4->entries != nullptr && v4->count <= DEMUX_MAX_PREFIXES ? v4->count : 0;
			o->inet_prefixes.count = n;
			for (uint16_t i = 0; i < n; i++) {
				const auto &e = static_cast<const struct demux_inet_entry *>(v4->entries)[i];
				o->inet_prefixes.prefixes[i].addr.s_addr = be32dec(e.addr);
				o->inet_prefixes.prefixes[i].plen = e.plen;
			}
		}
		if (const struct demux_src_block *v6 = d->inet6) {
			o->inet6_prefixes.prefixes_opt1 = v6->mode;
			const uint16_t n = v6->entries != nullptr && v6->count <= DEMUX_MAX_PREFIXES ? v6->count : 0;
			o->inet6_prefixes.count = n;
			for (uint16_t i = 0; i < n; i++) {
				const auto &e = static_cast<const struct demux_inet6_entry *>(v6->entries)[i];
				auto &a = o->inet6_prefixes.prefixes[i].addr;
				a.addr0 = be32dec(e.addr);
				a.addr1 = be32dec(e.addr + 4);
				a.addr2 = be32dec(e.addr + 8);
				a.addr3 = be32dec(e.addr + 12);
				o->inet6_prefixes.prefixes[i].plen = e.plen;
			}
		}
		it->u.if_pfe_demux_options.set(o);
	}
	if (top && op != IFR_DELETE) {
		if (int e = if_pfe_advisory_options_linfo(ifl, b))
			return e;
		if (int e = if_pfe_aci_vlan_options_linfo(ifl, b))
			return e;
	}
	// Then the underlying device's media items of the unit.
	return handed_down(fn, ifl, ENODEV, EINVAL, false, &ifd_t::ifd_iflitems,
	    [&](struct ifd_t *d) { return d->ifd_iflitems(op, ifl, b); });
}



int if_pfe_demux_modevent(struct module *, int event, void *argument)
{
	return pfe_modevent_load_once("if_pfe_demux", event, argument);
}

int if_pfe_demux_attach(void)
{
	strlcpy(ifd_add_if_pfe_demux.name, "demux", sizeof(ifd_add_if_pfe_demux.name));
	ifd_add_if_pfe_demux.add = if_pfe_demux_ifd_add;
	ifd_add_register(&ifd_add_if_pfe_demux);
	if_pfe_msg_register(if_pfe_demux_msg_block);
	return 0;
}

moduledata_t if_pfe_demux_mod = {"if_pfe_demux", if_pfe_demux_modevent, reinterpret_cast<void *>(if_pfe_demux_attach)};

} // namespace

DECLARE_MODULE(if_pfe_demux, if_pfe_demux_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);

bool if_pfe_demux_delegating(const struct ifl_t *ifl)
{
	return ifl != nullptr && demux_cur_uifl != nullptr && demux_cur_uifl != ifl;
}
