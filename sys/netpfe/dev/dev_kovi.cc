// The varnelw chip family (kovi, dremla, quorva): next-hop tokens come in
// lines of four so that a tunnel next hop or a tunnel start can own a whole
// line, and a replaced broadcast token is released only once every peer has
// acknowledged the change.
#include "sys/netpfe/dev/pfe_device.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

extern uint32_t qzv_re_type;

struct bit_vector *rnh_bmap_line_inuse;
struct bit_vector *rnh_bmap_line_full;

namespace {

constexpr uint32_t LINE = 4;
constexpr uint8_t QUORVA_TAG_TWO_LINES = 5;

uint32_t line_of(uint32_t token) { return token >> 2; }

void line_mark(uint32_t line, bool full)
{
	bit_vector_set(&rnh_bmap_line_inuse, line);
	if (full)
		bit_vector_set(&rnh_bmap_line_full, line);
}

void line_close(uint32_t line)
{
	bit_vector_reset(&rnh_bmap_line_full, line);
	bit_vector_reset(&rnh_bmap_line_inuse, line);
}

bool line_all_set(uint32_t line)
{
	for (uint32_t t = line * LINE; t < line * LINE + LINE; t++)
		if (!bit_vector_isset(rnh_hw_idx_bmap, t))
			return false;
	return true;
}

bool line_none_set(uint32_t line)
{
	for (uint32_t t = line * LINE; t < line * LINE + LINE; t++)
		if (bit_vector_isset(rnh_hw_idx_bmap, t))
			return false;
	return true;
}

// First token of a line no one uses: a tunnel owns it whole.
uint32_t free_line_token(void) { return bit_vector_ffr(rnh_bmap_line_inuse) * LINE; }

// A plain token from the first line not full; *full when it fills the line.
uint32_t plain_token(bool *full)
{
	uint32_t line = bit_vector_ffr(rnh_bmap_line_full);
	// No clear token in the line: a token past every space, which the set
	// refuses, rather than one in use.
	uint32_t set = 0, pick = UINT32_MAX, clear = 0;
	for (uint32_t t = line * LINE; t < line * LINE + LINE; t++) {
		if (bit_vector_isset(rnh_hw_idx_bmap, t)) {
			set++;
			continue;
		}
		if (clear++ == 0)
			pick = t;
		else
			break;
	}
	*full = set == 3;
	return pick;
}

bool tagged(const struct rnh_t *nh) { return (nh->rnh_kflags & RNHKF_IS_TAG) != 0; }

void replica_missing(const struct rnh_t *nh, const char *fn, bool report)
{
	if (report && rnh_nbr_hooks.re_msg_replication_info)
		rnh_nbr_hooks.re_msg_replication_info(1);
	panic("%s: no rnh hw id on backup for idx [%u] type [%u] af [%u]", fn, nh->rnh_index, nh->rnh_type,
	    nh->rnh_af);
}

int varnelw_vlan_alloc_hw_token(void *vreq, uint32_t *token)
{
	auto *req = static_cast<const struct hw_vlan_req *>(vreq);
	if (req == nullptr || token == nullptr)
		return EINVAL;
	if (req->flags & HW_VLAN_F_NO_TOKEN) {
		*token = HW_TOKEN_VLAN_NONE;
		return 0;
	}
	uint32_t t;
	if (req->flags & HW_VLAN_F_TOKEN_ZERO) {
		t = 0;
	} else if (pfe_is_replica()) {
		if (req->token == 0) {
			log(LOG_ERR, "%s: no hardware token value sent by application \r\n", __func__);
			return EINVAL;
		}
		t = req->token;
	} else {
		// The VLAN id when free, else the first clear bit.
		t = req->vlan_id != 0 && !bit_vector_isset(vlan_hw_idx_bmap, req->vlan_id)
		    ? req->vlan_id
		    : bit_vector_ffr(vlan_hw_idx_bmap);
	}
	int r = bit_vector_set(&vlan_hw_idx_bmap, t);
	if (r != 0) {
		log(LOG_ERR, "%s: could not allocate hardware token\n", __func__);
		return r;
	}
	*token = t;
	return 0;
}

// The VLAN keeps the token its index holds.
int varnelw_vlan_change_hw_token(void *vreq, uint16_t, uint32_t *token)
{
	if (vreq == nullptr || token == nullptr)
		return EINVAL;
	if (*token != HW_TOKEN_VLAN_NONE && !bit_vector_isset(vlan_hw_idx_bmap, *token)) {
		*token = HW_TOKEN_VLAN_NONE;
		return ENOENT;
	}
	return 0;
}

int varnelw_vlan_free_hw_token(void *, uint32_t token)
{
	if (token == HW_TOKEN_VLAN_NONE || token == 0)
		return 0;
	return bit_vector_reset(&vlan_hw_idx_bmap, token);
}

int varnelw_vlan_keyinit(void *vreq, uint8_t *key, uint32_t namelen)
{
	return pfe_vlan_keyinit(static_cast<const struct hw_vlan_req *>(vreq), key, namelen, false);
}

int varnelw_ifl_alloc_hw_token(struct ifl_t *ifl, uint32_t *token)
{
	if (ifl == nullptr || token == nullptr)
		return EINVAL;
	if (ifl->ifl_dev != nullptr && es_is_ifl_non_pfe(ifl)) {
		*token = HW_TOKEN_IFL_NONE;
		return 0;
	}
	uint32_t t;
	if (pfe_is_replica()) {
		t = ifl->ifl_tunnel_token;
		if (t == 0) {
			*token = HW_TOKEN_IFL_NONE;
			return EINVAL;
		}
	} else if (pfe_ifl_token_scan(&vlan_hw_idx_bmap, hw_token_procs->ifl_hw_token_top, 1, &t) != 0) {
		*token = HW_TOKEN_IFL_NONE;
		log(LOG_ERR, "%s: could not allocate hardware token, hardware token exhausted\n", __func__);
		return ENOBUFS;
	}
	int r = bit_vector_set(&vlan_hw_idx_bmap, t);
	if (r != 0) {
		*token = HW_TOKEN_IFL_NONE;
		log(LOG_ERR, "%s: could not allocate hardware token\n", __func__);
		return r;
	}
	*token = t;
	return 0;
}

int varnelw_ifl_free_hw_token(struct ifl_t *ifl, uint32_t token)
{
	if (es_is_ifl_non_pfe(ifl) || token == HW_TOKEN_IFL_NONE || token == 0)
		return 0;
	return bit_vector_reset(&vlan_hw_idx_bmap, token);
}

int varnelw_iff_alloc_ts_hw_token(struct ifl_t *ifl, uint32_t family, uint32_t *token)
{
	uint32_t idx = ifl ? ifl->ifl_index : 0;
	uint32_t t = 0;
	if (pfe_is_replica()) {
		// Without the master's token the replica takes none (token 0 would
		// close line 0).
		if (!pfe_rep_token(RTCB_KIND_TS, ADDI_TS_HW_ID, &t) || t == 0) {
			log(LOG_ERR, "\n %s: IFF tunnel start hw token alloc failed, err= %d,ts hw token = %d, ifl index = %d, af = %u",
			    "varnelw_rep_iff_alloc_ts_hw_token", EINVAL, 0, (int)idx, family);
			*token = 0;
			return EINVAL;
		}
	} else {
		t = free_line_token();
	}
	int r = bit_vector_set(&rnh_hw_idx_bmap, t);
	if (r != 0) {
		log(LOG_ERR, "\n %s: IFF tunnel start hw token alloc failed, err= %d,ifl index = %d, af = %u", __func__, r,
		    (int)idx, family);
		*token = 0;
		return r;
	}
	line_mark(line_of(t), true);
	*token = t;
	return 0;
}

int varnelw_iff_free_ts_hw_token(uint32_t ifl_index, uint32_t family, uint32_t token)
{
	if (token == 0)
		return 0;
	int r = bit_vector_reset(&rnh_hw_idx_bmap, token);
	if (r != 0) {
		log(LOG_ERR, "\n %s: IFF tunnel start hw token free failed, err= %d,ifl index = %d, af = %u", __func__, r,
		    (int)ifl_index, family);
		return r;
	}
	line_close(line_of(token));
	return 0;
}

int varnelw_rnh_alloc_hw_token(struct rnh_t *nh, uint32_t *token)
{
	if (es_is_nh_non_pfe(nh)) {
		*token = 0;
		return 0;
	}
	bool full = false;
	uint32_t t;
	const char *fn = __func__;
	if (pfe_is_replica()) {
		fn = "varnelw_rep_rnh_alloc_hw_token";
		bool keep;
		if (!pfe_rep_rnh_token(nh, &t, &keep)) {
			if (nh->rnh_af != AF_PROTO_INET6)
				replica_missing(nh, fn, true);
			*token = 0;
			return 0;
		}
		if (keep) {
			*token = t;
			return 0;
		}
		full = tagged(nh);
	} else if (tagged(nh)) {
		t = free_line_token();
		full = true;
	} else {
		t = plain_token(&full);
	}
	int r = bit_vector_set(&rnh_hw_idx_bmap, t);
	if (r != 0) {
		log(LOG_ERR, "%s: token alloc internal error %d for nhindex %d, total rnh tokens = %d, tunnel tokens = %d\n",
		    fn, r, (int)nh->rnh_index, rnh_token_total_count, rnh_token_tunnel_count);
		return r;
	}
	if (tagged(nh))
		rnh_token_tunnel_count++;
	rnh_token_total_count++;
	line_mark(line_of(t), full || line_all_set(line_of(t)));
	*token = t;
	return 0;
}

int varnelw_rnh_uc_alloc_hw_token(struct rnh_t *nh, uint32_t *token, int) { return varnelw_rnh_alloc_hw_token(nh, token); }
int varnelw_rnh_bcast_alloc_hw_token(struct rnh_t *nh, uint32_t *token, int)
{
	return varnelw_rnh_alloc_hw_token(nh, token);
}

int varnelw_rnh_change_hw_token(struct rnh_t *nh, uint32_t *token)
{
	if (es_is_nh_non_pfe(nh)) {
		*token = 0;
		return 0;
	}
	if (nh->rnh_hw_id != 0) {
		*token = nh->rnh_hw_id;
		return 0;
	}
	int r = varnelw_rnh_alloc_hw_token(nh, token);
	if (r != 0)
		log(LOG_ERR, "%s: token change failed with error %d token 0x%x rnh_index %d total rnh tokens = %d tunnel tokens = %d\n",
		    __func__, r, *token, (int)nh->rnh_index, rnh_token_total_count, rnh_token_tunnel_count);
	return r;
}

int varnelw_rnh_uc_change_hw_token(struct rnh_t *nh, uint32_t *token, int) { return varnelw_rnh_change_hw_token(nh, token); }
int varnelw_rnh_bcast_change_hw_token(struct rnh_t *nh, uint32_t *token, int)
{
	return varnelw_rnh_change_hw_token(nh, token);
}

// Deleted (operation 3): the token stays with the next hop until its
// release. Replaced: queued until every peer has acknowledged.
int varnelw_rnh_bcast_free_hw_token(struct rnh_t *nh, int op, uint32_t)
{
	if (op == RNH_OP_DELETE)
		return 0;
	if (nh->rnh_hw_id != 0)
		es_rnh_token_usedlist_add(nh);
	nh->rnh_hw_id = 0;
	return 0;
}

int varnelw_rnh_release_hw_token(uint32_t index, uint32_t token, int tunnel)
{
	if (token == 0)
		return 0;
	// A token not in use (released already, or never handed out) would
	// drive the counters and the line bits astray.
	int r = bit_vector_isset(rnh_hw_idx_bmap, token) ? bit_vector_reset(&rnh_hw_idx_bmap, token) : EINVAL;
	if (r != 0) {
		log(LOG_ERR, "%s: token free failed with error %d token 0x%x rnh_index %d total rnh tokens = %d tunnel tokens = %d\n",
		    __func__, r, token, (int)index, rnh_token_total_count, rnh_token_tunnel_count);
		return r;
	}
	if (tunnel)
		rnh_token_tunnel_count--;
	rnh_token_total_count--;
	uint32_t line = line_of(token);
	if (tunnel || line_none_set(line))
		line_close(line);
	else
		bit_vector_reset(&rnh_bmap_line_full, line);
	return r;
}

int varnelw_rnh_ifstate_process_ack(struct rnh_t *nh)
{
	es_rnh_token_usedlist_cleanup(nh->rnh_index);
	return 0;
}

int varnelw_mc_alloc_hw_token(void *nhreq, struct rnh_t *nh)
{
	return pfe_mc_alloc_flat(static_cast<const struct hw_mc_req *>(nhreq), nh, &mc_hw_idx_bmap);
}

constexpr uint32_t MC_RESERVED_TOP = 32;

int varnelw_mc_free_hw_token(uint32_t, uint16_t, uint32_t token)
{
	if (token == HW_TOKEN_MC_NONE || token <= MC_RESERVED_TOP)
		return 0;
	return bit_vector_reset(&mc_hw_idx_bmap, token);
}

// Quorva: a tag of type 5 owns a second line, named by the token's high
// half. No counters, no logs.
int quorva_rnh_alloc_hw_token(struct rnh_t *nh, uint32_t *token)
{
	if (es_is_nh_non_pfe(nh)) {
		*token = 0;
		return 0;
	}
	uint32_t t;
	bool full = false;
	if (pfe_is_replica()) {
		bool keep;
		if (!pfe_rep_rnh_token(nh, &t, &keep)) {
			if (nh->rnh_af != AF_PROTO_INET6)
				replica_missing(nh, "quorva_rep_rnh_alloc_hw_token", false);
			*token = 0;
			return 0;
		}
		if (keep) {
			*token = t;
			return 0;
		}
		uint32_t lo = t & 0xffff, hi = t >> 16;
		int r = bit_vector_set(&rnh_hw_idx_bmap, lo);
		if (r != 0)
			return r;
		line_mark(line_of(lo), tagged(nh) || line_all_set(line_of(lo)));
		if (hi != 0) {
			if ((r = bit_vector_set(&rnh_hw_idx_bmap, hi)) != 0)
				return r;
			line_mark(line_of(hi), true);
		}
		*token = t;
		return 0;
	}
	if (!tagged(nh)) {
		t = plain_token(&full);
		int r = bit_vector_set(&rnh_hw_idx_bmap, t);
		if (r != 0)
			return r;
		line_mark(line_of(t), full);
		*token = t;
		return 0;
	}
	t = free_line_token();
	int r = bit_vector_set(&rnh_hw_idx_bmap, t);
	if (r != 0)
		return r;
	line_mark(line_of(t), true);
	if (pfe_rnh_tag_type(nh) == QUORVA_TAG_TWO_LINES) {
		uint32_t second = free_line_token();
		if (second > 0xffff || (r = bit_vector_set(&rnh_hw_idx_bmap, second)) != 0) {
			bit_vector_reset(&rnh_hw_idx_bmap, t);
			line_close(line_of(t));
			return r ? r : EPERM;
		}
		line_mark(line_of(second), true);
		t |= second << 16;
	}
	*token = t;
	return 0;
}

int quorva_rnh_uc_alloc_hw_token(struct rnh_t *nh, uint32_t *token, int) { return quorva_rnh_alloc_hw_token(nh, token); }
int quorva_rnh_bcast_alloc_hw_token(struct rnh_t *nh, uint32_t *token, int) { return quorva_rnh_alloc_hw_token(nh, token); }

int quorva_rnh_change_hw_token(struct rnh_t *nh, uint32_t *token)
{
	if (es_is_nh_non_pfe(nh)) {
		*token = 0;
		return 0;
	}
	if (nh->rnh_hw_id != 0) {
		*token = nh->rnh_hw_id;
		return 0;
	}
	return quorva_rnh_alloc_hw_token(nh, token);
}

int quorva_rnh_uc_change_hw_token(struct rnh_t *nh, uint32_t *token, int) { return quorva_rnh_change_hw_token(nh, token); }
int quorva_rnh_bcast_change_hw_token(struct rnh_t *nh, uint32_t *token, int)
{
	return quorva_rnh_change_hw_token(nh, token);
}

void quorva_release_one(uint32_t t, bool whole)
{
	bit_vector_reset(&rnh_hw_idx_bmap, t);
	if (whole || line_none_set(line_of(t)))
		line_close(line_of(t));
	else
		bit_vector_reset(&rnh_bmap_line_full, line_of(t));
}

int quorva_rnh_release_hw_token(uint32_t, uint32_t token, int tunnel)
{
	if (token == 0)
		return 0;
	quorva_release_one(token & 0xffff, tunnel != 0);
	if (token > 0xffff)
		quorva_release_one(token >> 16, true);
	return 0;
}

// The fillers kovi, dremla and quorva share; each table then differs in a
// few slots.
constexpr struct hw_token_procs_t varnelw_common = [] {
	struct hw_token_procs_t p {};
	p.vlan_alloc_hw_token = varnelw_vlan_alloc_hw_token;
	p.vlan_change_hw_token = varnelw_vlan_change_hw_token;
	p.vlan_free_hw_token = varnelw_vlan_free_hw_token;
	p.vlan_keyinit = varnelw_vlan_keyinit;
	p.ifl_alloc_hw_token = varnelw_ifl_alloc_hw_token;
	p.ifl_free_hw_token = varnelw_ifl_free_hw_token;
	p.iff_alloc_ts_hw_token = varnelw_iff_alloc_ts_hw_token;
	p.iff_free_ts_hw_token = varnelw_iff_free_ts_hw_token;
	p.rnh_uc_alloc_hw_token = varnelw_rnh_uc_alloc_hw_token;
	p.rnh_bcast_alloc_hw_token = varnelw_rnh_bcast_alloc_hw_token;
	p.rnh_uc_change_hw_token = varnelw_rnh_uc_change_hw_token;
	p.rnh_bcast_change_hw_token = varnelw_rnh_bcast_change_hw_token;
	p.rnh_bcast_free_hw_token = varnelw_rnh_bcast_free_hw_token;
	p.mc_alloc_hw_token = varnelw_mc_alloc_hw_token;
	p.mc_free_hw_token = varnelw_mc_free_hw_token;
	p.rnh_subnh_change = varnelw_rnh_subnh_change;
	p.rnh_subnh_hw_token_change = varnelw_rnh_subnh_hw_token_change;
	p.rnh_release_hw_token = varnelw_rnh_release_hw_token;
	p.rnh_ifstate_process_ack = varnelw_rnh_ifstate_process_ack;
	p.vlan_hw_token_size = 4095;
	p.ifl_hw_token_top = 4095;
	p.mc_hw_token_size = 4095;
	return p;
}();

constexpr struct hw_token_procs_t varnelw_hw_token_procs = [] {
	struct hw_token_procs_t p = varnelw_common;
	p.is_ifl_non_pfe = es_is_ifl_non_pfe;
	p.rnh_hw_token_size = 16383;
	return p;
}();

constexpr struct hw_token_procs_t dremla_hw_token_procs = [] {
	struct hw_token_procs_t p = varnelw_common;
	p.iff_alloc_ts_hw_token = nullptr;
	p.iff_free_ts_hw_token = nullptr;
	p.rnh_hw_token_size = 4096;
	return p;
}();

constexpr struct hw_token_procs_t quorva_hw_token_procs = [] {
	struct hw_token_procs_t p = varnelw_common;
	p.rnh_uc_alloc_hw_token = quorva_rnh_uc_alloc_hw_token;
	p.rnh_bcast_alloc_hw_token = quorva_rnh_bcast_alloc_hw_token;
	p.rnh_uc_change_hw_token = quorva_rnh_uc_change_hw_token;
	p.rnh_bcast_change_hw_token = quorva_rnh_bcast_change_hw_token;
	p.rnh_release_hw_token = quorva_rnh_release_hw_token;
	p.rnh_hw_token_size = 8191;
	return p;
}();

// kovi_hw_init, dremla_hw_init and quorva_hw_init differ only in the table.
void varnelw_hw_init(const struct hw_token_procs_t *table, const char *fn)
{
	if (pfe_device_install(table) != 0)
		return;
	pfe_space_create(&vlan_hw_idx_bmap, table->vlan_hw_token_size, "vlan_hw_idx_bmap", fn);
	pfe_space_reserve(&vlan_hw_idx_bmap, 0, 0, "%s: Could not reserve hardware token", fn);
	pfe_space_create(&rnh_hw_idx_bmap, table->rnh_hw_token_size, "rnh_hw_idx_bmap", fn);
	pfe_space_reserve(&rnh_hw_idx_bmap, 0, 0, "%s: Could not reserve NH hardware token", fn);
	pfe_space_create(&rnh_bmap_line_inuse, table->rnh_hw_token_size / LINE, "rnh bitmap", fn);
	pfe_space_reserve(&rnh_bmap_line_inuse, 0, 0, "%s: Could not create rnh bitmap", fn);
	pfe_space_create(&rnh_bmap_line_full, table->rnh_hw_token_size / LINE, "rnh bitmap", fn);
	pfe_space_create(&mc_hw_idx_bmap, table->mc_hw_token_size, "mc_hw_idx_bmap", fn);
	pfe_space_reserve(&mc_hw_idx_bmap, 0, MC_RESERVED_TOP, "%s: Could not Reserve MC hardware Token", fn);
}

bool re_type_in(const uint32_t (*ranges)[2], size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (qzv_re_type >= ranges[i][0] && qzv_re_type <= ranges[i][1])
			return true;
	return false;
}

} // namespace

