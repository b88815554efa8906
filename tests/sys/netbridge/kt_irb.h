#ifndef _TESTS_SYS_NETBRIDGE_KT_IRB_H_
#define _TESTS_SYS_NETBRIDGE_KT_IRB_H_

// IRB units for kernel tests: unit `unit` of the "irb" device (made with
// the station address 02:..:77:mac_last when missing) as the layer-3 unit
// of VLAN vidx; with `member` also the VLAN's IRB member. Null when the
// device or unit could not be made.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netbridge/vlan.h"

inline struct ifl_t *kt_irb_unit(uint16_t vidx, uint32_t unit, uint8_t mac_last, bool member)
{
	static uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 2, 0, 0, 0, 0x77, 0 };
	sdl[17] = mac_last;
	struct ifd_attrs a = {};
	a.lladdr = sdl;
	struct ifd_req r = {};
	r.attrs = &a;
	struct ifd_add_arg arg = { &r, ifd_find("irb", 3) };
	struct ifd_add_entry *e = ifd_add_find(3, "irb");
	if (arg.ifd == nullptr && (e == nullptr || e->add("irb", 3, &arg) != 0))
		return nullptr;
	struct ifl_req lr = {};
	lr.unit = unit;
	struct ifl_config_arg la = {};
	la.lreq = &lr;
	if (arg.ifd->ifd_iflconfig(arg.ifd, nullptr, IFR_ADD, &la) != 0)
		return nullptr;
	vlan_change_l3ifl_index(vidx, la.result->ifl_index);
	if (member)
		vlan_hooks.ifl_vlanop(1, la.result->ifl_index, vidx);
	return la.result;
}

#endif
