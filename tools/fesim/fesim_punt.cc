/*
 * Classifies host-bound Ethernet frames, wraps them as TTP input packets, takes frames back out of
 * TTP output packets, and models the port those frames cross. The catalogue id found by
 * punt_classify is the kind of value punt_wrap puts into the DDoS TLV, while punt_unwrap undoes
 * the same TLV coding for the other direction. Device messages build the port table through
 * port_learn, and port_admit judges a frame against one entry of it. The TAP and capture functions
 * hand an open descriptor or stream to the caller, who has to close it. Apart from constants,
 * nothing is remembered here between calls.
 */
#include "tools/fesim/fesim_punt.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "sys/netddos/ddos_wire.h"
#include "sys/netpfe/ifdl/if_pfe_ifd_wire.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac_wire.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/endian.h"

namespace fesim {

namespace {

constexpr uint16_t ETHERTYPE_IP = 0x0800, ETHERTYPE_ARP = 0x0806, ETHERTYPE_VLAN = 0x8100,
		   ETHERTYPE_IPV6 = 0x86dd, ETHERTYPE_SLOW = 0x8809, ETHERTYPE_LLDP = 0x88cc;
constexpr uint8_t STP_MAC[6] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x00 };
constexpr uint8_t SLOW_LACP = 1;
constexpr uint8_t IPPROTO_ICMP_ = 1, IPPROTO_IGMP_ = 2, IPPROTO_TCP_ = 6, IPPROTO_UDP_ = 17, IPPROTO_OSPF_ = 89;
constexpr uint8_t TCP_SYN = 0x02, TCP_ACK = 0x10;
constexpr uint16_t BOOTPS = 67, BOOTPC = 68;
constexpr size_t BOOTP_FIXED = 236;                  // the fixed part, before the magic cookie
constexpr uint8_t DHCP_COOKIE[4] = { 99, 130, 83, 99 };
constexpr uint32_t PCAP_MAGIC = 0xa1b2c3d4;   // microsecond stamps
constexpr uint16_t PCAP_VERSION_MAJOR = 2, PCAP_VERSION_MINOR = 4;
constexpr uint32_t PCAP_SNAPLEN = 65535, PCAP_LINKTYPE_ETHERNET = 1;
constexpr uint8_t DHCP_OPT_PAD = 0, DHCP_OPT_MSGTYPE = 53, DHCP_OPT_END = 255;

// Services by TCP or UDP port (either end).
struct port_class {
	uint8_t proto;
	uint16_t port;
	uint16_t id;
};
constexpr port_class PORTS[] = {
	{ IPPROTO_TCP_, 179, DDOS_ID_BGP }, { IPPROTO_TCP_, 22, DDOS_ID_SSH }, { IPPROTO_TCP_, 23, DDOS_ID_TELNET },
	{ IPPROTO_TCP_, 21, DDOS_ID_FTP }, { IPPROTO_UDP_, 161, DDOS_ID_SNMP }, { IPPROTO_UDP_, 162, DDOS_ID_SNMP },
};

// DHCPv4 by its message type: 1 discover to 8 inform in catalogue order,
// 9 force-renew to 13 lease-active after renew's row.
uint16_t dhcp_class(const uint8_t *b, size_t n)
{
	// Options begin behind 236 fixed bytes and the 4 cookie bytes, so a message under 240 bytes or
	// with another cookie has none to read.
	if (n < BOOTP_FIXED + sizeof(DHCP_COOKIE) || memcmp(b + BOOTP_FIXED, DHCP_COOKIE, sizeof(DHCP_COOKIE)) != 0)
		return DDOS_ID_DHCPV4_UNCLASS;
	for (size_t at = BOOTP_FIXED + sizeof(DHCP_COOKIE); at < n && b[at] != DHCP_OPT_END;) {
		if (b[at] == DHCP_OPT_PAD) {
			at++;
			continue;
		}
		// The option's head and its announced value must both fit before either is used. A cut-off
		// option ends the walk, and the message counts as one without a type.
		if (at + 2 > n || at + 2 + b[at + 1] > n)
			break;
		// The id follows from the distance to the first of its run: type 3 gives
		// DDOS_ID_DHCPV4_DISCOVER + 2, type 10 gives DDOS_ID_DHCPV4_FORCERENEW + 1. Both runs need
		// consecutive ids in the catalogue.
		if (b[at] == DHCP_OPT_MSGTYPE && b[at + 1] >= 1) {
			const uint8_t t = b[at + 2];
			if (t >= 1 && t <= 8)
				return (uint16_t)(DDOS_ID_DHCPV4_DISCOVER + t - 1);
			if (t >= 9 && t <= 13)
				return (uint16_t)(DDOS_ID_DHCPV4_FORCERENEW + t - 9);
			return DDOS_ID_DHCPV4_UNCLASS;
		}
		at += 2 + (size_t)b[at + 1];
	}
	return DDOS_ID_DHCPV4_NO_MSGTYPE;
}

uint16_t ipv4_class(const uint8_t *ip, size_t n)
{
	if (n < 20 || (ip[0] >> 4) != 4)
		return DDOS_ID_UNCLS_CONTROL_V4;
	// The header length counts 32-bit words: a first byte of 0x45 means 5 * 4 = 20 bytes. The
	// total length comes from the header too, so Ethernet padding behind a short packet is not
	// taken for transport data.
	const size_t hl = (size_t)(ip[0] & 0x0f) * 4;
	size_t total = be16dec(ip + 2);
	if (hl < 20 || total < hl || total > n)
		return DDOS_ID_UNCLS_CONTROL_V4;
	const uint8_t proto = ip[9];
	// ICMP, IGMP and OSPF are told by the protocol byte alone and therefore come before the
	// fragment test: a later fragment of an ICMP message is still ICMP.
	if (proto == IPPROTO_ICMP_)
		return DDOS_ID_ICMP;
	if (proto == IPPROTO_IGMP_)
		return DDOS_ID_IGMP;
	if (proto == IPPROTO_OSPF_)
		return DDOS_ID_OSPF;
	// A later fragment has no transport header.
	if ((be16dec(ip + 6) & 0x1fff) != 0 || (proto != IPPROTO_TCP_ && proto != IPPROTO_UDP_))
		return DDOS_ID_UNCLS_CONTROL_V4;
	const uint8_t *l4 = ip + hl;
	const size_t l4n = total - hl;
	// This minimum lets the ports, the TCP flags at byte 13 and the UDP payload from byte 8 be
	// read below without further checks.
	if (l4n < (proto == IPPROTO_TCP_ ? 20u : 8u))
		return DDOS_ID_UNCLS_CONTROL_V4;
	const uint16_t sport = be16dec(l4), dport = be16dec(l4 + 2);
	// The port table goes before the TCP flags, so a SYN to port 179 is BGP and not an initial
	// segment.
	for (const port_class &p : PORTS)
		if (p.proto == proto && (p.port == sport || p.port == dport))
			return p.id;
	if (proto == IPPROTO_UDP_) {
		if (dport == BOOTPS || dport == BOOTPC)
			return dhcp_class(l4 + 8, l4n - 8);
		return DDOS_ID_UNCLS_CONTROL_V4;
	}
	return (l4[13] & (TCP_SYN | TCP_ACK)) == TCP_SYN ? DDOS_ID_TCP_INITIAL : DDOS_ID_TCP_ESTABLISHED;
}

} // namespace

