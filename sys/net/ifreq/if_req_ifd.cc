// Device requests: add, change, delete and read of devices, and the
// queries on registered device types.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/ifreq/if_req_var.h"
#include "sys/net/if/if_stack.h"
#include "sys/sys/avlt.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

using namespace ifreq;

namespace {

bool in_list(uint32_t v, const uint32_t *list, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		if (list[i] == v)
			return true;
	return false;
}

bool in_ranges(uint32_t v, const uint32_t (*r)[2], uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		if (v >= r[i][0] && v <= r[i][1])
			return true;
	return false;
}

uint32_t cap(int word) { return qzv_cap_p ? qzv_cap_p[word] : 0; }

// Products on which the other chassis' master may add the devices of its
// line cards here.
bool lc_product(uint32_t p)
{
	static constexpr uint32_t r[][2] = { { 96, 96 }, { 136, 136 }, { 142, 148 }, { 156, 161 },
		{ 168, 169 } };
	return in_ranges(p, r, sizeof(r) / sizeof(r[0]));
}

// The request's own add permission, or the line-card exception. The
// exception rests on the system state and the media's encapsulation only:
// a device name is the requester's to choose and grants nothing.
bool add_allowed(int scope, const struct ifd_req *req)
{
	if (op_ok(scope, IFR_ADD))
		return true;
	if (!(cap(QZV_CAP_MC_VC) || lc_product(product_type())) || !cap(QZV_CAP_OTHER_MASTER))
		return false;
	return req->attrs && req->attrs->media.ifm_link == 70;
}

bool pic_not_needed(const struct ifd_attrs *a)
{
	static constexpr uint32_t ports[] = { 0, 29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116, 126,
		129, 132, 153, 160, 192, 204 };
	static constexpr uint32_t r[][2] = { { 141, 144 }, { 162, 164 }, { 184, 184 }, { 187, 190 } };
	uint32_t pt = a->media.ifm_porttype;
	return a->media.ifm_fpc_slot == 255 || in_list(pt, ports, sizeof(ports) / sizeof(ports[0])) ||
	    in_ranges(pt, r, sizeof(r) / sizeof(r[0])) || a->media.ifm_link == 70 || a->pfe_based;
}

// The PIC a new device sits on (null when it needs none).
int ifd_find_pic(const struct ifd_req *req, struct pic **out)
{
	*out = nullptr;
	const struct ifd_attrs *a = req->attrs;
	if (a == nullptr)
		return EINVAL;
	if (pic_not_needed(a))
		return 0;
	struct pic *p = pic_find(a->media.ifm_fpc_slot, a->pic_slot);
	if (!is_rep()) {
		if (p == nullptr || !(p->flags & PIC_F_PRESENT))
			return ENOENT;
	} else if (p == nullptr) {
		if (a->pic_attr)
			return ENOENT;
		log(LOG_DEBUG,
		    "%s: PIC attribute not present for pic:%u/%u, I2CID:%u. Possible missing WAM plugin.\n",
		    "ifd_find_pic", (unsigned)a->media.ifm_fpc_slot, (unsigned)a->pic_slot,
		    (unsigned)a->media.ifm_card_id);
	}
	*out = p;
	return 0;
}

void vexa_mode(const struct ifd_req *req)
{
	int want;
	if (is_rep()) {
		want = (req->flags & IFDR_F_VEXA) ||
		    (if_req_svcs.issu_state >= 49 && if_req_svcs.issu_state <= 191 && if_req_svcs.enhanced_ip);
		if (want != vexa_nh_optimizations_enabled)
			log(LOG_DEBUG, want ? "Vexa NH optimizations enabled on replicated RE\n"
					    : "Vexa NH optimizations disabled on replicated RE\n");
	} else {
		want = vexa_nh_optimizations_enabled || if_req_svcs.enhanced_ip;
		if (want && !vexa_nh_optimizations_enabled)
			log(LOG_DEBUG, "Vexa NH optimizations enabled on primary RE\n");
	}
	if (want != vexa_nh_optimizations_enabled) {
		vexa_nh_optimizations_enabled = want;
		if (if_req_svcs.rnh_comp_derived_set_pdk)
			if_req_svcs.rnh_comp_derived_set_pdk(want);
	}
}

void copy_times(struct ifd_t *ifd, const struct ifd_req *req)
{
	ifd->ifd_change_time = req->change_time;
	ifd->ifd_repl_time = req->repl_time;
}

bool snmp_taken(uint32_t id)
{
	return id != 0 &&
	    ((ifd_snmp_table && itable32_lookup(ifd_snmp_table, &id)) ||
		(ifl_snmp_table && itable32_lookup(ifl_snmp_table, &id)));
}

// Devices the caller may see, in name order after the request's.
struct ifd_t *ifd_rtcb_getnext_ifd(const struct ifd_req *req, uint32_t nlen)
{
	if (if_req_hooks.getnext_ifd)
		return if_req_hooks.getnext_ifd(if_req_current(), req);
	struct ifd_t *ifd;
	if (nlen)
		ifd = ifd_getnext(req->name, nlen);
	else if (req->index)
		ifd = ifd_findnext(ifd_get_by_index(req->index));
	else
		ifd = ifd_findnext(nullptr);
	while (ifd && !sync_op_ok(ifd_scope(ifd), IFR_GETNEXT, ifd, IF_OBJ_IFD))
		ifd = ifd_findnext(ifd);
	return ifd;
}

int ifd_req_add(struct ifd_req *req, struct ifd_t **result, struct if_obj_entry *addi)
{
	vexa_mode(req);
	uint32_t nlen = name_len(req->namelen, req->name);
	if (ifd_find(req->name, nlen))
		return EEXIST;
	// A new device does not take an SNMP index another one holds: both
	// would answer to it, and the first delete would drop the other's.
	if (req->snmp_id != 0 && ifd_snmp_table && itable32_lookup(ifd_snmp_table, &req->snmp_id)) {
		log(LOG_ERR, "%s: SNMP index %u is another device's\n", req->name, req->snmp_id);
		return EEXIST;
	}
	struct ifd_add_entry *type = ifd_add_find(nlen, req->name);
	if (type == nullptr)
		return EINVAL;
	struct pic *p = nullptr;
	int err = ifd_find_pic(req, &p);
	if (err) {
		log(LOG_DEBUG, "%s: %s add - can not find pic: err = %d\n", __func__, req->name, err);
		return err;
	}
	err = unconsumed_veto(0, req->name, 0, 0,
	    "%s: Already there exists ifd = %s pending to be seen by ifstate clients. Vetoing current "
	    "ifd add msg retry count = %d (error = %d )\n",
	    req->name);
	if (err)
		return err;
	struct ifd_add_arg arg = { req, nullptr };
	err = type->add(req->name, nlen, &arg);
	if (err)
		return err;
	struct ifd_t *ifd = arg.ifd;
	if (ifd == nullptr)
		return EINVAL;
	(void)addi;
	if (req->nitems)
		if_req_hooks.ifd_ifstate_change(ifd, 1);
	snmp_ifd_node_add(ifd);
	if (is_rep() && ifd_scope(ifd) != IF_SCOPE_PRIVATE)
		copy_times(ifd, req);
	if (unconsumed_update(0, ifd->ifd_name, 0, 0, ifd->ifd_ifstate))
		log(LOG_INFO, "%s():RTS_IFSTATE_ID_PENDING_DEL flag set for ifd %s with ifstate = %p\n",
		    __func__, ifd->ifd_name, ifd->ifd_ifstate);
	if (p)
		ifd_attach_to_pic(p, ifd);
	*result = ifd;
	return 0;
}

int ifd_req_change(struct ifd_t *ifd, struct ifd_req *req)
{
	if (ifd == nullptr)
		return ENOENT;
	if (ifd->ifd_ifdconfig == nullptr)
		return EOPNOTSUPP;
	int err;
	if (req->flags & IFDR_F_POINTCHANGE) {
		if (req->change_flags & 0x20) {
			uint32_t id = req->pc.snmp_id;
			if (ifd->ifd_snmp_id && id && id != ifd->ifd_snmp_id)
				return EPERM;
			if (snmp_taken(id))
				return 0;
		}
		if (ifd->ifd_ifdpointchange == nullptr) {
			log(LOG_ERR, "%s: IFD pointchange not supported on %s\n", __func__, ifd->ifd_name);
			return EOPNOTSUPP;
		}
		err = ifd->ifd_ifdpointchange(ifd, IFR_CHANGE, &req->pc);
	} else {
		err = if_change_validate_user(ifd->ifd_name);
		if (err == 0)
			err = ifd->ifd_ifdconfig(ifd, IFR_CHANGE, req);
	}
	if (err)
		return err;
	for (uint32_t i = 0; i < req->nitems; i++) {
		if ((req->items[i].type & 0xffffff) != IF_INFO_NOTIFY) {
			if_req_hooks.ifd_ifstate_change(ifd, 1);
			break;
		}
	}
	snmp_ifd_node_add(ifd);
	if (is_rep() && ifd_scope(ifd) == IF_SCOPE_PUBLIC)
		copy_times(ifd, req);
	return 0;
}

// A path still on the device, asked of its ATM code.
bool ifd_has_path(struct ifd_t *ifd)
{
	if (ifd->ifd_vpconfig == nullptr)
		return false;
	struct ifvp_t *vp = nullptr;
	int count = 0, error = 0;
	ifd->ifd_vpconfig(ifd, &vp, nullptr, IFR_GET, -1, &count, &error);
	if (vp == nullptr && count == 2)
		ifd->ifd_vpconfig(ifd, &vp, nullptr, IFR_GETNEXT, -1, &count, &error);
	return vp != nullptr;
}

int ifd_req_delete(struct ifd_t *ifd, struct ifd_req *req)
{
	if (ifd == nullptr)
		return ENOENT;
	if (ifd->ifd_index == 0)
		return EINVAL;
	// The counters stay while the delete can still be refused.
	if (!patricia_isempty(&ifd->ifd_ifl_root) || !patricia_isempty(&ifd->ifd_child_root))
		return EBUSY;
	if (ifd->ifd_ifdconfig == nullptr)
		return EOPNOTSUPP;
	if (ifd_has_path(ifd))
		return EBUSY;
	if (ifd->ifd_stats) {
		free(ifd->ifd_stats, M_IFSTAT);
		ifd->ifd_stats = nullptr;
	}
	if (if_req_svcs.gencfg_mark_delete)
		if_req_svcs.gencfg_mark_delete(0, ifd);
	if (if_req_svcs.cos_ifd_clean)
		if_req_svcs.cos_ifd_clean(ifd);
	snmp_ifd_node_delete(ifd->ifd_snmp_id);
	struct pic *p = ifd->ifd_pic;
	bool top = ifd->ifd_parent == nullptr;
	int err = ifd->ifd_ifdconfig(ifd, IFR_DELETE, req);
	if (err == 0 && p)
		ifd_detach_from_pic(p, top);
	return err;
}

} // namespace

