// Reserved next-hop indexes (configuration blobs of major type 29) on a
// replica: the master's indexes are taken exactly, an index already taken
// is refused and undoes what the add had taken, and an index of 0 is
// refused.
#include <initializer_list>

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/cfg_blob.h"
#include "schema/gencfg.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netrtsock/cfg/rtsock_gencfg_rsvd.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

using namespace ifmsgtest;

namespace {

// A type-29 blob asking for these indexes from the regular range.
int reserve(struct socket *so, uint8_t op, const char *key, std::initializer_list<uint32_t> ids, uint16_t minor = 1)
{
	static uint8_t b[256];
	uint32_t n = 0;
	const uint8_t head[16] = { 0, 2, 0, 1, NHID_RANGE_REGULAR, 0, 0, 0, 0, 3, 0, 1, 5, 0, 0, 0 };
	memcpy(b, head, sizeof(head));
	n = sizeof(head);
	be16enc(b + n, 1);
	be16enc(b + n + 2, (uint16_t)(4 * ids.size()));
	n += 4;
	for (uint32_t id : ids) {
		be32enc(b + n, id);
		n += 4;
	}
	auto *m = new_rec<gencfg_msg_rec>(RTS_TYPE_GENCFG, op, RTS_GENCFG_VERSION);
	m->gm_major = 29;
	m->gm_minor = minor;
	m->gm_flags = GENCFG_F_KEYED;
	set_name(&m->gm_key, key, (int32_t)strlen(key));
	set_name(&m->gm_blob, reinterpret_cast<const char *>(b), (int32_t)(op == RTM_DELETE ? 0 : n));
	return ktidl::send(so, RTS_TYPE_GENCFG, m);
}

// The stored blob's indexes (at most 8) into out; their number.
uint32_t stored(const char *key, uint32_t *out)
{
	gencfg_msg_rec m = {};
	m.gm_major = 29;
	m.gm_minor = 1;
	m.gm_flags = GENCFG_F_KEYED;
	m.gm_key.ptr.set(reinterpret_cast<uint8_t *>(const_cast<char *>(key)));
	m.gm_key.len = (uint32_t)strlen(key);
	gencfg_t *n = gencfg_get(&m);
	if (n == 0)
		return 0;
	uint8_t b[256];
	uintptr_t c = n->gc_mem_mgr->read_init(n->gc_blob);
	if (n->gc_bloblen > sizeof(b) || n->gc_mem_mgr->read(&c, b, n->gc_bloblen) != 0)
		return 0;
	uint32_t k = 0;
	for (uint32_t at = 20; at + 4 <= n->gc_bloblen && k < 8; at += 4)
		out[k++] = be32dec(b + at);
	return k;
}

} // namespace

KTEST(GencfgRsvd, AReplicaTakesTheMastersIndexesExactly)
{
	struct socket *so = kt_rts_socket();
	// As the master: three indexes chosen, then given back.
	KT_ASSERT_EQ(reserve(so, RTM_ADD, "m", { 0, 0, 0 }), 0);
	uint32_t chosen[8];
	KT_ASSERT_EQ(stored("m", chosen), 3u);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_TRUE(nhid_lookup_idx_exact(chosen[i]) != 0);
	KT_ASSERT_EQ(reserve(so, RTM_DELETE, "m", {}), 0);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_TRUE(nhid_lookup_idx_exact(chosen[i]) == 0);

	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(reserve(so, RTM_ADD, "r", { chosen[2], chosen[0] }), 0);
	uint32_t got[8];
	KT_ASSERT_EQ(stored("r", got), 2u);
	KT_EXPECT_EQ(got[0], chosen[2]);
	KT_EXPECT_EQ(got[1], chosen[0]);
	// An index already taken: refused, and the one before it given back.
	KT_EXPECT_NE(reserve(so, RTM_ADD, "s", { chosen[1], chosen[0] }), 0);
	KT_EXPECT_TRUE(nhid_lookup_idx_exact(chosen[1]) == 0);
	KT_EXPECT_EQ(stored("s", got), 0u);
	KT_EXPECT_EQ(reserve(so, RTM_ADD, "t", { 0 }), EINVAL);
	KT_EXPECT_EQ(reserve(so, RTM_ADD, "u", { chosen[1] }, 3), EOPNOTSUPP);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	soclose(so);
}
