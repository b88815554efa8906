// The next-hop acknowledgement index: the backup routing engine's in-use
// and free lists as the synchronisation daemon reads them, and the
// master's hold on deleted indexes until the backup reports them free.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/nh/rtsock_nhidx_wire.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

// The feature switched on for one test, on the backup or the master,
// with both lists empty; put back as it was.
struct nhack_mode {
	uint8_t flags4;
	uint32_t glob, rep;
	explicit nhack_mode(bool backup)
	{
		flags4 = wpf->props->flags[4];
		glob = qzv_kernel_caps[QZV_CAP_GLOB_CHAS];
		rep = qzv_kernel_caps[QZV_CAP_ISREP0];
		wpf->props->flags[4] |= 0x10;
		qzv_kernel_caps[QZV_CAP_GLOB_CHAS] = 1;
		qzv_kernel_caps[QZV_CAP_ISREP0] = backup ? 1 : 0;
		nhack_init();
		nhack_delete_free_list();
		nhack_delete_in_use_list(0);
	}
	~nhack_mode()
	{
		nhack_delete_free_list();
		nhack_delete_in_use_list(0);
		wpf->props->flags[4] = flags4;
		qzv_kernel_caps[QZV_CAP_GLOB_CHAS] = glob;
		qzv_kernel_caps[QZV_CAP_ISREP0] = rep;
		nh_ack_disable = 0;
	}
};

struct rnh_t *plain_nh(uint32_t index = 0) { return rnh_alloc2(sizeof(struct rnh_t), index, RNH_SCOPE_PUBLIC); }

int sysctl_set(const char *name, int v)
{
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

int sysctl_get(const char *name, int *v)
{
	size_t len = sizeof(*v);
	return kernel_sysctlbyname(&thread0, name, v, &len, nullptr, 0, nullptr, 0);
}

} // namespace

KTEST(NhAck, InactiveFeatureDoesNothing)
{
	mtx_lock(&Giant);
	uint32_t index = 77;
	KT_EXPECT_EQ(get_next_in_use_nh(&index), ENOENT);
	KT_EXPECT_EQ(get_next_free_nh(&index), ENOENT);
	KT_EXPECT_EQ(index, 77u);
	KT_EXPECT_EQ(nhack_master_check_in_use(index), 0);
	int v = -1;
	KT_EXPECT_EQ(sysctl_get("net.pfe.nh_delete_ack", &v), 0);
	KT_EXPECT_EQ(v, 0);
	mtx_unlock(&Giant);
}

// Three indexes in use are handed out one by one; the in-use walk then
// has nothing. An index freed after it was handed out reaches the free
// list and is handed out once more as free; one freed before is forgotten.
KTEST(NhAck, BackupHandsEachIndexToTheDaemonOnce)
{
	mtx_lock(&Giant);
	// Made as the master would choose them: the backup takes given indexes.
	struct rnh_t *nh[4];
	for (auto &n : nh) {
		n = plain_nh();
		KT_ASSERT_TRUE(n != nullptr);
	}
	{
		nhack_mode mode(true);
		int v = 0;
		KT_EXPECT_EQ(sysctl_get("net.pfe.nh_delete_ack", &v), 0);
		KT_EXPECT_EQ(v, 1);
		uint32_t index = 0;
		KT_EXPECT_EQ(get_next_in_use_nh(&index), ENOENT);
		for (int i = 0; i < 3; i++)
			KT_EXPECT_EQ(nhack_backup_idx_in_use(nh[i]->rnh_index), 0);
		KT_EXPECT_EQ(nhack_backup_idx_in_use(nh[0]->rnh_index), 0);   // once only
		KT_EXPECT_EQ(nhack_in_use_count(), 3u);
		for (int i = 0; i < 3; i++) {
			KT_EXPECT_EQ(get_next_in_use_nh(&index), 0);
			KT_EXPECT_EQ(index, nh[i]->rnh_index);
		}
		KT_EXPECT_EQ(get_next_in_use_nh(&index), ENOENT);
		uint32_t b = nh[1]->rnh_index;
		nhack_backup_idx_invalidate(b, 1);
		KT_EXPECT_EQ(nhack_entry_flags(b), NHACK_IN_USE | NHACK_SENT | NHACK_INVALIDATED);
		KT_EXPECT_EQ(nhack_backup_idx_free(b), 0);
		KT_EXPECT_EQ(nhack_entry_flags(b), NHACK_IN_USE | NHACK_SENT | NHACK_FREE_LIST);
		KT_EXPECT_EQ(nhack_free_count(), 1u);
		// Never handed out: gone at its free.
		uint32_t d = nh[3]->rnh_index;
		KT_EXPECT_EQ(nhack_backup_idx_in_use(d), 0);
		KT_EXPECT_EQ(nhack_backup_idx_free(d), 0);
		KT_EXPECT_EQ(nhack_entry_flags(d), -1);
		KT_EXPECT_EQ(nhack_free_count(), 1u);
		KT_EXPECT_EQ(nhack_in_use_count(), 0u);
		KT_EXPECT_EQ(get_next_free_nh(&index), 0);
		KT_EXPECT_EQ(index, b);
		KT_EXPECT_EQ(nhack_entry_flags(b), -1);
		index = 0;
		KT_EXPECT_EQ(get_next_free_nh(&index), 0);
		KT_EXPECT_EQ(index, 0u);
		KT_EXPECT_EQ(sysctl_set("net.pfe.nhack_dump", (int)b), EINVAL);
		KT_EXPECT_EQ(sysctl_set("net.pfe.nhack_dump", (int)nh[0]->rnh_index), 0);
	}
	for (auto *n : nh)
		rnh_free(n);
	mtx_unlock(&Giant);
}

