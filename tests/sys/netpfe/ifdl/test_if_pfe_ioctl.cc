// Device ioctls for the forwarding engines: the payload's fixed fields go
// out in network order by kind (counted lists never past the body), and a
// queued ioctl reaches each engine that followed the device exactly once,
// but not an engine that comes later.
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ifm_wait.h"

using namespace pfet;

namespace {

// A body whose byte i is i (kind and count aside), with guard bytes behind.
struct guarded_body {
	struct if_msg_ifd_ioctl_body b;
	uint8_t guard[32];
};

struct conv_case {
	uint8_t kind;
	uint8_t count;                 // the byte at 12 for the counted kinds
	uint32_t u16_at[16];           // zero ends a list
	uint32_t u32_at[4];
};

size_t listed(const uint32_t *at, size_t max)
{
	size_t n = 0;
	while (n < max && at[n] != 0)
		n++;
	return n;
}

bool converted_as(uint8_t kind, uint8_t count, const uint32_t *u16s, size_t n16, const uint32_t *u32s, size_t n32)
{
	guarded_body g;
	uint8_t *p = reinterpret_cast<uint8_t *>(&g);
	for (uint32_t i = 0; i < sizeof(g); i++)
		p[i] = (uint8_t)i;
	g.b.kind = kind;
	p[12] = count;
	uint8_t want[sizeof(g)];
	memcpy(want, p, sizeof(g));
	for (size_t i = 0; i < n16; i++) {
		uint16_t v;
		memcpy(&v, want + u16s[i], 2);
		be16enc(want + u16s[i], v);
	}
	for (size_t i = 0; i < n32; i++) {
		uint32_t v;
		memcpy(&v, want + u32s[i], 4);
		be32enc(want + u32s[i], v);
	}
	if_msg_ifd_ioctl_hton(&g.b);
	return memcmp(p, want, sizeof(g)) == 0;
}

} // namespace

KTEST(IfPfeIoctl, PayloadFieldsGoOutInNetworkOrderByKind)
{
	// Kind 30 and 31 entries as far as the body holds them.
	uint32_t long30[IF_MSG_IFD_IOCTL_LEN], long31[IF_MSG_IFD_IOCTL_LEN];
	size_t n30 = 0, n31 = 0;
	for (uint32_t at = 14; at + 4 <= IF_MSG_IFD_IOCTL_LEN; at += 6, n30 += 2) {
		long30[n30] = at;
		long30[n30 + 1] = at + 2;
	}
	for (uint32_t at = 14; at + 8 <= IF_MSG_IFD_IOCTL_LEN; at += 10)
		for (uint32_t k = 0; k < 4; k++)
			long31[n31++] = at + 2 * k;
	const conv_case cases[] = {
		{ 1, 0, { 8, 10, 12, 14 }, { 16, 20 } },
		{ 5, 0, { 8, 10, 12, 14 }, { 16, 20 } },
		{ 3, 0, { 8, 10, 12, 14, 28, 30, 32 }, { 16, 20, 24 } },
		{ 33, 0, { 8, 10, 12, 14, 28, 30, 32 }, { 16, 20, 24 } },
		{ 8, 0, { 12, 14, 16, 18 }, { 8 } },
		{ 9, 0, { 8, 10, 14, 16, 22, 24, 26 }, { 28, 32 } },
		{ 10, 0, { 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38 }, {} },
		{ 30, 2, { 14, 16, 20, 22 }, { 8 } },
		{ 31, 1, { 14, 16, 18, 20 }, { 8 } },
		{ 30, 0, {}, { 8 } },
		{ 7, 9, {}, {} },
		{ 0, 0, {}, {} },
	};
	for (const conv_case &c : cases) {
		KT_EXPECT_TRUE(converted_as(c.kind, c.count, c.u16_at, listed(c.u16_at, 16), c.u32_at, listed(c.u32_at, 4)));
	}
	// A count larger than the body holds converts what is there and
	// writes nothing behind the body.
	uint32_t w8 = 8;
	KT_EXPECT_TRUE(converted_as(30, 255, long30, n30, &w8, 1));
	KT_EXPECT_TRUE(converted_as(31, 255, long31, n31, &w8, 1));
}

KTEST(IfPfeIoctl, QueuedIoctlReachesEachFollowingEngineOnce)
{
	KT_ASSERT_TRUE(listen());
	ifmsgtest::setup();
	struct socket *so = kt_rts_socket();
	fe a;
	KT_ASSERT_TRUE(bring_up(a, 0));
	struct ifd_t *ifd = ifm_port(so, a, "ge-0/0/9");
	KT_ASSERT_TRUE(ifd != nullptr);
	uint16_t dev = ifd->ifd_index;

	uint8_t payload[IF_PFE_IOCTL_PAYLOAD] = {};
	uint16_t h16 = 0x1234;
	uint32_t h32 = 0x89abcdef;
	memcpy(payload + 0, &h16, 2);    // body offset 8
	memcpy(payload + 8, &h32, 4);    // body offset 16
	memcpy(payload + 20, &h16, 2);   // body offset 28
	payload[40] = 0x5a;              // body offset 48: not a field of kind 3
	mtx_lock(&Giant);
	int e = if_msg_input_if_ioctl_request(ifd, 3, payload);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(e, 0);
	int k = ifm_wait(a, IF_MSG_IFD_IOCTL, dev);
	KT_ASSERT_TRUE(k >= 0);
	const msg &m = a.got[k];
	KT_EXPECT_EQ(m.length, IF_MSG_IFD_IOCTL_LEN);
	KT_EXPECT_EQ(m.body[4], 3);
	KT_EXPECT_EQ(m.body[5], 4);
	KT_EXPECT_EQ(be16dec(m.body + 8), 0x1234);
	KT_EXPECT_EQ(be32dec(m.body + 16), 0x89abcdefu);
	KT_EXPECT_EQ(be16dec(m.body + 28), 0x1234);
	KT_EXPECT_EQ(m.body[48], 0x5a);

	// A later change of the device does not repeat it; an engine that
	// comes after it never hears it.
	int from = a.ngot;
	mtx_lock(&Giant);
	ifd->ifd_flags ^= 0x4000000;
	ifd_change(ifd, 2);
	mtx_unlock(&Giant);
	KT_EXPECT_TRUE(ifm_wait(a, IF_MSG_IFD_FCONFIG, dev, from) >= 0);
	fe b;
	KT_ASSERT_TRUE(bring_up(b, 1));
	KT_EXPECT_TRUE(ifm_wait(b, IF_MSG_IFD_MUP, dev) >= 0);
	run(10);
	a.poll();
	b.poll();
	KT_EXPECT_EQ(ifm_count(a, IF_MSG_IFD_IOCTL, dev), 1);
	KT_EXPECT_EQ(ifm_count(b, IF_MSG_IFD_IOCTL, dev), 0);

	// Bad requests are refused and queue nothing.
	mtx_lock(&Giant);
	KT_EXPECT_EQ(if_msg_input_if_ioctl_request(nullptr, 3, payload), EINVAL);
	KT_EXPECT_EQ(if_msg_input_if_ioctl_request(ifd, 3, nullptr), EINVAL);
	mtx_unlock(&Giant);
	ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, "ge-0/0/9"));
}
