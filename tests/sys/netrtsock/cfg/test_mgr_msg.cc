// Multicast group messages (type 13) on a routing socket: daemons add,
// read, walk and delete the group routes of IPv4 and IPv6 tables, the
// replies carry the group and its next hop, subscribers of bit 10 hear
// groups made and gone, and a backup's group takes the master's next-hop
// index from the request.
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/mgrmsg.h"
#include "sys/netrtsock/cfg/rtsock_mgr.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"

using namespace ifmsgtest;

namespace {

int request(struct socket *so, uint8_t op, uint8_t af, const uint8_t *group, uint16_t nbits, uint16_t table = 0,
    uint32_t nh = 0, int32_t bytes = -1)
{
	auto *m = new_rec<mgr_msg_rec>(RTS_TYPE_MGR, op, RTS_MGR_VERSION);
	m->af = af;
	m->index = table;
	m->nh.index = nh;
	m->nbits = nbits;
	uint32_t n = bytes >= 0 ? (uint32_t)bytes : (nbits + 31u) / 32 * 4;
	if (n != 0) {
		auto *p = static_cast<uint8_t *>(mem(n));
		memcpy(p, group, n < 16 ? n : 16);
		m->bitmap.ptr.set(p);
		m->bitmap.len = n;
	}
	return ktidl::send(so, RTS_TYPE_MGR, m);
}

struct reply {
	struct mbuf *chain = nullptr;
	mgr_msg_rec *m = nullptr;
	~reply() { m_freem(chain); }
	bool take(struct socket *so)
	{
		static uint8_t buf[2048];
		void *v;
		chain = ktidl::decode(buf, kt_rts_read(so, buf, sizeof(buf)), &v, RTS_TYPE_MGR);
		m = static_cast<mgr_msg_rec *>(v);
		return chain != nullptr;
	}
	bool names(const uint8_t *group, uint32_t n) const
	{
		return m->bitmap.ptr.get() != nullptr && m->bitmap.len >= n && memcmp(m->bitmap.ptr.get(), group, n) == 0;
	}
};

const uint8_t G4[4] = { 239, 1, 2, 3 };
const uint8_t G6[16] = { 0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0x03 };

} // namespace

// A daemon's group in each family: the add is silent to its writer and
// told to another daemon; get and get-next answer with the group and its
// next hop; the delete is told too and the group is gone.
KTEST(MgrMsg, DaemonGroupsOfBothFamilies)
{
	setup();
	struct socket *so = kt_rts_socket(), *sub = kt_rts_socket();
	sotortcb(sub)->rtcb_pid += 1000;
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_MGR), 0);
	struct {
		uint8_t af;
		const uint8_t *g;
		uint16_t bits;
	} fams[] = { { 2, G4, 32 }, { 28, G6, 128 } };
	for (const auto &f : fams) {
		uint32_t n = f.bits / 8;
		KT_ASSERT_EQ(request(so, RTM_ADD, f.af, f.g, f.bits), 0);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
		reply a;
		KT_ASSERT_TRUE(a.take(sub));
		KT_EXPECT_EQ(a.m->hdr.op, RTM_ADD);
		KT_EXPECT_EQ(a.m->hdr.version, RTS_MGR_VERSION);
		KT_EXPECT_EQ(a.m->af, f.af);
		KT_EXPECT_EQ(a.m->index, 0);
		KT_EXPECT_EQ(a.m->nbits, f.bits);
		KT_EXPECT_TRUE(a.names(f.g, n));
		uint32_t nh = a.m->nh.index;
		KT_EXPECT_NE(nh, 0u);

		KT_ASSERT_EQ(request(so, RTM_GET, f.af, f.g, f.bits), 0);
		reply g;
		KT_ASSERT_TRUE(g.take(so));
		KT_EXPECT_EQ(g.m->hdr.op, RTM_GET);
		KT_EXPECT_EQ(g.m->hdr.seq, 0x1234u);
		KT_EXPECT_EQ(g.m->nh.index, nh);
		KT_EXPECT_TRUE(g.names(f.g, n));
		// The walk from the start reaches the group.
		bool seen = false;
		uint8_t at[16] = {};
		uint16_t bits = 0;
		for (int i = 0; i < 64 && !seen; i++) {
			if (request(so, RTM_GETNEXT, f.af, at, bits) != 0)
				break;
			reply w;
			if (!w.take(so))
				break;
			seen = w.names(f.g, n) && w.m->nh.index == nh;
			memcpy(at, w.m->bitmap.ptr.get(), n);
			bits = f.bits;
		}
		KT_EXPECT_TRUE(seen);

		KT_ASSERT_EQ(request(so, RTM_DELETE, f.af, f.g, f.bits), 0);
		reply d;
		KT_ASSERT_TRUE(d.take(sub));
		KT_EXPECT_EQ(d.m->hdr.op, RTM_DELETE);
		KT_EXPECT_TRUE(d.names(f.g, n));
		KT_EXPECT_EQ(request(so, RTM_GET, f.af, f.g, f.bits), ENOENT);
	}
	KT_EXPECT_EQ(kt_rts_records(sub), 0);
	soclose(so);
	soclose(sub);
}

