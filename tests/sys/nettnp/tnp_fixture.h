#ifndef _TESTS_SYS_NETTNP_TNP_FIXTURE_H_
#define _TESTS_SYS_NETTNP_TNP_FIXTURE_H_

// Chassis-transport test helpers: an Ethernet device whose frames are
// captured instead of sent, TNP addresses configured through the interface
// requests as a daemon would, and frames built byte by byte.
#include "schema/ifa.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tests/sys/kern/kt_cred.h"

namespace tnptest {

// The message record a daemon's address request for TNP address addr
// (a /32, no destination) decodes to; addr 0 leaves the local prefix out.
// Kernel memory: the record's words hold 32-bit pointers.
struct address_msg {
	ifa_msg_rec *m;
	uint8_t *bytes;
	explicit address_msg(uint32_t addr, uint16_t plen = 32)
	{
		m = static_cast<ifa_msg_rec *>(malloc(sizeof(ifa_msg_rec), M_TEMP, M_WAITOK | M_ZERO));
		bytes = static_cast<uint8_t *>(malloc(4, M_TEMP, M_WAITOK | M_ZERO));
		be32enc(bytes, addr);
		m->af = AF_TNP;
		if (addr != 0) {
			m->local.plen = plen;
			m->local.addr.ptr.set(bytes);
			m->local.addr.len = 4;
		}
	}
	~address_msg()
	{
		free(bytes, M_TEMP);
		free(m, M_TEMP);
	}
	address_msg(const address_msg &) = delete;
	address_msg &operator=(const address_msg &) = delete;
};

// Sends address request op for msg on ifl as the superuser.
inline int address_request(int op, struct ifl_t *ifl, const address_msg &msg)
{
	if (ifl == nullptr)
		return ENOENT;
	struct ifa_req r = {};
	r.ifl_index = ifl->ifl_index;
	r.af = AF_TNP;
	r.addr = msg.m;
	struct ifa_t *a = nullptr;
	struct if_req_ctx ctx = {};
	ctx.cred = kt_cred(0);
	ctx.scope_mask = 7;
	if_req_enter(&ctx);
	int err = ifa_request(op, &r, &a);
	if_req_leave();
	crfree(ctx.cred);
	return err;
}

// Adds or deletes (op) TNP address addr on ifl as the superuser.
inline int address_request(int op, struct ifl_t *ifl, uint32_t addr)
{
	address_msg msg(addr);
	return address_request(op, ifl, msg);
}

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
	if_req_leave();
	crfree(ctx.cred);
	return err != 0 ? err : address_request(IFR_ADD, ifl, addr);
}

// Deletes address addr from unit 0 of ifd.
inline int unconfigure(struct ifd_t *ifd, uint32_t addr) { return address_request(IFR_DELETE, ifl_find(ifd, 0), addr); }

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

// A version-3 hello from `first` listing entries addresses from first on,
// each with MTU 1500 and hop count 0.
inline struct mbuf *hello_packet(int entries, uint32_t first)
{
	int len = 4 + 8 * entries;
	struct mbuf *m = packet(3, TNP_PROTO_HELLO, TNP_BROADCAST, first, len);
	uint8_t *p = mtod(m, uint8_t *) + 16;
	be16enc(p, 1000);
	be16enc(p + 2, 3000);
	for (int i = 0; i < entries; i++) {
		uint8_t *e = p + 4 + 8 * i;
		be16enc(e, 1500);
		e[2] = 0;
		e[3] = 0;
		be32enc(e + 4, first + (uint32_t)i);
	}
	return m;
}

// Frames the test device sent, each copied whole.
inline constexpr int CAP_FRAMES = 64;
inline constexpr int CAP_BYTES = 1600;
struct capture {
	int n;
	int len[CAP_FRAMES];
	uint8_t f[CAP_FRAMES][CAP_BYTES];
};
inline capture cap;

inline int capture_output(struct ether_dev *, struct mbuf *m)
{
	if (cap.n < CAP_FRAMES && m->m_pkthdr.len <= CAP_BYTES) {
		m_copydata(m, 0, m->m_pkthdr.len, cap.f[cap.n]);
		cap.len[cap.n++] = m->m_pkthdr.len;
	}
	m_freem(m);
	return 0;
}

inline const uint8_t our_mac[6] = { 0x02, 0, 0, 0, 0, 0x04 };
inline const uint8_t peer_mac[6] = { 0x02, 0, 0, 0, 0, 0x05 };

// "bme0" with a captured output, TNP address `self` on its unit 0 (hellos
// off, so only what a test sends is captured), and a remote neighbour
// `peer` of the given version and MTU.
struct node {
	struct ether_dev ed = {};
	struct ifd_t *ifd = nullptr;
	struct ifl_t *ifl = nullptr;
	struct tnp_neighbor *peer = nullptr;
	int setup_error = 0;

	explicit node(uint32_t self = 4, uint32_t peer_addr = 5, int version = 2, uint16_t mtu = 1500)
	{
		memset(&cap, 0, sizeof(cap));
		tnp_disable_hello = 1;
		ifd = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
		strlcpy(ifd->ifd_name, "bme0", sizeof(ifd->ifd_name));
		memcpy(ed.ed_mac, our_mac, 6);
		ed.ed_mtu = ETHER_MTU;
		ed.ed_output = capture_output;
		setup_error = ether_ifattach(ifd, &ed);
		if (setup_error == 0)
			setup_error = configure(ifd, self);
		ifl = ifl_find(ifd, 0);
		if (setup_error == 0 && peer_addr != 0) {
			struct tnp_nbr_key key = { mtu, 0, peer_addr };
			peer = tnp_neighbor_add(&key, version, peer_mac, 0, ifl, 0);
		}
	}
	// A frame as the wire would bring it to this node.
	struct mbuf *frame(struct mbuf *tnp) const
	{
		struct mbuf *m = m_prepend(tnp, ETHER_HDR_LEN, M_WAITOK);
		m->m_pkthdr.len += ETHER_HDR_LEN;
		uint8_t *e = mtod(m, uint8_t *);
		memcpy(e, our_mac, 6);
		memcpy(e + 6, peer_mac, 6);
		be16enc(e + 12, ETHERTYPE_TNP);
		m->m_pkthdr.rcvidx = ifl != nullptr ? ifl->ifl_index : 0;
		return m;
	}
};

// What the protocols above received.
struct upper_log {
	int udp, raw;
	int last_len;
	uint8_t last[4096];
};
inline upper_log up;

inline void log_udp(struct mbuf *m)
{
	up.udp++;
	up.last_len = m->m_pkthdr.len;
	if (m->m_pkthdr.len <= (int)sizeof(up.last))
		m_copydata(m, 0, m->m_pkthdr.len, up.last);
	m_freem(m);
}

inline void log_raw(struct mbuf *m, uint32_t, int)
{
	up.raw++;
	m_freem(m);
}

inline void install_upper()
{
	memset(&up, 0, sizeof(up));
	tnp_upper.udp_input = log_udp;
	tnp_upper.rawinput = log_raw;
}

} // namespace tnptest

#endif
