// The multichassis device items of an aggregated-Ethernet bundle: each is
// taken whole or refused, never read past its length. Builtins only: the
// file builds in its fuzz target without the kernel.
#include "sys/netpfe/ifmedia/if_pfe_ae_mcae.h"

namespace {

constexpr int MCAE_EINVAL = 22, MCAE_ENOTSUP = 45;

} // namespace

int mcae_item_apply(struct mcae_info *mc, uint32_t type, const uint8_t *v, uint32_t len, bool pointchange,
    uint32_t *what, uint32_t *old_proto)
{
	*what = 0;
	*old_proto = mc->proto.proto_state;
	switch (type) {
	case MCAE_ITEM_STATUS: {
		struct mc_ae_status s;
		if (v == nullptr || len < sizeof(s))
			return MCAE_EINVAL;
		__builtin_memcpy(&s, v, sizeof(s));
		if (s.mc_ae_id != mc->options.mc_ae_id)
			return MCAE_EINVAL;
		if (__builtin_memcmp(&s, &mc->status, sizeof(s)) != 0) {
			mc->status = s;
			*what |= MCAE_CHANGED;
		}
		return 0;
	}
	case MCAE_ITEM_PROTO_STATE: {
		struct mc_ae_proto_state p;
		if (v == nullptr || len < sizeof(p))
			return MCAE_EINVAL;
		__builtin_memcpy(&p, v, sizeof(p));
		if (p.proto_state != mc->proto.proto_state) {
			mc->proto = p;
			if (mc->options.mc_ae_id != 0)
				*what |= MCAE_CHANGED;
		}
		return 0;
	}
	case MCAE_ITEM_OPTIONS: {
		if (pointchange)
			return MCAE_ENOTSUP;
		struct mc_ae_options o;
		if (v == nullptr || len < sizeof(o))
			return MCAE_EINVAL;
		__builtin_memcpy(&o, v, sizeof(o));
		if (__builtin_memcmp(&o, &mc->options, sizeof(o)) == 0)
			return 0;
		if (o.mc_ae_id != mc->options.mc_ae_id) {
			mc->status.st2 = 2;
			mc->status.st3 = 0;
			mc->status.st4 = 2;
			mc->proto.proto_state |= 1;
		}
		mc->options = o;
		mc->status.mc_ae_id = o.mc_ae_id;
		*what |= MCAE_CHANGED | MCAE_BECAME;
		return 0;
	}
	default:
		return pointchange ? MCAE_ENOTSUP : 0;
	}
}
