// The management bridge's board layer: answers by routing-engine group, and
// the environment services (memory, the bridge lock, logging) the core uses.
#include "sys/netmbridge/bmeb_platform.h"
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/qzv_vc.h"
#include "sys/net/if/if.h"
#include "sys/netmbridge/bmeb.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/libkern.h"
#include <initializer_list>
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/stdarg.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_BMEB, "bmeb", "management bridge");

int qzv_ore_slotid;
int qzv_lc_slotid;
int bmeb_platf_debug;

SYSCTL_INT(_debug, OID_AUTO, bmeb, CTLFLAG_RW, &bmeb_platf_debug, 0, "");

namespace {

bool in(uint32_t t, uint32_t lo, uint32_t hi) { return t >= lo && t <= hi; }

enum bmeb_re_group grp(void) { return bmeb_platform_group(qzv_re_type); }

bool grp_in(enum bmeb_re_group g, std::initializer_list<enum bmeb_re_group> set)
{
	for (auto s : set)
		if (s == g)
			return true;
	return false;
}

} // namespace

enum bmeb_re_group bmeb_platform_group(uint32_t t)
{
	if (in(t, 32, 40) || in(t, 67, 70) || t == 72 || in(t, 113, 123) || t == 129 || t == 130)
		return BMEB_GRP_A;
	if (t == 41 || t == 42)
		return BMEB_GRP_B;
	if (in(t, 43, 45) || t == 84 || t == 85 || in(t, 91, 100) || t == 106 || t == 107 || t == 111 || t == 112 ||
	    t == 159)
		return BMEB_GRP_C;
	if (in(t, 73, 77) || t == 82 || t == 83 || t == 131 || t == 132 || t == 168 || t == 169 || t == 172 || t == 173)
		return BMEB_GRP_D;
	if (t == 80)
		return BMEB_GRP_E;
	if (t == 87 || t == 133 || in(t, 163, 167) || t == 170)
		return BMEB_GRP_F;
	if (t == 90)
		return BMEB_GRP_G;
	if (in(t, 151, 157) || t == 162)
		return BMEB_GRP_H;
	if (t == 171)
		return BMEB_GRP_I;
	return BMEB_GRP_OTHER;
}

uint32_t bmeb_platform_member_per_vc_num(void) { return qzv_vc_enabled_large ? 32 : 10; }
uint32_t bmeb_platform_bmn_max_num(void) { return 4; }

uint32_t bmeb_platform_ep_per_member_num(void)
{
	if (grp() == BMEB_GRP_E)
		return 1;
	return qzv_chassis_max_fpc_slots != 0 ? (uint32_t)qzv_chassis_max_fpc_slots + 2 : 18;
}

uint32_t bmeb_platform_fpc_per_member_num(void)
{
	auto g = grp();
	if (grp_in(g, { BMEB_GRP_A, BMEB_GRP_D, BMEB_GRP_F, BMEB_GRP_H, BMEB_GRP_I }))
		return bmeb_platform_member_per_vc_num();
	if (grp_in(g, { BMEB_GRP_B, BMEB_GRP_C, BMEB_GRP_G }))
		return (uint32_t)qzv_chassis_max_fpc_slots + 2;
	if (g == BMEB_GRP_E)
		return 10;
	_bmeb_error("FIXXME: need to send proper platform specific\n");
	return 18;
}

int32_t bmeb_platform_get_my_slot_id(void)
{
	auto g = grp();
	if (g == BMEB_GRP_C)
		return qzv_lc_slotid + 2;
	if (g == BMEB_GRP_OTHER)
		return -1;
	return qzv_re_slotid;
}

int32_t bmeb_platform_get_my_alt_slot_id(void)
{
	if (grp() != BMEB_GRP_G)
		return -1;
	if (qzv_re_slotid == 0)
		return bmeb_chassis_fru_id2slot_id(20);
	if (qzv_re_slotid == 1)
		return bmeb_chassis_fru_id2slot_id(21);
	return -1;
}

