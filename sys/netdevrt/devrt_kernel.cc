// The device-route library in the kernel: its client type from the
// routing-engine type, its start-up, the kernel's own clients (the master
// id for the chassis transport, and the transport's stack-member
// neighbours), and device routes written on the routing socket.
#include "sys/sys/platform_hooks.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/rtmsg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/netdevrt/devrt_kernel.h"
#include "sys/netdevrt/devrt_rtsock.h"
#include "sys/netdevrt/devrt_var.h"
#include "sys/netrtsock/rtsock_rt.h"
#include "sys/nettnp/tnp_devrt.h"
#include "sys/nettnp/tnp_neighbor.h"

namespace {

bool in(uint32_t t, uint32_t lo, uint32_t hi) { return t >= lo && t <= hi; }

// The stack members as the chassis transport reads them.
int src_max_members(void) { return (int)devrt_get_max_member_per_vc(); }
bool src_member_present(int idx)
{
	return idx >= 0 && (uint32_t)idx < devrt_get_max_member_per_vc() && devrt_member_is_present((uint32_t)idx);
}
int src_member_mode(int idx, int *mode)
{
	if (idx < 0 || (uint32_t)idx >= devrt_get_max_member_per_vc())
		return EINVAL;
	int32_t m = 0;
	devrt_member_mode((uint32_t)idx, &m);
	*mode = m;
	return 0;
}
int src_member_devices(int idx, uint16_t *ids, int max)
{
	if (idx < 0 || (uint32_t)idx >= devrt_get_max_member_per_vc())
		return 0;
	uint16_t dev[DEVRT_MAX_MEMBER_DEVICES];
	uint32_t n = 0;
	devrt_member_devices((uint32_t)idx, dev, &n);
	int k = 0;
	for (; k < (int)n && k < max; k++)
		ids[k] = dev[k];
	return k;
}
const struct tnp_devrt_source devrt_tnp_source = { src_max_members, src_member_present, src_member_mode,
	src_member_devices };

int devrt_kernel_master_change_process(uint8_t, void *)
{
	uint32_t id;
	devrt_master_member_id(&id);
	tnp_devrt_master = (int)id;
	return 0;
}

// The stack state and the transport's routing-engine presence follow the
// members the producer's routes describe.
int devrt_kernel_member_info_change_process(uint32_t op, uint32_t member, int32_t mode, void *)
{
	constexpr int32_t MODE_NOT_IN_STACK = 4;
	constexpr uint32_t RE_FRU[2] = { 4, 5 };   // RT_IRS_RE0_FRU_ID, RT_IRS_RE1_FRU_ID
	constexpr uint32_t FPC_FRU_BASE = 16;
	switch (op) {
	case DEVRT_OP_ADD:
		qzv_vc_set_member_presence(1, member);
		qzv_vc_set_member_valid(mode != MODE_NOT_IN_STACK, member);
		qzv_vc_set_member_mode(member, (uint32_t)mode);
		break;
	case DEVRT_OP_CHANGE:
		qzv_vc_set_member_valid(mode != MODE_NOT_IN_STACK, member);
		qzv_vc_set_member_mode(member, (uint32_t)mode);
		break;
	case DEVRT_OP_DELETE:
		qzv_vc_set_member_presence(0, member);
		qzv_vc_set_member_valid(0, member);
		qzv_vc_set_member_mode(member, 0);
		break;
	default:
		panic("Assertion %s (file %s, line %d) failed!", "0", __FILE__, __LINE__);
	}
	for (uint32_t fru : RE_FRU) {
		uint32_t addr = (member & 0x3f) << 24 | (fru & 0x3f);
		bool present = op != DEVRT_OP_DELETE && devrt_member_iri_addr_is_present(member, 0, fru) != 0;
		tnp_set_re_presence(present ? 1 : 0, addr, nullptr);
	}
	if (devrt_member_is_present(member)) {
		uint32_t slots = qzv_vc_enabled_large ? 32 : 16;
		for (uint32_t i = 0; i < slots; i++) {
			int set = devrt_member_iri_addr_is_present(member, 0, FPC_FRU_BASE + i) != 0;
			if (qzv_vc_enabled_large)
				qzv_vc_set_global_fpc_presence_large(set, member, i);
			else
				qzv_vc_set_global_fpc_presence(set, member, i);
		}
	}
	return 0;
}

int tnp_devrt_member_info_change_process(uint32_t op, uint32_t member, int32_t mode, void *)
{
	int top;
	switch (op) {
	case DEVRT_OP_ADD:
		top = 1;
		break;
	case DEVRT_OP_DELETE:
		top = 3;
		break;
	case DEVRT_OP_CHANGE:
		top = 2;
		break;
	default:
		panic("Assertion %s (file %s, line %d) failed!", "0", __FILE__, __LINE__);
	}
	tnp_devrt_update_neighbor_table(top, (int)member, mode);
	return 0;
}

bool tnp_client_product(uint32_t pm)
{
	return in(pm, 36, 44) || in(pm, 75, 78) || pm == 80 || pm == 81 || pm == 83 || pm == 84 || pm == 87 ||
	    pm == 94 || pm == 100 || pm == 101 || pm == 107 || pm == 109 || in(pm, 112, 117) || pm == 119 ||
	    pm == 125 || pm == 126 || pm == 134 || pm == 135 || in(pm, 162, 164) || pm == 176;
}

// A route message of the device-route family, as the library's handler
// reads it.
int devrt_route_from_rtsock(const rt_msg_rec *m)
{
	struct devrt_rt_msg r = {};
	r.hdr.version = m->hdr.version;
	r.hdr.type = m->hdr.type;
	r.hdr.op = m->hdr.op;
	r.hdr.msglen = m->hdr.msglen;
	r.family = m->af;
	// Only the prefix bytes the message carries count.
	uint32_t bits = m->dest.plen;
	if (bits > 8 * m->dest.addr.len)
		bits = 8 * m->dest.addr.len;
	r.prefix_bits = (uint16_t)bits;
	r.prefix = m->dest.addr.ptr.get();
	static const uint8_t none[1] = {};
	if (r.prefix == nullptr)
		r.prefix = none, r.prefix_bits = 0;
	r.opaque = m->attr_data.ptr.get();
	r.opaque_len = r.opaque != nullptr ? m->attr_data.len : 0;
	r.dtype = m->attr_flags;
	return devrt_entry_rtsock_msg(&r);
}

void devrt_kernel_modevent(void *)
{
	uint32_t type = 0;
	int err = devrt_kernel_get_client_type(&type);
	if (err != 0) {
		log(LOG_ERR, "%s devrt_kernel_get_client_type FAILED[%d]\n", "devrt_kernel_client_init", err);
		return;
	}
	err = devrt_lib_init(type);
	if (err != 0)
		log(LOG_ERR, "%s devrt_lib_init FAILED[%d]\n", "devrt_kernel_client_init", err);
}

void devrt_kernel_clients_init(void *)
{
	if (!devrt_lib_started())
		return;
	devrt_kernel_client_init();
	tnp_devrt_client_init();
	devrt_kernel_client_process();
	rts_devrt_route = devrt_route_from_rtsock;
}

} // namespace