// The master keeps a deleted index while the backup holds it and releases
// it on the backup's free report. A report naming an index without next
// hop is refused; an index released at once (acknowledgements disabled)
// is not released a second time by a later report, when a new next hop
// may hold it.
KTEST(NhAck, MasterKeepsADeletedIndexUntilTheBackupFreesIt)
{
	mtx_lock(&Giant);
	{
		nhack_mode mode(false);
		struct rnh_t *a = plain_nh();
		KT_ASSERT_TRUE(a != nullptr);
		uint32_t ia = a->rnh_index;
		KT_EXPECT_EQ(nhack_master_idx_in_use(ia), 0);
		KT_EXPECT_EQ(nhack_entry_flags(ia), 0);
		KT_EXPECT_EQ(nhack_master_idx_in_use(0x7ffff0), ENOENT);
		KT_EXPECT_EQ(nhack_entry_flags(0x7ffff0), -1);
		// The next hop is deleted: its index stands reserved.
		nhid_invalidate_idx(NHID_INV_DELETED, ia);
		uint32_t saves = nhack_stats_saves;
		KT_EXPECT_EQ(nhack_master_check_in_use(ia), 1);
		KT_EXPECT_EQ(nhack_entry_flags(ia), NHACK_DEFERRED);
		KT_EXPECT_EQ(nhack_stats_saves, saves + 1);
		KT_EXPECT_EQ(nhid_lookup_idx_exact(ia), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_DELETED));
		KT_EXPECT_EQ(nhack_master_idx_free(ia), 0);
		KT_EXPECT_EQ(nhid_lookup_idx_exact(ia), (uintptr_t)0);
		KT_EXPECT_EQ(nhack_entry_flags(ia), -1);

		struct rnh_t *b = plain_nh();
		KT_ASSERT_TRUE(b != nullptr);
		uint32_t ib = b->rnh_index;
		KT_EXPECT_EQ(nhack_master_idx_in_use(ib), 0);
		KT_EXPECT_EQ(sysctl_set("net.pfe.nh_disable_ack", 5), 0);
		KT_EXPECT_EQ(nh_ack_disable, 1);
		KT_EXPECT_EQ(nhack_master_check_in_use(ib), 0);
		KT_EXPECT_EQ(nhack_entry_flags(ib), 0);
		nhid_remove_idx(ib);   // released by the caller at once
		struct rnh_t *c = plain_nh(ib);
		KT_ASSERT_TRUE(c != nullptr);
		KT_EXPECT_EQ(sysctl_set("net.pfe.nh_disable_ack", 0), 0);
		KT_EXPECT_EQ(nhack_master_idx_free(ib), 0);
		KT_EXPECT_TRUE(nhid_lookup_idx(ib) == c);
		free(a, M_RTNEXTHOP);
		free(b, M_RTNEXTHOP);
		rnh_free(c);
	}
	mtx_unlock(&Giant);
}

