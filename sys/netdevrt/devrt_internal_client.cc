// The library's own client: the stack ports of every forwarding device, the
// global ids of the ifds, and entering and leaving the stack.
#include "sys/netdevrt/devrt_var.h"

namespace {

// Registers the library as a client of its own events and keeps what they report: the stack ports
// of each device, and whether to stay away from the master. It also passes new global ids on to
// the ifds. Init allocates both port arrays before registering, because the port handler writes to
// them unchecked. Their index is the local device number under device-id numbering, otherwise the
// global id.
bool internal_init_done;
uint64_t *vcp_port_mask;
uint32_t (*vc_port_bitmap)[8];
uint8_t dont_connect_to_master;

int devrt_ifd_port_change_process(uint32_t op, uint8_t dev, uint16_t global_id, uint8_t port, void *)
{
	uint32_t dev_num = devrt_is_device_id_based() ? dev : global_id;
	DEVRT_ASSERT(dev_num < devrt_max_pfe_devices_per_member());
	switch (op) {
	case DEVRT_OP_ADD:
		// The 64-bit mask has no room for higher ports; the bitmap takes every 8-bit port number.
		// Port 70 is left out of the mask and sets bit 6 of word 2.
		if (port < 64)
			vcp_port_mask[dev_num] |= 1ull << port;
		vc_port_bitmap[dev_num][port / 32] |= 1u << (port % 32);
		break;
	case DEVRT_OP_DELETE:
		if (port < 64)
			vcp_port_mask[dev_num] &= ~(1ull << port);
		vc_port_bitmap[dev_num][port / 32] &= ~(1u << (port % 32));
		break;
	case DEVRT_OP_UP:
	case DEVRT_OP_DOWN:
	case DEVRT_OP_ADMIN_UP:
	case DEVRT_OP_ADMIN_DOWN:
		break;
	default:
		panic("Assertion %s (file %s, line %d) failed!", "(0)", __FILE__, __LINE__);
	}
	return 0;
}

int devrt_self_member_mode_change_process(int32_t nmode, int32_t omode, void *)
{
	DEVRT_ASSERT(nmode != omode);
	// Only a move into or out of DEVRT_MODE_NOT_VC flips the flag; a change between two other
	// modes leaves it alone and notifies nobody.
	if (nmode == DEVRT_MODE_NOT_VC) {
		DEVRT_ASSERT(!dont_connect_to_master);
		dont_connect_to_master = 1;
		devrt_self_mode_active_change_notify_clients(0);
	} else if (omode == DEVRT_MODE_NOT_VC) {
		DEVRT_ASSERT(dont_connect_to_master);
		dont_connect_to_master = 0;
		devrt_self_mode_active_change_notify_clients(1);
	}
	return 0;
}

int update_one(struct devrt_ifd *ifd, void *a, void *b)
{
	auto dev = (uint8_t)(uintptr_t)a;
	auto id = (uint16_t)(uintptr_t)b;
	// An id of 0xff means unknown and must not overwrite a known one.
	if (devrt_ifd_local_device_number(ifd) == dev && id != 0xff && devrt_ifd_global_device_id(ifd) != id)
		devrt_ifd_set_global_device_id(ifd, id);
	return 1;
}

int devrt_ifd_table_update_global_id(uint8_t local_dev, uint16_t global_id, void *)
{
	devrt_ifd_table_walk(update_one, (void *)(uintptr_t)local_dev, (void *)(uintptr_t)global_id);
	return 0;
}

} // namespace

int devrt_internal_client_init(void)
{
	if (internal_init_done)
		return 0;
	internal_init_done = true;
	uint32_t n = devrt_max_pfe_devices_per_member();
	vcp_port_mask = static_cast<uint64_t *>(devrt_malloc(n * sizeof(uint64_t), "(vcp_port_mask)"));
	vc_port_bitmap = static_cast<uint32_t (*)[8]>(devrt_malloc(n * 8 * sizeof(uint32_t), "(vc_port_bitmap)"));
	uint32_t cid;
	DEVRT_ASSERT(!devrt_client_id_alloc(&cid));
	if (devrt_is_device_id_based())
		DEVRT_ASSERT(!local_device_change_register(cid, devrt_ifd_table_update_global_id, ((void *)0)));
	DEVRT_ASSERT(!devrt_ifd_port_change_register(cid, devrt_ifd_port_change_process, ((void *)0)));
	DEVRT_ASSERT(!devrt_self_member_mode_change_register(cid, devrt_self_member_mode_change_process, ((void *)0)));
	return 0;
}

uint64_t devrt_vcp_port_mask(uint32_t dev_num)
{
	if (vcp_port_mask == nullptr)
		return 0;
	DEVRT_ASSERT(dev_num < devrt_max_pfe_devices_per_member());
	return vcp_port_mask[dev_num];
}

void devrt_vcp_port_bitmap(uint32_t dev, uint32_t map[8])
{
	// The caller's map is left untouched here, so it should be cleared beforehand.
	if (vc_port_bitmap == nullptr)
		return;
	DEVRT_ASSERT(dev < devrt_max_pfe_devices_per_member());
	memcpy(map, vc_port_bitmap[dev], 8 * sizeof(uint32_t));
}

uint8_t devrt_dont_connect_to_master(void) { return dont_connect_to_master; }