int devrt_kernel_get_client_type(uint32_t *type)
{
	uint32_t t = qzv_re_type;
	if (in(t, 32, 40) || in(t, 67, 70) || in(t, 72, 77) || t == 82 || t == 83 || t == 87 || in(t, 113, 123) ||
	    in(t, 129, 133) || in(t, 151, 157) || in(t, 162, 173)) {
		*type = 4;
		return 0;
	}
	if (in(t, 41, 45) || t == 80 || t == 84 || t == 85 || in(t, 90, 100) || t == 106 || t == 107 || t == 111 ||
	    t == 112 || t == 159) {
		*type = 5;
		return 0;
	}
	*type = 0;
	return EINVAL;
}

int devrt_is_kernel_client_valid(uint32_t type)
{
	uint32_t t = 0;
	return devrt_kernel_get_client_type(&t) == 0 && t == type;
}

int devrt_lib_init(uint32_t ctype)
{
	DEVRT_ASSERT(devrt_is_kernel_client_valid(ctype));
	if (devrt_common_init(ctype) != 0) {
		log(LOG_ERR, "devrt_lib[%d] common init FAILED\n", (int)ctype);
		return 1;
	}
	if (devrt_rtsock_init() != 0) {
		log(LOG_ERR, "devrt_lib[%d] rtsock init FAILED\n", (int)ctype);
		return 1;
	}
	return 0;
}

int devrt_lib_process(uint32_t ctype)
{
	DEVRT_ASSERT(devrt_is_kernel_client_valid(ctype));
	if (devrt_common_process() != 0) {
		log(LOG_ERR, "devrt_lib[%d] common process FAILED\n", (int)ctype);
		return 1;
	}
	return 0;
}

int devrt_kernel_client_process(void)
{
	uint32_t type = 0;
	int err = devrt_kernel_get_client_type(&type);
	if (err != 0) {
		log(LOG_ERR, "%s devrt_kernel_get_client_type FAILED[%d]\n", "devrt_kernel_client_process", err);
		return err;
	}
	err = devrt_lib_process(type);
	if (err != 0)
		log(LOG_ERR, "%s devrt_lib_process FAILED[%d]\n", "devrt_kernel_client_process", err);
	return err;
}

int devrt_kernel_client_init(void)
{
	uint32_t cid;
	int err = devrt_client_id_alloc(&cid);
	if (err != 0) {
		log(LOG_ERR, "%s devrt_client_id_alloc FAILED[%d]\n", "devrt_client_init", err);
		return err;
	}
	err = devrt_member_change_register(cid, devrt_kernel_member_info_change_process, nullptr);
	if (err != 0) {
		log(LOG_ERR, "%s devrt member info register FAILED[%d]\n", "devrt_client_init", err);
		return err;
	}
	err = devrt_master_change_register(cid, devrt_kernel_master_change_process, nullptr);
	if (err != 0)
		log(LOG_ERR, "%s devrt master change register  FAILED[%d]\n", "devrt_client_init", err);
	return err;
}

int tnp_devrt_client_init(void)
{
	if (!tnp_client_product(qzv_product_type))
		return 0;
	uint32_t cid;
	int err = devrt_client_id_alloc(&cid);
	if (err != 0) {
		log(LOG_ERR, "%s devrt_client_id_alloc FAILED[%d]\n", "tnp_devrt_client_init", err);
		return err;
	}
	err = devrt_member_change_register(cid, tnp_devrt_member_info_change_process, nullptr);
	if (err != 0) {
		log(LOG_ERR, "%s devrt member info register FAILED[%d]\n", "tnp_devrt_client_init", err);
		return err;
	}
	tnp_devrt_register(&devrt_tnp_source);
	return 0;
}

int devrt_ifd_interesting(const char *name) { return devrt_ifd_interesting(name, name != nullptr ? strlen(name) : 0); }

SYSINIT(devrt_kernel_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, devrt_kernel_modevent, nullptr);
SYSINIT(devrt_kernel_clients, SI_SUB_KTHREAD_IDLE, SI_ORDER_MIDDLE, devrt_kernel_clients_init, nullptr);
