// The PIC attributes the tunnel kinds read: attribute 15 of a PIC type
// says which tunnel options (bit 0 key, 1 clear-dont-fragment, 2 reassembly)
// it supports and whether it manages its tunnel channels (bit 8).
#include "sys/net/if_lt.h"
#include "sys/net/if_tunnel.h"
#include "sys/netpfe/if_pfe.h"
#include "sys/sys/endian.h"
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

uint32_t if_pfe_tun_ifl_get_addr(struct ifl_t *ifl, const uint8_t **block)
{
	// cookie, 0x80, code, cookie, 0x80, code, then an Ethernet header
	static uint8_t buf[8 + 18];
	struct if_tunnel_data *rec = if_tunnel_ptr_from_ifl_ptr(ifl);
	if (rec == nullptr || block == nullptr)
		return 0;
	uint32_t n = 0;
	be16enc(buf, rec->iftun_decap_cookie);
	n = 2;
	struct lt_ifl *lt = ifl->ifl_linktype == IFL_LT_LT ? lt_unit(ifl) : nullptr;
	if (lt != nullptr) {
		buf[n++] = LT_HDR_MARKER;
		buf[n++] = lt_ifl_encaps_to_ucode_encaps(ifl->ifl_encaps);
	}
	be16enc(buf + n, rec->iftun_encap_cookie);
	n += 2;
	if (lt != nullptr) {
		buf[n++] = LT_HDR_MARKER;
		buf[n++] = lt_ifl_encaps_to_ucode_encaps(lt->lt_peer_encaps);
		if (ifl->ifl_encaps == 14 || ifl->ifl_encaps == 57)
			n += lt_ether_hdr_build(buf + n, ifl, nullptr);
	}
	*block = buf;
	return n;
}
