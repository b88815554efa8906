// Stack member state under hw.vc, its accessors, the virtual
// management-bridge interface and the management bridge's callbacks.
#include "platform/ztseries/sys/qzv_vc.h"
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/dev/qzvhost/master.h"
#include "sys/mbuf.h"
#include "sys/netdevrt/devrt.h"
#include "sys/net/if/if.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_arp.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/tree/itable.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/kernel.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"

int qzv_vc_enabled_large;
int qzv_vc_max_members_large;
uint32_t qzv_vc_member_id;
uint32_t qzv_vc_member_presence, qzv_vc_member_valid;
uint8_t qzv_vc_member_presence_large[4], qzv_vc_member_valid_large[4];
uint32_t qzv_vc_global_fpc_presence[VC_MAX_MEMBERS];
uint32_t qzv_vc_global_fpc_presence_large[VC_MAX_MEMBERS_LARGE];
uint32_t qzv_vc_member_modes[VC_MAX_MEMBERS];
uint32_t qzv_vc_member_modes_large[VC_MAX_MEMBERS_LARGE];
int qzv_vc_last_master, qzv_vc_last_backup;

namespace {

int member_fpc_presence;
uint8_t member_models[4 * VC_MAX_MEMBERS];
uint8_t member_models_large[4 * VC_MAX_MEMBERS_LARGE];
uint8_t dev_mode[16];
int mixed_mode;
int zre_nw_modules;
char virt_bme_ifd_name[VC_IFNAMELEN] = "bme0";
uint32_t virt_bme_local_unit, virt_bme_global_unit, virt_bme_iri2_unit;
int vc_ae_bias, vc_version_mismatch, vc_uft_config, vc_mixed_in_operation, vc_vcp_sync_complete;
int vc_restart_reason, vc_planned_restart, vc_disable_console_redirect;
int vcp_trace_level = -1;
qzv_vc_ifd_register_t bmeb_register;
qzv_vc_rx_pkt_t bmeb_rx;
qzv_vc_dereg_t bmeb_dereg;

bool bit_of(const uint8_t *word, uint32_t bit) { return bit < 32 && (word[bit / 8] & (1u << (bit % 8))) != 0; }

int popcount32(uint32_t v)
{
	int n = 0;
	for (; v != 0; v &= v - 1)
		n++;
	return n;
}

void log_filed(const char *fn)
{
	log(LOG_ERR, "%s: Filed.. qzv_vc_ifd_register=%p, qzv_vc_rk_pkt=%p\n", fn, (void *)bmeb_register,
	    (void *)bmeb_rx);
}

void protocol_address_op(uint32_t, int)
{
	// The virtual-server and bridge protocol-address hooks are installed by
	// no board of this line: only the roles are kept.
}

} // namespace

SYSCTL_NODE(_hw, OID_AUTO, vc, CTLFLAG_RW, nullptr, "Config and operation state of virtual-chassis subsystem");
SYSCTL_INT(_hw_vc, OID_AUTO, enabled, CTLFLAG_RW, &qzv_vc_enabled, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, enabled_large, CTLFLAG_RW, &qzv_vc_enabled_large, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, max_members_large, CTLFLAG_RW, &qzv_vc_max_members_large, 0, "");
SYSCTL_UINT(_hw_vc, OID_AUTO, member_id, CTLFLAG_RW, &qzv_vc_member_id, 0, "");
SYSCTL_UINT(_hw_vc, OID_AUTO, member_presence_bitmap, CTLFLAG_RW, &qzv_vc_member_presence, 0, "");
SYSCTL_OPAQUE(_hw_vc, OID_AUTO, member_presence_bitmap_large, CTLFLAG_RW, qzv_vc_member_presence_large, 4, "C", "");
SYSCTL_UINT(_hw_vc, OID_AUTO, member_valid_bitmap, CTLFLAG_RW, &qzv_vc_member_valid, 0, "");
SYSCTL_OPAQUE(_hw_vc, OID_AUTO, member_valid_bitmap_large, CTLFLAG_RW, qzv_vc_member_valid_large, 4, "C", "");
SYSCTL_INT(_hw_vc, OID_AUTO, member_fpc_presence_bitmap, CTLFLAG_RW, &member_fpc_presence, 0, "");
SYSCTL_OPAQUE(_hw_vc, OID_AUTO, global_fpc_presence_bitmap, CTLFLAG_RD, qzv_vc_global_fpc_presence,
    sizeof(qzv_vc_global_fpc_presence), "IU", "");