int ifd_request(int op, struct ifd_req *req, struct ifd_t **result)
{
	struct ifd_t *dummy;
	if (result == nullptr)
		result = &dummy;
	*result = nullptr;
	if (req == nullptr || req->namelen > IFD_NAMELEN)
		return EINVAL;
	uint32_t nlen = name_len(req->namelen, req->name);
	if (op == IFR_GETNEXT) {
		*result = ifd_rtcb_getnext_ifd(req, nlen);
		return *result ? 0 : ENOENT;
	}
	if (op < IFR_ADD || op > IFR_GET)
		return EINVAL;

	int scope = IF_SCOPE_PUBLIC;
	struct ifd_t *ifd = nullptr;
	if (op == IFR_ADD) {
		if (nlen == 0)
			return EINVAL;
		char name[IFD_NAMELEN + 1];
		memcpy(name, req->name, nlen);
		name[nlen] = 0;
		scope = ifd_get_scope_from_name(name);
		ifd = ifd_find(req->name, nlen);
	} else {
		if (req->index != 0 && ifd_get_by_index(req->index) == nullptr)
			return EINVAL;
		if (req->index == 0 && nlen)
			ifd = ifd_find(req->name, nlen);
		else if (req->index == 0 && op == IFR_GET)
			ifd = ifd_snmp_table && req->snmp_id
			    ? static_cast<struct ifd_t *>(itable32_lookup(ifd_snmp_table, &req->snmp_id))
			    : nullptr;
		else
			ifd = ifd_get_by_index(req->index);
	}

	if (op == IFR_ADD) {
		if (!add_allowed(scope, req))
			return ENOENT;
	} else if (ifd) {
		if (!sync_op_ok(ifd_scope(ifd), op, ifd, IF_OBJ_IFD))
			return ENOENT;
		if ((req->flags & IFDR_F_GEN) && req->gen && req->gen != ifd->ifd_gen)
			return ENOENT;
	}

	addi<IFD_ADDI_N> info;
	addi_scope hooked;
	if (op == IFR_ADD || op == IFR_CHANGE) {
		addi_fill(info.e, IFD_ADDI_N, req->items, req->nitems);
		if (is_rep() && !addi_set_gen(info.e, IFD_ADDI_N, IF_OBJ_IFD, 4, 3, req->gen) && gen_debug())
			log(LOG_ERR, "%s: invalid generation number %llu for ifd index %d\n",
			    "ifd_set_addi_gen_num", (unsigned long long)req->gen, (int)req->index);
		hooked.hook(info.e, IFD_ADDI_N, IF_OBJ_IFD);
	}

	switch (op) {
	case IFR_ADD:
		return ifd_req_add(req, result, info.e);
	case IFR_CHANGE: {
		int err = ifd_req_change(ifd, req);
		if (err == 0)
			*result = ifd;
		return err;
	}
	case IFR_DELETE:
		return ifd_req_delete(ifd, req);
	default:
		*result = ifd;
		return ifd ? 0 : ENOENT;
	}
}

int ifd_add_request(int op, uint32_t namelen, const char *name, struct ifd_add_entry **result)
{
	struct ifd_add_entry *dummy;
	if (result == nullptr)
		result = &dummy;
	*result = nullptr;
	switch (op) {
	case IFR_GET: {
		uint32_t n = name_len(namelen, name);
		if (n == 0)
			return ENOENT;
		*result = ifd_add_find(n, name);
		return *result ? 0 : ENOENT;
	}
	case IFR_GETNEXT:
		*result = ifd_add_getnext(name_len(namelen, name), name ? name : "");
		return *result ? 0 : ENOENT;
	default:
		return EOPNOTSUPP;
	}
}
