// Unit requests: add, change, delete, delete-all and read of logical units.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/ifreq/if_req_var.h"
#include "sys/net/if/if_stack.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/sys/avlt.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

using namespace ifreq;

int if_req_trace;

namespace {

constexpr uint32_t IFF_IFL_NOTUPYET = 0x20000;

struct ifd_t *req_ifd(const struct ifd_req *req, uint32_t nlen)
{
	if (req->index)
		return ifd_get_by_index(req->index);
	return nlen ? ifd_find(req->name, nlen) : nullptr;
}

// Units whose link comes up late on these products start as not up yet.
bool notupyet_platform(const struct ifd_t *ifd)
{
	uint32_t p = product_type();
	uint8_t l = ifd->ifd_media.ifm_link;
	return (p == 12 || p == 20 || p == 21 || p == 33 || p == 48) && (l == 17 || l == 4 || l == 39);
}

void set_down(struct ifl_t *ifl, const struct ifl_req *lreq)
{
	if (lreq->flags & IF_DOWN_REASONS)
		ifl->ifl_kflags |= IFL_KF_DOWN;
	else
		ifl->ifl_kflags &= (uint16_t)~IFL_KF_DOWN;
}

void free_stats(struct ifl_t *ifl)
{
	for (int i = 0; i < 7; i++) {
		if (ifl->ifl_stats[i])
			free(ifl->ifl_stats[i], i == 6 ? M_IFLPOLSTAT : M_IFSTAT);
		ifl->ifl_stats[i] = nullptr;
	}
}

struct ifl_t *ifl_rtcb_getnext_ifl(const struct ifd_req *req, const struct ifl_req *lreq, uint32_t nlen)
{
	if (if_req_hooks.getnext_ifl)
		return if_req_hooks.getnext_ifl(if_req_current(), req, lreq);
	struct ifd_t *ifd;
	struct ifl_t *ifl = nullptr;
	if (lreq->index && (ifl = ifl_get_by_index(lreq->index)) != nullptr) {
		ifd = ifl->ifl_dev;
		ifl = ifl_findnext(ifd, ifl);
	} else if ((ifd = req_ifd(req, nlen)) != nullptr) {
		ifl = ifl_getnext(ifd, lreq->unit);
	} else {
		ifd = ifd_findnext(nullptr);
		ifl = ifl_findnext(ifd, nullptr);
	}
	for (;;) {
		while (ifl && !sync_op_ok(ifl_scope(ifl), IFR_GETNEXT, ifl, IF_OBJ_IFL))
			ifl = ifl_findnext(ifd, ifl);
		if (ifl || ifd == nullptr)
			return ifl;
		ifd = ifd_findnext(ifd);
		ifl = ifl_findnext(ifd, nullptr);
	}
}

void objname(char *buf, size_t n, const char *dev, uint32_t unit)
{
	snprintf(buf, n, "%s.%u", dev, unit);
}

int ifl_req_add(struct ifd_t *ifd, struct ifl_t *ifl, struct ifl_config_arg *arg)
{
	struct ifd_req *req = arg->req;
	struct ifl_req *lreq = arg->lreq;
	if (ifl)
		return EEXIST;
	if (ifd == nullptr)
		return ENOENT;
	if (ifd->ifd_iflconfig == nullptr)
		return EOPNOTSUPP;
	char on[IFD_NAMELEN + 16];
	objname(on, sizeof(on), ifd->ifd_name, lreq->unit);
	int err = unconsumed_veto(1, ifd->ifd_name, lreq->unit, 0,
	    "%s: Already there exists ifl = %s pending to be seen by ifstate clients. Vetoing current "
	    "ifl add msg retry count = %d (error = %d )\n",
	    on);
	if (err)
		return err;
	err = ifd->ifd_iflconfig(ifd, nullptr, IFR_ADD, arg);
	struct ifl_t *u = arg->result;
	if (err == 0 && u == nullptr)
		err = EINVAL;
	if (err)
		return err;

	u->ifl_aux_id = lreq->aux_id;
	if (!is_rep() || ifl_scope(u) != IF_SCOPE_PUBLIC) {
		if (notupyet_platform(ifd)) {
			u->ifl_flags |= IFF_IFL_NOTUPYET;
			if (if_req_trace)
				log(LOG_DEBUG, "%s: RTM_ADD: setting IFF_IFL_NOTUPYET for %s \n", __func__, on);
		}
	} else {
		u->ifl_flap_time = lreq->flap_time;
		u->ifl_flap_count = lreq->flap_count;
		set_down(u, lreq);
	}
	uint32_t v = 0;
	if (has_item(req->items, req->nitems, IF_INFO_IFL_STATS_EN, &v)) {
		if (v)
			u->ifl_kflags |= IFL_KF_STATS_EN;
		else
			u->ifl_kflags &= (uint16_t)~IFL_KF_STATS_EN;
	}
	bool updated = unconsumed_update(1, ifd->ifd_name, u->ifl_subunit, 0, u->ifl_ifstate);
	if (updated)
		log(LOG_INFO, "%s():RTS_IFSTATE_ID_PENDING_DEL flag set for ifl %s.%u with ifstate = %p\n",
		    __func__, ifd->ifd_name, u->ifl_subunit, u->ifl_ifstate);

	if (ifd->ifd_iflpostconfig) {
		err = ifd->ifd_iflpostconfig(ifd, u, IFR_ADD, arg);
		if (err) {
			// The unit goes again; its name must not stay pending for it.
			ifd->ifd_iflconfig(ifd, u, IFR_DELETE, arg);
			u = nullptr;
			if (unconsumed_reset(1, ifd->ifd_name, lreq->unit, 0))
				log(LOG_ERR, "%s:Unable to NULL the ifstate ptr for failed ifl on patricia tree\n",
				    __func__);
		}
	} else {
		svc_drv_tell(u, 0);
	}
	lreq->lock_count = 0;
	if (err)
		return err;
	snmp_ifl_node_add(u);
	arg->result = u;
	return 0;
}

int ifl_req_change(struct ifd_t *ifd, struct ifl_t *ifl, struct ifl_config_arg *arg)
{
	struct ifd_req *req = arg->req;
	struct ifl_req *lreq = arg->lreq;
	if (ifl == nullptr)
		return ENOENT;
	if (ifd == nullptr || ifd->ifd_iflconfig == nullptr)
		return EOPNOTSUPP;
	int err;
	if (lreq->flags & IFLR_F_POINTCHANGE) {
		if (req->change_flags & 0x20) {
			uint32_t id = req->pc.snmp_id;
			if (ifl->ifl_snmp_id && id && id != ifl->ifl_snmp_id)
				return EPERM;
			if (id && ((ifl_snmp_table && itable32_lookup(ifl_snmp_table, &id)) ||
				      (ifd_snmp_table && itable32_lookup(ifd_snmp_table, &id))))
				return 0;
		}
		if (ifd->ifd_iflpointchange == nullptr) {
			log(LOG_ERR, "%s: IFL pointchange not supported on %s.%d\n", __func__, ifd->ifd_name,
			    (int)ifl->ifl_subunit);
			return EOPNOTSUPP;
		}
		err = ifd->ifd_iflpointchange(ifd, ifl, IFR_CHANGE, &req->pc);
	} else {
		err = if_change_validate_user(ifd->ifd_name);
		if (err)
			return err;
		if (!is_rep() && notupyet_platform(ifd) && (ifl->ifl_flags & 0x2) && !(lreq->ifl_flags & 0x2)) {
			log(LOG_DEBUG, "%s: RTM_CHANGE: Old ifl_flags: 0x%x for %s, Setting IFF_IFL_NOTUPYET \n",
			    __func__, ifl->ifl_flags, ifd->ifd_name);
			ifl->ifl_flags |= IFF_IFL_NOTUPYET;
		}
		err = ifd->ifd_iflconfig(ifd, ifl, IFR_CHANGE, arg);
	}
	if (err == 0 && ifd->ifd_iflpostconfig)
		err = ifd->ifd_iflpostconfig(ifd, ifl, IFR_CHANGE, arg);
	if (err)
		return err;
	svc_drv_tell(ifl, 0);
	if (is_rep() && ifl_scope(ifl) == IF_SCOPE_PUBLIC) {
		if (notupyet_platform(ifd)) {
			ifl->ifl_flags = (ifl->ifl_flags & ~IFF_IFL_NOTUPYET) | (lreq->ifl_flags & IFF_IFL_NOTUPYET);
			if (if_req_trace)
				log(LOG_DEBUG, "%s:  Backup RE: ifl %s, New ifl_flags 0x%x, iflr_flags 0x%x\n",
				    __func__, ifd->ifd_name, ifl->ifl_flags, lreq->ifl_flags);
		}
		bool flapped = ifl->ifl_flap_count != lreq->flap_count;
		ifl->ifl_flap_time = lreq->flap_time;
		ifl->ifl_flap_count = lreq->flap_count;
		set_down(ifl, lreq);
		if (flapped)
			ifl_change(ifl, 1);
	}
	uint32_t v = 0;
	if (has_item(req->items, req->nitems, IF_INFO_IFL_STATS_EN, &v) &&
	    (v != 0) != ((ifl->ifl_kflags & IFL_KF_STATS_EN) != 0)) {
		ifl->ifl_kflags ^= IFL_KF_STATS_EN;
		ifl_change(ifl, 1);
	}
	snmp_ifl_node_add(ifl);
	arg->result = ifl;
	return 0;
}

int ifl_req_delete(struct ifd_t *ifd, struct ifl_t *ifl, struct ifl_config_arg *arg)
{
	if (ifl == nullptr)
		return ENOENT;
	if (ifl->ifl_index == null_ifl_idx)
		return EINVAL;
	// Every refusal comes before anything is torn down: a unit that stays
	// keeps its counters, its token and its service-driver state.
	uint32_t stacked = ifl_get_uifl_count(ifl);
	if (stacked) {
		log(LOG_INFO, "%s: ifl %s.%d still has %d stacked ifls present\n", __func__,
		    ifd ? ifd->ifd_name : "NONE", (int)ifl->ifl_subunit, (int)stacked);
		return EBUSY;
	}
	if (ifl->ifl_family)
		return EBUSY;
	if (ifd == nullptr || ifd->ifd_iflconfig == nullptr)
		return EOPNOTSUPP;
	svc_drv_tell(ifl, 1);
	if (ifl->ifl_tunnel_token) {
		if (if_req_svcs.tunnel_token_free)
			if_req_svcs.tunnel_token_free(ifl);
		ifl->ifl_tunnel_token = 0;
	}
	free_stats(ifl);
	if (has_item(arg->req->items, arg->req->nitems, IF_INFO_IFL_STATS_EN, nullptr))
		ifl->ifl_kflags &= (uint16_t)~IFL_KF_STATS_EN;
	if (if_req_svcs.gencfg_mark_delete)
		if_req_svcs.gencfg_mark_delete(1, ifl);
	if (if_req_svcs.cos_ifl_clean)
		if_req_svcs.cos_ifl_clean(ifl);
	snmp_ifl_node_delete(ifl->ifl_snmp_id);
	if (ifd->ifd_iflpostconfig) {
		int err = ifd->ifd_iflpostconfig(ifd, ifl, IFR_DELETE, arg);
		if (err)
			return err;
	}
	arg->lreq->index = ifl->ifl_index;
	return ifd->ifd_iflconfig(ifd, ifl, IFR_DELETE, arg);
}

} // namespace

