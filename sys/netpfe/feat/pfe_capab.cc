// Forwarding-engine capabilities the daemons write as kernel blobs (major
// type 38): minor 0 sizes one engine's table of local unit indexes, minor 1
// the table common to every engine. The handlers see each add, change and
// delete before the blob is stored, and turn it into calls on the unit
// index manager.
#include "sys/netpfe/feat/pfe_capab.h"

#include "schema/gencfg.h"
#include "schema/opaque.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

SYSCTL_INT(_debug, OID_AUTO, ifl_idx_mgr_debug, CTLFLAG_RW, &ifl_idx_mgr_debug_level, 0,
    "ifl_idx_mgr debug level (0-6)");

namespace {

#define CAPAB_DEBUG(above, ...)                                                                              \
	do {                                                                                                 \
		if (ifl_idx_mgr_debug_level > (above))                                                       \
			log(LOG_ERR, __VA_ARGS__);                                                           \
	} while (0)

void issu_hint(const char *who)
{
	if (rts_re_state.issu_state != 0)
		log(LOG_ERR, "%s:  POSSIBLY AN ISSU FLAG DAY ISSUE - where From release and To release crossed a FLAG DAY boundary ",
		    who);
}

// 2 to the power of a width, or 0 for a width no table could have.
uint32_t pow2(uint32_t width) { return width < 32 ? 1u << width : 0; }

} // namespace

int kern_gencfg_pfe_capab_handler(int op, const gencfg_msg_rec *m, uint32_t)
{
	// The engine's id is the key's first two bytes; without a key (or with
	// a key the flags do not announce) there is none.
	if (m == nullptr || !(m->gm_flags & GENCFG_F_KEYED) || m->gm_key.ptr.get() == nullptr || m->gm_key.len < 2)
		return -1;
	uint16_t pfe_id;
	memcpy(&pfe_id, m->gm_key.ptr.get(), sizeof(pfe_id));
	CAPAB_DEBUG(4, "%s entry op(%d) gencfg_msg(%p) pfe_id(%d)\n", __func__, op, (const void *)m, pfe_id);
	switch (op) {
	case RTM_CHANGE:
		CAPAB_DEBUG(0, "%s exit err pfe_id(%d) op == RTM_CHANGE\n", __func__, pfe_id);
		return EOPNOTSUPP;
	case RTM_ADD: {
		pfe_capab_data_rec d = {};
		const uint8_t *data = m->gm_blob.ptr.get();
		if (data == nullptr || tlv_decode_pfe_capab_data_0(&d, nullptr, data, m->gm_blob.len) < 0) {
			log(LOG_ERR, "%s: tlv_decode_pfe_capab_data failed\n", __func__);
			return EINVAL;
		}
		CAPAB_DEBUG(6, "%s: Add fpc_slot %d pfe_num %d iif_table_width %d\n", __func__, d.slot, d.number,
		    (int)d.iif_width);
		struct ifl_idx_mgr_t *mgr = ifl_idx_mgr_get();
		// The largest table an engine may keep: the low parts the manager
		// tells apart.
		const uint32_t largest = mgr != nullptr ? mgr->width : IFL_IDX_DEFAULT_WIDTH;
		const uint32_t asked = pow2(d.iif_width);
		uint32_t size = asked;
		if (asked == 0 || asked > largest) {
			log(LOG_DEBUG,
			    "%s: ifl_idx_pfe_init reporting higher iif_table_width fpc_slot %d pfe_num %d table-width %d \n",
			    __func__, d.slot, d.number, asked != 0 ? (int)asked : -1);
			size = largest;
		}
		int error = ifl_index_pfe_init(mgr, pfe_id, size);
		if (error != 0) {
			log(LOG_ERR, "%s: ifl_idx_pfe_init failed fpc_slot %d pfe_num %d table-width %d err(%d)\n", __func__,
			    d.slot, d.number, (int)asked, error);
			issu_hint(__func__);
		}
		return error;
	}
	case RTM_DELETE: {
		log(LOG_INFO, "%s: Del pfe_id %d\n", __func__, pfe_id);
		int error = ifl_index_pfe_delete(ifl_idx_mgr_get(), pfe_id);
		if (error != 0) {
			log(LOG_ERR, "%s: ifl_index_pfe_delete failed pfe_id %d err %d\n", __func__, pfe_id, error);
			issu_hint(__func__);
		}
		return error;
	}
	default:
		return EINVAL;
	}
}

int kern_gencfg_adj_all_pfe_map_handler(int op, const gencfg_msg_rec *m, uint32_t)
{
	if (op == RTM_CHANGE)
		return EOPNOTSUPP;
	if (op == RTM_DELETE)
		return 0;   // the common map never shrinks back
	if (op != RTM_ADD || m == nullptr)
		return EINVAL;
	chassis_capab_data_rec d = {};
	const uint8_t *data = m->gm_blob.ptr.get();
	if (data == nullptr || tlv_decode_chassis_capab_data_0(&d, nullptr, data, m->gm_blob.len) < 0) {
		log(LOG_ERR, "%s: tlv_decode_chassis_capab_data failed\n", __func__);
		return EINVAL;
	}
	CAPAB_DEBUG(6, "%s: Add KERN_GENCFG_TYPE_ADJ_ALL_PFE_MAPmin_iif_table_width %d\n", __func__, (int)d.min_iif_width);
	const uint32_t size = pow2(d.min_iif_width);
	if (size == 0)
		return EINVAL;
	int error = ifl_index_adj_all_pfe_map(ifl_idx_mgr_get(), size);
	if (error != 0)
		log(LOG_ERR, "%s:  failed for min_iif_table_width_bits  %d err %d", __func__, (int)size, error);
	return error;
}

namespace {

void pfe_capab_init(void *)
{
	kern_gencfg_register_handler(0, kern_gencfg_pfe_capab_handler);
	kern_gencfg_register_handler(1, kern_gencfg_adj_all_pfe_map_handler);
}

} // namespace

SYSINIT(pfe_capab_sys_init, SI_SUB_IFSTATE, SI_ORDER_THIRD, pfe_capab_init, nullptr);
