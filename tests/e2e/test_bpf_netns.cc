// Packet capture on build/kernel with Linux on the TAP of "me0": a bridge
// client opens capture devices, binds them to the port, attaches a filter
// that dumpcap compiled, and reads exactly the frames it matches behind the
// capture extension header; what it read, written as a pcap file, reads back
// in tshark. Frames written to the device reach Linux. A frame wakes a
// kevent waiting on the device.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sys/net/bpf/bpf.h"
#include "sys/sys/endian.h"
#include "tests/e2e/bridge_kevent.h"
#include "tests/e2e/inet_netns.h"

using namespace inet_netns;
using namespace sysabi;
using libsyscall::arg;

namespace {

constexpr uint32_t SEG0 = 0x10000000;   // the call's first buffer
constexpr uint32_t BUFSIZE = 32768;
// "MGC", flags, length, then items 3, 6, 1 and 4 of unit 0 of the port.
constexpr uint32_t EXT_LEN = 22;

struct capture_dev {
	inet_peer &p;
	uint32_t fd = ~0u;

	int open(const char *name, int flags = SYS_O_RDWR | SYS_O_NONBLOCK)
	{
		std::string path = std::string("/dev/") + name;
		libsyscall::result r =
		    p.c.call(CALL_open, {arg::in(path.c_str(), (uint32_t)path.size() + 1), arg::value_of(flags), arg::value_of(0)});
		if (r.error == 0)
			fd = r.rv0;
		return r.error;
	}
	int ioctl(uint32_t cmd, void *data, uint32_t len)
	{
		arg a = (cmd & 0xc0000000) == 0xc0000000 ? arg::inout(data, len)
		    : (cmd & 0x80000000)                 ? arg::in(data, len)
		    : (cmd & 0x40000000)                 ? arg::out(data, len)
							 : arg::value_of(0);
		return p.c.call(CALL_ioctl, {arg::value_of(fd), arg::value_of(cmd), a}).error;
	}
	int ioctl_u32(uint32_t cmd, uint32_t *v) { return ioctl(cmd, v, 4); }
	int set_if(const char *name)
	{
		char req[76] = {};
		snprintf(req, sizeof(req), "%s", name);
		return ioctl(BIOCSETIF, req, sizeof(req));
	}
	int set_filter(const std::vector<bpf_insn> &prog, uint32_t count, uint32_t cmd = BIOCSETF)
	{
		std::vector<uint8_t> b(8 + prog.size() * 8);
		le32enc(b.data(), count);
		le32enc(b.data() + 4, prog.empty() ? 0 : SEG0 + 8);
		if (!prog.empty())
			memcpy(b.data() + 8, prog.data(), prog.size() * 8);
		// Only the first 8 bytes are the request's; the instructions
		// follow them in the same segment.
		return p.c.call(CALL_ioctl, {arg::value_of(fd), arg::value_of(cmd), arg::in(b.data(), (uint32_t)b.size())})
		    .error;
	}
	// One read of the whole buffer: its records appended to recs.
	int read(std::vector<std::vector<uint8_t>> *recs, uint32_t bufsize = BUFSIZE)
	{
		std::vector<uint8_t> b(bufsize);
		libsyscall::result r = p.c.call(CALL_read, {arg::value_of(fd), arg::out(b.data(), bufsize), arg::value_of(bufsize)});
		if (r.error != 0)
			return r.error;
		for (uint32_t off = 0; off + sizeof(bpf_hdr) <= r.rv0;) {
			bpf_hdr h;
			memcpy(&h, b.data() + off, sizeof(h));
			if (off + h.bh_hdrlen + h.bh_caplen > r.rv0)
				break;
			std::vector<uint8_t> rec(b.data() + off, b.data() + off + h.bh_hdrlen + h.bh_caplen);
			recs->push_back(rec);
			off = bpf_wordalign(off + h.bh_hdrlen + h.bh_caplen);
		}
		return 0;
	}
	// Reads until done(records) holds (or the generous limit passed).
	template <typename Done> std::vector<std::vector<uint8_t>> read_until(Done done)
	{
		std::vector<std::vector<uint8_t>> recs;
		wait_until(30000, [&] {
			int e = read(&recs);
			return (e != 0 && e != SYS_EAGAIN) || done(recs);
		});
		return recs;
	}
	std::vector<std::vector<uint8_t>> read_n(size_t n)
	{
		return read_until([n](const std::vector<std::vector<uint8_t>> &r) { return r.size() >= n; });
	}
	void close() { p.c.call(CALL_close, {arg::value_of(fd)}); }
};

const bpf_hdr &head(const std::vector<uint8_t> &rec) { return *reinterpret_cast<const bpf_hdr *>(rec.data()); }
const uint8_t *packet(const std::vector<uint8_t> &rec) { return rec.data() + head(rec).bh_hdrlen; }

// The filter as dumpcap compiles it on Linux's side of the wire, moved past
// the extension header.
std::vector<bpf_insn> compiled(inet_peer &p, const std::string &filter)
{
	std::string out = p.peer_script("bpf_peer.py", "compile k4tap " + std::to_string(EXT_LEN) + " '" + filter + "'");
	std::vector<bpf_insn> prog;
	std::istringstream in(out);
	unsigned code, jt, jf;
	unsigned long k;
	while (in >> code >> jt >> jf >> k)
		prog.push_back({ (uint16_t)code, (uint8_t)jt, (uint8_t)jf, (uint32_t)k });
	return prog;
}

const std::string LLDP = "0180c200000e" "000000000000" "88cc" "020704" "0011223344550403" "0577" "0000" +
    std::string(60, '0');

void write_pcap(const std::string &path, uint32_t dlt, const std::vector<std::vector<uint8_t>> &recs)
{
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	uint32_t gh[6] = { 0xa1b2c3d4, 2 | (4u << 16), 0, 0, 65535, dlt };
	fwrite(gh, sizeof(gh), 1, f);
	for (const auto &r : recs) {
		const bpf_hdr &h = head(r);
		uint32_t ph[4] = { h.bh_sec, h.bh_usec, h.bh_caplen, h.bh_datalen };
		fwrite(ph, sizeof(ph), 1, f);
		fwrite(packet(r), h.bh_caplen, 1, f);
	}
	fclose(f);
}

TEST(BpfNetns, FilterCompiledByLibpcapReadsExactlyTheMatchingFrames)
{
	INET_PEER_UP(p);
	capture_dev a{p}, all{p};
	ASSERT_EQ(a.open("bpf0"), 0) << slurp(p.console);
	EXPECT_EQ(all.open("bpf0"), SYS_EBUSY) << "one listener per device";
	ASSERT_EQ(all.open("bpf1"), 0);

	bpf_version v = {};
	ASSERT_EQ(a.ioctl(BIOCVERSION, &v, sizeof(v)), 0);
	EXPECT_EQ(v.bv_major, 1);
	EXPECT_EQ(v.bv_minor, 1);
	uint32_t size = 0;
	ASSERT_EQ(a.ioctl_u32(BIOCGBLEN, &size), 0);
	EXPECT_EQ(size, 4096u);
	size = BUFSIZE;
	ASSERT_EQ(a.ioctl_u32(BIOCSBLEN, &size), 0);
	EXPECT_EQ(size, BUFSIZE);
	size = BUFSIZE;
	ASSERT_EQ(all.ioctl_u32(BIOCSBLEN, &size), 0);

	std::vector<bpf_insn> prog = compiled(p, "icmp[icmptype] = icmp-echo and src host 192.0.2.2");
	ASSERT_GT(prog.size(), 4u) << "dumpcap compiled nothing";
	ASSERT_EQ(a.set_filter(prog, (uint32_t)prog.size()), 0);
	uint32_t one = 1;
	ASSERT_EQ(a.ioctl_u32(BIOCIMMEDIATE, &one), 0);
	ASSERT_EQ(all.ioctl_u32(BIOCIMMEDIATE, &one), 0);
	uint32_t zero = 0;
	ASSERT_EQ(all.ioctl_u32(BIOCSSEESENT, &zero), 0);
	ASSERT_EQ(a.set_if("me0"), 0) << slurp(p.console);
	ASSERT_EQ(all.set_if("me0"), 0);
	uint32_t dlt = 0;
	ASSERT_EQ(a.ioctl_u32(BIOCGDLT, &dlt), 0);
	EXPECT_EQ(dlt, 178u);
	size = 1000;
	EXPECT_EQ(a.ioctl_u32(BIOCSBLEN, &size), SYS_EINVAL) << "the buffers are fixed once bound";
	char ifr[76] = {};
	ASSERT_EQ(a.ioctl(BIOCGETIF, ifr, sizeof(ifr)), 0);
	EXPECT_STREQ(ifr, "me0");
	std::vector<std::vector<uint8_t>> none;
	EXPECT_EQ(a.read(&none), SYS_EAGAIN);
	std::vector<uint8_t> small(100);
	EXPECT_EQ(p.c.call(CALL_read, {arg::value_of(a.fd), arg::out(small.data(), 100), arg::value_of(100)}).error,
	    SYS_EINVAL)
	    << "a read takes the whole buffer";

	// Linux: two LLDP frames and three echo requests, which the kernel
	// answers; only the requests match.
	ASSERT_EQ(p.peer_script("l2_peer.py", "send k4tap " + LLDP + " 2"), "sent 2");
	ASSERT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 3"), "replies 0 1 2");

	std::vector<std::vector<uint8_t>> recs = a.read_n(3);
	ASSERT_EQ(recs.size(), 3u) << slurp(p.console);
	for (const auto &r : recs) {
		const bpf_hdr &h = head(r);
		EXPECT_EQ(h.bh_hdrlen % 2, 0u);
		EXPECT_EQ(h.bh_caplen, h.bh_datalen);
		ASSERT_GE(h.bh_caplen, EXT_LEN + 14 + 20 + 8);
		const uint8_t *pk = packet(r);
		// Incoming, items 3 (media 3), 6, 1 and 4 in that order.
		EXPECT_EQ(std::string((const char *)pk, 3), "MGC");
		EXPECT_EQ(pk[3], 0x81);
		EXPECT_EQ(be16dec(pk + 4), EXT_LEN - 6);
		const uint8_t types[] = { pk[6], pk[9], pk[12], pk[16] }, lens[] = { pk[7], pk[10], pk[13], pk[17] };
		EXPECT_EQ(std::vector<uint8_t>(types, types + 4), std::vector<uint8_t>({ 3, 6, 1, 4 }));
		EXPECT_EQ(std::vector<uint8_t>(lens, lens + 4), std::vector<uint8_t>({ 1, 1, 2, 4 }));
		EXPECT_EQ(pk[8], 3) << "Ethernet media";
		const uint8_t *eth = pk + EXT_LEN;
		EXPECT_EQ(be16dec(eth + 12), 0x0800);
		EXPECT_EQ(eth[14 + 20], 8) << "an echo request";
	}
	// Nothing more came: the replies, the LLDP frames and any ARP did not match.
	std::vector<std::vector<uint8_t>> more;
	EXPECT_EQ(a.read(&more), SYS_EAGAIN);
	bpf_stat st = {};
	ASSERT_EQ(a.ioctl(BIOCGSTATS, &st, sizeof(st)), 0);
	EXPECT_GE(st.bs_recv, 8u) << "requests, replies and LLDP frames were offered";
	EXPECT_EQ(st.bs_drop, 0u);

	// The listener without filter and without sent packets: the LLDP frames
	// and the requests, nothing outgoing.
	size_t lldp = 0, echo = 0, outgoing = 0;
	auto count = [&](const std::vector<std::vector<uint8_t>> &seen) {
		lldp = echo = outgoing = 0;
		for (const auto &r : seen) {
			const uint8_t *pk = packet(r);
			outgoing += pk[3] != 0x81;
			uint16_t type = be16dec(pk + EXT_LEN + 12);
			lldp += type == 0x88cc;
			echo += type == 0x0800 && pk[EXT_LEN + 14 + 20] == 8;
		}
		return lldp >= 2 && echo >= 3;
	};
	all.read_until(count);
	EXPECT_EQ(lldp, 2u);
	EXPECT_EQ(echo, 3u);
	EXPECT_EQ(outgoing, 0u) << "only incoming frames";

	// The capture as a pcap file of the listener's link type reads back.
	std::string file = p.tmp.path + "/capture.pcap";
	write_pcap(file, dlt, recs);
	std::string out = run_out("tshark -r " + file + " -T fields -e ip.src -e ip.dst -e icmp.type -e icmp.seq");
	EXPECT_EQ(out, "192.0.2.2\t192.0.2.1\t8\t0\n192.0.2.2\t192.0.2.1\t8\t1\n192.0.2.2\t192.0.2.1\t8\t2") << out;
	a.close();
	all.close();
}

TEST(BpfNetns, FrameWakesAKeventWaitingOnTheDevice)
{
	INET_PEER_UP(p);
	capture_dev d{p};
	ASSERT_EQ(d.open("bpf2"), 0);
	uint32_t one = 1, size = BUFSIZE;
	ASSERT_EQ(d.ioctl_u32(BIOCIMMEDIATE, &one), 0);
	ASSERT_EQ(d.ioctl_u32(BIOCSBLEN, &size), 0);
	// Only LLDP: Linux's own frames on the TAP (neighbour discovery,
	// multicast reports) must not wake the queue before the test's frame.
	std::vector<bpf_insn> lldp = { { BPF_LD | BPF_H | BPF_ABS, 0, 0, EXT_LEN + 12 },
		{ BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x88cc }, { BPF_RET | BPF_K, 0, 0, 0xffff }, { BPF_RET | BPF_K, 0, 0, 0 } };
	ASSERT_EQ(d.set_filter(lldp, 4), 0);
	ASSERT_EQ(d.set_if("me0"), 0);
	libsyscall::result r = p.c.call(CALL_kqueue, {});
	ASSERT_EQ(r.error, 0);
	uint32_t kq = r.rv0;
	std::vector<struct kevent> ev;
	// Only reading is watched on a capture device.
	ASSERT_EQ(bridge_kevent(p.c, kq, {kev_change(d.fd, SYS_EVFILT_WRITE, SYS_EV_ADD)}, &ev, 1).error, 0);
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].flags, SYS_EV_ERROR);
	EXPECT_EQ(ev[0].data, 1);
	ASSERT_EQ(bridge_kevent(p.c, kq, {kev_change(d.fd, SYS_EVFILT_READ, SYS_EV_ADD)}, &ev, 0).error, 0);
	ASSERT_EQ(bridge_kevent(p.c, kq, {}, &ev, 4).error, 0);
	EXPECT_EQ(ev.size(), 0u);

	std::string sent;
	std::thread linux_side([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		sent = p.peer_script("l2_peer.py", "send k4tap " + LLDP + " 1");
	});
	r = bridge_kevent(p.c, kq, {}, &ev, 4, 60000);
	linux_side.join();
	ASSERT_EQ(sent, "sent 1");
	ASSERT_EQ(r.error, 0);
	ASSERT_EQ(ev.size(), 1u) << slurp(p.console);
	EXPECT_EQ(ev[0].ident, d.fd);
	EXPECT_EQ(ev[0].filter, SYS_EVFILT_READ);
	EXPECT_GT(ev[0].data, 0);
	std::vector<std::vector<uint8_t>> recs = d.read_n(1);
	EXPECT_GE(recs.size(), 1u);
}