SYSCTL_OPAQUE(_hw_vc, OID_AUTO, global_fpc_presence_bitmap_large, CTLFLAG_RD, qzv_vc_global_fpc_presence_large,
    sizeof(qzv_vc_global_fpc_presence_large), "IU", "");
SYSCTL_OPAQUE(_hw_vc, OID_AUTO, member_modes, CTLFLAG_RD, qzv_vc_member_modes, sizeof(qzv_vc_member_modes), "IU", "");
SYSCTL_OPAQUE(_hw_vc, OID_AUTO, member_modes_large, CTLFLAG_RD, qzv_vc_member_modes_large,
    sizeof(qzv_vc_member_modes_large), "IU", "");
SYSCTL_OPAQUE(_hw_vc, OID_AUTO, member_models, CTLFLAG_RW, member_models, sizeof(member_models), "C", "");
SYSCTL_OPAQUE(_hw_vc, OID_AUTO, member_models_large, CTLFLAG_RW, member_models_large, sizeof(member_models_large),
    "C", "");
SYSCTL_OPAQUE(_hw_vc, OID_AUTO, dev_mode, CTLFLAG_RW, dev_mode, sizeof(dev_mode), "C", "");
SYSCTL_INT(_hw_vc, OID_AUTO, mixed_mode, CTLFLAG_RW, &mixed_mode, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, fabric_mode, CTLFLAG_RW, &qzv_vc_fabric_mode, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, zre_nw_modules, CTLFLAG_RW, &zre_nw_modules, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, ae_bias, CTLFLAG_RW, &vc_ae_bias, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, member_version_mismatch, CTLFLAG_RW, &vc_version_mismatch, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, uft_config, CTLFLAG_RW, &vc_uft_config, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, mixed_mode_in_operation, CTLFLAG_RW, &vc_mixed_in_operation, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, kasmgr_vcp_sync_complete, CTLFLAG_RW, &vc_vcp_sync_complete, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, member_pfe_planned_restart_reason, CTLFLAG_RW, &vc_restart_reason, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, member_pfe_planned_restart, CTLFLAG_RW, &vc_planned_restart, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, disable_console_redirect, CTLFLAG_RW, &vc_disable_console_redirect, 0, "");
SYSCTL_DECL(_hw_re);
SYSCTL_STRING(_hw_re, OID_AUTO, virt_bme_ifd_name, CTLFLAG_RD, virt_bme_ifd_name, sizeof(virt_bme_ifd_name), "");
SYSCTL_UINT(_hw_re, OID_AUTO, virt_bme_ifd_local_unit, CTLFLAG_RW, &virt_bme_local_unit, 0, "local virtual bme unit");
SYSCTL_UINT(_hw_re, OID_AUTO, virt_bme_ifd_global_unit, CTLFLAG_RW, &virt_bme_global_unit, 0,
    "global virtual bme unit");
SYSCTL_UINT(_hw_re, OID_AUTO, virt_bme_ifd_iri2_unit, CTLFLAG_RD, &virt_bme_iri2_unit, 0, "iri2 virtual bme unit");
SYSCTL_NODE(_debug, OID_AUTO, vc, CTLFLAG_RW, nullptr, "Debugging knobs for virtual-chassis subsystem");
SYSCTL_INT(_debug_vc, OID_AUTO, vcp_trace_level, CTLFLAG_RW, &vcp_trace_level, 0, "");

int qzv_vc_get_debug_vcp_trace_level(void) { return vcp_trace_level; }
uint32_t qzv_get_vc_member_id(void) { return qzv_vc_member_id; }
void qzv_set_vc_member_id(uint32_t id) { qzv_vc_member_id = id; }
void qzv_vc_set_max_members(int n) { qzv_vc_max_members_large = n; }

void qzv_vc_set_bitmap_large(uint8_t *word, uint32_t bit)
{
	if (bit < 32)
		word[bit / 8] |= (uint8_t)(1u << (bit % 8));
}

void qzv_vc_clear_bitmap_large(uint8_t *word, uint32_t bit)
{
	if (bit < 32)
		word[bit / 8] &= (uint8_t) ~(1u << (bit % 8));
}