int32_t bmeb_chassis_fru_id2slot_id(uint32_t fru)
{
	switch (fru) {
	case 1:
		return bmeb_chassis_master_or_backup_fru_id2slot_id(1);
	case 4:
		return 0;
	case 5:
		return 1;
	case 6:
		return bmeb_chassis_master_or_backup_fru_id2slot_id(0);
	default:
		return (int32_t)fru - 14;
	}
}

int32_t bmeb_chassis_master_or_backup_fru_id2slot_id(uint32_t which)
{
	if (which > 1)
		return -1;
	auto g = grp();
	if (grp_in(g, { BMEB_GRP_B, BMEB_GRP_E, BMEB_GRP_G }))
		return (int)which == tnp_master_re ? qzv_re_slotid : qzv_ore_slotid;
	if (g == BMEB_GRP_C)
		return which == 1 ? qzv_re_slotid : qzv_ore_slotid;
	return -1;
}

bool bmeb_platform_is_global_mac(const uint8_t *mac) { return mac[0] == 0x02 && mac[1] == 0x44; }

int bmeb_platform_get_membid(const uint8_t *mac, int32_t *member)
{
	auto g = grp();
	if (g == BMEB_GRP_A) {
		*member = mac[5];
		return 0;
	}
	if (grp_in(g, { BMEB_GRP_F, BMEB_GRP_H, BMEB_GRP_I })) {
		*member = (int32_t)mac[5] - 10;
		return 0;
	}
	if (bmeb_platform_is_global_mac(mac)) {
		*member = (int32_t)(mac[2] & 0x3f) - 1;
		return 0;
	}
	*member = -1;
	return -1;
}

int32_t bmeb_platform_get_slot_id_global_mac(const uint8_t *mac, int32_t my_slot)
{
	auto g = grp();
	if (g == BMEB_GRP_A)
		return mac[5];
	if (grp_in(g, { BMEB_GRP_F, BMEB_GRP_H, BMEB_GRP_I }))
		return (int32_t)mac[5] - 10;
	if (mac[0] != 2)
		return 0;
	if (grp_in(g, { BMEB_GRP_B, BMEB_GRP_C, BMEB_GRP_G }))
		return bmeb_chassis_fru_id2slot_id(mac[5] & 0x3f);
	if (g == BMEB_GRP_E)
		return my_slot;
	return 0;
}

int32_t bmeb_platform_get_slot_id_local_mac(const uint8_t *mac)
{
	auto g = grp();
	if (g == BMEB_GRP_A)
		return mac[5];
	if (grp_in(g, { BMEB_GRP_F, BMEB_GRP_H, BMEB_GRP_I }))
		return (int32_t)mac[5] - 10;
	if (grp_in(g, { BMEB_GRP_B, BMEB_GRP_C, BMEB_GRP_E, BMEB_GRP_G }))
		return mac[4];
	return 0;
}

int32_t bmeb_platform_get_slotid_from_l3addr(uint32_t a)
{
	if (a == 0xffffffffu || a == 1 || a == 6)
		return -1;
	auto g = grp();
	if (grp_in(g, { BMEB_GRP_A, BMEB_GRP_F, BMEB_GRP_H, BMEB_GRP_I }))
		return (a == 4 || a == 5) ? -1 : (int32_t)(a & 0xf);
	if (grp_in(g, { BMEB_GRP_B, BMEB_GRP_C, BMEB_GRP_E, BMEB_GRP_G })) {
		if (a == 4)
			return 0;
		if (a == 5)
			return 1;
		return (int32_t)(a & 0xf) + 2;
	}
	return -1;
}

