// build/kernel with its management port "me0" on a TAP device in a network
// namespace the test creates and removes, the port given an IPv4 family and
// 192.0.2.1/24 through build/tools/rtsock, Linux on 192.0.2.2/24: Linux's
// ARP and echo requests are answered, a reply that resolves the kernel's
// entry releases the packets it held in order, and malformed IPv4 and ARP
// frames from a raw socket are dropped under their counters while the
// kernel keeps answering. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The peer's side: raw sockets in the namespace. Each command prints one
// line of results.
const char *const PEER_PY = R"PY(
import socket, struct, sys, time

def cksum(b):
    if len(b) % 2:
        b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    s = (s & 0xffff) + (s >> 16)
    s += s >> 16
    return (~s) & 0xffff

def ipv4(src, dst, payload, proto=1, vhl=0x45, total=None, badsum=False):
    hl = (vhl & 0x0f) * 4
    opts = b'\x01' * max(0, hl - 20)
    n = 20 + len(opts) + len(payload) if total is None else total
    h = struct.pack('!BBHHHBBH4s4s', vhl, 0, n, 1, 0, 64, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst)) + opts
    s = cksum(h) ^ (0x1111 if badsum else 0)
    return h[:10] + struct.pack('!H', s) + h[12:] + payload

def echo_req(seq):
    p = struct.pack('!BBHHH', 8, 0, 0, 0x4b34, seq) + b'payload'
    return p[:2] + struct.pack('!H', cksum(p)) + p[4:]

def mac_of(ifname):
    return bytes.fromhex(open('/sys/class/net/%s/address' % ifname).read().strip().replace(':', ''))

def arp_frame(ifname, op, spa, tpa, dst=b'\xff' * 6, hrd=1, pro=0x0800, hln=6, pln=4, tha=b'\0' * 6):
    me = mac_of(ifname)
    a = struct.pack('!HHBBH', hrd, pro, hln, pln, op) + me + socket.inet_aton(spa) + tha + socket.inet_aton(tpa)
    return dst + me + b'\x08\x06' + a

cmd = sys.argv[1]
if cmd == 'echo':
    # echo SRC DST COUNT: COUNT requests sent back to back, then the
    # sequence numbers of the replies in the order they came.
    src, dst, n = sys.argv[2], sys.argv[3], int(sys.argv[4])
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.bind((src, 0))
    s.settimeout(3)
    for i in range(n):
        s.sendto(echo_req(i), (dst, 0))
    got = []
    try:
        while len(got) < n:
            d, a = s.recvfrom(4096)
            hl = (d[0] & 0x0f) * 4
            t, c, _, ident, seq = struct.unpack('!BBHHH', d[hl:hl + 8])
            if t == 0 and ident == 0x4b34 and a[0] == dst and cksum(d[hl:]) == 0:
                got.append(seq)
    except socket.timeout:
        pass
    print('replies', *got)
elif cmd == 'arp':
    # arp IF SPA TPA: one request; the MAC that answers for TPA.
    ifname, spa, tpa = sys.argv[2], sys.argv[3], sys.argv[4]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
    s.bind((ifname, 0))
    s.settimeout(0.5)
    s.send(arp_frame(ifname, 1, spa, tpa))
    end = time.time() + 3
    ans = 'none'
    while time.time() < end and ans == 'none':
        try:
            f = s.recv(2048)
        except socket.timeout:
            continue
        if len(f) >= 42 and f[20:22] == b'\x00\x02' and f[28:32] == socket.inet_aton(tpa) \
                and f[38:42] == socket.inet_aton(spa) and f[0:6] == mac_of(ifname):
            ans = f[22:28].hex(':')
    print('is-at', ans)
elif cmd == 'bad':
    # bad IF DSTMAC CASE: one malformed frame toward the kernel.
    ifname, dmac, case = sys.argv[2], bytes.fromhex(sys.argv[3].replace(':', '')), sys.argv[4]
    src, dst = '192.0.2.2', '192.0.2.1'
    ip = {
        'version6': lambda: ipv4(src, dst, echo_req(0), vhl=0x65),
        'hlen16': lambda: ipv4(src, dst, echo_req(0), vhl=0x44),
        'checksum': lambda: ipv4(src, dst, echo_req(0), badsum=True),
        'truncated': lambda: ipv4(src, dst, echo_req(0), total=200),
        'short_total': lambda: ipv4(src, dst, echo_req(0), total=19),
        'tiny': lambda: ipv4(src, dst, b'')[:12],
    }
    arp = {
        'arp_hrd': lambda: arp_frame(ifname, 1, src, dst, hrd=6),
        'arp_op': lambda: arp_frame(ifname, 9, src, dst),
        'arp_pln': lambda: arp_frame(ifname, 1, src, dst, pln=16),
        'arp_short': lambda: arp_frame(ifname, 1, src, dst)[:14 + 20],
        'arp_group_sender': lambda: arp_frame(ifname, 1, '224.0.0.5', dst),
    }
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    if case in ip:
        f = dmac + mac_of(ifname) + b'\x08\x00' + ip[case]()
    else:
        # room behind the packet, so that only the short case is short
        f = arp[case]() + (b'' if case == 'arp_short' else b'\0' * 40)
    s.send(f)
    print('sent', len(f))
)PY";