uint16_t punt_classify(const uint8_t *f, size_t n)
{
	if (n < ETHER_HDR)
		return DDOS_ID_UNCLS_OTHER;
	size_t at = 12;
	uint16_t type = be16dec(f + at);
	// One VLAN tag is stepped over, which moves the type to byte 16 and the payload to 18. A
	// second tag, or a frame too short for its tag, ends in the default case.
	if (type == ETHERTYPE_VLAN && n >= ETHER_HDR + 4) {
		at += 4;
		type = be16dec(f + at);
	}
	at += 2;
	if (type <= 1500)   // an 802.3 length: spanning tree by its group address
		return memcmp(f, STP_MAC, sizeof(STP_MAC)) == 0 ? DDOS_ID_STP : DDOS_ID_UNCLS_OTHER;
	switch (type) {
	case ETHERTYPE_ARP: return DDOS_ID_ARP;
	case ETHERTYPE_IP: return ipv4_class(f + at, n - at);
	case ETHERTYPE_IPV6: return DDOS_ID_UNCLS_CONTROL_V6;
	case ETHERTYPE_LLDP: return DDOS_ID_LLDP;
	case ETHERTYPE_SLOW: return at < n && f[at] == SLOW_LACP ? DDOS_ID_LACP : DDOS_ID_UNCLS_OTHER;
	default: return DDOS_ID_UNCLS_OTHER;
	}
}

