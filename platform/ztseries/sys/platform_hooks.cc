// The platform hooks of sys/platform_hooks.h that go through the routing
// engine's operations table.
#include "platform/ztseries/sys/platform.h"

void platform_pre_reboot(void)
{
	struct qzv_re_info *re = qzv_get_re_info();
	if (re != nullptr && re->pre_reboot_hook != nullptr)
		re->pre_reboot_hook();
}

void platform_determine_bootdev(void)
{
	if (this_re != nullptr && this_re->determine_currbootdev != nullptr)
		this_re->determine_currbootdev();
}

bool platform_re_tnp_server_capable(void) { return this_re == nullptr || (this_re->cap_flags3 & 0x02) != 0; }

bool platform_boot_disk_id(uint32_t unit, uint32_t *id)
{
	if (this_re == nullptr || this_re->boot_list_flag == 0)
		return false;
	if (unit >= sizeof(this_re->boot_disk_ids) / sizeof(this_re->boot_disk_ids[0]))
		return false;
	*id = this_re->boot_disk_ids[unit];
	return true;
}
