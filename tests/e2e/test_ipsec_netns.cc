// IPsec of build/kernel against scapy in a namespace (Linux's own
// transforms refuse these ciphers): a bridge client's UDP socket bound to a
// named SA talks ESP and AH with scapy's SecurityAssociation over the TAP
// port, transport and tunnel mode; tshark, given the keys, reads each
// ESP packet's ICV as good (scapy checks AH's); a packet scapy sends twice
// is taken once, in both modes (a tunnel's inner packet is queued again
// and must still show the SA it came through); IPv4 and IPv6.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

namespace ipsec_netns_test {

using namespace inet_netns;
using namespace inet_sockets;

// The interpreter that has scapy (Debian's python3-scapy).
const char *SCAPY_PYTHON = "/usr/bin/python3";

bool have_scapy()
{
	return system((std::string(SCAPY_PYTHON) + " -c 'import scapy.layers.ipsec' 2>/dev/null").c_str()) == 0;
}

// The value of socket option SO_SAINFO: op, flags, the binding's key
// (unit, table, peer address) and the SA's name.
struct sainfo_req {
	uint16_t op, flags;
	uint32_t ifl_idx;
	uint16_t rtbl_idx, pad;
	uint8_t addr[16];
	char sa_name[32];
};
static_assert(sizeof(sainfo_req) == 60);
constexpr uint16_t SAINFO_OP_ADD = 1, SAINFO_F_ADDR = 0x4;

int bind_sa(libsyscall::conn &c, int fd, const char *name, const char *peer, int family)
{
	sainfo_req r = {};
	r.op = SAINFO_OP_ADD;
	r.flags = SAINFO_F_ADDR;
	if (inet_pton(family, peer, r.addr) != 1)
		return -1;
	snprintf(r.sa_name, sizeof(r.sa_name), "%s", name);
	std::vector<uint8_t> v(sizeof(r));
	memcpy(v.data(), &r, sizeof(r));
	return so_setbytes(c, fd, SYS_SOL_SOCKET, SYS_SO_SAINFO, v);
}

// ipsec_peer.py in the background, under scapy's interpreter.
struct scapy_peer : bg_script {
	scapy_peer(const inet_peer &n, const std::string &args) : bg_script(n, "ipsec_peer.py", args, SCAPY_PYTHON) {}
};

struct transform {
	const char *what;
	const char *proto;                  // esp | ah
	const char *enc, *enc_key;          // the kernel's name, hex
	const char *auth, *auth_key;
	const char *scapy_enc, *scapy_auth; // scapy's names ("-" none)
	const char *shark_enc, *shark_auth; // tshark's
	int block, ivlen;                   // the cipher's
};

const char *AUTH_SHA1 = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";
const char *KEY_3DES = "a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8c1c2c3c4c5c6c7c8";

const char *AUTH_MD5 = "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c";
const char *KEY_128 = "d1d2d3d4d5d6d7d8e1e2e3e4e5e6e7e8";

const transform ESP_3DES_SHA1 = { "3DES-CBC, HMAC-SHA1-96", "esp", "3des-cbc", KEY_3DES, "hmac-sha1", AUTH_SHA1, "3DES",
	"HMAC-SHA1-96", "TripleDES-CBC [RFC2451]", "HMAC-SHA-1-96 [RFC2404]", 8, 8 };
const transform ESP_OTHERS[] = {
	{ "Blowfish-CBC, HMAC-MD5-96", "esp", "blowfish-cbc", KEY_128, "hmac-md5", AUTH_MD5, "Blowfish", "HMAC-MD5-96",
	    "BLOWFISH-CBC [RFC2451]", "HMAC-MD5-96 [RFC2403]", 8, 8 },
	{ "CAST-128-CBC, HMAC-SHA1-96", "esp", "cast128-cbc", KEY_128, "hmac-sha1", AUTH_SHA1, "CAST", "HMAC-SHA1-96",
	    "CAST5-CBC [RFC2144]", "HMAC-SHA-1-96 [RFC2404]", 8, 8 },
	{ "DES-CBC, HMAC-MD5-96", "esp", "des-cbc", "0123456789abcdef", "hmac-md5", AUTH_MD5, "DES", "HMAC-MD5-96",
	    "DES-CBC [RFC2405]", "HMAC-MD5-96 [RFC2403]", 8, 8 },
	{ "null, HMAC-SHA1-96", "esp", nullptr, "", "hmac-sha1", AUTH_SHA1, "-", "HMAC-SHA1-96", "NULL",
	    "HMAC-SHA-1-96 [RFC2404]", 4, 0 },
};

// What differs between the families: addresses, the unit's family, the
// socket, the header and how tshark names its fields.
struct family {
	bool v6;
	const char *me, *peer;
	const char *af;                     // rtsock's
	const char *stats;
	int hdr;                            // the IP header's bytes in tshark's length
	const char *shark_ip;               // tshark's fields: source, TTL, length
};
const family V4 = { false, "192.0.2.1", "192.0.2.2", "2", "net.inet.ipsec.stats", 20, "-e ip.src -e ip.ttl -e ip.len" };
const family V6 = { true, "2001:db8::1", "2001:db8::2", "28", "net.inet6.ipsec6.stats", 0,
	"-e ipv6.src -e ipv6.hlim -e ipv6.plen" };

// The kernel's socket, bound to port 5000 of its family.
int udp_socket(inet_peer &p, const family &f)
{
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, f.v6 ? SYS_AF_INET6 : SYS_AF_INET);
	if (fd < 0)
		return fd;
	sin4 me = sin_of("0.0.0.0", 5000);
	sin6 me6 = sin6_of("::", 5000);
	int e = f.v6 ? so_bind(p.c, fd, &me6, sizeof(me6)) : so_bind(p.c, fd, &me);
	return e == 0 ? fd : -1;
}