int ifl_request(int op, struct ifd_req *req, struct ifl_req *lreq, struct ifl_t **result)
{
	struct ifl_t *dummy;
	if (result == nullptr)
		result = &dummy;
	*result = nullptr;
	if (req == nullptr || lreq == nullptr || req->namelen > IFD_NAMELEN)
		return EINVAL;
	uint32_t nlen = name_len(req->namelen, req->name);
	if (op == IFR_GETNEXT) {
		*result = ifl_rtcb_getnext_ifl(req, lreq, nlen);
		return *result ? 0 : ENOENT;
	}
	if (op < IFR_ADD || (op > IFR_GET && op != IFR_DELETE_ALL))
		return EINVAL;
	if (op == IFR_ADD) {
		if (req->index == 0 && nlen == 0)
			return EINVAL;
		if (lreq->lrid >= 1 && lreq->lrid <= 254 &&
		    !(if_req_svcs.lr_exists && if_req_svcs.lr_exists(lreq->lrid)))
			return EINVAL;
	}
	struct ifl_config_arg arg = { req, lreq, nullptr };
	if (op == IFR_DELETE_ALL) {
		struct ifd_t *ifd = req_ifd(req, nlen);
		if (ifd == nullptr)
			return ENOENT;
		if (ifd->ifd_iflconfig == nullptr)
			return EOPNOTSUPP;
		if (!op_ok(ifd_scope(ifd), op))
			return ENOENT;
		return ifd->ifd_iflconfig(ifd, nullptr, IFR_DELETE_ALL, &arg);
	}

	struct ifd_t *ifd = nullptr;
	struct ifl_t *ifl = nullptr;
	if (op != IFR_ADD && lreq->index) {
		ifl = ifl_get_by_index(lreq->index);
		ifd = ifl ? ifl->ifl_dev : nullptr;
	} else if (op == IFR_GET && req->index == 0 && nlen == 0) {
		ifl = ifl_snmp_table && lreq->snmp_id
		    ? static_cast<struct ifl_t *>(itable32_lookup(ifl_snmp_table, &lreq->snmp_id))
		    : nullptr;
		ifd = ifl ? ifl->ifl_dev : nullptr;
	} else {
		ifd = req_ifd(req, nlen);
		ifl = ifl_find(ifd, lreq->unit);
	}

	if (op != IFR_ADD && ifl) {
		if (!sync_op_ok(ifl_scope(ifl), op, ifl, IF_OBJ_IFL))
			return ENOENT;
		if ((lreq->flags & IFLR_F_GEN) && lreq->gen && lreq->gen != ifl->ifl_gen)
			return ENOENT;
		uint16_t devidx = ifl->ifl_dev ? ifl->ifl_dev->ifd_index : 0;
		if (req->index && (req->index != devidx || lreq->unit != ifl->ifl_subunit)) {
			log(LOG_ERR,
			    "%s():Mismatch in provided devidx/sub unit %d  %d with ifl's devidx/sub unit %d %d \n",
			    __func__, (int)req->index, (int)lreq->unit, (int)devidx, (int)ifl->ifl_subunit);
			return ENOENT;
		}
		if (op == IFR_CHANGE && ifl->ifl_snmp_id && lreq->snmp_id && lreq->snmp_id != ifl->ifl_snmp_id) {
			log(LOG_ERR, "%s():Mismatch in provided snmp id %d with ifl's snmp id %d \n", __func__,
			    (int)lreq->snmp_id, (int)ifl->ifl_snmp_id);
			return ENOENT;
		}
	} else if (op == IFR_ADD && ifd && !op_ok(ifd_scope(ifd), op)) {
		return ENOENT;
	}

	addi<IFL_ADDI_N> info;
	addi_scope hooked;
	if (op == IFR_ADD || op == IFR_CHANGE) {
		addi_fill(info.e, IFL_ADDI_N, req->items, req->nitems);
		if (is_rep() && !addi_set_gen(info.e, IFL_ADDI_N, IF_OBJ_IFL, 24, 23, lreq->gen) && gen_debug())
			log(LOG_ERR, "%s: invalid generation number %llu for ifl index %d\n",
			    "ifl_set_addi_gen_num", (unsigned long long)lreq->gen, (int)lreq->index);
		if (lreq->info) {
			int err = if_process_obj_index(lreq->info, if_fill_obj_array, info.e,
			    IFL_ADDI_N * IF_OBJ_ENTRY_SIZE);
			if (err) {
				log(LOG_ERR, "%s: Error %d parsing info!\n", __func__, err);
				return err;
			}
		}
		hooked.hook(info.e, IFL_ADDI_N, IF_OBJ_IFL);
	}

	int err;
	switch (op) {
	case IFR_ADD:
		err = ifl_req_add(ifd, ifl, &arg);
		break;
	case IFR_CHANGE:
		err = ifl_req_change(ifd, ifl, &arg);
		break;
	case IFR_DELETE:
		return ifl_req_delete(ifd, ifl, &arg);
	default:
		*result = ifl;
		return ifl ? 0 : ENOENT;
	}
	if (err == 0)
		*result = arg.result;
	// Its IPv4 families answer ARP as the unit's options say.
	if (err == 0 && arg.result != nullptr) {
		uint32_t changed = 0;
		(void)arp_ifl_ifinfo_process(arg.result, req->items, req->nitems, lreq->ifl_flags, op, &changed);
		if (changed != 0 && op == IFR_CHANGE)
			ifl_change(arg.result, changed);
	}
	return err;
}
