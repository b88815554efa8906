// The product line's kernel module "platform": on load it fills the
// platform table with this product line's values and host hooks.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/errno.h"
#include "sys/netpfe/pfe_device.h"
#include "sys/kernel.h"
#include "sys/systm.h"

static int platform_is_in_bootmask(int) { return 0; }
static int platform_cookie_read(int, int, uint8_t *, size_t) { return 0; }
static int vkb_restart(void) { return 0; }
static int tvbd_nmi(void) { return 0; }

// Mastership: becoming master or backup tells the forwarding-token table;
// the other hooks have nothing to do here. No start-up hook: the state stays unknown
// until the first transition, as the routing socket's permissions expect.
static int platform_become_master(int)
{
	if (hw_token_procs != nullptr && hw_token_procs->switch2master_proc != nullptr)
		hw_token_procs->switch2master_proc();
	return 0;
}
static int platform_become_backup(int, int)
{
	if (hw_token_procs != nullptr && hw_token_procs->switch2backup_proc != nullptr)
		hw_token_procs->switch2backup_proc();
	return 0;
}
static int platform_sysctl_mastership(int) { return 0; }
static int platform_master_alive_interval(int, int) { return 0; }
static void platform_mastership_nothing(int) {}

static void platform_set_re_misc_properties(void)
{
	if (this_re->set_etherinfo != nullptr)
		this_re->set_etherinfo(8, 6, 2, 0);
}

// Board properties, run by whoever re-initialises the property block.
static struct platform_props *zt_product_prop_init(struct platform_props *p)
{
	struct platform_funcs *f = wpf->funcs;
	printf("Initializing product: %d ..\n", (int)qzv_product_type);
	p->flags[4] &= (uint8_t)~0x20;
	p->flags[5] = (uint8_t)((p->flags[5] & ~0x02) | 0x01);
	p->route_byte |= 0x20;
	p->ifmsg_byte = 1;
	p->family_scope[0] = 1;
	f->flags = (uint8_t)((f->flags & ~0x03) | 0x10);
	p->flags[2] |= 0x08;
	p->flags[1] = (uint8_t)((p->flags[1] | 0x03) & ~0x18);
	p->flags[0] = (uint8_t)((p->flags[0] & ~0x3f) | 0x80);
	p->flags[2] &= (uint8_t)~0x30;
	p->vc_tnp_mode &= (uint8_t)~0x05;
	p->af_proc_hook = nullptr;
	p->rtsock_byte |= 0x01;
	p->bridge_byte |= 0x04;
	f->vkb_restart_fn = vkb_restart;
	f->tvbd_nmi_fn = tvbd_nmi;
	p->route_byte |= 0x40;
	p->flags[7] |= 0x08;
	return p;
}

static void zt_platform_prop_init(void)
{
	struct platform_funcs *f = wpf->funcs;
	struct platform_props *p = wpf->props;
	printf("Initializing ZTSERIES properties ...\n");
	wpf->prop_init = zt_product_prop_init;
	p->reserved_nh_area = 960;
	p->flags[2] |= 0x80;                  // bme_tnp
	f->set_prodinfo = platform_set_prodinfo;
	f->is_in_bootmask = platform_is_in_bootmask;
	f->cookie_read = platform_cookie_read;
	f->set_re_misc_properties = platform_set_re_misc_properties;
	f->become_master = platform_become_master;
	f->become_backup = platform_become_backup;
	f->sysctl_mastership_fn = platform_sysctl_mastership;
	f->master_alive_interval = platform_master_alive_interval;
	f->relinquish_master = platform_mastership_nothing;
	f->boot_mastership_relinquish_fn = platform_mastership_nothing;
	f->mastership_refresh_work_fn = platform_mastership_nothing;
	p->flags[4] |= 0x80;
	p->flags[7] &= (uint8_t)~0x02;
	p->arp_request_value = 112;
	p->rtsock_byte |= 0x02;
	p->flags[1] |= 0x80;
	p->route_byte |= 0x84;
	p->route_byte2 = 1;
}

int platform_modevent(void *, int event)
{
	switch (event) {
	case 0:
		zt_platform_prop_init();
		return 0;
	case 1:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static void platform_module_load(void *) { (void)platform_modevent(nullptr, 0); }
SYSINIT(platform_module, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, platform_module_load, nullptr);
