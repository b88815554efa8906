// The outputs of a table's receive, reject and prohibit next hops (what a
// received packet is answered with by hop limit and kind, and that sent
// packets are never answered), and the management port's link-local address.
#include "sys/netinet6/ip6_var.h"
#include "tests/sys/net/kt_bpf.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

using nd6test::a6;
using nd6test::W;

struct mbuf *received(uint8_t hlim, bool received = true)
{
	return nd6test::ip6_none_packet(received ? a6("2001:db8::2") : a6("2001:db8::1"), a6("2001:db8::77"), hlim,
	    received ? W.unit->ifl_index : 0);
}

} // namespace

KTEST(In6NhOutput, RejectAndProhibitAnswers)
{
	KT_ASSERT_TRUE(nd6test::make());
	struct rnh_t *reject = W.rtb->rtb_reject_nh, *prohibit = W.rtb->rtb_type16_nh;
	KT_ASSERT_TRUE(reject != nullptr && prohibit != nullptr);
	KT_EXPECT_TRUE(reject->rnh_output == in6_reject_output);
	KT_EXPECT_TRUE(prohibit->rnh_output == in6_reject_output);
	KT_EXPECT_TRUE(W.rtb->rtb_recv_nh->rnh_output == in6_recv_output);
	struct {
		struct rnh_t *nh;
		uint8_t hlim;
		bool rcvd;
		int type, code;   // -1: nothing sent
	} cases[] = {
		{ reject, 64, true, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR },
		{ prohibit, 64, true, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADMIN },
		{ reject, 1, true, ICMP6_TIME_EXCEEDED, 0 },
		{ prohibit, 0, true, ICMP6_TIME_EXCEEDED, 0 },
		{ reject, 64, false, -1, -1 },
	};
	for (const auto &c : cases) {
		uint64_t unreach = icmp6stat.c[ICMP6S_OUT + ICMP6_DST_UNREACH];
		uint64_t exceeded = icmp6stat.c[ICMP6S_OUT + ICMP6_TIME_EXCEEDED];
		KT_EXPECT_EQ(c.nh->rnh_output(c.nh, received(c.hlim, c.rcvd), RNH_OUT_LOCAL), EHOSTUNREACH);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_OUT + ICMP6_DST_UNREACH] - unreach, c.type == ICMP6_DST_UNREACH ? 1u : 0u);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_OUT + ICMP6_TIME_EXCEEDED] - exceeded,
		    c.type == ICMP6_TIME_EXCEEDED ? 1u : 0u);
	}
}

KTEST(In6NhOutput, ReceiveDeliversReceivedPacketsOnly)
{
	KT_ASSERT_TRUE(nd6test::make());
	struct rnh_t *recv = W.rtb->rtb_recv_nh;
	KT_ASSERT_TRUE(recv != nullptr);
	KT_EXPECT_EQ(recv->rnh_output(recv, received(64, false), RNH_OUT_LOCAL), EADDRNOTAVAIL);
	// a received one goes up (to a destination that is the system's own)
	struct mbuf *m = received(64);
	mtod(m, struct ip6_hdr *)->ip6_dst = a6("2001:db8::1");
	uint64_t noupper = ip6stat.c[IP6S_NOUPPER];
	KT_EXPECT_EQ(recv->rnh_output(recv, m, RNH_OUT_LOCAL), 0);
	KT_EXPECT_EQ(ip6stat.c[IP6S_NOUPPER] - noupper, 1u);
}

// Packets the system sends itself are seen by the loopback device's
// listeners behind the IPv6 family word before they are queued.
KTEST(In6NhOutput, LocalInputIsCapturedOnTheLoopbackDevice)
{
	using namespace ktbpf;
	KT_ASSERT_TRUE(nd6test::make());
	struct ifd_t *lo = if_loop_device();
	KT_ASSERT_TRUE(lo != nullptr);
	lo->ifd_flags &= ~0x2u;   // up, as configuration leaves it
	int fd;
	KT_ASSERT_EQ(bpf_open("/dev/bpf3", &fd), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCSBLEN, 4096), 0);
	KT_ASSERT_EQ(set_if(fd, "lo0"), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCIMMEDIATE, 1), 0);
	auto *local = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_LOCAL]);
	KT_ASSERT_TRUE(local != nullptr);
	struct mbuf *m = received(64, false);
	mtod(m, struct ip6_hdr *)->ip6_dst = a6("2001:db8::1");
	KT_ASSERT_EQ(ip6_local_input(m, local), 0);
	uint8_t buf[4096];
	word_capture c;
	KT_ASSERT_EQ(read_word_capture(fd, buf, sizeof(buf), &c), 0);
	KT_EXPECT_EQ(c.flags, 0x83);
	KT_EXPECT_EQ(c.word, 6u);
	KT_ASSERT_EQ(c.len, 48u);
	KT_EXPECT_EQ(c.after[0], 0x60);
	bpf_close(fd);
}

// The management port's link-local address follows its MAC.
KTEST(In6Addr, SpecialLinkLocalFromTheManagementPort)
{
	KT_ASSERT_TRUE(nd6test::make());
	static struct ether_dev ed;
	memset(&ed, 0, sizeof(ed));
	const uint8_t mac[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };
	memcpy(ed.ed_mac, mac, 6);
	struct ifd_t *fxp = ifd_find("fxp0", 4);
	if (fxp == nullptr) {
		fxp = iftest::new_ifd("fxp0");
		fxp->ifd_media.ifm_type = 3;
		ifd_attach(fxp);
	}
	void *saved = fxp->ifd_lladdr;
	fxp->ifd_lladdr = &ed;
	in6_special_linklocal_init();
	const uint8_t want[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55 };
	KT_EXPECT_EQ(memcmp(special_linklocal.s6_addr, want, 16), 0);
	// without a link-layer record: none
	fxp->ifd_lladdr = nullptr;
	in6_special_linklocal_init();
	KT_EXPECT_TRUE(in6_is_unspecified(&special_linklocal));
	fxp->ifd_lladdr = saved;
	in6_special_linklocal_init();
}