bytes punt_wrap(uint32_t ifl, uint16_t id, const uint8_t *f, size_t n)
{
	ttp_hdr h{};
	ttp_tlv t{};
	const uint8_t value[4] = { (uint8_t)(id >> 8), (uint8_t)id, 0, 0 };
	// IPv4 and IPv6 go up as layer-3 packets without their link header,
	// as an engine that looked past it punts them; the rest as frames.
	size_t at = 0;
	h.type = TTP_TYPE_L2_IN;
	if (n >= ETHER_HDR) {
		// Only the type at byte 12 counts here: a tagged IP packet goes up as a whole frame,
		// although punt_classify looks behind the tag.
		const uint16_t type = be16dec(f + 12);
		if (type == ETHERTYPE_IP || type == ETHERTYPE_IPV6) {
			h.type = TTP_TYPE_L3_IN;
			h.protocol = type == ETHERTYPE_IP ? TTP_PROTO_IPV4 : TTP_PROTO_IPV6;
			at = ETHER_HDR;
		}
	}
	be32enc(h.ifl_index, ifl);
	be16enc(h.length, (uint16_t)(sizeof(t) + sizeof(value) + n - at));
	be32enc(h.hint, TTP_HINT_TLVS);
	// The low bit announces a further TLV, so the type is shifted up by one and the bit left 0.
	// punt_unwrap tests the same bit to go on.
	be16enc(t.type_more, (uint16_t)(TTP_TLV_DDOS << 1));   // the last TLV
	t.length = sizeof(value);
	bytes b(sizeof(h) + sizeof(t) + sizeof(value) + n - at);
	memcpy(b.data(), &h, sizeof(h));
	memcpy(b.data() + sizeof(h), &t, sizeof(t));
	memcpy(b.data() + sizeof(h) + sizeof(t), value, sizeof(value));
	if (n > at)
		memcpy(b.data() + sizeof(h) + sizeof(t) + sizeof(value), f + at, n - at);
	return b;
}

bool punt_unwrap(const uint8_t *t, size_t n, uint32_t &ifd, size_t &frame_at)
{
	ttp_hdr h;
	if (n < sizeof(h))
		return false;
	memcpy(&h, t, sizeof(h));
	if (h.type != TTP_TYPE_L2_OUT)
		return false;
	// The device is stored before the TLVs are checked, so after a false return ifd may have
	// changed while frame_at has not.
	ifd = be32dec(h.ifl_index);
	size_t at = sizeof(h);
	if (be32dec(h.hint) & TTP_HINT_TLVS) {
		for (bool more = true; more;) {
			ttp_tlv v;
			if (at + sizeof(v) > n)
				return false;
			memcpy(&v, t + at, sizeof(v));
			more = (be16dec(v.type_more) & 1) != 0;
			// A length that runs past the packet is caught by the next head's check or by the
			// frame check behind the loop.
			at += sizeof(v) + v.length;
		}
	}
	if (at + ETHER_HDR > n)
		return false;
	frame_at = at;
	return true;
}

namespace {

constexpr uint16_t ETHERTYPE_QINQ = 0x88a8, ETHERTYPE_QINQ_OLD = 0x9100;
constexpr size_t VLAN_TAG_LEN = 4, MAX_TAGS = 2;
constexpr uint8_t AF_LINK_ = 18;
constexpr size_t ETHER_ADDR = 6;

void take_mac(port_model &p, uint8_t family, uint8_t len, const uint8_t *addr)
{
	if (family != AF_LINK_ || len != ETHER_ADDR)
		return;
	memcpy(p.mac, addr, ETHER_ADDR);
	p.has_mac = true;
}

bool prefix_match(const uint8_t *a, const uint8_t *b, uint16_t plen)
{
	// A length of 0 or above 48 asks for a match of the whole address.
	if (plen == 0 || plen > 8 * ETHER_ADDR)
		plen = 8 * ETHER_ADDR;
	const size_t whole = plen / 8;
	if (memcmp(a, b, whole) != 0)
		return false;
	// For 44 bits, five bytes are compared whole and the sixth under mask 0xf0. For 48 bits the
	// test of rest stops before a[6], which lies behind the address.
	const uint8_t rest = (uint8_t)(plen % 8);
	const uint8_t mask = (uint8_t)(0xff << (8 - rest));
	return rest == 0 || ((a[whole] ^ b[whole]) & mask) == 0;
}

} // namespace