// One exchange: the kernel's socket sends through SA "east" (SPI 1000 out,
// 2000 in), scapy answers through it and sends its answer again.
void exchange(const transform &t, bool tunnel, const family &f = V4)
{
	SCOPED_TRACE(std::string(t.what) + (tunnel ? ", tunnel" : ", transport") + (f.v6 ? ", IPv6" : ""));
	INET_PEER_UP(p);
	if (!have_scapy())
		GTEST_SKIP() << "no scapy here";
	if (f.v6) {
		ASSERT_EQ(p.rtsock("family add me0 0 inet6 mtu 1500"), 0) << slurp(p.console);
		ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", 0), 0);
		ASSERT_EQ(p.rtsock("address add me0 0 inet6 2001:db8::1/64"), 0) << slurp(p.console);
		ASSERT_EQ(p.exec("ip -6 addr add 2001:db8::2/64 dev k4tap nodad"), 0);
	}
	const std::string me = f.me, peer = f.peer;
	// IPsec's warnings (the replay's) on the console.
	ASSERT_EQ(tnpe2e::set_u32(p.c, "kern.configured_log_level", 6), 0);
	// A tunnel's SA names the unit its family is on.
	const std::string unit = std::string(" af ") + f.af + " unit " + std::to_string(p.unit_index("me0", 0));
	const std::string mode = tunnel ? " mode tu src " + me + " dst " + peer + unit : " dst " + peer;
	const std::string keys =
	    (t.enc != nullptr ? std::string(" enc ") + t.enc + ":" + t.enc_key : std::string()) + " auth " + t.auth + ":" +
	    t.auth_key;
	ASSERT_EQ(p.rtsock(std::string("sa add east dir out spi 1000 replay 4 proto ") + t.proto + mode + keys), 0)
	    << p.rtsock_out("sa get east dir out spi 1000");
	const std::string in_mode = tunnel ? " mode tu src " + peer + " dst " + me + unit : " src " + peer;
	ASSERT_EQ(p.rtsock(std::string("sa add east dir in spi 2000 replay 4 proto ") + t.proto + in_mode + keys), 0);

	const bool esp = strcmp(t.proto, "esp") == 0;
	const std::string uat = std::string("uat:esp_sa:\\\"") + (f.v6 ? "IPv6" : "IPv4") + "\\\",\\\"*\\\",\\\"*\\\",\\\"*\\\",\\\"" + t.shark_enc +
	    "\\\",\\\"" + (*t.enc_key ? "0x" : "") + t.enc_key + "\\\",\\\"" + t.shark_auth + "\\\",\\\"0x" + t.auth_key + "\\\"";
	// tshark checks ESP's sum; AH's it only shows (scapy checks it).
	tshark_capture shark(p.ns, "k4tap",
	    esp ? "-o esp.enable_encryption_decode:TRUE -o esp.enable_authentication_check:TRUE -o \"" + uat +
	            "\" -Y esp -T fields -E occurrence=f " + f.shark_ip + " -e esp.spi -e esp.sequence "
	            "-e esp.protocol -e esp.icv_good"
	        : std::string("-Y ah -T fields -E occurrence=f ") + f.shark_ip + " -e ah.spi -e ah.sequence "
	                      "-e ah.next_header",
	    p.tmp.path + "/shark");

	const auto before = p.stats<ipsecstat_t>(f.stats);
	int fd = udp_socket(p, f);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(bind_sa(p.c, fd, "east", f.peer, f.v6 ? AF_INET6 : AF_INET), 0);

	scapy_peer scapy(p, std::string("echo ") + t.proto + (tunnel ? " tu " : " tr ") + t.scapy_enc + " " +
	    (*t.enc_key ? t.enc_key : "-") +
	    " " + t.scapy_auth + " " + t.auth_key + " 1000 2000" + (f.v6 ? " 6" : ""));
	ASSERT_EQ(scapy.line(), "ready");
	sin4 to = sin_of(f.peer, 6000);
	sin6 to6 = sin6_of(f.peer, 6000);
	// (IPv6's two headers leave the tunnel less room under the MTU)
	const std::string payload(tunnel ? (f.v6 ? 1300 : 1400) : 100, 'q');
	ASSERT_EQ(f.v6 ? so_sendto(p.c, fd, payload, &to6) : so_sendto(p.c, fd, payload, &to), 0)
	    << tail_of(slurp(p.console), 20);
	// ESP around it: header, IV, padding to the block with the trailer's
	// two bytes, 12 bytes of sum; tunnel mode's own IP header in front.
	const size_t inner = (tunnel ? (f.v6 ? 40 : 20) : 0) + 8 + payload.size();
	// AH: its 12 bytes and a 12-byte ICV in front.
	const std::string wire_len = std::to_string(
	    esp ? f.hdr + 8 + t.ivlen + (inner + 2 + t.block - 1) / t.block * t.block + 12 : f.hdr + 12 + 12 + inner);
	const std::string got = scapy.line();
	ASSERT_EQ(got.rfind("got ", 0), 0u) << got << tail_of(slurp(p.console), 20);
	EXPECT_NE(got.find(" 64 " + me + " " + peer + " " + payload), std::string::npos) << got;
	ASSERT_EQ(scapy.line(), "sent 2");
	ASSERT_TRUE(so_readable(p.c, fd, 10000)) << tail_of(slurp(p.console), 20);
	if (f.v6) {
		sin6 from;
		EXPECT_EQ(so_recvfrom<sin6>(p.c, fd, &from), "re-" + payload);
		EXPECT_EQ(addr_of(from), peer);
		EXPECT_EQ(port_of(from), 6000);
	} else {
		sin4 from;
		EXPECT_EQ(so_recvfrom(p.c, fd, &from), "re-" + payload);
		EXPECT_EQ(addr_of(from), peer);
		EXPECT_EQ(port_of(from), 6000);
	}
	// The second copy is the first's sequence number: refused and said.
	EXPECT_TRUE(wait_until(10000, [&] {
		return slurp(p.console).find("input: replay packet") != std::string::npos;
	})) << tail_of(slurp(p.console), 20);
	EXPECT_FALSE(so_readable(p.c, fd, 500));
	// Counted: one packet out, scapy's first in, its copy a replay.
	const auto after = p.stats<ipsecstat_t>(f.stats);
	auto delta = [&](int i) { return after.c[i] - before.c[i]; };
	auto table = [&](int first) {
		uint64_t n = 0;
		for (int a = 0; a < 256; a++)
			n += delta(first + a);
		return n;
	};
	EXPECT_EQ(delta(IPSECS_OUTBOUND_OK), 1u);
	EXPECT_EQ(delta(IPSECS_INBOUND_OK), 1u);
	EXPECT_EQ(delta(esp ? IPSECS_ESP_AUTH_OK : IPSECS_AH_AUTH_OK), 1u);
	EXPECT_EQ(delta(esp ? IPSECS_ESP_REPLAY_FAILURES : IPSECS_AH_REPLAY_FAILURES), 1u);
	EXPECT_EQ(table(esp ? IPSECS_OUTBOUND_ESP_BY_ALGORITHM : IPSECS_OUTBOUND_AH_BY_ALGORITHM), 1u);
	EXPECT_EQ(table(esp ? IPSECS_INBOUND_ESP_BY_ALGORITHM : IPSECS_INBOUND_AH_BY_ALGORITHM), 1u);
	EXPECT_EQ(delta(IPSECS_INBOUND_INVALID) + delta(IPSECS_INBOUND_NO_SA) + delta(IPSECS_ESP_AUTH_FAILURES) +
	        delta(IPSECS_AH_AUTH_FAILURES),
	    0u);

	// Both ways: the kernel's packet and scapy's two, each ICV good;
	// tunnel mode carries an IP packet (next header 4, IPv6 41) behind a
	// TTL-64 outer header.
	std::vector<std::string> lines =
	    shark.lines_when([](const std::vector<std::string> &l) { return l.size() >= 3; });
	ASSERT_EQ(lines.size(), 3u) << shark.text() << slurp(shark.err);
	// (tshark prints ESP's next header in hex, AH's in decimal)
	const std::string nh = esp ? (tunnel ? (f.v6 ? "\t0x29\t1" : "\t0x04\t1") : "\t0x11\t1")
	                           : (tunnel ? (f.v6 ? "\t41" : "\t4") : "\t17");
	EXPECT_EQ(lines[0], me + "\t64\t" + wire_len + "\t0x000003e8\t1" + nh);
	// scapy's answer is three bytes longer.
	EXPECT_EQ(lines[1].rfind(peer + "\t64\t", 0), 0u) << lines[1];
	EXPECT_NE(lines[1].find("\t0x000007d0\t1" + nh), std::string::npos) << lines[1];
	EXPECT_EQ(lines[2], lines[1]);
	so_close(p.c, fd);
}