uint32_t bmeb_platform_get_vcp_slot_id(uint32_t dev_num, uint32_t port_num, int32_t my_slot, uint16_t)
{
	auto g = grp();
	if (grp_in(g, { BMEB_GRP_A, BMEB_GRP_E, BMEB_GRP_F, BMEB_GRP_H, BMEB_GRP_I }))
		return (uint32_t)my_slot & 0xff;
	if (grp_in(g, { BMEB_GRP_B, BMEB_GRP_C, BMEB_GRP_G })) {
		log(LOG_INFO, "BMEB-DEVRT:bmeb_platform_get_dev_slot_id dev_num %u\n", dev_num);
		return dev_num == 255 ? port_num : dev_num / 4 + 2;
	}
	return 255;
}

int bmeb_platform_dp_ipc_valid(uint32_t my_slot, uint32_t slot) { return my_slot >= 2 && slot > 1; }

void bmeb_platform_self_member_change(struct bmeb_handle *h, uint32_t member)
{
	if (grp_in(grp(), { BMEB_GRP_A, BMEB_GRP_E, BMEB_GRP_F, BMEB_GRP_H, BMEB_GRP_I }))
		h->my_slot_id = (int32_t)member;
}

uint16_t bmeb_platform_devrt_vlan(void)
{
	return grp_in(grp(), { BMEB_GRP_B, BMEB_GRP_C, BMEB_GRP_E, BMEB_GRP_G }) ? 4094 : BMEB_VLAN_NONE;
}

bool bmeb_platform_is_global_vlan(uint16_t tag) { return tag == bmeb_platform_devrt_vlan(); }

int bmeb_platform_valid_src_mac_learning(const uint8_t *mac)
{
	if (grp_in(grp(), { BMEB_GRP_D, BMEB_GRP_E }))
		return 1;
	static const uint8_t prefix[4] = { 0x00, 0x0b, 0xca, 0xfe };
	return memcmp(mac, prefix, sizeof(prefix)) == 0;
}

int bmeb_platform_mac_can_ageout(void) { return -1; }
int bmeb_platform_client_mac_duplicate_action(void) { return -1; }

int bmeb_platform_drop_nonactive_tnp_hellos(const struct bmeb_pkt_ctx *ctx)
{
	return ctx->ether_type == BMEB_ETHERTYPE_TNP && ctx->l3_proto == BMEB_TNP_PROTO_HELLO;
}

int bmeb_platform_get_env_type(const uint8_t *mac)
{
	auto g = grp();
	if (grp_in(g, { BMEB_GRP_A, BMEB_GRP_C, BMEB_GRP_F, BMEB_GRP_H, BMEB_GRP_I }))
		return 3;
	if (g == BMEB_GRP_B)
		return 2;
	if (g == BMEB_GRP_E)
		return 1;
	if (g == BMEB_GRP_G) {
		bool ours = bmeb_platform_is_global_mac(mac) &&
		    ((mac[5] == 20 && qzv_re_slotid == 0) || (mac[5] == 21 && qzv_re_slotid == 1));
		return ours ? 3 : 2;
	}
	return 0;
}

struct bmeb_client *bmeb_platform_get_self_vcp_client(struct bmeb_handle *h, uint16_t ifd_index)
{
	auto g = grp();
	if (grp_in(g, { BMEB_GRP_A, BMEB_GRP_C, BMEB_GRP_F, BMEB_GRP_H, BMEB_GRP_I }))
		return bmeb_proto_client_lookup(h, 1);
	if (grp_in(g, { BMEB_GRP_B, BMEB_GRP_E, BMEB_GRP_G }))
		return bmeb_client_lookup_by_ifd_idx(h, ifd_index);
	return nullptr;
}

int bmeb_platform_fdb_devrt_update(struct bmeb_handle *h, uint32_t remote_id, uint32_t slot, uint16_t ifd_index,
    int code)
{
	auto g = grp();
	if (g == BMEB_GRP_A) {
		if (remote_id % 3 != 0)
			return 0;
		return bmeb_fdb_devrt_update(h, remote_id / 3, slot, ifd_index, code);
	}
	if (g == BMEB_GRP_D || g == BMEB_GRP_OTHER)
		return -1;
	return bmeb_fdb_devrt_update(h, remote_id, slot, ifd_index, code);
}

