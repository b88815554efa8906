// Family and address requests.
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/ifreq/if_req_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

using namespace ifreq;

namespace {

constexpr uint64_t IFF_F_REPL_ADDRS = 1ull << 24;
constexpr uint16_t RTB_F_DELETING = 0x0002;
constexpr uint16_t RTB_F_HELD = 0x0004;

void *rtb_find(uint8_t af, uint16_t id)
{
	return if_req_svcs.rtb_find ? if_req_svcs.rtb_find(af, id) : nullptr;
}

uint16_t rtb_flags(void *rtb) { return rtb && if_req_svcs.rtb_flags ? if_req_svcs.rtb_flags(rtb) : 0; }

// The table a family of (af, id) belongs to; *none when it needs none.
void *iff_request_check_other_rtb(uint8_t af, uint16_t id, bool *none)
{
	*none = false;
	if (id == 0) {
		*none = true;
		return nullptr;
	}
	void *rtb = rtb_find(af, id);
	if (rtb)
		return rtb;
	if (af == 47 || af == 40)
		return rtb_find(37, id);
	if ((af == 38 && (id == 36735 || id == 1)) || af == 54 || af == 69)
		*none = true;
	return nullptr;
}

void rtb_drop(void *rtb)
{
	if (rtb == nullptr || if_req_svcs.rtb_ref == nullptr)
		return;
	int n = if_req_svcs.rtb_ref(rtb, -1);
	uint16_t f = rtb_flags(rtb);
	if (n == 0 && (f & RTB_F_DELETING) && !(f & RTB_F_HELD) && if_req_svcs.rtb_unref)
		if_req_svcs.rtb_unref(rtb);
}

struct ifd_t *find_ifd(uint16_t dev_index, uint32_t nlen, const char *name)
{
	if (nlen < 2 || dev_index != 0)
		return ifd_get_by_index(dev_index);
	return ifd_find(name, nlen);
}

void free_stats(struct iff_t *iff)
{
	if (iff->iff_class_stats) {
		void **blocks = static_cast<void **>(iff->iff_class_stats);
		for (int i = 0; i < 3; i++)
			if (blocks[i])
				free(blocks[i], M_IFFCLASSSTAT);
		free(iff->iff_class_stats, M_IFFCLASSSTAT);
		iff->iff_class_stats = nullptr;
	}
	for (auto &s : iff->iff_rpf_stats) {
		if (s)
			free(s, M_IFFRSTAT);
		s = nullptr;
	}
	if (iff->iff_stats_ext != nullptr)
		free(iff->iff_stats_ext, M_IFFAMILY);
	iff->iff_stats_ext = nullptr;
}

// The filter list set aside while the media changes it; 12 when it cannot be.
int copy_filters(struct iff_t *iff, void **copy)
{
	*copy = nullptr;
	return if_req_svcs.iff_copy_filter ? if_req_svcs.iff_copy_filter(iff, copy) : 0;
}

void free_filters(void *copy)
{
	if (copy && if_req_svcs.iff_free_filter)
		if_req_svcs.iff_free_filter(copy);
}

// A replica's primary family of a table is the one the master names.
void take_masters_primary(struct iff_t *iff, const struct iff_req *freq)
{
	if (is_rep() && (freq->iff_flags & IFF_F_PRIMARY) && !iff_ignore(iff->iff_af))
		iff_primary_take(iff);
}

} // namespace