TEST(BpfNetns, WrittenFrameLeavesThePortAndIsCapturedAsSent)
{
	INET_PEER_UP(p);
	capture_dev d{p};
	ASSERT_EQ(d.open("bpf3"), 0);
	std::vector<uint8_t> frame;
	for (size_t i = 0; i + 1 < LLDP.size(); i += 2)
		frame.push_back((uint8_t)std::stoi(LLDP.substr(i, 2), nullptr, 16));
	EXPECT_EQ(p.c.call(CALL_write, {arg::value_of(d.fd), arg::in(frame.data(), (uint32_t)frame.size()),
	                                   arg::value_of((uint32_t)frame.size())})
	              .error,
	    SYS_ENXIO)
	    << "not bound";
	uint32_t one = 1, size = BUFSIZE;
	ASSERT_EQ(d.ioctl_u32(BIOCIMMEDIATE, &one), 0);
	ASSERT_EQ(d.ioctl_u32(BIOCSBLEN, &size), 0);
	ASSERT_EQ(d.set_if("me0"), 0);
	// Only LLDP may be written.
	std::vector<bpf_insn> wf = { { BPF_LD | BPF_H | BPF_ABS, 0, 0, 12 }, { BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x88cc },
		{ BPF_RET | BPF_K, 0, 0, 0xffff }, { BPF_RET | BPF_K, 0, 0, 0 } };
	ASSERT_EQ(d.set_filter(wf, 4, BIOCSETWF), 0);
	std::vector<uint8_t> ip = frame;
	ip[12] = 0x08;
	ip[13] = 0x00;
	EXPECT_EQ(p.c.call(CALL_write, {arg::value_of(d.fd), arg::in(ip.data(), (uint32_t)ip.size()),
	                                   arg::value_of((uint32_t)ip.size())})
	              .error,
	    SYS_EPERM)
	    << "refused by the write filter";
	std::vector<uint8_t> big(1600, 0);
	memcpy(big.data(), frame.data(), 14);
	EXPECT_EQ(p.c.call(CALL_write, {arg::value_of(d.fd), arg::in(big.data(), (uint32_t)big.size()),
	                                   arg::value_of((uint32_t)big.size())})
	              .error,
	    SYS_EMSGSIZE);

	FILE *cap = p.l2_capture("88cc");
	ASSERT_NE(cap, nullptr);
	EXPECT_EQ(p.c.call(CALL_write, {arg::value_of(d.fd), arg::in(frame.data(), (uint32_t)frame.size()),
	                                   arg::value_of((uint32_t)frame.size())})
	              .error,
	    0)
	    << slurp(p.console);
	std::string got = inet_peer::l2_captured(cap);
	std::string want = "frame " + LLDP + "\n";
	EXPECT_EQ(got, want) << "the frame as written";

	// The device's own tap saw it go out.
	auto sent = [&](const std::vector<std::vector<uint8_t>> &recs) {
		for (const auto &r : recs) {
			const uint8_t *pk = packet(r);
			if (pk[3] == 0x80 && head(r).bh_caplen == EXT_LEN + frame.size() &&
			    std::vector<uint8_t>(pk + EXT_LEN, pk + EXT_LEN + frame.size()) == frame)
				return true;
		}
		return false;
	};
	EXPECT_TRUE(sent(d.read_until(sent))) << "captured as sent";
	d.close();
}

} // namespace
