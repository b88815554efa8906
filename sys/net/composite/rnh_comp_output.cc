// Packet output of composite next hops: host-generated packets that a
// route resolves to a composite go to the sender its composition function
// names; whatever no sender takes is discarded.
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/composite/rnh_mc_comp.h"

#include "sys/net/if/if.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int (*rnh_comp_platform_output)(struct rnh_t *nh, void *m);
int (*rnh_comp_tag_send_chain)(struct rnh_t *nh, void *m);

namespace {

rnh_output_t mcast_output[2];
int mcast_slot(uint8_t af) { return af == 2 ? 0 : af == 28 ? 1 : -1; }

// The label opcode that lets an IPv4 or IPv6 chain be sent.
constexpr uint8_t TAG_OP_CHAIN = 8;

int discard(struct rnh_t *nh, void *m, int code)
{
	ifoutput_discard(nh, m, 0);
	return code;
}

int chain_output(struct rnh_t *nh, void *m)
{
	if (nh->rnh_iff == nullptr) {
		log(LOG_ERR, "%s(): rnh %u: no iff context for chaining; discarding packet \n", "rnh_comp_output",
		    nh->rnh_index);
		return discard(nh, m, ENOENT);
	}
	uint8_t af = nh->rnh_iff->iff_af;
	if (af == 2 || af == 28) {
		if (!rnh_has_valid_tag(nh)) {
			log(LOG_ERR, "%s(): composite rnh %u: af %u does not have a TAG, discarding..\n", "rnh_comp_output",
			    nh->rnh_index, (unsigned)af);
			return discard(nh, m, 0);
		}
		uint8_t op = rnh_get_tag(nh)[RNH_TAG_OP];
		if (op != TAG_OP_CHAIN) {
			log(LOG_ERR,
			    "%s(): not valid opcode for AF_INET/AF_INET6 rnh %u: af %u tag opcode %u, discarding...\n",
			    "rnh_comp_output", nh->rnh_index, (unsigned)af, (unsigned)op);
			return discard(nh, m, 0);
		}
	} else if (af != 37) {
		log(LOG_ERR, "%s(): rnh %u: no af %u iff context for chaining; discarding packet \n", "rnh_comp_output",
		    nh->rnh_index, (unsigned)af);
		return discard(nh, m, EOPNOTSUPP);
	}
	if (rnh_comp_tag_send_chain == nullptr)
		return discard(nh, m, EOPNOTSUPP);
	return rnh_comp_tag_send_chain(nh, m);
}

} // namespace

void rnh_comp_mcast_output_register(uint8_t af, rnh_output_t output)
{
	if (int k = mcast_slot(af); k >= 0)
		mcast_output[k] = output;
}

int rnh_comp_mcast_send(uint8_t af, struct rnh_t *nh, void *m)
{
	if (int k = mcast_slot(af); k >= 0 && mcast_output[k] != nullptr)
		return mcast_output[k](nh, m, 0);
	return discard(nh, m, EOPNOTSUPP);
}

int rnh_comp_output(struct rnh_t *nh, void *m, int flags)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE || rnh_comp_get_variable_loc_start(nh)->rnh_comp_func == nullptr)
		return EINVAL;
	switch (rnh_comp_get_func(nh)) {
	case NHC_FUNC_PLATFORM1:
	case NHC_FUNC_PLATFORM2:
	case NHC_FUNC_ZVF_FORWARD:
	case NHC_FUNC_PLATFORM11:
		if (rnh_comp_platform_output != nullptr)
			return rnh_comp_platform_output(nh, m);
		log(LOG_ERR, "%s(): discarding packet for now\n", "rnh_comp_output");
		return discard(nh, m, EOPNOTSUPP);
	case NHC_FUNC_CHAIN:
		return chain_output(nh, m);
	case NHC_FUNC_MCAST:
		if (rnh_comp_get_nhsubtype(nh) == 2) {
			log(LOG_ERR, "RE generated packet output not supported for p2mp multicast composite nexthop %d\n",
			    (int)nh->rnh_index);
			return discard(nh, m, EOPNOTSUPP);
		}
		if (rnh_mc_comp_of(nh) != nullptr)
			return rnh_mc_comp_output(nh, m);
		return rnh_comp_mcast_send(nh->rnh_af, nh, m);
	case NHC_FUNC_NO_OUTPUT:
		return discard(nh, m, EOPNOTSUPP);
	default:
		log(LOG_ERR, "%s(): discarding packet for now\n", "rnh_comp_output");
		return discard(nh, m, EOPNOTSUPP);
	}
}

uint32_t cnh_l2rewrite_size(const struct cnh_l2rewrite *rw)
{
	if (rw == nullptr)
		return 0;
	return rw->vlan_proto != 0 || rw->vlan_tag != 0 ? 18 : 14;
}

int cnh_append_l2rewrite(const struct cnh_l2rewrite *rw, struct mbuf **mp)
{
	if (rw == nullptr)
		return EINVAL;
	uint32_t size = cnh_l2rewrite_size(rw);
	uint8_t hdr[18];
	memcpy(hdr, rw->dst, 6);
	memcpy(hdr + 6, rw->src, 6);
	if (size == 18) {
		be16enc(hdr + 12, rw->vlan_proto);
		be16enc(hdr + 14, rw->vlan_tag);
		be16enc(hdr + 16, rw->ether_type);
	} else {
		be16enc(hdr + 12, rw->ether_type);
	}
	struct mbuf *m = *mp;
	if (m_leadingspace(m) < (int)size) {
		m = m_prepend(m, (int)size, M_NOWAIT);
		*mp = m;
		if (m == nullptr)
			return ENOBUFS;
		if (m->m_flags & M_PKTHDR)
			m->m_pkthdr.len += (int32_t)size;
	} else {
		m->m_data = m->m_data.get() - size;
		m->m_len += (int32_t)size;
		if (m->m_flags & M_PKTHDR)
			m->m_pkthdr.len += (int32_t)size;
	}
	memcpy(mtod(m, uint8_t *), hdr, size);
	struct m_tag *t = m_tag_locate(m, 0, MTAG_L3_OFFSET, nullptr);
	if (t == nullptr)
		panic("Assertion %s failed!", "l3_offset_mtag");
	uint32_t off;
	memcpy(&off, m_tag_data(t), sizeof(off));
	off += size;
	memcpy(m_tag_data(t), &off, sizeof(off));
	return 0;
}