std::string run_out(const std::string &cmd)
{
	std::string out;
	FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
	if (p == nullptr)
		return out;
	char buf[512];
	while (fgets(buf, sizeof(buf), p) != nullptr)
		out += buf;
	pclose(p);
	while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
		out.pop_back();
	return out;
}

struct ipstat_words {
	uint32_t c[52];
};
struct arpstat_words {
	uint32_t c[51];
};
struct icmpstat_words {
	uint32_t c[97];
};

// A namespace with a kernel on TAP "k4tap" and Linux's side configured.
struct inet_peer {
	std::string ns = "inet-e2e-" + std::to_string(getpid());
	temp_dir tmp{"inet-e2e"};
	std::string sock = tmp.path + "/syscall.sock";
	std::string console = tmp.path + "/console";
	std::string script = tmp.path + "/peer.py";
	bool ns_ok = false;
	int pid = -1;
	libsyscall::conn c;

	inet_peer()
	{
		ns_ok = sh("ip netns add " + ns) == 0;
		if (!ns_ok)
			return;
		std::ofstream(script) << PEER_PY;
		pid = fork();
		if (pid == 0) {
			int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(fd, 1);
			dup2(fd, 2);
			execlp("ip", "ip", "netns", "exec", ns.c_str(), KERNEL_BIN, "--clock", "real", "--syscall-socket",
			    sock.c_str(), "--ether", "me0=tap:k4tap", (char *)nullptr);
			_exit(127);
		}
		for (int k = 0; k < 1000; k++) {
			struct stat st;
			if (lstat(sock.c_str(), &st) == 0)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		std::string err;
		c.connect(sock, err);
	}
	int exec(const std::string &cmd) const { return sh("ip netns exec " + ns + " " + cmd); }
	std::string peer(const std::string &args) const
	{
		return run_out("ip netns exec " + ns + " python3 " + script + " " + args);
	}
	int rtsock(const std::string &args) const
	{
		return sh(std::string(BUILD_DIR) + "/tools/rtsock --socket " + sock + " " + args);
	}
	template <typename T> T stats(const char *name)
	{
		T v = {};
		EXPECT_EQ(tnpe2e::get(c, name, v), 0) << name;
		return v;
	}
	~inet_peer()
	{
		c.close();
		if (pid > 0) {
			kill(pid, SIGTERM);
			int st = 0;
			for (int i = 0; i < 300 && waitpid(pid, &st, WNOHANG) != pid; i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			if (waitpid(pid, &st, WNOHANG) == 0) {
				kill(pid, SIGKILL);
				waitpid(pid, &st, 0);
			}
		}
		if (ns_ok)
			sh("ip netns del " + ns);
	}
};

// Boots the kernel, configures both ends and checks the kernel answers.
#define INET_PEER_UP(p)                                                                            \
	inet_peer p;                                                                               \
	if (!p.ns_ok)                                                                              \
		GTEST_SKIP() << "no network namespace here";                                     \
	ASSERT_TRUE(p.c.connected()) << slurp(p.console);                                          \
	ASSERT_EQ(p.rtsock("family add me0 0 inet"), 0);                                           \
	ASSERT_EQ(p.rtsock("address add me0 0 inet 192.0.2.1/24"), 0);                             \
	ASSERT_EQ(p.exec("ip link set k4tap up"), 0);                                              \
	ASSERT_EQ(p.exec("ip addr add 192.0.2.2/24 dev k4tap"), 0)

bool have(const std::string &prog) { return sh("command -v " + prog) == 0; }

TEST(InetNetns, EchoAndArpAnswered)
{
	INET_PEER_UP(p);
	std::string mac = p.peer("arp k4tap 192.0.2.2 192.0.2.1");
	EXPECT_EQ(mac.rfind("is-at ", 0), 0u);
	EXPECT_NE(mac, "is-at none") << slurp(p.console);
	// A request for an address that is not the kernel's gets no answer.
	EXPECT_EQ(p.peer("arp k4tap 192.0.2.2 192.0.2.77"), "is-at none");
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 3"), "replies 0 1 2");
	if (have("ping"))
		EXPECT_EQ(p.exec("ping -c 3 -W 2 192.0.2.1"), 0);
	if (have("arping"))
		EXPECT_EQ(p.exec("arping -c 2 -w 5 -I k4tap 192.0.2.1"), 0);
	auto ip = p.stats<ipstat_words>("net.inet.ip.stats");
	auto icmp = p.stats<icmpstat_words>("net.inet.icmp.stats");
	EXPECT_GE(ip.c[13], 3u);        // delivered
	EXPECT_GE(icmp.c[49 + 8], 3u);  // echo requests received
	EXPECT_GE(icmp.c[3 + 0], 3u);   // echo replies sent
	auto arp = p.stats<arpstat_words>("net.link.ether.inet.stats");
	EXPECT_GE(arp.c[1], 1u);        // requests answered
	EXPECT_GE(arp.c[21], 1u);       // the foreign target ignored
}

// From an address the kernel has no entry for, three requests at once: the
// replies wait on the new entry until Linux answers its ARP request, then
// leave in the order they were made.
TEST(InetNetns, ResolvedEntryReleasesHeldPacketsInOrder)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.exec("ip addr add 192.0.2.3/24 dev k4tap"), 0);
	// Linux knows the kernel's MAC for good, so its requests go out at once
	// and the kernel learns nothing from an ARP request of Linux's.
	std::string mac = p.peer("arp k4tap 192.0.2.2 192.0.2.1");
	ASSERT_NE(mac, "is-at none");
	ASSERT_EQ(p.exec("ip neigh replace 192.0.2.1 lladdr " + mac.substr(6) + " dev k4tap nud permanent"), 0);
	auto before = p.stats<arpstat_words>("net.link.ether.inet.stats");
	EXPECT_EQ(p.peer("echo 192.0.2.3 192.0.2.1 3"), "replies 0 1 2") << slurp(p.console);
	auto after = p.stats<arpstat_words>("net.link.ether.inet.stats");
	EXPECT_EQ(after.c[23] - before.c[23], 3u);   // held packets sent
	EXPECT_EQ(after.c[22], before.c[22]);         // none dropped
	EXPECT_GE(after.c[24] - before.c[24], 1u);    // a request went out
}

