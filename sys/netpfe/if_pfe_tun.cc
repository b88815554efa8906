// The PIC attributes the tunnel kinds read: attribute 15 of a PIC type
// says which tunnel options (bit 0 key, 1 clear-dont-fragment, 2 reassembly)
// it supports and whether it manages its tunnel channels (bit 8).
#include "sys/net/if_tunnel.h"
#include "sys/netpfe/if_pfe_attrib.h"

namespace {

uint16_t pic_attr15(uint32_t pic_type)
{
	struct attrib_value v = {};
	if (attrib_pic_get(pic_type, 15, &v) != 0 || v.bytes == nullptr || v.len == 0)
		return 0;
	return (uint16_t)(v.bytes[0] | (v.len > 1 ? v.bytes[1] << 8 : 0));
}

} // namespace

const struct tun_pfe_ops tun_pfe_hooks = { pic_attr15 };
