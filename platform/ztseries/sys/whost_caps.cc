// The chassis layout from the chassis daemon and the questions other code
// asks of it (slot mapping, chassis ids, roles, protocol mode).
#include "platform/ztseries/sys/whost_caps.h"
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/qzv_vc.h"
#include "sys/errno.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/endian.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

struct whost_capabilities whost_capabilities;
struct whost_capabilities *whost_cap_p;
uint8_t qzv_mcluster_context[MCLUSTER_CONTEXT_SIZE];

// Called by the socket-replication layer when the protocol mode changes.
void (*wsr_switchover_callback)(int master);

void whost_default_capabilities_setup(void)
{
	if (whost_cap_p != nullptr)
		return;
	struct whost_capabilities *c = &whost_capabilities;
	*c = {};
	c->fpc_slots_per_chassis = 8;
	c->max_fpc_slot = 8;
	c->chassis_count = 1;
	c->chassis_detail[4] = 1;
	c->chassis_detail[5] = 16;
	whost_cap_p = c;
}

void whost_protocol_group_setup(uint32_t kind, uint32_t subgroup, uint32_t local_chassis_id,
    uint32_t fpc_slots, uint32_t logical_slots, uint32_t chassis_count)
{
	whost_default_capabilities_setup();
	struct whost_capabilities *c = whost_cap_p;
	switch (kind) {
	case WHOST_KIND_MC_VC:
		c->first_chassis_id = 1;
		c->chassis_count = chassis_count;
		c->local_chassis_id = local_chassis_id;
		c->fpc_slots_per_chassis = fpc_slots;
		c->logical_fpc_slots = (uint16_t)logical_slots;
		c->max_fpc_slot = chassis_count * logical_slots;
		c->chassis_presence_mask = local_chassis_id < 64 ? 1ull << local_chassis_id : 0;
		c->kind = WHOST_KIND_MC_VC;
		if (subgroup == 1)
			c->flags |= WHOST_F_SUBGROUP1;
		else if (subgroup == 2)
			c->flags |= WHOST_F_SUBGROUP2;
		c->role = WHOST_ROLE_LCC;
		c->flags |= WHOST_F_MC_VC;
		break;
	case WHOST_KIND_7:
		c->local_chassis_id = local_chassis_id;
		c->kind = WHOST_KIND_7;
		c->fpc_slots_per_chassis = fpc_slots;
		c->max_fpc_slot = fpc_slots;
		c->flags |= WHOST_F_SUBGROUP1;
		break;
	case WHOST_KIND_NONE:
		c->local_chassis_id = local_chassis_id;
		break;
	default:
		break;
	}
}

// Only what the daemon owns is taken from its block: kind, role, slot
// counts and chassis ids stay as the kernel set them.
static void whost_cap_apply(const uint8_t *b)
{
	whost_default_capabilities_setup();
	struct whost_capabilities *c = whost_cap_p;
	c->chassis_presence_mask = le64dec(b + 220);
	c->re_protocol_mode = b[216];
	memcpy(c->chassis_area, b + 20, WHOST_CHASSIS_AREA);
	for (size_t i = 0; i < WHOST_CHASSIS_DETAIL / 4; i++)
		c->chassis_detail[i] = le32dec(b + 240 + 4 * i);
}

int whost_default_cap_update(const uint8_t *block, size_t len)
{
	if (block == nullptr || len != WHOST_CAP_SIZE)
		return EINVAL;
	whost_cap_apply(block);
	qzv_update_system_state1("whost_default_cap_update");
	return 0;
}