// A switchover empties both lists; on the master the indexes it kept for
// the backup are released then.
KTEST(NhAck, SwitchoverReleasesWhatTheMasterKept)
{
	mtx_lock(&Giant);
	{
		nhack_mode mode(false);
		KT_ASSERT_TRUE(qzv_switchover_nhack_cleanup != nullptr);
		struct rnh_t *a = plain_nh();
		struct rnh_t *b = plain_nh();
		KT_ASSERT_TRUE(a != nullptr && b != nullptr);
		uint32_t ia = a->rnh_index, ib = b->rnh_index;
		KT_EXPECT_EQ(nhack_master_idx_in_use(ia), 0);
		KT_EXPECT_EQ(nhack_master_idx_in_use(ib), 0);
		nhid_invalidate_idx(NHID_INV_DELETED, ia);
		KT_EXPECT_EQ(nhack_master_check_in_use(ia), 1);
		qzv_switchover_nhack_cleanup();
		KT_EXPECT_EQ(nhack_entry_flags(ia), -1);
		KT_EXPECT_EQ(nhack_entry_flags(ib), -1);
		KT_EXPECT_EQ(nhack_in_use_count(), 0u);
		KT_EXPECT_EQ(nhid_lookup_idx_exact(ia), (uintptr_t)0);   // kept, now released
		KT_EXPECT_TRUE(nhid_lookup_idx(ib) == b);                // never kept: untouched
		free(a, M_RTNEXTHOP);
		rnh_free(b);
	}
	mtx_unlock(&Giant);
}

// ---- The synchronisation daemon's reads (routing-socket type 100) ----

namespace {

struct nhidx_req {
	uint8_t op = RTM_GET, kind = RTS_RESIDX_KIND_NH, list = RTS_RESIDX_LIST_IN_USE;
	uint16_t count = 1;
	uint32_t start = 0;            // get-next: the starting index, at start_at
	uint16_t start_at = RTS_RESIDX_DATA;
	uint32_t len = RTS_RESIDX_HDRLEN + 4;
};

int nhidx_send(struct socket *so, const nhidx_req &r)
{
	uint8_t b[64] = {};
	b[RTS_HDR_VERSION] = RTS_RESIDX_VERSION;
	b[RTS_HDR_TYPE] = RTS_TYPE_RESIDX;
	b[RTS_HDR_OP] = r.op;
	le32enc(b + RTS_HDR_LEN, r.len);
	le32enc(b + RTS_HDR_SEQ, 0x4d);
	le16enc(b + RTS_RESIDX_START, r.start_at);
	b[RTS_RESIDX_KIND] = r.kind;
	b[RTS_RESIDX_LIST] = r.list;
	le16enc(b + RTS_RESIDX_COUNT, r.count);
	le32enc(b + RTS_RESIDX_DATA, r.start);
	return kt_rts_send(so, kt_rts_mbuf(b, r.len));
}

// A reply read back: its indexes, after the checks every reply passes.
struct nhidx_answer {
	int len = -1;
	uint8_t list = 0, more = 0;
	uint32_t n = 0;         // indexes in the reply; the first 16 kept
	uint32_t idx[16];
};

nhidx_answer nhidx_recv(struct socket *so, uint8_t op)
{
	static uint8_t b[2048];
	nhidx_answer a;
	a.len = kt_rts_recv(so, b, sizeof(b));
	if (a.len < (int)RTS_RESIDX_HDRLEN)
		return a;
	uint16_t n = le16dec(b + RTS_RESIDX_COUNT);
	KT_EXPECT_EQ(b[RTS_HDR_VERSION], RTS_RESIDX_VERSION);
	KT_EXPECT_EQ(b[RTS_HDR_TYPE], RTS_TYPE_RESIDX);
	KT_EXPECT_EQ(b[RTS_HDR_OP], op);
	KT_EXPECT_EQ(b[RTS_HDR_FLAGS], 0);
	KT_EXPECT_EQ(le32dec(b + RTS_HDR_SEQ), 0x4du);
	KT_EXPECT_EQ(le32dec(b + RTS_HDR_SENDER), 1u);
	KT_EXPECT_EQ(le16dec(b + RTS_RESIDX_START), RTS_RESIDX_DATA);
	KT_EXPECT_EQ(le16dec(b + RTS_RESIDX_DATALEN), 4u * n);
	KT_EXPECT_EQ(le32dec(b + RTS_HDR_LEN), (uint32_t)a.len);
	KT_EXPECT_EQ((uint32_t)a.len, RTS_RESIDX_HDRLEN + 4u * n);
	a.list = b[RTS_RESIDX_LIST];
	a.more = b[RTS_RESIDX_MORE];
	a.n = n;
	for (uint32_t i = 0; i < n && i < 16; i++)
		a.idx[i] = le32dec(b + RTS_RESIDX_DATA + 4 * i);
	return a;
}

} // namespace