TEST(IpsecNetns, Esp3desSha1Transport) { exchange(ESP_3DES_SHA1, false); }
TEST(IpsecNetns, Esp3desSha1Tunnel) { exchange(ESP_3DES_SHA1, true); }

const transform AH_SHA1 = { "AH HMAC-SHA1-96", "ah", nullptr, "", "hmac-sha1", AUTH_SHA1, "-", "HMAC-SHA1-96", "", "", 0,
	0 };
const transform AH_MD5 = { "AH HMAC-MD5-96", "ah", nullptr, "", "hmac-md5", AUTH_MD5, "-", "HMAC-MD5-96", "", "", 0, 0 };

TEST(IpsecNetns, AhTransport)
{
	exchange(AH_SHA1, false);
	exchange(AH_MD5, false);
}
TEST(IpsecNetns, AhTunnel) { exchange(AH_SHA1, true); }

TEST(IpsecNetns, Esp3desSha1TransportIpv6) { exchange(ESP_3DES_SHA1, false, V6); }
TEST(IpsecNetns, AhTransportIpv6) { exchange(AH_SHA1, false, V6); }
TEST(IpsecNetns, Esp3desSha1TunnelIpv6) { exchange(ESP_3DES_SHA1, true, V6); }
TEST(IpsecNetns, AhTunnelIpv6) { exchange(AH_SHA1, true, V6); }