// Requests the handler refuses before the family sees them, and the
// family's own refusals.
KTEST(MgrMsg, Refusals)
{
	setup();
	struct socket *so = kt_rts_socket();
	const uint8_t host[4] = { 198, 51, 100, 1 };
	struct {
		const char *what;
		uint8_t op, af;
		const uint8_t *g;
		uint16_t bits, table;
		int32_t bytes;
		int error;
	} cases[] = {
		{ "family past 80", RTM_ADD, 81, G4, 32, 0, -1, ENOPROTOOPT },
		{ "no such table", RTM_ADD, 2, G4, 32, 77, -1, ENOPROTOOPT },
		{ "family without groups", RTM_ADD, 38, G4, 32, 0, -1, ENOPROTOOPT },
		{ "clear", RTM_CLEAR, 2, G4, 32, 0, -1, EOPNOTSUPP },
		{ "delete-all", RTM_DELETEALL, 2, G4, 32, 0, -1, EOPNOTSUPP },
		{ "key shorter than its bits", RTM_ADD, 2, G4, 32, 0, 2, EINVAL },
		{ "no key", RTM_ADD, 2, G4, 32, 0, 0, EINVAL },
		{ "more bits than any family", RTM_ADD, 28, G6, 129, 0, 20, EINVAL },
		{ "not a group", RTM_ADD, 2, host, 32, 0, -1, EADDRNOTAVAIL },
		{ "a prefix", RTM_ADD, 2, G4, 24, 0, -1, EINVAL },
		{ "absent", RTM_DELETE, 2, G4, 32, 0, -1, EADDRNOTAVAIL },
	};
	for (const auto &c : cases) {
		int error = request(so, c.op, c.af, c.g, c.bits, c.table, 0, c.bytes);
		if (error != c.error || kt_rts_records(so) != 0)
			ktest_fail(__FILE__, __LINE__, "%s: error %d (want %d)", c.what, error, c.error);
	}
	soclose(so);
}

// On a backup the daemon mirroring the master names the master's next-hop
// index, and the group's next hop takes it.
KTEST(MgrMsg, BackupGroupTakesTheMastersIndex)
{
	setup();
	struct socket *so = kt_rts_socket();
	struct {
		uint8_t af;
		const uint8_t *g;
		uint16_t bits;
		uint32_t index;
	} fams[] = { { 2, G4, 32, 0x3456 }, { 28, G6, 128, 0x3457 } };
	for (const auto &f : fams) {
		uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
		qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
		int error = request(so, RTM_ADD, f.af, f.g, f.bits, 0, f.index);
		qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
		KT_ASSERT_EQ(error, 0);
		KT_ASSERT_EQ(request(so, RTM_GET, f.af, f.g, f.bits), 0);
		reply g;
		KT_ASSERT_TRUE(g.take(so));
		KT_EXPECT_EQ(g.m->nh.index, f.index);
		KT_EXPECT_EQ(request(so, RTM_DELETE, f.af, f.g, f.bits), 0);
	}
	soclose(so);
}