// Each malformed frame is dropped and counted once under its own counter;
// nothing else moves, and the kernel answers afterwards.
TEST(InetNetns, MalformedFramesCounted)
{
	INET_PEER_UP(p);
	std::string mac = p.peer("arp k4tap 192.0.2.2 192.0.2.1");
	ASSERT_NE(mac, "is-at none");
	mac = mac.substr(6);
	struct bad_case {
		const char *name;
		bool arp;
		int word;
	};
	const bad_case cases[] = {
		{ "version6", false, 22 },
		{ "hlen16", false, 4 },
		{ "checksum", false, 1 },
		{ "truncated", false, 2 },
		{ "short_total", false, 5 },
		{ "tiny", false, 2 },
		{ "arp_hrd", true, 10 },
		{ "arp_op", true, 11 },
		{ "arp_pln", true, 12 },
		{ "arp_short", true, 4 },
		{ "arp_group_sender", true, 18 },
	};
	for (const bad_case &bc : cases) {
		auto ip0 = p.stats<ipstat_words>("net.inet.ip.stats");
		auto arp0 = p.stats<arpstat_words>("net.link.ether.inet.stats");
		ASSERT_EQ(p.peer("bad k4tap " + mac + " " + bc.name).rfind("sent", 0), 0u) << bc.name;
		bool seen = false;
		ipstat_words ip1 = {};
		arpstat_words arp1 = {};
		for (int i = 0; i < 300 && !seen; i++) {
			ip1 = p.stats<ipstat_words>("net.inet.ip.stats");
			arp1 = p.stats<arpstat_words>("net.link.ether.inet.stats");
			seen = bc.arp ? arp1.c[bc.word] != arp0.c[bc.word] : ip1.c[bc.word] != ip0.c[bc.word];
			if (!seen)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		EXPECT_TRUE(seen) << bc.name;
		const uint32_t *w0 = bc.arp ? arp0.c : ip0.c, *w1 = bc.arp ? arp1.c : ip1.c;
		EXPECT_EQ(w1[bc.word] - w0[bc.word], 1u) << bc.name;
		EXPECT_EQ(ip1.c[13], ip0.c[13]) << bc.name << ": nothing delivered";
		EXPECT_EQ(arp1.c[1], arp0.c[1]) << bc.name << ": nothing answered";
	}
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0") << slurp(p.console);
}

} // namespace
