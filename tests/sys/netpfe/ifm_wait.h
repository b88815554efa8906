#ifndef _TESTS_SYS_NETPFE_IFM_WAIT_H_
#define _TESTS_SYS_NETPFE_IFM_WAIT_H_

// What an engine of the test fixture was sent of IF Management messages,
// and a port added through the routing socket for it to hear of.
#include "sys/netpfe/ifdl/if_pfe.h"
#include "tests/sys/netpfe/pfe_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

namespace pfet {

// The first message of `subtype` after `from` whose body word 0 is
// `index`, waited for; its position or -1.
inline int ifm_wait(fe &f, uint16_t subtype, uint32_t index, int from = 0, uint16_t type = IPC_MSG_TYPE_IFM)
{
	for (int t = 0; t < 200; t++) {
		f.poll();
		for (int k = from; k < f.ngot; k++)
			if (f.got[k].type == type && f.got[k].subtype == subtype && f.got[k].w(0) == index)
				return k;
		run(1);
	}
	return -1;
}

inline int ifm_count(const fe &f, uint16_t subtype, uint32_t index)
{
	int n = 0;
	for (int k = 0; k < f.ngot; k++)
		n += f.got[k].type == IPC_MSG_TYPE_IFM && f.got[k].subtype == subtype && f.got[k].w(0) == index;
	return n;
}

// A port added by a daemon's request and heard of by `f` (its media
// state reached it); the port's device, or null.
inline struct ifd_t *ifm_port(struct socket *so, fe &f, const char *name)
{
	if (ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_ADDGET, name)) != 0)
		return nullptr;
	ifmsgtest::msg r;
	if (!ifmsgtest::recv(so, &r) || r.type != RTS_TYPE_IFD)
		return nullptr;
	uint16_t dev = ((ifdev_msg_rec *)r.member)->devidx;
	return dev != 0 && ifm_wait(f, IF_MSG_IFD_MUP, dev) >= 0 ? ifd_get_by_index(dev) : nullptr;
}

// Engines f[0..N-1] brought up in FPC slots 0.. with their peer slots, and
// a daemon's routing socket; false when one could not be.
template <int N> inline bool ifm_engines(fe (&f)[N], int (&slot)[N], struct socket **so)
{
	if (!listen())
		return false;
	ifmsgtest::setup();
	*so = kt_rts_socket();
	for (int i = 0; i < N; i++) {
		if (!bring_up(f[i], (uint32_t)i))
			return false;
		slot[i] = peer_index(peer_of(FPC, (uint32_t)i));
	}
	return true;
}

// One reply straight to the IF Management handler: its result.
inline int ifm_deliver(int slot, uint16_t subtype, const uint8_t *body, uint16_t len)
{
	static uint8_t msg[PFE_IPC_HDR_LEN + 4096];
	if (len > sizeof(msg) - PFE_IPC_HDR_LEN)
		return EMSGSIZE;
	bzero(msg, sizeof(msg));
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = IPC_MSG_TYPE_IFM;
	h->subtype = subtype;
	h->length = len;
	h->flags = IPC_FLAGS_ACK;
	memcpy(msg + PFE_IPC_HDR_LEN, body, len);
	mtx_lock(&Giant);
	int got = if_pfe_ifm_msg_handler(msg, slot);
	mtx_unlock(&Giant);
	return got;
}

} // namespace pfet

#endif
