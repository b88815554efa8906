#ifndef _TESTS_SYS_NETTNP_TNP_FIXTURE_H_
#define _TESTS_SYS_NETTNP_TNP_FIXTURE_H_

// Chassis-transport test helpers: an Ethernet device whose frames are
// captured instead of sent, TNP addresses configured through the interface
// requests as a daemon would, and frames built byte by byte.
#include "sys/mbuf.h"
#include "sys/net/if.h"
#include "sys/net/if_ether.h"
#include "sys/net/if_req.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tests/sys/kern/kt_cred.h"

namespace tnptest {

// Configures family 38 and address addr on unit 0 of ifd as the superuser.
inline int configure(struct ifd_t *ifd, uint32_t addr, uint16_t rtbid = 0)
{
	struct if_req_ctx ctx = {};
	ctx.cred = kt_cred(0);
	ctx.scope_mask = 7;
	if_req_enter(&ctx);
	struct ifl_t *ifl = ifl_find(ifd, 0);
	int err = ifl == nullptr ? ENOENT : 0;
	if (err == 0 && iff_find(ifl, AF_TNP) == nullptr) {
		struct iff_req f = {};
		f.af = AF_TNP;
		f.rtbid = rtbid;
		struct iff_t *out = nullptr;
		err = iff_request(IFR_ADD, ifl->ifl_index, 0, 0, nullptr, 0, nullptr, &f, &out);
	}
	if (err == 0) {
		struct tnp_ifa_fields fa = {};
		fa.llen = 32;
		fa.lcl = addr;
		struct ifa_req r = {};
		r.ifl_index = ifl->ifl_index;
		r.af = AF_TNP;
		r.addr = &fa;
		struct ifa_t *a = nullptr;
		err = ifa_request(IFR_ADD, &r, &a);
	}
	if_req_leave();
	crfree(ctx.cred);
	return err;
}

// Builds a TNP packet (long form for versions 2 and 3) with len payload
// bytes of the pattern i & 0xff.
inline struct mbuf *packet(int version, int proto, uint32_t dst, uint32_t src, int len, uint8_t frag = 0,
    uint16_t seq = 7)
{
	int hl = version >= 2 ? TNP_HDR_LONG : TNP_HDR_SHORT;
	uint8_t *buf = static_cast<uint8_t *>(malloc((size_t)(hl + len), M_TEMP, M_WAITOK | M_ZERO));
	buf[0] = (uint8_t)(version << 4 | proto);
	buf[1] = frag;
	be16enc(buf + 2, (uint16_t)len);
	be16enc(buf + 4, seq);
	if (hl == TNP_HDR_LONG) {
		be32enc(buf + 8, dst);
		be32enc(buf + 12, src);
	} else {
		buf[6] = (uint8_t)dst;
		buf[7] = (uint8_t)src;
	}
	for (int i = 0; i < len; i++)
		buf[hl + i] = (uint8_t)i;
	struct mbuf *m = m_devget((char *)buf, hl + len, 0, 0, nullptr);
	free(buf, M_TEMP);
	return m;
}

} // namespace tnptest

#endif