int bmeb_platform_devrt_is_self_route(uint32_t id, uint32_t member)
{
	auto g = grp();
	if (grp_in(g, { BMEB_GRP_A, BMEB_GRP_H }))
		return member == 0xffff || member == (id & 0xff) / 3;
	if (grp_in(g, { BMEB_GRP_F, BMEB_GRP_I }))
		return member == 0xffff || member == (id & 0xff);
	return 0;
}

void bmeb_platform_fill_slot_mac(uint8_t *mac, uint32_t a)
{
	mac[0] = 0x02;
	mac[1] = 0x44;
	mac[2] = (uint8_t)(a >> 24 | 0x80);
	mac[3] = (uint8_t)(a >> 16);
	mac[4] = (uint8_t)(a >> 8);
	mac[5] = (uint8_t)a;
	log(LOG_INFO, "BMEB-DEVRT: l3-addr %#x, MAC %#02x:%#02x:%#02x:%#02x:%#02x:%#02x\n", a | 0x80000000u, mac[0],
	    mac[1], mac[2], mac[3], mac[4], mac[5]);
}

void bmeb_platform_fill_member_bme_mac(uint8_t *mac, uint32_t member)
{
	static const uint8_t base[5] = { 0x00, 0x0b, 0xca, 0xfe, 0x00 };
	memcpy(mac, base, sizeof(base));
	mac[5] = (uint8_t)member;
	log(LOG_INFO, "BMEB: Filling the mac for Member %u\n", member);
}

void bmeb_platform_ip_addr2mac_addr(uint32_t addr, uint8_t *mac)
{
	mac[2] = (uint8_t)(addr >> 24);
	mac[3] = (uint8_t)(addr >> 16);
	mac[4] = (uint8_t)(addr >> 8);
	mac[5] = (uint8_t)addr;
}

// TNP neighbour changes feed the bridge's slot entries; mastership changes
// pick the active management port. Only groups B, C and G listen.
namespace {

// The bridge's own receive path may be the one that added the neighbour:
// its lock is then held already.
bool lock_unless_held(struct bmeb_handle *h)
{
	if (h->lock == nullptr || mtx_owned(h->lock))
		return false;
	bmeb_lock(h);
	return true;
}

} // namespace

void bmeb_l3_tab_handler(void *arg, int add, const uint8_t *mac, uint32_t l3_addr, uint16_t ifd_index)
{
	auto *h = static_cast<struct bmeb_handle *>(arg);
	bool locked = lock_unless_held(h);
	(void)bmeb_l3_nbr_table_update(h, mac, l3_addr, add, ifd_index);
	if (locked)
		bmeb_unlock(h);
}

namespace {

typedef void (*tnp_nbr_tbl_change_fn)(void *, int, const uint8_t *, uint32_t, uint16_t);
EVENTHANDLER_DECLARE(tnp_nbr_tbl_change, tnp_nbr_tbl_change_fn);
typedef void (*mastership_change_fn)(void *, int);
EVENTHANDLER_DECLARE(mastership_change, mastership_change_fn);

void mchange_event(void *arg, int master)
{
	auto *h = static_cast<struct bmeb_handle *>(arg);
	bool locked = lock_unless_held(h);
	bmeb_mchange_handler(h, master);
	if (locked)
		bmeb_unlock(h);
}

// The registrations of the one handle that listens; they go with it.
struct bmeb_handle *listening;          // Giant
eventhandler_tag l3_tag, mchange_tag;   // Giant

} // namespace

int bmeb_platform_register(struct bmeb_handle *h)
{
	if (!grp_in(grp(), { BMEB_GRP_B, BMEB_GRP_C, BMEB_GRP_G }) || listening != nullptr)
		return 0;
	l3_tag = EVENTHANDLER_REGISTER(tnp_nbr_tbl_change, bmeb_l3_tab_handler, h, EVENTHANDLER_PRI_LAST);
	mchange_tag = EVENTHANDLER_REGISTER(mastership_change, mchange_event, h, EVENTHANDLER_PRI_LAST);
	listening = h;
	return 0;
}

