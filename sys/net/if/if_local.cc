// Local units: every route table has a unit of its own on the local device
// ".local." (index 0), numbered by the table id, that carries the table's
// local families and gives the table's own traffic an interface.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/route/route.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DEFINE(M_IFDEVICE, "ifdevice", "local channel records");

struct itable16 *iflocal_ch_tbl;

namespace {

// Local channel of a local unit: the channel number indexes the record.
struct iflocal_ch {
	uint32_t ifl_index;
	uint16_t channel;
};

struct iflocal_ch *ch_record_new(const struct ifl_t *ifl)
{
	auto *r = static_cast<struct iflocal_ch *>(malloc(sizeof(struct iflocal_ch), M_IFDEVICE, M_NOWAIT | M_ZERO));
	if (r)
		r->ifl_index = ifl->ifl_index;
	return r;
}

// Records a channel that was given (a reserved unit's, or the master's);
// the new record, or null when none was made.
struct iflocal_ch *ch_record(struct ifl_t *ifl, uint32_t channel)
{
	ifl->ifl_channel = channel;
	if (iflocal_ch_tbl == nullptr || channel > IFLOCAL_CH_MAX)
		return nullptr;
	uint16_t idx = (uint16_t)channel;
	if (itable16_lookup(iflocal_ch_tbl, &idx))
		return nullptr;
	struct iflocal_ch *r = ch_record_new(ifl);
	if (r == nullptr)
		return nullptr;
	r->channel = idx;
	if (itable16_insert(iflocal_ch_tbl, r, &idx) != 0) {
		free(r, M_IFDEVICE);
		return nullptr;
	}
	return r;
}

// A fresh channel from the table.
int ch_alloc(struct ifl_t *ifl, struct iflocal_ch **out)
{
	if (iflocal_ch_tbl == nullptr)
		return ENOSPC;
	struct iflocal_ch *r = ch_record_new(ifl);
	if (r == nullptr)
		return ENOMEM;
	uint16_t idx;
	int e = itable16_alloc(iflocal_ch_tbl, r, &idx, ITABLE_PUBLIC);
	if (e) {
		free(r, M_IFDEVICE);
		return e;
	}
	r->channel = idx;
	ifl->ifl_channel = idx;
	*out = r;
	return 0;
}

// Drops the unit's channel record (only one that is the unit's own).
void ch_drop(struct ifl_t *ifl)
{
	if (iflocal_ch_tbl == nullptr || ifl->ifl_channel > IFLOCAL_CH_MAX)
		return;
	uint16_t idx = (uint16_t)ifl->ifl_channel;
	auto *r = static_cast<struct iflocal_ch *>(itable16_lookup(iflocal_ch_tbl, &idx));
	if (r == nullptr || r->ifl_index != ifl->ifl_index)
		return;
	itable16_remove(iflocal_ch_tbl, &idx);
	free(r, M_IFDEVICE);
}

} // namespace

void iflocal_ch_tbl_init(void)
{
	if (iflocal_ch_tbl)
		return;
	struct itable_params p = {};
	iflocal_ch_tbl = itable16_create(&p);
	if (iflocal_ch_tbl == nullptr)
		panic("Could not create iflocal_ch_tbl");
	itable16_set_packed(iflocal_ch_tbl, 1);
	itable16_set_maxindex(iflocal_ch_tbl, IFLOCAL_CH_MAX);
}

uint32_t iflocal_ch_ifl_index(uint16_t channel)
{
	auto *r = iflocal_ch_tbl ? static_cast<struct iflocal_ch *>(itable16_lookup(iflocal_ch_tbl, &channel))
	                         : nullptr;
	return r ? r->ifl_index : null_ifl_idx;
}

struct ifd_t *ifd_local;
const uint32_t reserved_rtb_ifll_index[5] = { 0, 1, 2, 3, 4 };
const uint32_t reserved_ifl_gen_num[5] = { 1, 2, 2, 2, 2 };
const uint32_t reserved_ifl_channel_num[5] = { 1, 0, 2, 3, 4 };

static constexpr uint16_t LOCAL_PFE = 0xffff;

int local_ifd_init(void)
{
	if (ifd_local)
		return 0;
	int e = if_tables_init();
	if (e)
		return e;
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return ENOMEM;
	strlcpy(d->ifd_name, ".local.", sizeof(d->ifd_name));
	d->ifd_devflags = 0x0103;
	d->ifd_flags = 0x0010;
	d->ifd_media.ifm_kind = 1;
	d->ifd_media.ifm_type = 1;
	d->ifd_media.ifm_link = 255;
	d->ifd_kflags = IFD_KF_PRIVATE;
	d->ifd_index = 0;
	d->ifd_gen = 1;
	e = ift_insert(&ifdevtable, d, 0);
	if (e) {
		free(d, M_IFLOGICAL);
		return e;
	}
	ifd_add(d);
	if_rts_hooks.ifd_ifstate_attach(d);
	ifd_local = d;
	return 0;
}