void port_learn(port_table &t, uint16_t subtype, const uint8_t *b, size_t n)
{
	switch (subtype) {
	case IF_MSG_IFD_CONFIG: {
		if_msg_ifd_config_body c;
		if (n < sizeof(c))
			return;
		memcpy(&c, b, sizeof(c));
		// The entry is made when the device is new, as the media and address messages do. A MAC
		// filter does not make one and is dropped for an unknown device.
		port_model &p = t[be32dec(c.index)];
		p.mtu = be32dec(c.mtu);
		take_mac(p, c.addr_family, c.addr_copied, c.addr);
		return;
	}
	case IF_MSG_IFD_MCONFIG: {
		if_msg_ifd_mconfig_body c;
		if (n < sizeof(c))
			return;
		memcpy(&c, b, sizeof(c));
		t[be32dec(c.index)].mtu = be32dec(c.mtu);
		return;
	}
	case IF_MSG_IFD_ACONFIG: {
		if_msg_ifd_aconfig_body c;
		if (n < sizeof(c))
			return;
		memcpy(&c, b, sizeof(c));
		take_mac(t[be32dec(c.index)], c.addr_family, c.addr_len, c.addr);
		return;
	}
	case IF_MSG_MAC_FILTER: {
		if_msg_mac_filter_body f;
		if (n < sizeof(f))
			return;
		memcpy(&f, b, sizeof(f));
		const uint16_t idx = be16dec(f.filter_index), op = be16dec(f.op_code);
		auto it = t.find(be32dec(f.ifd_index));
		if (it == t.end() || idx == MAC_FILTER_INDEX_EMAC)
			return;
		if (op == GE_FILTER_ADD_DA) {
			port_model::da_filter d;
			memcpy(d.mac, f.mac, sizeof(d.mac));
			d.plen = be16dec(f.plen);
			it->second.filters[idx] = d;
		} else if (op == GE_FILTER_DEL_DA) {
			it->second.filters.erase(idx);
		}
		return;
	}
	case IF_MSG_IFD_REMOVE:
		if (n >= 4)
			t.erase(be32dec(b));
		return;
	default:
		return;
	}
}

port_verdict port_admit(const port_model &p, const uint8_t *f, size_t n, bool inbound)
{
	if (p.mtu != 0) {
		size_t tags = 0;
		// At most two tags stretch the limit: with an MTU of 1514 and one tag, 1518 bytes pass and
		// 1519 are too long.
		for (size_t at = 12; tags < MAX_TAGS && at + 2 <= n; at += VLAN_TAG_LEN, tags++) {
			const uint16_t type = be16dec(f + at);
			if (type != ETHERTYPE_VLAN && type != ETHERTYPE_QINQ && type != ETHERTYPE_QINQ_OLD)
				break;
		}
		if (n > p.mtu + tags * VLAN_TAG_LEN)
			return port_verdict::too_long;
	}
	// Length is judged both ways, the address only inbound. Bit 0 of the first byte marks a group
	// address; a port without an address filters nothing.
	if (!inbound || !p.has_mac || n < ETHER_HDR || (f[0] & 1) != 0 || memcmp(f, p.mac, ETHER_ADDR) == 0)
		return port_verdict::pass;
	for (const auto &kv : p.filters)
		if (prefix_match(f, kv.second.mac, kv.second.plen))
			return port_verdict::pass;
	return port_verdict::not_ours;
}

int tap_open(const std::string &name, std::string &err)
{
	if (name.empty() || name.size() >= IFNAMSIZ) {
		err = "bad TAP name " + name;
		return -1;
	}
	int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0) {
		err = std::string("/dev/net/tun: ") + strerror(errno);
		return -1;
	}
	ifreq ifr{};
	ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
	// The name is copied without its terminator, which the zeroed structure supplies; the length
	// check above leaves room for it.
	memcpy(ifr.ifr_name, name.c_str(), name.size());
	if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
		// The error text is made before close, which may change errno.
		err = "TAP " + name + ": " + strerror(errno);
		close(fd);
		return -1;
	}
	return fd;
}

FILE *pcap_open(const std::string &path, std::string &err)
{
	FILE *f = fopen(path.c_str(), "wbe");
	if (f == nullptr) {
		err = path + ": " + strerror(errno);
		return nullptr;
	}
	pcap_file_hdr h{};
	le32enc(h.magic, PCAP_MAGIC);
	le16enc(h.version_major, PCAP_VERSION_MAJOR);
	le16enc(h.version_minor, PCAP_VERSION_MINOR);
	le32enc(h.thiszone, 0);
	le32enc(h.sigfigs, 0);
	le32enc(h.snaplen, PCAP_SNAPLEN);
	le32enc(h.linktype, PCAP_LINKTYPE_ETHERNET);
	if (fwrite(&h, sizeof(h), 1, f) != 1 || fflush(f) != 0) {
		err = path + ": " + strerror(errno);
		fclose(f);
		return nullptr;
	}
	return f;
}

bool pcap_write(FILE *f, const uint8_t *frame, size_t n)
{
	timeval tv{};
	gettimeofday(&tv, nullptr);
	// A longer frame is cut to the snap length, while orig_len still tells its full size.
	const size_t kept = n < PCAP_SNAPLEN ? n : PCAP_SNAPLEN;
	pcap_rec_hdr r{};
	le32enc(r.ts_sec, (uint32_t)tv.tv_sec);
	le32enc(r.ts_usec, (uint32_t)tv.tv_usec);
	le32enc(r.incl_len, (uint32_t)kept);
	le32enc(r.orig_len, (uint32_t)n);
	return fwrite(&r, sizeof(r), 1, f) == 1 && fwrite(frame, 1, kept, f) == kept && fflush(f) == 0;
}

} // namespace fesim
