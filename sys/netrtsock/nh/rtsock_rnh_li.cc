// The kind-specific part of next-hop messages of the li and le kinds: the
// LIMD encapsulation record, and the le record with its sequence number
// and device items.
#include "schema/info.h"
#include "schema/rnh_info.h"
#include "schema/rnhinfo.h"
#include "schema/rnhld.h"
#include "sys/net/nexthop/rnh_li.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"

namespace {

// An address image as a one-element list (none when it is empty).
int put_image(struct mbuf **chain, idl_list<sockaddr_idl_rec> *out, const uint8_t *image)
{
	return image[0] != 0 ? rts_rnh_put_addr(chain, out, image) : 0;
}

int put_limd(rnh_msg_rec *m, struct mbuf **chain, const struct rnh_limd_encap *e)
{
	auto *r = static_cast<rnh_limd_info_rec *>(rts_idl_alloc(sizeof(rnh_limd_info_rec), chain));
	if (r == nullptr || !m->nh_info.u.rnh_info_limd.members.ptr.set(r))
		return ENOBUFS;
	memset(r, 0, sizeof(*r));
	memcpy(r->rlmi_header, e->header, sizeof(r->rlmi_header));
	r->rlmi_dst_port = e->dst_port;
	r->rlmi_src_port = e->src_port;
	r->rlmi_flags = e->flags;
	r->rlmi_af = e->af;
	r->rlmi_header_len = e->header_len;
	r->rlmi_ttl = e->ttl;
	if (put_image(chain, &r->rlmi_src_addrs, e->src) != 0 || put_image(chain, &r->rlmi_dst_addrs, e->dst) != 0)
		return ENOBUFS;
	m->nh_info.sel = 13;
	m->nh_info.u.rnh_info_limd.members.count = 1;
	m->nh_info_len = sizeof(*r);
	return 0;
}

int put_le(rnh_msg_rec *m, struct mbuf **chain, const struct rnh_le_t *le)
{
	auto *r = static_cast<rnh_le_info_rec *>(rts_idl_alloc(sizeof(rnh_le_info_rec), chain));
	if (r == nullptr || !m->nh_info.u.rnh_info_le.members.ptr.set(r))
		return ENOBUFS;
	memset(r, 0, sizeof(*r));
	r->rlei_value = le->rnhle_value;
	if (put_image(chain, &r->rlei_addrs, le->rnhle_addr) != 0)
		return ENOBUFS;
	m->nh_info.sel = 15;
	m->nh_info.u.rnh_info_le.members.count = 1;
	m->nh_info_len = sizeof(*r);
	rts_msg_info_rec *it;
	if ((it = rts_rnh_info_add(&m->hdr, chain, RNH_ITEM_SEQ_NO)) == nullptr)
		return ENOBUFS;
	it->u.rnhtlv_nh_seq_no.seq_no = le->rnhle_seq;
	if ((it = rts_rnh_info_add(&m->hdr, chain, RNH_TLV_PIP_GEN)) == nullptr)
		return ENOBUFS;
	it->u.rnhtlv_pip_generation.pip_generation = le->rnhle_dev_gen;
	if ((it = rts_rnh_info_add(&m->hdr, chain, RNH_TLV_PIP_INDEX)) == nullptr)
		return ENOBUFS;
	it->u.rnhtlv_pip_index.pip_index = le->rnhle_dev_index;
	return 0;
}

} // namespace

int rts_rnh_put_li(rnh_msg_rec *m, struct mbuf **chain, const struct rnh_t *nh)
{
	if (const struct rnh_limd_encap *e = rnh_limd_encap_of(nh))
		return put_limd(m, chain, e);
	if (const struct rnh_le_t *le = rnh_le_of(nh))
		return put_le(m, chain, le);
	if (rts_rnh_is_li(nh))
		m->nh_aux = rnh_li_value(nh);
	return 0;
}