// On the backup the daemon reads the in-use list in pieces, each index
// once and in the order taken into use; an index freed after it was read
// comes once more from the free list; the walk of the table sees both
// kinds without handing anything out.
KTEST(NhAckMsg, DaemonReadsEachIndexOnceThroughTheRoutingSocket)
{
	struct socket *so = kt_rts_socket();
	struct rnh_t *nh[4];
	for (auto &n : nh) {
		n = plain_nh();
		KT_ASSERT_TRUE(n != nullptr);
	}
	{
		nhack_mode mode(true);
			for (auto *n : nh)
			KT_EXPECT_EQ(nhack_backup_idx_in_use(n->rnh_index), 0);
			nhidx_req r;
		r.count = 3;
		KT_ASSERT_EQ(nhidx_send(so, r), 0);
		nhidx_answer a = nhidx_recv(so, RTM_GET);
		KT_EXPECT_EQ(a.more, 1);
		KT_ASSERT_EQ(a.n, 3u);
		for (int i = 0; i < 3; i++)
			KT_EXPECT_EQ(a.idx[i], nh[i]->rnh_index);
		r.count = 10;
		KT_ASSERT_EQ(nhidx_send(so, r), 0);
		a = nhidx_recv(so, RTM_GET);
		KT_EXPECT_EQ(a.more, 0);
		KT_ASSERT_EQ(a.n, 1u);
		KT_EXPECT_EQ(a.idx[0], nh[3]->rnh_index);
		KT_ASSERT_EQ(nhidx_send(so, r), 0);
		a = nhidx_recv(so, RTM_GET);
		KT_EXPECT_EQ(a.len, (int)RTS_RESIDX_HDRLEN);
		KT_EXPECT_EQ(a.n, 0u);

		uint32_t freed = nh[1]->rnh_index;
			KT_EXPECT_EQ(nhack_backup_idx_free(freed), 0);
			// The walk: every index in order, the freed one marked free.
		nhidx_req w;
		w.op = RTM_GETNEXT;
		uint32_t seen[8], lists[8], nseen = 0;
		while (nseen < 8) {
			KT_ASSERT_EQ(nhidx_send(so, w), 0);
			a = nhidx_recv(so, RTM_GETNEXT);
			if (a.n == 0)
				break;
			seen[nseen] = a.idx[0];
			lists[nseen++] = a.list;
			w.start = a.idx[0];
		}
		KT_ASSERT_EQ(nseen, 4u);
		for (uint32_t i = 0; i < nseen; i++) {
			KT_EXPECT_EQ(lists[i], (uint32_t)(seen[i] == freed ? RTS_RESIDX_LIST_FREE : RTS_RESIDX_LIST_IN_USE));
			if (i > 0)
				KT_EXPECT_LT(seen[i - 1], seen[i]);
		}

		nhidx_req f;
		f.list = RTS_RESIDX_LIST_FREE;
		f.count = 5;
		KT_ASSERT_EQ(nhidx_send(so, f), 0);
		a = nhidx_recv(so, RTM_GET);
		KT_ASSERT_EQ(a.n, 1u);
		KT_EXPECT_EQ(a.idx[0], freed);
		KT_ASSERT_EQ(nhidx_send(so, f), 0);
		KT_EXPECT_EQ(nhidx_recv(so, RTM_GET).n, 0u);

		// Delete-all empties both lists and answers nothing.
			KT_EXPECT_EQ(nhack_backup_idx_free(nh[2]->rnh_index), 0);
		KT_EXPECT_EQ(nhack_free_count(), 1u);
			nhidx_req d;
		d.op = RTM_DELETEALL;
		KT_EXPECT_EQ(nhidx_send(so, d), 0);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
		KT_EXPECT_EQ(nhack_free_count(), 0u);
		KT_EXPECT_EQ(nhack_entry_flags(nh[0]->rnh_index), -1);
		KT_EXPECT_EQ(nhack_entry_flags(nh[2]->rnh_index), -1);
	}
	for (auto *n : nh)
		rnh_free(n);
	soclose(so);
}