namespace {

void set_member_bit(int set, uint32_t member, uint8_t *large, uint32_t *small)
{
	if (qzv_vc_enabled_large) {
		if (set)
			qzv_vc_set_bitmap_large(large, member);
		else
			qzv_vc_clear_bitmap_large(large, member);
	} else if (member < 32) {
		if (set)
			*small |= 1u << member;
		else
			*small &= ~(1u << member);
	}
}

} // namespace

void qzv_vc_set_member_presence(int set, uint32_t member)
{
	set_member_bit(set, member, qzv_vc_member_presence_large, &qzv_vc_member_presence);
}

void qzv_vc_set_member_valid(int set, uint32_t member)
{
	set_member_bit(set, member, qzv_vc_member_valid_large, &qzv_vc_member_valid);
}

uint32_t qzv_vc_get_member_valid(void) { return qzv_vc_member_valid; }

int qzv_vc_is_single_member_valid(void)
{
	uint32_t v = qzv_vc_enabled_large ? le32dec(qzv_vc_member_valid_large) : qzv_vc_member_valid;
	return popcount32(v) == 1;
}

int qzv_vc_is_member_valid(uint32_t member)
{
	if (qzv_vc_enabled_large)
		return bit_of(qzv_vc_member_valid_large, member) ? 1 : 0;
	return member < 32 && (qzv_vc_member_valid & (1u << member)) != 0;
}

void qzv_vc_set_mixed_mode(int v) { mixed_mode = v; }
int qzv_vc_get_mixed_mode(void) { return mixed_mode; }
void qzv_vc_set_fabric_mode(int v) { qzv_vc_fabric_mode = v; }
int qzv_vc_get_zre_nw_modules(void) { return zre_nw_modules; }
void qzv_vc_set_zre_nw_modules(int v) { zre_nw_modules = v; }

namespace {

// Member ids past a table's end change nothing.
void set_fpc_bit(uint32_t *table, uint32_t members, int set, uint32_t member, uint32_t fpc)
{
	if (member >= members || fpc >= 32)
		return;
	if (set)
		table[member] |= 1u << fpc;
	else
		table[member] &= ~(1u << fpc);
}

} // namespace

void qzv_vc_set_global_fpc_presence(int set, uint32_t member, uint32_t fpc)
{
	set_fpc_bit(qzv_vc_global_fpc_presence, VC_MAX_MEMBERS, set, member, fpc);
}

void qzv_vc_set_global_fpc_presence_large(int set, uint32_t member, uint32_t fpc)
{
	set_fpc_bit(qzv_vc_global_fpc_presence_large, VC_MAX_MEMBERS_LARGE, set, member, fpc);
}

void qzv_vc_set_member_mode(uint32_t member, uint32_t mode)
{
	if (qzv_vc_enabled_large) {
		if (member < VC_MAX_MEMBERS_LARGE)
			qzv_vc_member_modes_large[member] = mode;
	} else if (member < VC_MAX_MEMBERS) {
		qzv_vc_member_modes[member] = mode;
	}
}

void qzv_vc_set_scale(int v)
{
	if (v == 1)
		qzv_vc_enabled_large = 1;
}

const char *qzv_vc_get_virtual_interface_info(int kind, uint32_t *unit)
{
	if (unit != nullptr)
		*unit = kind == 1 ? virt_bme_global_unit : kind == 2 ? virt_bme_iri2_unit : virt_bme_local_unit;
	return virt_bme_ifd_name;
}

void qzv_vc_set_virtual_interface_info(const char *name, uint32_t global_unit, uint32_t iri2_unit,
    uint32_t local_unit)
{
	strlcpy(virt_bme_ifd_name, name != nullptr ? name : "", sizeof(virt_bme_ifd_name));
	virt_bme_global_unit = global_unit;
	virt_bme_iri2_unit = iri2_unit;
	virt_bme_local_unit = local_unit;
}

int qzv_vc_get_virtual_interface_ifs(int kind, struct ifd_t **ifd, uint32_t *unit, struct ifl_t **ifl)
{
	uint32_t u = 0;
	const char *name = qzv_vc_get_virtual_interface_info(kind, &u);
	if (name == nullptr || name[0] == '\0')
		return ENOENT;
	struct ifd_t *d = ifd_find(name, (uint32_t)strlen(name));
	if (d == nullptr)
		return ENOENT;
	struct ifl_t *l = ifl_find(d, u);
	if (l == nullptr)
		return ENOENT;
	if (ifd != nullptr)
		*ifd = d;
	if (unit != nullptr)
		*unit = u;
	if (ifl != nullptr)
		*ifl = l;
	return 0;
}