TEST(IpsecNetns, EspOtherCiphersTransport)
{
	for (const transform &t : ESP_OTHERS)
		exchange(t, false);
}

// A TCP listener bound to SA "east" for the peer hears the peer only
// through the SA: Linux's clear SYNs go unanswered (no SYN-ACK, no reset)
// and are said on the console, while a listener with no binding takes the
// same peer's connection.
TEST(IpsecNetns, TcpListenerBoundToAnSaRefusesClearTraffic)
{
	INET_PEER_UP(p);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "kern.configured_log_level", 6), 0);
	auto listener = [&](int port, bool bound) {
		int ls = so_socket(p.c, SYS_SOCK_STREAM, 0);
		sin4 me = sin_of("0.0.0.0", (uint16_t)port);
		if (ls < 0 || so_bind(p.c, ls, &me) != 0 || (bound && bind_sa(p.c, ls, "east", V4.peer, AF_INET) != 0) ||
		    p.c.call(CALL_listen, { arg::value_of((uint32_t)ls), arg::value_of(5) }).error != 0)
			return -1;
		return ls;
	};
	const int bound = listener(7010, true), open = listener(7011, false);
	ASSERT_GE(bound, 0) << slurp(p.console);
	ASSERT_GE(open, 0) << slurp(p.console);
	EXPECT_NE(p.exec("timeout 5 bash -c 'exec 3<>/dev/tcp/192.0.2.1/7010'"), 0);
	EXPECT_TRUE(wait_until(10000, [&] {
		return slurp(p.console).find("Packets are sent in clear to a socket with ipsec enabled; src=192.0.2.2") !=
		    std::string::npos;
	})) << tail_of(slurp(p.console), 20);
	EXPECT_FALSE(so_readable(p.c, bound, 200)) << "no connection queued";
	EXPECT_EQ(p.exec("timeout 20 bash -c 'exec 3<>/dev/tcp/192.0.2.1/7011'"), 0);
	so_close(p.c, bound);
	so_close(p.c, open);
}