void bmeb_platform_unregister(struct bmeb_handle *h)
{
	if (h == nullptr || h != listening)
		return;
	EVENTHANDLER_DEREGISTER(tnp_nbr_tbl_change, l3_tag);
	EVENTHANDLER_DEREGISTER(mastership_change, mchange_tag);
	listening = nullptr;
}

int bmeb_platform_check_active_bmn(struct bmeb_handle *h)
{
	if (grp_in(grp(), { BMEB_GRP_B, BMEB_GRP_C, BMEB_GRP_G }))
		bmeb_mchange_handler(h, tnp_master_re);
	return 0;
}

void bmeb_mchange_handler(struct bmeb_handle *h, int master)
{
	auto g = grp();
	const char *name = nullptr;
	if (g == BMEB_GRP_C)
		name = qzv_re_slotid != 0 ? "bme2" : "bme1";
	else if (grp_in(g, { BMEB_GRP_B, BMEB_GRP_G }))
		name = (qzv_re_slotid != 0 && master == 1) ? "bme2" : "bme1";
	if (name == nullptr)
		return;
	struct ifd_t *ifd = ifd_find(name, (uint32_t)strlen(name));
	if (ifd == nullptr)
		return;
	bmeb_active_bmn_change(h, ifd->ifd_index);
	bmeb_debug("BMEB: tnp_master_re:%d, re_slot:%d, lc_slot:%d flag %#x\n", master, qzv_re_slotid, qzv_lc_slotid,
	    (unsigned)ifd->ifd_flags);
}

bool bmeb_platform_eio_client_wanted(void)
{
	return grp_in(grp(), { BMEB_GRP_A, BMEB_GRP_C, BMEB_GRP_D, BMEB_GRP_F, BMEB_GRP_G, BMEB_GRP_H });
}

bmeb_rx_fn *bmeb_platform_rx_function(void)
{
	if (grp() == BMEB_GRP_D)
		return bmeb_dcp_rx;
	if (qzv_re_type == 171)
		return bmeb_tvp_rx;
	return bmeb_rx;
}

// Environment services.

void *bmeb_malloc(size_t len) { return malloc(len, M_BMEB, M_NOWAIT | M_ZERO); }

void bmeb_free(void *p)
{
	if (p != nullptr)
		free(p, M_BMEB);
}

int bmeb_lock_init(struct bmeb_handle *h)
{
	auto *m = static_cast<struct mtx *>(bmeb_malloc(sizeof(struct mtx)));
	if (m == nullptr)
		return -1;
	mtx_init(m, "BMEB lock", nullptr, MTX_DEF);
	h->lock = m;
	return 0;
}

int bmeb_lock(struct bmeb_handle *h)
{
	if (h->lock == nullptr)
		return -1;
	mtx_lock(h->lock);
	return 0;
}

int bmeb_unlock(struct bmeb_handle *h)
{
	if (h->lock == nullptr)
		return -1;
	mtx_unlock(h->lock);
	return 0;
}

int bmeb_is_ifd(uint16_t ifd_index)
{
	if (ifd_index != 0 && ifd_get_by_index(ifd_index) != nullptr)
		return 1;
	log(LOG_CRIT, "BMEB_IFD: Ifd lookup failed for idx %u\n", ifd_index);
	return 0;
}

void bmeb_panic(const char *text) { log(LOG_CRIT, "%s", text); }

namespace {

void log_error_v(const char *fmt, va_list ap)
{
	char buf[256];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	log(LOG_ERR, "%s", buf);
}

} // namespace

void _bmeb_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_error_v(fmt, ap);
	va_end(ap);
}

void bmeb_debug(const char *fmt, ...)
{
	if (bmeb_platf_debug == 0)
		return;
	va_list ap;
	va_start(ap, fmt);
	log_error_v(fmt, ap);
	va_end(ap);
}
