// Host routes of a multipoint ATM unit: every input is a run of records,
// each a route request for a host of the unit's subnet with the link-level
// address a daemon would give (add, change, delete), a packet sent to a
// host, or the subnet's address deleted and added again. Anything must be
// answered with nothing leaked; a crash, a panic or a sanitizer report is
// a finding.
//
// Input: records of [op][host][length][bytes...]; op bit 7: the inet6
// family (2001:db8::host) instead of inet; op % 4: 0 add, 1
// change, 2 delete host 192.0.2.host (host bit 7: a prefix length of 31;
// the bytes are the link-level address, as long as its first byte says
// within a zeroed 256-byte buffer), 3 a packet to the host when its route
// is there and its replication rewrite (host bit 7: into 16 bytes; host 0:
// the address deleted and added again).
#include <initializer_list>

#include "schema/ifa.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atmoam.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_atm.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/systm.h"
#include "tests/sys/net/media/atm_oam_fixture.h"

namespace {

using namespace atmoamfix;

struct ifd_t *fz_port;
struct ifl_t *fz_unit;
struct iff_t *fz_iff, *fz_iff6;

// The subnet's address: 192.0.2.1/24, or 2001:db8::1/64.
int fz_address(int op, bool v6 = false)
{
	uint8_t local[16] = {}, dst[16] = {};
	if (v6) {
		be32enc(local, 0x20010db8);
		be32enc(dst, 0x20010db8);
		local[15] = 1;
	} else {
		be32enc(local, 0xc0000201);
		be32enc(dst, 0xc0000200);
	}
	struct ifa_msg_rec msg = {};
	msg.local.plen = v6 ? 128 : 32;
	msg.local.addr.len = v6 ? 16 : 4;
	msg.dst.plen = v6 ? 64 : 24;
	msg.dst.addr.len = v6 ? 16 : 4;
	if (!msg.local.addr.ptr.set(local) || !msg.dst.addr.ptr.set(dst))
		return -1;
	struct ifa_req req = {};
	req.addr = &msg;
	struct ifa_op_arg arg = {};
	arg.req = &req;
	struct iff_t *f = v6 ? fz_iff6 : fz_iff;
	return iffp_slot(f, IFFP_IFAREQUEST)(f, &arg, (uint32_t)op);
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	atm_oaminit();
	memset(&P, 0, sizeof(P));
	P.rx_hdr = TXHDR;
	fz_port = make_port("at-7/3/0", M_TEMP);
	fz_port->ifd_media.ifm_mtu = 4482;
	fz_unit = make_unit(fz_port, 0, ATM_ENCAPS_SNAP, M_TEMP);
	(void)make_vc(fz_unit, 1, 32);
	struct iff_req r = {};
	r.af = AF_INET_FAMILY;
	struct iff_config_arg a = {};
	a.freq = &r;
	a.ifl = fz_unit;
	if (atm_iffconfig(fz_port, nullptr, IFR_ADD, &a) != 0 || (fz_iff = a.result) == nullptr ||
	    fz_address(IFR_ADD) != 0)
		panic("fuzz_atm_mpt: family");
	r.af = AF_INET6_FAMILY;
	a = {};
	a.freq = &r;
	a.ifl = fz_unit;
	if (atm_iffconfig(fz_port, nullptr, IFR_ADD, &a) != 0 || (fz_iff6 = a.result) == nullptr ||
	    fz_address(IFR_ADD, true) != 0)
		panic("fuzz_atm_mpt: inet6 family");
	mtx_unlock(&Giant);
}

struct mbuf *fz_packet(uint32_t dst)
{
	uint8_t b[40] = { 0x45 };
	be16enc(b + 2, sizeof b);
	b[8] = 64;
	b[9] = 17;
	be32enc(b + 12, 0xc0000201);
	be32enc(b + 16, dst);
	return m_devget(reinterpret_cast<char *>(b), sizeof b, 0, 0, nullptr);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_port == nullptr)
		fz_setup();
	if (size > 16384)
		return 0;
	mtx_lock(&Giant);
	for (size_t at = 0; at + 3 <= size;) {
		const uint8_t op = data[at] % 4, h = data[at + 1];
		const bool v6 = (data[at] & 0x80) != 0;
		struct iff_t *f = v6 ? fz_iff6 : fz_iff;
		struct rtb *rtb = in_atm_table(f);
		size_t len = data[at + 2];
		at += 3;
		if (len > size - at)
			len = size - at;
		uint8_t sdl[256] = {};
		memcpy(sdl, data + at, len);
		at += len;
		uint8_t host[16] = {};
		if (v6) {
			be32enc(host, 0x20010db8);
			host[15] = h & 0x7f;
		} else {
			be32enc(host, 0xc0000200 | (h & 0x7f));
		}
		if (op == 3) {
			if ((h & 0x7f) == 0) {
				(void)fz_address(IFR_DELETE, v6);
				(void)fz_address(IFR_ADD, v6);
				continue;
			}
			struct rtentry *rt = nullptr;
			if (v6) {
				struct in6_addr d;
				memcpy(&d, host, 16);
				rt = ip6_rtfind(&d, 0xC9, fz_unit->ifl_index, 0, 0, rtb);
			} else {
				struct in_addr d;
				memcpy(&d, host, 4);
				rt = ip_rtfind(d, 0xC9, fz_unit->ifl_index, 0, 0, rtb);
			}
			if (rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_output != nullptr) {
				if (!v6)
					(void)rt->rt_nh->rnh_output(rt->rt_nh, fz_packet(be32dec(host)), 0);
				uint8_t repl[256];
				struct iff_rewrite_args g = { rt->rt_nh, repl, (uint32_t)(h & 0x80 ? 16 : sizeof repl) };
				(void)iffp_slot(f, IFFP_GETREWRITE)(f, &g, 3);
			}
			continue;
		}
		static constexpr int ops[] = { RT_OP_ADD, RT_OP_CHANGE, RT_OP_DELETE };
		struct rtentry *out = nullptr;
		const uint16_t plen = v6 ? 128 : 32;
		struct rt_iff_route_args a = { rtb, ops[op], (uint16_t)((h & 0x80) ? plen - 1 : plen), host, RTT_IFDEST,
			fz_unit->ifl_index, RNH_UNICAST, 0, len != 0 ? sdl : nullptr, &out, 0, 0 };
		(void)in_atm_rtrequest(f, &a, 0);
	}
	// every host goes with the subnet's address
	for (bool v6 : { false, true }) {
		(void)fz_address(IFR_DELETE, v6);
		(void)fz_address(IFR_ADD, v6);
	}
	P.n = 0;
	mtx_unlock(&Giant);
	return 0;
}
