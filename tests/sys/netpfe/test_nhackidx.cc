// The next-hop acknowledgement index: the backup routing engine's in-use
// and free lists as the synchronisation daemon reads them, and the
// master's hold on deleted indexes until the backup reports them free.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/rnh.h"
#include "sys/netpfe/rt_pfe.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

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