int whost_mc_vc_cap_update(const uint8_t *block, size_t len)
{
	if (block == nullptr || len != WHOST_CAP_SIZE)
		return EINVAL;
	uint32_t snap[QZV_CAP_WORDS];
	memcpy(snap, qzv_kernel_caps, sizeof(snap));
	whost_default_capabilities_setup();
	uint32_t old_chassis = whost_cap_p->local_chassis_id;
	uint8_t old_mode = whost_cap_p->re_protocol_mode;
	whost_cap_apply(block);
	qzv_update_system_state1("whost_mc_vc_cap_update");
	if (whost_cap_p->local_chassis_id != old_chassis)
		tnp_sys_set_cid(whost_cap_p->local_chassis_id);
	if (whost_cap_p->re_protocol_mode != old_mode && wsr_switchover_callback != nullptr)
		wsr_switchover_callback(whost_cap_p->re_protocol_mode == WHOST_MODE_MASTER ? 1 : 0);
	qzv_vc_do_switchover_tasks(snap);
	return 0;
}

static int sysctl_whost_capabilities_update(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr == nullptr)
		return 0;
	if (req->newlen - req->newidx != WHOST_CAP_SIZE)
		return EINVAL;
	uint8_t block[WHOST_CAP_SIZE];
	int error = SYSCTL_IN(req, block, sizeof(block));
	if (error != 0)
		return error;
	if (wpf != nullptr && wpf->funcs->cap_update != nullptr)
		return wpf->funcs->cap_update(block, sizeof(block));
	return whost_default_cap_update(block, sizeof(block));
}
SYSCTL_PROC(_hw_re, OID_AUTO, whost_capabilities_update, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 0,
    sysctl_whost_capabilities_update, "S", "Update host capabilities");

void qzv_map_nmchassis_cap_to_mcluster_context(void)
{
	const struct whost_capabilities *c = whost_cap_p;
	if (c == nullptr)
		return;
	uint8_t *m = qzv_mcluster_context;
	m[0] = c->cluster_id;
	m[1] = (uint8_t)c->local_chassis_id;
	m[2] = c->re_protocol_mode == WHOST_MODE_MASTER ? 1 : c->re_protocol_mode == WHOST_MODE_BACKUP ? 2 : 0;
	m[3] = (uint8_t)c->chassis_detail[0];
	m[5] = (uint8_t)c->chassis_count;
	m[6] = (uint8_t)c->fpc_slots_per_chassis;
	m[7] = c->chassis_area[8];
	m[8] = c->chassis_area[20];
	le32enc(m + 9, (uint32_t)c->chassis_presence_mask);
	m[13] = (uint8_t)c->chassis_detail[1];
}
SYSCTL_OPAQUE(_hw_re, OID_AUTO, mcluster_context, CTLFLAG_RD, qzv_mcluster_context, MCLUSTER_CONTEXT_SIZE, "S",
    "Cluster context");
SYSCTL_OPAQUE(_hw_re, OID_AUTO, mcluster_status, CTLFLAG_RD, &qzv_mcluster_context[2], 1, "C", "Cluster state");

// Slots per chassis as numbered: logical numbering on multichassis stacking
// with flag bit 2.
static int per_chassis(const struct whost_capabilities *c)
{
	if (c->kind == WHOST_KIND_MC_VC && (c->flags & WHOST_F_SUBGROUP2))
		return c->logical_fpc_slots;
	return (int)c->fpc_slots_per_chassis;
}

// A global slot the block can place; per 0 would divide by zero.
static bool global_slot_ok(const struct whost_capabilities *c, int global)
{
	return global >= 0 && (uint32_t)global < c->max_fpc_slot && per_chassis(c) > 0;
}

int nmchassis_local_fpc_slot_to_global_fpc_slot(int slot, int chassis_index)
{
	if (whost_cap_p == nullptr)
		return slot;
	return slot + chassis_index * (int)whost_cap_p->fpc_slots_per_chassis;
}

int nmchassis_global_fpc_slot_to_chassis_info(int global, int *chassis_index, int *slot)
{
	const struct whost_capabilities *c = whost_cap_p;
	if (c == nullptr) {
		*chassis_index = 0;
		*slot = global >= 0 && global <= 7 ? global : -1;
		return 0;
	}
	if (!global_slot_ok(c, global)) {
		*chassis_index = -1;
		*slot = -1;
		return 0;
	}
	*chassis_index = global / per_chassis(c);
	*slot = global % per_chassis(c);
	return 0;
}

