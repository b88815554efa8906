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

} // namespace pfet

#endif
