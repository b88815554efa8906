// The platform property and hook table: defaults first, then the product
// line's values.
#include "platform/ztseries/sys/platform_props.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/systm.h"

struct platform_func_table *wpf;

static const uint8_t reserved_nh_families[] = {2, 28, 37, 7, 55, 56, 60, 57, 61, 50};

static int cb_get_re_id_default(void) { return -1; }
static struct platform_get_re_id_cb cb_default = {0, 0, cb_get_re_id_default};

void platform_properties_defaults(void)
{
	struct platform_funcs *f = wpf->funcs;
	struct platform_props *p = wpf->props;
	wpf->lr_id_limit = 15;
	f->flags = 0x03;
	f->get_re_id = &cb_default;
	p->flags[1] = 0x18;
	p->flags[2] = 0x30;
	p->flags[7] = 0x22;
	p->arp_request_value = 48;
	p->ifl_index_limit = 16382;
	p->nh_index_limit = 131070;
	p->family_scope[0] = p->family_scope[1] = p->family_scope[2] = 1;
	p->if_startup_sizes[0] = p->if_startup_sizes[1] = p->if_startup_sizes[2] = 64;
	p->if_startup_sizes[3] = 0;
	p->reserved_nh_area = 192;
	constexpr uint32_t F = 10;
	p->reserved_nh_block = ((27 * F + 9) / 64) * 64 + 64;
	p->reserved_nh_families = reserved_nh_families;
	p->n_reserved_nh_families = sizeof(reserved_nh_families);
	p->ext_reserved_table_ids = 0;
	p->reserved_table_ids = 3;
	p->rtsock_byte = 0x01;
	p->vpls_instance_limit = 96;
	p->vpls_token_base = 97;
	p->vc_close_removed_member_peers = 1;
	p->vc_devrt_table_family = 1;
	p->ddos_flags = 0x02;
	p->rtsock_attach_hook = nullptr;
	p->af_proc_hook = nullptr;
	p->peer_type_hook = nullptr;
}

// The RE-type flag of the function block; the product line's hooks and
// values are installed by its platform module.
void platform_set_properties(void) { wpf->funcs->mixed_mode = 0; }

struct platform_props *platf_prop_init(struct platform_props *block)
{
	if (wpf != nullptr && wpf->prop_init != nullptr)
		return wpf->prop_init(block);
	return block;
}

int rt_table_af_reserved_nh_offset(int family)
{
	const struct platform_props *p = wpf->props;
	for (uint32_t i = 0; i < p->n_reserved_nh_families; i++)
		if (p->reserved_nh_families[i] == family)
			return (int)i;
	return -1;
}

int rt_table_max_af_with_reserved_nexthops(void) { return (int)wpf->props->n_reserved_nh_families; }

static void platform_properties_init(void *)
{
	size_t size = sizeof(struct platform_func_table) + sizeof(struct platform_props) + sizeof(struct platform_funcs);
	char *mem = (char *)malloc(size, M_TEMP, M_WAITOK | M_ZERO);
	wpf = (struct platform_func_table *)mem;
	wpf->props = (struct platform_props *)(mem + sizeof(struct platform_func_table));
	wpf->funcs = (struct platform_funcs *)(mem + sizeof(struct platform_func_table) + sizeof(struct platform_props));
	platform_properties_defaults();
	platform_set_properties();
}
SYSINIT(platform_properties, SI_SUB_KLD, SI_ORDER_FIRST, platform_properties_init, nullptr);