int iff_request(int op, uint32_t ifl_index, uint16_t dev_index, uint32_t namelen, const char *name,
    uint32_t unit, void *argument, struct iff_req *freq, struct iff_t **result)
{
	struct iff_t *dummy;
	if (result == nullptr)
		result = &dummy;
	*result = nullptr;
	if (freq == nullptr || freq->af > IF_AF_MAX || namelen > IFD_NAMELEN)
		return EINVAL;
	uint32_t nlen = name_len(namelen, name);
	uint8_t af = freq->af;

	struct ifl_t *ifl = nullptr;
	struct iff_t *iff = nullptr;
	if (ifl_index) {
		iff = af ? iff_get_by_index(af, ifl_index) : nullptr;
		ifl = iff ? iff->iff_ifl : ifl_get_by_index(ifl_index);
		// A family the index does not list is still the unit's.
		if (iff == nullptr && ifl != nullptr && af)
			iff = iff_find(ifl, af);
	} else {
		ifl = ifl_find(find_ifd(dev_index, nlen, name), unit);
		iff = ifl ? iff_find(ifl, af) : nullptr;
	}
	if (ifl && !sync_op_ok(ifl_scope(ifl), op, ifl, IF_OBJ_IFL))
		return ENOENT;
	if (iff && (freq->flags & IFFR_F_GEN) && freq->gen != iff->iff_gen)
		return ENOENT;
	struct ifd_t *ifd = ifl ? ifl->ifl_dev : nullptr;

	if (op == IFR_GET) {
		if (iff == nullptr || !filter_sync(iff, IF_OBJ_IFF))
			return ENOENT;
		*result = iff;
		return 0;
	}
	if (op == IFR_GETNEXT) {
		if (ifl == nullptr)
			return ENOENT;
		struct iff_t *f = iff ? iff->iff_next : iff_getnext(ifl, af);
		while (f && !filter_sync(f, IF_OBJ_IFF))
			f = f->iff_next;
		*result = f;
		return f ? 0 : ENOENT;
	}
	if (op < IFR_ADD || op > IFR_DELETE)
		return EINVAL;

	struct iff_config_arg carg = { freq, ifl, argument, nullptr };
	addi<IFF_ADDI_N> info;
	addi_scope hooked;
	auto hook = [&]() {
		addi_fill(info.e, IFF_ADDI_N, freq->items, freq->nitems);
		if (is_rep() && !addi_set_gen(info.e, IFF_ADDI_N, IF_OBJ_IFF, 13, 12, freq->gen) && gen_debug())
			log(LOG_ERR, "%s: invalid generation number %llu for family %d\n", "iff_set_addi_gen_num",
			    (unsigned long long)freq->gen, (int)af);
		hooked.hook(info.e, IFF_ADDI_N, IF_OBJ_IFF);
	};

	if (op == IFR_ADD) {
		if (iff)
			return EEXIST;
		if (ifl == nullptr)
			return ENOENT;
		if (ifd == nullptr || ifd->ifd_iffconfig == nullptr)
			return EOPNOTSUPP;
		bool none;
		void *rtb = iff_request_check_other_rtb(af, freq->rtbid, &none);
		if (rtb == nullptr && !none)
			return ENOENT;
		if (rtb_flags(rtb) & RTB_F_DELETING)
			return ENOENT;
		char on[IFD_NAMELEN + 24];
		snprintf(on, sizeof(on), "%s.%u.%u", ifd->ifd_name, ifl->ifl_subunit, (unsigned)af);
		int err = unconsumed_veto(2, ifd->ifd_name, ifl->ifl_subunit, af,
		    "%s: Already there exists iff = %s pending to be seen by ifstate clients. Vetoing "
		    "current iff add msg retry count = %d (error = %d )\n",
		    on);
		if (err)
			return err;
		hook();
		err = ifd->ifd_iffconfig(ifd, nullptr, IFR_ADD, &carg);
		struct iff_t *f = carg.result;
		// Success without a family: the media took the add without effect
		// (a shared port's owner); nothing was made.
		if (err || f == nullptr) {
			if (unconsumed_reset(2, ifd->ifd_name, ifl->ifl_subunit, af))
				log(LOG_ERR, "%s()Unable to NULL the ifstate ptr for failed iff on patricia tree\n",
				    __func__);
			*result = nullptr;
			return err;
		}
		if (rtb && if_req_svcs.rtb_ref)
			if_req_svcs.rtb_ref(rtb, 1);
		if (unconsumed_update(2, ifd->ifd_name, ifl->ifl_subunit, af, f->iff_ifstate))
			log(LOG_INFO, "%s():RTS_IFSTATE_ID_PENDING_DEL flag set for iff %s.%u.%u with ifstate = %p\n",
			    __func__, ifd->ifd_name, ifl->ifl_subunit, (unsigned)af, f->iff_ifstate);
		err = iff_common_idltlv_change(ifl, f, freq);
		if (if_req_svcs.iff_config_change)
			if_req_svcs.iff_config_change(f, op, ifl, 0);
		take_masters_primary(f, freq);
		*result = f;
		return err;
	}

	if (op == IFR_CHANGE) {
		if (iff == nullptr)
			return ENOENT;
		if (ifd == nullptr || ifd->ifd_iffconfig == nullptr)
			return EOPNOTSUPP;
		void *saved;
		if (copy_filters(iff, &saved))
			return ENOMEM;
		uint64_t old = iff->iff_flags;
		hook();
		int err;
		if (freq->flags & IFFR_F_POINTCHANGE) {
			if (ifd->ifd_iffpointchange == nullptr) {
				log(LOG_ERR, "%s: IFF pointchange not supported on %s.%d\n", __func__, ifd->ifd_name,
				    (int)ifl->ifl_subunit);
				err = EOPNOTSUPP;
			} else {
				err = ifd->ifd_iffpointchange(ifd, iff, IFR_CHANGE, &freq->pc);
			}
		} else {
			err = if_change_validate_user(ifd->ifd_name);
			if (err == 0)
				err = ifd->ifd_iffconfig(ifd, iff, IFR_CHANGE, &carg);
		}
		if (err == 0)
			err = iff_common_idltlv_change(ifl, iff, freq);
		if (err == 0 && if_req_svcs.iff_config_change)
			if_req_svcs.iff_config_change(iff, op, ifl, old);
		if (err == 0)
			take_masters_primary(iff, freq);
		free_filters(saved);
		if (err == 0)
			*result = iff;
		return err;
	}

	// delete
	if (iff == nullptr)
		return ENOENT;
	// A family only the master may change is let through with its
	// addresses, but no media's delete takes addresses away: the family's
	// detach then stopped the kernel. It waits for them like any other.
	if (iff->iff_addrs && !((iff->iff_flags & IFF_F_UNNUMBERED) && if_req_svcs.iff_unnum_repl_only &&
				  if_req_svcs.iff_unnum_repl_only(iff)))
		return EBUSY;
	if (ifd == nullptr || ifd->ifd_iffconfig == nullptr)
		return EOPNOTSUPP;
	bool none;
	void *rtb = iff_request_check_other_rtb(af, iff->iff_rtbid, &none);
	if (rtb == nullptr && !none)
		log(LOG_ERR, "%s: rtb is NULL\n", __func__);
	void *saved;
	if (copy_filters(iff, &saved))
		return ENOMEM;
	free_stats(iff);
	if (iff->iff_opaque)
		rts_opaque_info_delete(&iff->iff_opaque);
	if (if_req_svcs.gencfg_mark_delete)
		if_req_svcs.gencfg_mark_delete(2, iff);
	int err = ifd->ifd_iffconfig(ifd, iff, IFR_DELETE, &carg);
	if (err == 0)
		rtb_drop(rtb);
	free_filters(saved);
	return err;
}