int nmchassis_global_fpc_slot_to_local_fpc_slot(int global)
{
	const struct whost_capabilities *c = whost_cap_p;
	if (c == nullptr)
		return global >= 0 && global <= 7 ? global : -1;
	return global_slot_ok(c, global) ? global % per_chassis(c) : -1;
}

int nmchassis_global_fpc_slot_to_chassis_slot(int global)
{
	const struct whost_capabilities *c = whost_cap_p;
	if (c == nullptr)
		return 0;
	return global_slot_ok(c, global) ? global / per_chassis(c) : -1;
}

int nmchassis_global_fpc_slot_to_chassis_id(int global)
{
	const struct whost_capabilities *c = whost_cap_p;
	if (c == nullptr)
		return 0;
	return global_slot_ok(c, global) ? global / per_chassis(c) + 1 : -1;
}

int nmchassis_cluster_is_enabled(void) { return whost_cap_p != nullptr && whost_cap_p->kind == WHOST_KIND_CLUSTER; }
static int role_is(uint32_t role) { return whost_cap_p != nullptr && whost_cap_p->role == role; }
int nmchassis_is_scc(void) { return role_is(WHOST_ROLE_SCC); }
int nmchassis_is_sfc(void) { return role_is(WHOST_ROLE_SFC); }
int nmchassis_is_lcc(void) { return role_is(WHOST_ROLE_LCC); }
int nmchassis_is_switch_chassis(void) { return nmchassis_is_scc() || nmchassis_is_sfc(); }
int nmchassis_is_quandel(void) { return whost_cap_p != nullptr && whost_cap_p->kind == WHOST_KIND_QUANDEL; }
int nmchassis_is_vqz_sfc(void) { return whost_cap_p != nullptr && whost_cap_p->kind == WHOST_KIND_VQZ_SFC; }
int nmchassis_get_max_fpc_slot(void) { return whost_cap_p != nullptr ? (int)whost_cap_p->max_fpc_slot : 8; }

int nmchassis_get_max_logical_fpc_slots_per_chassis(void)
{
	if (whost_cap_p != nullptr && whost_cap_p->logical_fpc_slots != 0)
		return whost_cap_p->logical_fpc_slots;
	return nmchassis_get_max_fpc_slot();
}

int nmchassis_get_max_chassis(void) { return whost_cap_p != nullptr ? (int)whost_cap_p->chassis_count : 1; }

int nmchassis_get_max_chassis_id(void)
{
	if (whost_cap_p == nullptr)
		return 0;
	return (int)(whost_cap_p->first_chassis_id + whost_cap_p->chassis_count) - 1;
}

int nmchassis_get_local_chassis_id(void) { return whost_cap_p != nullptr ? (int)whost_cap_p->local_chassis_id : 0; }
int nmchassis_get_cluster_id(void) { return whost_cap_p != nullptr ? whost_cap_p->cluster_id : 0; }

int nmchassis_get_local_chassis_slot_number(void)
{
	int id = nmchassis_get_local_chassis_id();
	return id != 0 ? id - 1 : 0;
}

int nmchassis_get_re_protocol_mode(void) { return whost_cap_p != nullptr ? whost_cap_p->re_protocol_mode : 0; }
int nmchassis_is_re_protocol_master(void) { return nmchassis_get_re_protocol_mode() == WHOST_MODE_MASTER; }
int nmchassis_is_re_protocol_backup(void) { return nmchassis_get_re_protocol_mode() == WHOST_MODE_BACKUP; }
int nmchassis_is_re_protocol_lcc(void) { return nmchassis_get_re_protocol_mode() == WHOST_MODE_LCC; }
int nmchassis_is_re_protocol_blank(void) { return nmchassis_get_re_protocol_mode() == WHOST_MODE_BLANK; }