// Requests outside the rules, each refused with its errno and nothing
// handed out; with the feature off every request is refused.
KTEST(NhAckMsg, RequestsOutsideTheRulesAreRefused)
{
	struct socket *so = kt_rts_socket();
	struct rnh_t *n = plain_nh();
	KT_ASSERT_TRUE(n != nullptr);
	struct {
		const char *what;
		nhidx_req r;
		int error;
	} cases[] = {
		{ "no index wanted", { RTM_GET, 1, 1, 0 }, EINVAL },
		{ "257 indexes", { RTM_GET, 1, 1, 257 }, EINVAL },
		{ "300 indexes", { RTM_GET, 1, 1, 300 }, EINVAL },
		{ "list 0", { RTM_GET, 1, 0, 1 }, EINVAL },
		{ "list 3", { RTM_GET, 1, 3, 1 }, EINVAL },
		{ "another resource", { RTM_GET, 2, 1, 1 }, EOPNOTSUPP },
		{ "no resource", { RTM_GET, 0, 1, 1 }, EOPNOTSUPP },
		{ "get-next of two", { RTM_GETNEXT, 1, 1, 2 }, EINVAL },
		{ "start past the message", { RTM_GETNEXT, 1, 1, 1, 0, 34 }, EINVAL },
		{ "start outside", { RTM_GETNEXT, 1, 1, 1, 0, 0xfff0 }, EINVAL },
		{ "short get-next", { RTM_GETNEXT, 1, 1, 1, 0, RTS_RESIDX_DATA, RTS_RESIDX_HDRLEN }, EINVAL },
		{ "change", { RTM_CHANGE, 1, 1, 1 }, EOPNOTSUPP },
		{ "clear", { RTM_CLEAR, 1, 1, 1 }, EOPNOTSUPP },
	};
	{
		nhack_mode mode(true);
			KT_EXPECT_EQ(nhack_backup_idx_in_use(n->rnh_index), 0);
			for (const auto &c : cases) {
			int error = nhidx_send(so, c.r);
			if (error != c.error || kt_rts_records(so) != 0)
				ktest_fail(__FILE__, __LINE__, "%s: error %d, %d replies", c.what, error, kt_rts_records(so));
		}
		KT_EXPECT_EQ(nhack_in_use_count(), 1u);
		// A start word at the very end of a longer message is inside.
		nhidx_req e;
		e.op = RTM_GETNEXT;
		e.len = 40;
		e.start_at = 36;
		KT_EXPECT_EQ(nhidx_send(so, e), 0);
		KT_EXPECT_EQ(nhidx_recv(so, RTM_GETNEXT).n, 1u);
	}
	nhidx_req r;
	KT_EXPECT_EQ(nhidx_send(so, r), EOPNOTSUPP);
	rnh_free(n);
	soclose(so);
}

// On the master, emptying the lists releases the indexes kept for the
// backup: no entry is left to release them later.
KTEST(NhAckMsg, DeleteAllOnTheMasterReleasesWhatItKept)
{
	struct socket *so = kt_rts_socket();
	{
		nhack_mode mode(false);
		struct rnh_t *a = plain_nh();
		KT_ASSERT_TRUE(a != nullptr);
		uint32_t ia = a->rnh_index;
		KT_EXPECT_EQ(nhack_master_idx_in_use(ia), 0);
		nhid_invalidate_idx(NHID_INV_DELETED, ia);
		KT_EXPECT_EQ(nhack_master_check_in_use(ia), 1);
			nhidx_req d;
		d.op = RTM_DELETEALL;
		KT_EXPECT_EQ(nhidx_send(so, d), 0);
			KT_EXPECT_EQ(nhack_entry_flags(ia), -1);
		KT_EXPECT_EQ(nhid_lookup_idx_exact(ia), (uintptr_t)0);
		free(a, M_RTNEXTHOP);
	}
	soclose(so);
}