struct ifl_t *ifl_local_find(uint16_t tid)
{
	return ifd_local ? ifl_find(ifd_local, tid) : nullptr;
}

static struct ifl_t *local_unit_alloc(uint32_t unit, uint32_t index, uint8_t lrid)
{
	// room for the interface-stack area other code may keep behind a unit
	auto *l = static_cast<struct ifl_t *>(
	    malloc(sizeof(struct ifl_t) + 128, M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (l == nullptr)
		return nullptr;
	l->ifl_dev = ifd_local;
	l->ifl_subunit = unit;
	l->ifl_index = index;
	l->ifl_lrid = lrid;
	l->ifl_media_word = ifd_local->ifd_media.ifm_kind;
	l->ifl_flags = 0x10;
	l->ifl_svc_channel = 0xffff;
	return l;
}

void ifll_for_rtb_create(int32_t index, uint16_t tid, uint32_t gen)
{
	int pos = rt_table_id_reserved(tid);
	if (pos == 0)
		panic("%s called with non reserved rtb %d", "ifll_for_rtb_create", tid);
	if (ifl_local_find(tid))
		return;
	struct ifl_t *l = local_unit_alloc(tid, index < 0 ? 0 : (uint32_t)index, 0);
	if (l == nullptr)
		panic("%s(): No memory for initial .local..%d ifl \n", "ifll_for_rtb_create", tid);
	l->ifl_gen = gen;
	if (tid == 0) {
		struct ifl_idx_mgr_t *mgr = ifl_idx_mgr_get();
		if (mgr == nullptr || ifl_index_insert(mgr, l, LOCAL_PFE, 0, 1) != 0)
			panic("%s(): Error in inserting initial ifl .local..0 \n", "ifll_for_rtb_create");
		ifl_add(ifd_local, l);
		ifl_count++;
		ch_record(l, 1);
		l->ifl_svc_channel = 1024;
		if (if_rts_hooks.ifl_ifstate_attach(ifd_local, l) != 0)
			panic("%s(): No memory for ifstate of initial ifl .local..0 \n", "ifll_for_rtb_create");
		return;
	}
	ch_record(l, tid == 1 ? 0 : reserved_ifl_channel_num[pos - 1]);
	if (ifl_attach(ifd_local, l, LOCAL_PFE, 1) != 0)
		panic("%s(): Could not attach .local..%d ifl (idx:%d) to .local \n", "ifll_for_rtb_create",
		    tid, (int)l->ifl_index);
}

int local_iflconfig(struct ifd_t *, struct ifl_t *ifl, int op, struct local_ifl_req *req,
    struct ifl_t **result, uint32_t channel)
{
	if (ifd_local == nullptr && local_ifd_init() != 0)
		return ENOMEM;
	if (op == IF_OP_ADD) {
		struct ifl_t *l = local_unit_alloc(req->unit, req->ifl_index, req->lrid);
		if (l == nullptr)
			return ENOMEM;
		// the controlling master chooses channels; the others take its choice
		struct iflocal_ch *rec = nullptr;
		if (qzv_kernel_caps[QZV_CAP_GLOB_MASTER]) {
			int e = ch_alloc(l, &rec);
			if (e) {
				free(l, M_IFLOGICAL);
				return e;
			}
		} else {
			rec = ch_record(l, channel);
		}
		int e = ifl_attach(ifd_local, l, LOCAL_PFE, 1);
		if (e) {
			log(LOG_ERR, "%s: error in attaching ifl %u\n", "local_iflconfig", req->unit);
			ch_drop(l);
			free(l, M_IFLOGICAL);
			return e;
		}
		// the unit has its index only now
		if (rec)
			rec->ifl_index = l->ifl_index;
		if (result)
			*result = l;
		return 0;
	}
	if (op == IF_OP_DELETE) {
		if (ifl == nullptr)
			return ENOENT;
		if (ifl->ifl_family)
			return 56;
		ch_drop(ifl);
		ifl_detach(ifl, LOCAL_PFE, 1);
		free(ifl, M_IFLOGICAL);
		return 0;
	}
	return EOPNOTSUPP;
}

int iffl_attach(struct iff_t *iff, uint16_t tid)
{
	struct ifl_t *l = ifl_local_find(tid);
	if (l == nullptr)
		return ENOENT;
	return iff_attach(l, iff);
}

int iffl_detach(struct iff_t *iff)
{
	if (iff->iff_addrs)
		panic("%s(): addresses still configured on family", "iffl_detach");
	if (iff->iff_ifl == nullptr)
		return ENOENT;
	iff_detach(iff);
	iff_remove(iff);
	return 0;
}

int local_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, struct local_iff_req *req,
    struct iff_t **result)
{
	if (op == IF_OP_ADD) {
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			panic("%s()- no memory for iffamily for rtb %u", "local_iffconfig", req->tid);
		f->iff_af = req->af;
		f->iff_rtbid = req->tid;
		int e = iffl_attach(f, req->tid);
		if (e)
			panic("%s()- cannot attach family: error %d", "local_iffconfig", e);
		(void)ifl;
		if (result)
			*result = f;
		return 0;
	}
	if (op == IF_OP_DELETE) {
		int e = iffl_detach(iff);
		if (e)
			return e;
		free(iff, M_IFFAMILY);
		return 0;
	}
	return EOPNOTSUPP;
}

void lr_ifl_ref(struct ifl_t *ifl)
{
	if (ifl->ifl_lrid == 0 || ifl->ifl_lrid == LOGICAL_ROUTER_ID_UNSPEC)
		return;
	struct lr *lr = lr_find(ifl->ifl_lrid);
	if (lr == nullptr) {
		log(LOG_ERR, "%s: could not find logical router id %d for ifl index %d\n", "lr_ifl_ref",
		    ifl->ifl_lrid, (int)ifl->ifl_index);
		return;
	}
	lr->lr_ifl_refs++;
}

// Units are counted apart from tables: a unit counted out must not free a
// router whose tables still name it, and a unit that was never counted in
// (its router was missing then) must not take a table's count.
void lr_ifl_unref(struct ifl_t *ifl)
{
	if (ifl->ifl_lrid == 0 || ifl->ifl_lrid == LOGICAL_ROUTER_ID_UNSPEC)
		return;
	struct lr *lr = lr_find(ifl->ifl_lrid);
	if (lr == nullptr)
		return;
	if (lr->lr_ifl_refs == 0) {
		log(LOG_ERR, "%s: logical router id %d does not count ifl index %d\n", "lr_ifl_unref",
		    ifl->ifl_lrid, (int)ifl->ifl_index);
		return;
	}
	lr->lr_ifl_refs--;
	lr_free_if_unused(lr, "lr_ifl_unref", LOG_INFO);
}

// The alias index of a unit in the logical-unit index manager: the
// master's on a mirroring engine (request information entry 28), else one
// of this engine's own.
int ifl_alias_alloc(struct ifl_t *ifl, uint32_t limit)
{
	struct ifl_idx_mgr_t *mgr = ifl_idx_mgr_get();
	if (mgr == nullptr)
		return ENXIO;
	if (rnh_is_replicated()) {
		uint32_t target = 0;
		struct rnh_rtcb *cb = rnh_current_rtcb();
		if (cb && cb->rtcb_addi_present) {
			if (cb->rtcb_addi == nullptr || cb->rtcb_type != 6)
				panic("assertion \"addi && current_rtcb->rtcb_type == 6\" failed");
			target = cb->rtcb_addi[ADDI_IFL_ALIAS].value;
		}
		if (target == ifl->ifl_alias)
			return 0;
		if (ifl->ifl_alias)
			ifl_alias_free(ifl);
		if (target == 0) {
			log(LOG_ERR, "%s(%d) Unexpected index 0\n", "ifl_alias_alloc", __LINE__);
			return 0;
		}
		int e = ifl_index_insert(mgr, ifl, LOCAL_PFE, target, 1);
		if (e) {
			log(LOG_ERR, "%s(%d) Failed %s idx %u aidx %u\n", "ifl_alias_alloc", __LINE__, "insert",
			    ifl->ifl_index, target);
			return e;
		}
		ifl->ifl_alias = target;
	} else if (ifl->ifl_alias == 0) {
		uint32_t idx = 0;
		int e = ifl_index_alloc(mgr, ifl, LOCAL_PFE, &idx, 1);
		if (e) {
			log(LOG_ERR, "%s(%d) Failed %s idx %u aidx %u\n", "ifl_alias_alloc", __LINE__, "alloc",
			    ifl->ifl_index, idx);
			return e;
		}
		ifl->ifl_alias = idx;
	}
	if (ifl->ifl_alias > limit) {
		log(LOG_CRIT, "%s: alias %u out of range for ifl %u\n", "ifl_alias_alloc", ifl->ifl_alias,
		    ifl->ifl_index);
		ifl_alias_free(ifl);
		return ENOSPC;
	}
	return 0;
}

void ifl_alias_free(struct ifl_t *ifl)
{
	struct ifl_idx_mgr_t *mgr = ifl_idx_mgr_get();
	uint32_t alias = ifl->ifl_alias;
	if (alias && mgr && mgr->ifl_store)
		itable32_invalidate(mgr->ifl_store, &alias);
	ifl->ifl_alias = 0;
}