uint64_t nmchassis_get_chassis_presence_mask(void)
{
	return whost_cap_p != nullptr ? whost_cap_p->chassis_presence_mask : 0;
}

int nmchassis_is_chassis_slot_number_valid(int kind, int slot)
{
	return kind != (int)WHOST_KIND_QUANDEL || slot == 0;
}

int nmchassis_chassis_slot_number_to_chassis_id(int kind, int slot)
{
	if (kind == (int)WHOST_KIND_QUANDEL && slot != 0)
		return slot + 34;
	return 63;
}

int nmchassis_is_local_fpc_slot(int global)
{
	if (whost_cap_p == nullptr)
		return global >= 0 && global <= 7;
	int index, slot;
	nmchassis_global_fpc_slot_to_chassis_info(global, &index, &slot);
	return index >= 0 && index == nmchassis_get_local_chassis_slot_number();
}

uint32_t nmchassis_make_chassis_tnp_addr(uint32_t chassis, uint32_t slot)
{
	return (chassis & 0x3f) << 24 | ((uint32_t)nmchassis_get_cluster_id() & 0xf) << 20 | (slot & 0x3f);
}

uint32_t nmchassis_make_local_tnp_addr(uint32_t slot)
{
	return nmchassis_make_chassis_tnp_addr((uint32_t)nmchassis_get_local_chassis_id(), slot);
}

uint32_t nmchassis_make_primary_tnp_addr(uint32_t slot) { return nmchassis_make_chassis_tnp_addr(15, slot); }

void nmchassis_set_protocol_group(uint32_t kind)
{
	if (kind > 7)
		return;
	whost_default_capabilities_setup();
	whost_cap_p->kind = kind;
}

uint32_t nmchassis_get_protocol_group(void) { return whost_cap_p != nullptr ? whost_cap_p->kind : 0; }

void nmchassis_set_protocol_subgroup(uint32_t sub)
{
	if (sub > 2)
		return;
	whost_default_capabilities_setup();
	whost_cap_p->flags &= ~(WHOST_F_SUBGROUP1 | WHOST_F_SUBGROUP2);
	if (sub == 1)
		whost_cap_p->flags |= WHOST_F_SUBGROUP1;
	else if (sub == 2)
		whost_cap_p->flags |= WHOST_F_SUBGROUP2;
}

uint32_t nmchassis_get_protocol_subgroup(void)
{
	if (whost_cap_p == nullptr)
		return 0;
	if (whost_cap_p->flags & WHOST_F_SUBGROUP2)
		return 2;
	return (whost_cap_p->flags & WHOST_F_SUBGROUP1) ? 1 : 0;
}

uint8_t nmchassis_logical_id_to_chassis_id(uint8_t id) { return (uint8_t)(id + 1); }
uint8_t nmchassis_chassis_id_to_logical_id(uint8_t id) { return (uint8_t)(id - 1); }

uint8_t nmchassis_get_vc_member_id(void)
{
	return whost_cap_p != nullptr ? (uint8_t)(whost_cap_p->local_chassis_id - 1) : 62;
}

void nmchassis_set_vc_member_id(uint32_t id)
{
	whost_default_capabilities_setup();
	whost_cap_p->local_chassis_id = id + 1;
	tnp_sys_set_cid(id + 1);
}

void nmchassis_set_sd_mode(uint32_t mode)
{
	whost_default_capabilities_setup();
	whost_cap_p->sd_mode = mode;
}

int nmchassis_is_virtual_chassis(void) { return qzv_vc_enabled || nmchassis_get_protocol_group() == WHOST_KIND_MC_VC; }
int nmchassis_is_vc_master(void) { return nmchassis_is_virtual_chassis() && nmchassis_is_re_protocol_master(); }
int nmchassis_is_vc_backup(void) { return nmchassis_is_virtual_chassis() && nmchassis_is_re_protocol_backup(); }