int qzv_vc_register_bmeb_lib_funcs(qzv_vc_ifd_register_t reg, qzv_vc_rx_pkt_t rx, qzv_vc_dereg_t dereg)
{
	if (bmeb_register != nullptr || bmeb_rx != nullptr) {
		log_filed(__func__);
		return EINVAL;
	}
	bmeb_register = reg;
	bmeb_rx = rx;
	bmeb_dereg = dereg;
	return 0;
}

int qzv_vc_bmeb_rx_pkt(struct mbuf *m, int port, void *arg)
{
	if (port < 0 || bmeb_register == nullptr || bmeb_rx == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	return bmeb_rx(m, port, arg);
}

namespace {

constexpr int BMEB_VIRTUAL = 2;
constexpr int BMEB_PHYSICAL = 3;

int register_with_bmeb(const char *fn, int kind, struct ifd_t *ifd, void *rec, void *output, void *arg)
{
	if (bmeb_register == nullptr || bmeb_rx == nullptr) {
		log_filed(fn);
		return -1;
	}
	return bmeb_register(kind, ifd, rec, output, arg);
}

} // namespace

int qzv_vc_phys_ifd_register_with_bmeb(struct ifd_t *ifd, void *rec, void *output, void *arg)
{
	return register_with_bmeb(__func__, BMEB_PHYSICAL, ifd, rec, output, arg);
}

int qzv_vc_virt_ifd_register_with_bmeb(struct ifd_t *ifd, void *rec, void *output, void *arg)
{
	return register_with_bmeb(__func__, BMEB_VIRTUAL, ifd, rec, output, arg);
}

int qzv_vc_bmeb_dereg(struct ifd_t *ifd, void *arg) { return bmeb_dereg != nullptr ? bmeb_dereg(ifd, arg) : 0; }

void qzv_vc_set_protocol_address(void)
{
	int master = nmchassis_is_re_protocol_master() ? 1 : 0;
	int backup = nmchassis_is_re_protocol_backup() ? 1 : 0;
	if (master == qzv_vc_last_master && backup == qzv_vc_last_backup)
		return;
	if (qzv_vc_last_master && !master)
		protocol_address_op(1, 1);
	if (qzv_vc_last_backup && !backup)
		protocol_address_op(6, 1);
	qzv_vc_last_master = master;
	qzv_vc_last_backup = backup;
	if (!master && !backup)
		return;
	if (tnp_vc_local_addr == 0 || tnp_neighbor_lookup(tnp_vc_local_addr, nullptr) == nullptr)
		return;
	uint32_t a = backup ? 6 : 1;
	protocol_address_op(a, 1);
	protocol_address_op(a, 0);
}

void qzv_vc_do_switchover_tasks(const uint32_t *snapshot)
{
	if (qzv_kernel_caps[QZV_CAP_MC_VC] == 0 || qzv_vc_get_virtual_interface_ifs(1, nullptr, nullptr, nullptr) != 0)
		return;
	mastership_pre_address_change_cleanups(snapshot);
	qzv_vc_set_protocol_address();
	mastership_post_address_change_cleanups(snapshot);
}

namespace {

bool one_or_three(int v) { return v == 1 || v == 3; }

// The words both subgroups share; the default computation lends 7 to 9 and
// 14 to 20.
void mc_vc_common(uint32_t *w, uint32_t m)
{
	uint32_t d[QZV_CAP_WORDS];
	memcpy(d, w, sizeof(d));
	qzv_system_state_default(d, m);
	uint32_t pm = nmchassis_is_re_protocol_master() ? 1 : 0;
	uint32_t pb = nmchassis_is_re_protocol_backup() ? 1 : 0;
	w[QZV_CAP_MASTER] = m;
	w[QZV_CAP_MC_CHASSIS] = 1;
	w[QZV_CAP_MC_VC] = 1;
	w[QZV_CAP_GLOB_CHAS] = nmchassis_is_re_protocol_blank() ? 0 : 1;
	w[QZV_CAP_GLOB_MASTER] = pm;
	w[QZV_CAP_OTHER_MASTER] = m;
	w[QZV_CAP_PMASTER] = pm;
	w[QZV_CAP_PBACKUP] = pb;
	w[QZV_CAP_VKCM_SERVER] = pm;
	w[QZV_CAP_FAILOVER] = !m && one_or_three(qzv_failover);
	static constexpr int from_default[] = { 7, 8, 9, 14, 15, 16, 17, 18, 19, 20 };
	for (int i : from_default)
		w[i] = d[i];
	w[QZV_CAP_ALWAYS] = 1;
	w[QZV_CAP_FE_MASTER0] = m;
	w[QZV_CAP_MASTER3] = m;
}

} // namespace

void qzv_zt_mc_vc_update_system_state_default(uint32_t *w, uint32_t m) { mc_vc_common(w, m); }

void qzv_mc_vc_update_system_state_default(uint32_t *w, uint32_t m)
{
	mc_vc_common(w, m);
	uint32_t pm = nmchassis_is_re_protocol_master() ? 1 : 0;
	uint32_t pb = nmchassis_is_re_protocol_backup() ? 1 : 0;
	w[QZV_CAP_GLOB_CHAS] = pm || pb;
	w[QZV_CAP_PEER_ADDR_PER_DOMAIN] = 1;
	w[QZV_CAP_MC_OTHER_MASTER] = 0;
	w[QZV_CAP_MC_GLOB_MASTER] = 0;
	w[QZV_CAP_FAILOVER] = pb && one_or_three(qzv_failover);
	w[QZV_CAP_LOCAL_FAILOVER] = !m && one_or_three(qzv_local_failover);
	w[QZV_CAP_ISREP0] = !pm && one_or_three(qzv_failover);
	w[QZV_CAP_ISREP1] = !m && one_or_three(qzv_local_failover);
	w[QZV_CAP_FE_MASTER0] = pm;
	w[QZV_CAP_MASTER3] = pm;
	w[26] = m;
	w[QZV_CAP_ALWAYS] = 1;
	w[13] = 1;
	int32_t mode = 0;
	devrt_self_member_mode(&mode);
	int s = qzv_issu_state;
	if (m) {
		if (s <= 71 || s >= 192)
			w[QZV_CAP_FE_MASTER1] = m;
		else if (mode == 2)
			w[QZV_CAP_FE_MASTER0] = 1;
	} else if (s >= 65 && s <= 175) {
		if (mode == 2)
			w[QZV_CAP_FE_MASTER1] = 1;
	} else if (s <= 64 || s >= 192) {
		w[QZV_CAP_FE_MASTER1] = 0;
	} else if (mode == 1) {
		w[QZV_CAP_FE_MASTER1] = 1;
	}
}

// Boards whose function block allows it read the stack's modes from the
// loader; on the others both stay off.
void qzv_vc_mixed_mode_init(void *)
{
	if (wpf == nullptr || wpf->funcs == nullptr || wpf->funcs->mixed_mode == 0) {
		mixed_mode = 0;
		qzv_vc_fabric_mode = 0;
		return;
	}
	int mixed = 0, fabric = 0;
	(void)getenv_int("hw.vc.mixed_mode", &mixed);
	(void)getenv_int("hw.vc.fabric_mode", &fabric);
	if (fabric == 1) {
		qzv_vc_set_scale(1);
		qzv_vc_set_max_members(VC_MAX_MEMBERS_LARGE);
	} else {
		fabric = 0;
	}
	qzv_vc_fabric_mode = fabric;
	mixed_mode = mixed == 1 ? 1 : 0;
}
SYSINIT(qzv_vc_mixed_mode, SI_SUB_DRIVERS, SI_ORDER_ANY, qzv_vc_mixed_mode_init, nullptr);

// A stack numbers devices, units and next hops of each member apart from
// the rest: the chassis-local ranges of the interface and next-hop tables.
int vc_reinit_if(void)
{
	int error = 0;
	if (ifdevtable != nullptr) {
		int e = ift_set_chassis_local(ifdevtable, VC_IFD_CHASSIS_LOCAL);
		if (e != 0 && error == 0)
			error = e;
	}
	for (uint32_t af = 0; af <= IF_AF_MAX; af++) {
		if (iftable[af] == nullptr)
			continue;
		int e = itable32_set_chassis_local(iftable[af], VC_IFL_CHASSIS_LOCAL);
		if (e != 0 && error == 0)
			error = e;
	}
	int e = nhid_set_num_chassis_locals(VC_NH_CHASSIS_LOCAL);
	return error != 0 ? error : e;
}

void qzv_vc_init(void *) { tnp_arp_set_local_iri_table_id(TNP_IRI_ID_PRIVATE3); }