void dremla_hw_token_init(void *)
{
	static const uint32_t types[][2] = {{67, 70}, {115, 123}};
	if (re_type_in(types, 2))
		varnelw_hw_init(&dremla_hw_token_procs, "dremla_hw_init");
}

void quorva_hw_token_init(void *)
{
	static const uint32_t types[][2] = {{72, 72}, {90, 90}, {129, 130}};
	if (re_type_in(types, 3))
		varnelw_hw_init(&quorva_hw_token_procs, "quorva_hw_init");
}

// A stack mixing kovi with quorva members numbers next hops as quorva does.
void kovi_hw_token_init(void *)
{
	static const uint32_t types[][2] = {{32, 40}, {113, 114}};
	if (!re_type_in(types, 2))
		return;
	if (qzv_vc_get_mixed_mode())
		varnelw_hw_init(&quorva_hw_token_procs, "quorva_hw_init");
	else
		varnelw_hw_init(&varnelw_hw_token_procs, "kovi_hw_init");
}

SYSINIT(dremla_hw_token, SI_SUB_CONFIGURE, SI_ORDER_SECOND, dremla_hw_token_init, nullptr);
SYSINIT(quorva_hw_token, SI_SUB_CONFIGURE, SI_ORDER_SECOND, quorva_hw_token_init, nullptr);
SYSINIT(kovi_hw_token, SI_SUB_CONFIGURE, SI_ORDER_SECOND, kovi_hw_token_init, nullptr);
