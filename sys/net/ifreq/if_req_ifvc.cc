// Circuit and ATM-path requests.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/ifreq/if_req_var.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

using namespace ifreq;

namespace {

struct ifd_t *find_ifd(uint16_t dev_index, uint32_t nlen, const char *name)
{
	if (dev_index || nlen == 0)
		return ifd_get_by_index(dev_index);
	return ifd_find(name, nlen);
}

} // namespace

int ifvc_request(int op, struct ifvc_req *req, uint32_t namelen, const char *name, void *arg,
    struct ifvc_t **result)
{
	struct ifvc_t *dummy;
	if (result == nullptr)
		result = &dummy;
	*result = nullptr;
	if (req == nullptr || namelen > IFD_NAMELEN)
		return EINVAL;
	struct ifl_t *ifl = req->ifl_index ? ifl_get_by_index(req->ifl_index)
					   : ifl_find(find_ifd(req->dev_index, name_len(namelen, name), name),
					       req->unit);
	if (ifl == nullptr)
		return ENOENT;
	struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr || ifd->ifd_vcconfig == nullptr)
		return (op == IFR_ADD || op == IFR_CHANGE) ? 0 : ENOENT;
	if (!sync_op_ok(ifl_scope(ifl), op, ifl, IF_OBJ_IFL))
		return ENOENT;
	addi<IFVC_ADDI_N> info;
	addi_scope hooked;
	if (op == IFR_ADD || op == IFR_CHANGE) {
		addi_fill(info.e, IFVC_ADDI_N, req->items, req->nitems);
		hooked.hook(info.e, IFVC_ADDI_N);
	}
	int32_t sel = req->selector;
	if (ifd->ifd_vcmap && sel != -1 && ifd->ifd_vcmap(ifl, req->kind, &sel, op, arg) != 0)
		return ENOENT;
	struct ifvc_t *vc;
	switch (op) {
	case IFR_ADD:
	case IFR_CHANGE:
		// the master's status of a Frame Relay shared uplink's circuit
		if (ifd->ifd_fr != nullptr && ifd->ifd_shared != nullptr)
			return ifd->ifd_vcconfig(ifl, op, sel == -1 ? nullptr : ifvc_find(ifl, (uint32_t)sel), req->kind);
		return 0;
	case IFR_GET:
	case IFR_CLEAR:
		if (sel == -1)
			return ENOENT;
		vc = ifvc_find(ifl, (uint32_t)sel);
		break;
	case IFR_GETNEXT:
		vc = sel == -1 ? ifvc_findnext(ifl, nullptr) : ifvc_getnext(ifl, (uint32_t)sel);
		break;
	default:
		return EOPNOTSUPP;
	}
	if (vc == nullptr)
		return ENOENT;
	int err = ifd->ifd_vcconfig(ifl, op, vc, req->kind);
	if (err)
		return err;
	if (op == IFR_CLEAR && vc->ifvc_stats[0] && vc->ifvc_stats[1])
		memcpy(vc->ifvc_stats[1], vc->ifvc_stats[0], IFVC_STATS_BYTES);
	*result = vc;
	return 0;
}

int ifvp_request(int op, struct ifvp_req *req, uint32_t namelen, const char *name, void *arg,
    struct ifvp_t **result)
{
	struct ifvp_t *dummy;
	if (result == nullptr)
		result = &dummy;
	*result = nullptr;
	if (req == nullptr || namelen > IFD_NAMELEN)
		return EINVAL;
	uint32_t nlen = name_len(namelen, name);
	struct ifd_t *ifd = find_ifd(req->dev_index, nlen, name);
	if (ifd == nullptr) {
		log(LOG_DEBUG, "ifvp_request: ifd is NULL \n");
		return ENOENT;
	}
	if (!(ifd->ifd_media_opts & IFD_MEDIA_OPT_PATHS)) {
		log(LOG_ERR, "%s: error, performing incompatible operation, ifd: %s \n", __func__, ifd->ifd_name);
		return EINVAL;
	}
	if (op == IFR_ADD && req->dev_index == 0 && nlen == 0)
		return EINVAL;
	if (!sync_op_ok(ifd_scope(ifd), op, ifd, IF_OBJ_IFD))
		return ENOENT;
	addi<IFVP_ADDI_N> info;
	addi_scope hooked;
	if (op == IFR_ADD || op == IFR_CHANGE) {
		addi_fill(info.e, IFVP_ADDI_N, req->items, req->nitems);
		hooked.hook(info.e, IFVP_ADDI_N);
	}
	struct ifvp_t *vp = nullptr;
	int count = 0, error = 0;
	if (ifd->ifd_vpconfig)
		ifd->ifd_vpconfig(ifd, &vp, arg, op, req->selector, &count, &error);
	// The device's own refusal of a configuration stands (a path that
	// exists, one not found, bad settings).
	if ((op == IFR_ADD || op == IFR_CHANGE || op == IFR_DELETE) && error != 0 && error != 35)
		return error;
	if (op == IFR_DELETE)
		return 0;
	if (vp) {
		*result = vp;
		return 0;
	}
	if (qzv_cap_p && qzv_cap_p[QZV_CAP_MC_OTHER_MASTER] && op != IFR_ADD && op != IFR_CHANGE && error == 35)
		return error;
	log(LOG_DEBUG, "ifvp_request: ifvp is NULL \n");
	return ENOENT;
}
