// ATM virtual paths on the routing socket (type 46): daemons add, change,
// delete, read, walk and clear a device's paths through its path hook,
// replies carry the path and the counters the device fills, and
// subscribers of bit 22 hear every path made, changed and gone (the topic
// is with the other interface topics, rtsock_if_topic.cc).
#include "schema/ifvp.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/if/rtsock_if_mput.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"

static_assert(sizeof(ifvp_msg_rec) == RTS_IFVP_RECSIZE);

namespace {

constexpr uint16_t VP_OAM_A = 0x0002, VP_SHAPED = 0x0004, VP_OAM_B = 0x0010;

} // namespace

namespace {

ifvp_msg_rec *ifvp_msg_new(struct mbuf **chain, int op, uint32_t seq, uint16_t vpi)
{
	auto *m = static_cast<ifvp_msg_rec *>(rts_if_msg_new(chain, RTS_TYPE_IFVP, sizeof(ifvp_msg_rec)));
	if (m == nullptr)
		return nullptr;
	rts_if_msg_hdr(&m->hdr, RTS_IFVP_VERSION, RTS_TYPE_IFVP, op, seq, 0, RTS_IFVP_RECSIZE);
	m->vpi = vpi;
	return m;
}

} // namespace

int rts_ifvp_delete_msg(uint16_t vpi, uint16_t devidx, struct mbuf **list)
{
	// A delete names the path alone.
	struct mbuf *chain;
	ifvp_msg_rec *m = ifvp_msg_new(&chain, IF_OP_DELETE, 0, vpi);
	if (m == nullptr)
		return ENOBUFS;
	m->ifd_index = devidx;
	rts_if_msg_push(list, chain);
	return 0;
}

int rts_ifvpmput(int op, uint32_t seq, uint16_t selector, struct ifvp_t *vp, struct mbuf **list)
{
	struct ifd_t *ifd = vp->ifd;
	if (op == IF_OP_DELETE)
		return rts_ifvp_delete_msg((uint16_t)vp->ifvp_num, ifd != nullptr ? ifd->ifd_index : 0, list);
	struct mbuf *chain;
	ifvp_msg_rec *m = ifvp_msg_new(&chain, op, seq, (uint16_t)vp->ifvp_num);
	if (m == nullptr)
		return ENOBUFS;
	m->query_mode = (uint8_t)selector;
	if (ifd == nullptr || ifd->ifd_name[0] == 0 ||
	    rts_if_msg_name(&chain, &m->ifd_name, ifd->ifd_name, sizeof(ifd->ifd_name)) != 0) {
		m_freem(chain);
		return ENOBUFS;
	}
	m->ifd_index = ifd->ifd_index;
	if (ifd->ifd_vpstats != nullptr)
		ifd->ifd_vpstats(ifd, vp, m, selector);
	rts_if_msg_push(list, chain);
	return 0;
}

int rts_ifvpmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<ifvp_msg_rec *>(member);
	int op = m->hdr.op;
	if (op < IFR_ADD || op > IFR_CLEAR)
		return EOPNOTSUPP;
	char name[IFD_NAMELEN + 1];
	uint32_t namelen = 0;
	if (rts_if_msg_take_name(m->ifd_name, name, &namelen) != 0)
		return EINVAL;
	// The two OAM modes exclude each other; a mode or shaping the message
	// does not carry leaves the device nothing to keep.
	if (op == IFR_ADD || op == IFR_CHANGE) {
		uint16_t f = m->vp_flags;
		if ((f & (VP_OAM_A | VP_OAM_B)) == (VP_OAM_A | VP_OAM_B) || ((f & VP_SHAPED) && m->shape_len == 0) ||
		    ((f & (VP_OAM_A | VP_OAM_B)) && m->oam_len == 0))
			return EINVAL;
	}
	struct ifvp_msg_args args = { m->vp_flags, m->vpi, m->query_mode, m->shape_len != 0 ? &m->shape : nullptr,
		m->oam_len != 0 ? &m->oam : nullptr };
	struct ifvp_req req = { m->ifd_index, m->vpi, nullptr, 0 };
	struct pfestat_info relay = { m->cflags, m->relay_id, RTS_TYPE_IFVP, 0 };
	struct ifvp_t *vp = nullptr;
	int err;
	{
		rts_plain::req_scope scope(rtcb, RTS_TYPE_IFVP, (uint8_t)op, &relay);
		// The interface model checks the socket's scopes for the device.
		struct if_req_ctx ctx;
		rts_if_req_ctx_init(rtcb, op, &ctx);
		if_req_enter(&ctx);
		err = ifvp_request(op, &req, namelen, namelen != 0 ? name : nullptr, &args, &vp);
		if_req_leave();
	}
	if (err != 0 || (op != IFR_GET && op != IFR_GETNEXT) || vp == nullptr)
		return err;
	err = rts_ifvpmput(op, m->hdr.seq, m->query_mode, vp, replies);
	if (err != 0)
		log(LOG_ERR, "%s : rts_ifvpmput returned error code %d\n", "rts_ifvpmproc", err);
	return err;
}

namespace {

void rts_ifvp_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_IFVP, rts_ifvpmproc);
}

} // namespace

SYSINIT(rts_ifvp_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_ifvp_msg_init, nullptr);