// TCP in ESP transport mode with scapy both ways: the kernel's connection
// to scapy from a socket bound to SA "east", and scapy's to a bound
// listener, whose accepted connection goes on through the SA. Each side
// sends a few bytes and has them acknowledged; tshark sees ESP only.
void tcp_over_esp(bool kernel_connects)
{
	SCOPED_TRACE(kernel_connects ? "the kernel connects" : "scapy connects");
	INET_PEER_UP(p);
	if (!have_scapy())
		GTEST_SKIP() << "no scapy here";
	const transform &t = ESP_3DES_SHA1;
	const std::string keys = std::string(" enc ") + t.enc + ":" + t.enc_key + " auth " + t.auth + ":" + t.auth_key;
	ASSERT_EQ(p.rtsock("sa add east dir out spi 1000 replay 4 proto esp dst 192.0.2.2" + keys), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("sa add east dir in spi 2000 replay 4 proto esp src 192.0.2.2" + keys), 0) << slurp(p.console);
	tshark_capture shark(p.ns, "k4tap", "-Y \"ip.addr==192.0.2.1 && (tcp || esp)\" -T fields -e ip.proto",
	    p.tmp.path + "/shark");
	const uint16_t port = kernel_connects ? 7030 : 7031;
	scapy_peer scapy(p, std::string("tcp ") + (kernel_connects ? "serve " : "connect ") + std::to_string(port) + " " +
	    t.scapy_enc + " " + t.enc_key + " " + t.scapy_auth + " " + t.auth_key + " 1000 2000");
	int fd = -1, ls = -1;
	if (kernel_connects) {
		fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(bind_sa(p.c, fd, "east", V4.peer, AF_INET), 0);
		ASSERT_EQ(scapy.line(), "ready");
		ASSERT_EQ(so_connect(p.c, fd, sin_of(V4.peer, port)), 0) << tail_of(slurp(p.console), 20);
	} else {
		ls = so_socket(p.c, SYS_SOCK_STREAM, 0);
		sin4 me = sin_of("0.0.0.0", port);
		ASSERT_GE(ls, 0);
		ASSERT_EQ(so_bind(p.c, ls, &me), 0);
		ASSERT_EQ(bind_sa(p.c, ls, "east", V4.peer, AF_INET), 0);
		ASSERT_EQ(p.c.call(CALL_listen, { arg::value_of((uint32_t)ls), arg::value_of(5) }).error, 0);
		ASSERT_EQ(scapy.line(), "ready");
		libsyscall::result r = p.c.call(CALL_accept, { arg::value_of(ls), arg::value_of(0), arg::value_of(0) });
		ASSERT_EQ(r.error, 0) << tail_of(slurp(p.console), 20);
		fd = (int)r.rv0;
	}
	EXPECT_EQ(scapy.line(), "up 1460");
	const uint8_t ping[4] = { 'p', 'i', 'n', 'g' };
	ASSERT_EQ(so_write_all(p.c, fd, ping, 4), 0);
	EXPECT_EQ(scapy.line(), "got ping") << tail_of(slurp(p.console), 20);
	uint8_t buf[16] = {};
	ASSERT_EQ(so_read(p.c, fd, buf, sizeof(buf)), 4);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "pong");
	EXPECT_EQ(scapy.line(), "acked");
	// The handshake's three, ping and its ACK, pong and its ACK.
	std::vector<std::string> lines = shark.lines_when([](const std::vector<std::string> &l) { return l.size() >= 7; });
	ASSERT_GE(lines.size(), 7u) << shark.text() << slurp(shark.err);
	for (const std::string &l : lines)
		EXPECT_EQ(l, "50");
	so_close(p.c, fd);
	if (ls >= 0)
		so_close(p.c, ls);
}

TEST(IpsecNetns, TcpOverEspKernelConnects) { tcp_over_esp(true); }
TEST(IpsecNetns, TcpOverEspPeerConnects) { tcp_over_esp(false); }

} // namespace ipsec_netns_test
