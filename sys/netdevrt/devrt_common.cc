// Platform properties, limits, names of operations and modes, and the
// library's start-up.
#include "sys/netdevrt/kchassis_platform.h"
#include "sys/netdevrt/devrt_var.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"

MALLOC_DEFINE(M_DEVRT, "devrt", "device-route library");

struct devrt_properties devrt_properties;
const struct devrt_sysid zero_sysid = { { 0, 0, 0, 0, 0, 0 } };
const struct devrt_sysid marker_sysid = { { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff } };

namespace {
uint32_t max_member_per_vc = 10;
bool started;
} // namespace

void *devrt_malloc(size_t size, const char *what)
{
	void *p = malloc(size, M_DEVRT, M_WAITOK | M_ZERO);
	if (p == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, __LINE__);
	return p;
}

int devrt_is_device_id_based(void) { return devrt_properties.device_id_based; }
uint32_t devrt_max_pfe_devices_per_member(void) { return devrt_properties.pfe_devices_per_member; }
uint32_t devrt_num_vc_devices_per_member(void) { return devrt_properties.vc_devices_per_member; }
uint32_t devrt_get_max_member_per_vc(void) { return max_member_per_vc; }
bool devrt_lib_started(void) { return started; }

void devrt_set_max_member_per_vc(void)
{
	int v = 0;
	size_t len = sizeof(v);
	if (kernel_sysctlbyname(curthread, "hw.vc.enabled_large", &v, &len, nullptr, 0, nullptr, 0) != 0) {
		log(LOG_ERR, "devrt SYSCTL_VC_ENABLED_LARGE get failed\n");
		max_member_per_vc = 10;
		return;
	}
	max_member_per_vc = v == 1 ? 32 : 10;
}

const char *devrt_op2str(uint32_t op)
{
	switch (op) {
	case DEVRT_OP_ADD:
		return "Add";
	case DEVRT_OP_DELETE:
		return "Delete";
	case DEVRT_OP_CHANGE:
		return "Change";
	}
	return "Invalid";
}

const char *devrt_mode2str(int32_t mode)
{
	static const char *const names[] = { "Invalid", "Master", "Backup", "Linecard", "Not Part of Kchassis" };
	return mode >= 0 && mode <= 4 ? names[mode] : names[0];
}

char devrt_mode2char(int32_t mode) { return devrt_mode2str(mode)[0]; }

void *devrt_idl_alloc(uint32_t size, void *)
{
	return malloc(size, M_DEVRT, M_WAITOK);
}

void devrt_idl_free(void *p, void *) { free(p, M_DEVRT); }

int devrt_sysid_cmp(const struct devrt_sysid *a, const struct devrt_sysid *b)
{
	return memcmp(a->id, b->id, sizeof(a->id));
}

int iri_addr_map_cmp(const struct iri_addr_map *a, const struct iri_addr_map *b)
{
	return memcmp(a->map, b->map, sizeof(a->map));
}

bool devrt_ports_text(char *buf, size_t len, const struct vc_port *ports, uint32_t n)
{
	size_t used = strlen(buf);
	for (uint32_t i = 0; i < n; i++) {
		int w = snprintf(buf + used, len - used, "%d/%d(%d,%d) ", ports[i].dev_num, ports[i].port_num,
		    ports[i].ifd_index, (int)ports[i].ifl_index);
		if (w < 0 || (size_t)w >= len - used)
			return false;
		used += (size_t)w;
	}
	return true;
}

int devrt_common_init(uint32_t client_type)
{
	switch (client_type) {
	case 1:
	case 4:
	case 9:
		devrt_properties = { 1, 8, 3 };
		break;
	case 2:
	case 3:
	case 5:
	case 6:
	case 7:
	case 8:
		devrt_properties = { 0, 64, 1 };
		break;
	default:
		panic("Assertion %s (file %s, line %d) failed!", "(0)", __FILE__, __LINE__);
	}
	devrt_set_max_member_per_vc();
	devrt_client_init();
	devrt_entry_table_init();
	devrt_entry_process_init();
	devrt_ifd_table_init();
	devrt_ifl_table_init();
	devrt_internal_client_init();
	started = true;
	return 0;
}

int devrt_ifd_default_vcp_port_process(void)
{
	const struct kchassis_port_group *g;
	uint32_t n, ndev;
	int err = kchassis_extract_platform_info(&g, &n, &ndev);
	if (err != 0) {
		log(LOG_ERR, "devrt_ifd kchassis_extract_platform_info FAILED %d", err);
		return err;
	}
	for (uint32_t i = 0; g != nullptr && i < n; i++) {
		int32_t cnt = g[i].route.port_count;
		for (int32_t p = 0; p < cnt && p < (int32_t)DEVRT_MAX_ROUTE_PORTS; p++) {
			const struct vc_port *vp = &g[i].route.ports[p];
			if (vp->dev_num != 0xff)
				devrt_ifd_port_change_notify_clients(DEVRT_OP_ADD, vp->dev_num, vp->dev_num, vp->port_num);
		}
	}
	return 0;
}

int devrt_common_process(void)
{
	if (devrt_ifd_default_vcp_port_process() != 0) {
		log(LOG_ERR, "devrt_ifd_default_vcp_port_process FAILED\n");
		return 1;
	}
	return 0;
}