int ifa_request(int op, struct ifa_req *req, struct ifa_t **result)
{
	struct ifa_t *dummy;
	if (result == nullptr)
		result = &dummy;
	*result = nullptr;
	if (req == nullptr || req->af < 1 || req->af > IF_AF_MAX || req->namelen > IFD_NAMELEN)
		return EINVAL;
	struct iff_t *iff;
	if (req->ifl_index)
		iff = iff_get_by_index(req->af, req->ifl_index);
	else
		iff = iff_find(ifl_find(find_ifd(req->dev_index, name_len(req->namelen, req->name), req->name),
				   req->unit),
		    req->af);
	if (iff == nullptr)
		return EAFNOSUPPORT;
	iff_proc_t addr_op = iff->iff_procs ? iff->iff_procs->slot[IFF_PROC_IFA] : nullptr;
	if (addr_op == nullptr)
		return (op == IFR_GET || op == IFR_GETNEXT) ? ENOENT : EOPNOTSUPP;
	if (!is_rep() && (iff->iff_flags & IFF_F_REPL_ADDRS) && op != IFR_GET && op != IFR_GETNEXT &&
	    op != IFR_CLEAR)
		return EOPNOTSUPP;
	int scope = iff_scope(iff);
	if (scope == IF_SCOPE_PUBLIC && iff->iff_af == 55 &&
	    (iff->iff_rtbid == 36735 || iff->iff_rtbid == 36736 || iff->iff_rtbid == 1 || iff->iff_rtbid == 2))
		scope = IF_SCOPE_PRIVATE;
	if (!op_ok(scope, op))
		return ENOENT;
	// Address programs read address records: they judge the family's
	// addresses through one that stands for any of them, never the family
	// record itself.
	struct ifa_t any_addr = {};
	any_addr.ifa_iff = iff;
	if (!filter_sync(&any_addr, IF_OBJ_IFA))
		return op == IFR_ADD ? EPERM : ENOENT;

	addi<IFA_ADDI_N> info;
	addi_scope hooked;
	if (op == IFR_ADD || op == IFR_CHANGE) {
		addi_fill(info.e, IFA_ADDI_N, req->items, req->nitems);
		if (is_rep() && !addi_set_gen(info.e, IFA_ADDI_N, IF_OBJ_IFA, 8, 7, req->gen) && gen_debug())
			log(LOG_ERR, "%s: invalid generation number for ifl %d family %d\n", "ifa_set_addi_gen_num",
			    (int)(iff->iff_ifl ? iff->iff_ifl->ifl_index : 0), (int)req->af);
		if (!is_rep())
			req->flags &= ~IFAR_F_REPL;
		hooked.hook(info.e, IFA_ADDI_N, IF_OBJ_IFA);
	}
	struct ifa_op_arg arg = { req, nullptr };
	int err = addr_op(iff, &arg, (uint32_t)op);
	if (err == 0 && (op == IFR_ADD || op == IFR_CHANGE) && arg.result) {
		arg.result->ifa_rtbid = iff->iff_rtbid;
		if ((iff->iff_flags & IFF_F_RPF) && if_req_svcs.iff_rpfcheck) {
			hooked.hook(info.e, IFA_ADDI_N, IF_OBJ_IFA);
			if_req_svcs.iff_rpfcheck(iff, 2);
		}
	}
	*result = arg.result;
	return err;
}
