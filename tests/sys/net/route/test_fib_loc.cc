// FIB localisation bookkeeping: slots deferred until their addresses
// arrive, the ready FIB-local list and its bound, the slot bound, the
// configuration switch, the FIB-remote list, the reserved tokens, and the
// exact lengths of the sysctl images.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/route/fib_loc.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"

namespace {

int remote_updates;

// A fresh store on a four-engine product, master, with the update of the
// FIB-remote engines counted.
struct fixture {
	uint32_t product;
	int klog;
	int (*update_hook)(void) = fib_loc_update_all_remote;
	fixture()
	{
		klog = kt_klog_open();
		product = qzv_product_type;
		qzv_product_type = 21;
		qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
		qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
		fib_loc_config_init();
		remote_updates = 0;
		fib_loc_update_all_remote = [] {
			remote_updates++;
			return 0;
		};
	}
	~fixture()
	{
		fib_loc_update_all_remote = update_hook;
		qzv_product_type = product;
		if (klog >= 0)
			kt_klog_close(klog);
	}
};

int sysctl_get(const char *name, void *buf, size_t len)
{
	return kernel_sysctlbyname(&thread0, name, buf, &len, nullptr, 0, nullptr, 0);
}

int sysctl_set(const char *name, const void *buf, size_t len)
{
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, const_cast<void *>(buf), len, nullptr, 0);
}

template <size_t N> int write_addrs(uint16_t slot, const uint16_t (&addrs)[N])
{
	struct fib_loc_fpc_fe_addrs_t a;
	memset(&a, 0, sizeof(a));
	a.slot = slot;
	a.count = (uint8_t)N;
	for (uint32_t i = 0; i < N && i < FIB_LOC_FE_ADDRS; i++)
		a.addrs[i] = addrs[i];
	return sysctl_set("net.fib_loc_fpc_fe_addrs", &a, sizeof(a));
}

void configure(uint32_t options, uint32_t local, uint32_t remote)
{
	struct fib_loc_configuration_t c = { options, remote, local };
	KT_EXPECT_EQ(sysctl_set("net.fib_loc_config", &c, sizeof(c)), 0);
}

bool log_has(u_int seq, const char *text)
{
	static char got[4096];
	mbt::log_since(seq, got, sizeof(got));
	return strstr(got, text) != nullptr;
}

} // namespace

// A FIB-local slot ready before its addresses waits; the addresses put it
// on the ready list and every FIB-remote engine hears of it.
KTEST(FibLoc, DeferredLocalSlotJoinsWithItsAddresses)
{
	fixture f;
	configure(1, 1u << 3, 1u << 5);
	KT_EXPECT_EQ(fib_loc_engine_ready(3), ENOENT);
	KT_EXPECT_EQ(fib_loc_engine_ready(5), 0);   // FIB-remote: taken at connection
	KT_EXPECT_EQ(fib_loc_get_ready_local_pfe_count(), 0);
	KT_EXPECT_EQ(remote_updates, 0);
	KT_EXPECT_EQ(write_addrs(3, { 10, 40 }), 0);
	const struct fib_loc_ready_list *l = fib_loc_get_ready_local_pfe();
	KT_ASSERT_EQ(l->count, 2);
	KT_EXPECT_EQ(l->addrs[0], 10);
	KT_EXPECT_EQ(l->addrs[1], 40);
	KT_EXPECT_EQ(remote_updates, 1);
	KT_EXPECT_EQ(fib_loc_find_ready_fib_local(40), 1);
	KT_EXPECT_EQ(fib_loc_find_ready_fib_local(11), -1);
	// The same slot again: its addresses are there already.
	KT_EXPECT_EQ(fib_loc_add_ready_fib_local(3), EEXIST);
	KT_EXPECT_EQ(remote_updates, 1);
	struct fib_loc_runtime_state_t st;
	KT_ASSERT_EQ(sysctl_get("net.fib_loc_pfe_state", &st, sizeof(st)), 0);
	KT_EXPECT_EQ(st.local_addrs[0], 1u << 10);
	KT_EXPECT_EQ(st.local_addrs[1], 1u << (40 - 32));
	KT_EXPECT_EQ(st.not_master, 0);
	// A normal slot waits the same way.
	KT_EXPECT_EQ(fib_loc_engine_ready(7), 0);
	KT_EXPECT_EQ(fib_loc_add_ready_normal(7), EEXIST);
	KT_EXPECT_EQ(write_addrs(7, { 2 }), 0);
	KT_ASSERT_EQ(sysctl_get("net.fib_loc_pfe_state", &st, sizeof(st)), 0);
	KT_EXPECT_EQ(st.ready_normal, 1u << 7);
	KT_EXPECT_EQ(fib_loc_add_ready_normal(7), EEXIST);
}

// Sixteen ready FIB-local addresses at most: the seventeenth is refused
// and the first sixteen stay.
KTEST(FibLoc, SeventeenthAddressRefused)
{
	fixture f;
	configure(1, 0x1f, 0);
	for (uint16_t s = 0; s < 5; s++)
		KT_ASSERT_EQ(write_addrs(s, { (uint16_t)(4 * s), (uint16_t)(4 * s + 1), (uint16_t)(4 * s + 2),
					      (uint16_t)(4 * s + 3) }),
		    0);
	for (uint32_t s = 0; s < 4; s++)
		KT_EXPECT_EQ(fib_loc_engine_ready(s), 0);
	KT_EXPECT_EQ(fib_loc_get_ready_local_pfe_count(), 16);
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(fib_loc_engine_ready(4), EINVAL);
	KT_EXPECT_TRUE(log_has(seq, "fib_loc_add_ready_fib_local: Attempting to exceed FIB-local PFE limit (16)"));
	KT_EXPECT_EQ(fib_loc_get_ready_local_pfe_count(), 16);
	KT_EXPECT_EQ(fib_loc_get_ready_local_pfe()->addrs[15], 15);
	// Removing one moves the later ones up.
	fib_loc_delete_ready_fib_local(0);
	KT_EXPECT_EQ(fib_loc_get_ready_local_pfe()->addrs[0], 1);
	KT_EXPECT_EQ(fib_loc_get_ready_local_pfe_count(), 15);
	seq = msgbufp->write_seq;
	fib_loc_delete_ready_fib_local(15);
	KT_EXPECT_TRUE(log_has(seq, "fib_loc_delete_ready_fib_local: bad index (15)"));
	KT_EXPECT_EQ(fib_loc_get_ready_local_pfe_count(), 15);
}

// Slot 32 is refused by every slot operation with the bound 31; so is an
// address count past the product's engines.
KTEST(FibLoc, SlotAndCountBounds)
{
	fixture f;
	configure(1, 0xffffffffu, 0);
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(fib_loc_add_ready_normal(32), EINVAL);
	KT_EXPECT_EQ(fib_loc_add_ready_fib_local(32), EINVAL);
	KT_EXPECT_EQ(write_addrs(32, { 1 }), EINVAL);
	KT_EXPECT_FALSE(fib_loc_slot_is_fib_local(32));
	KT_EXPECT_FALSE(fib_loc_slot_is_fib_remote(32));
	KT_EXPECT_TRUE(log_has(seq, "fib_loc_add_ready_normal: FPC slot (32) exceeds supported bound (31)"));
	KT_EXPECT_TRUE(log_has(seq, "fib_loc_slot_is_fib_local: Slot value (32) exceeds maximum (31)"));
	KT_EXPECT_TRUE(fib_loc_slot_is_fib_local(31));
	// Four engines on this product, two on another.
	KT_EXPECT_EQ(write_addrs(1, { 1, 2, 3, 4 }), 0);
	qzv_product_type = 75;
	seq = msgbufp->write_seq;
	KT_EXPECT_EQ(write_addrs(2, { 1, 2, 3 }), EINVAL);
	KT_EXPECT_TRUE(log_has(seq, "FPC address count (3) exceeds supported bound (2)"));
	struct fib_loc_fpc_fe_addrs_full_t all;
	KT_ASSERT_EQ(sysctl_get("net.fib_loc_fpc_fe_addrs_all", &all, sizeof(all)), 0);
	KT_EXPECT_EQ(all.slots[1].count, 4);
	KT_EXPECT_EQ(all.slots[1].addrs[3], 4);
	KT_EXPECT_EQ(all.slots[2].count, 0);
}

// Configuration changes move slots between the roles.
KTEST(FibLoc, ConfigurationSwitchMovesSlots)
{
	fixture f;
	KT_EXPECT_EQ(write_addrs(2, { 8, 9 }), 0);
	KT_EXPECT_EQ(write_addrs(4, { 12 }), 0);
	KT_EXPECT_EQ(fib_loc_engine_ready(2), 0);   // not configured: normal
	KT_EXPECT_EQ(fib_loc_engine_ready(6), 0);   // deferred normal
	struct fib_loc_runtime_state_t st;
	KT_ASSERT_EQ(sysctl_get("net.fib_loc_pfe_state", &st, sizeof(st)), 0);
	KT_EXPECT_EQ(st.ready_normal, 1u << 2);
	// On: the FIB-local slots leave the normal role, deferred ones too.
	configure(2, (1u << 2) | (1u << 6), 0);
	KT_EXPECT_EQ(fib_loc_get_ready_local_pfe_count(), 2);
	KT_ASSERT_EQ(sysctl_get("net.fib_loc_pfe_state", &st, sizeof(st)), 0);
	KT_EXPECT_EQ(st.ready_normal, 0u);
	KT_EXPECT_EQ(write_addrs(6, { 20 }), 0);
	KT_EXPECT_EQ(fib_loc_get_ready_local_pfe_count(), 3);
	// Both on: slot 6 is no longer configured and goes back to normal.
	configure(1, 1u << 2, 0);
	KT_EXPECT_EQ(fib_loc_get_ready_local_pfe_count(), 2);
	KT_ASSERT_EQ(sysctl_get("net.fib_loc_pfe_state", &st, sizeof(st)), 0);
	KT_EXPECT_EQ(st.ready_normal, 1u << 6);
	// Off: every FIB-local slot returns to the normal role.
	configure(0, 1u << 2, 0);
	KT_EXPECT_EQ(fib_loc_get_ready_local_pfe_count(), 0);
	KT_ASSERT_EQ(sysctl_get("net.fib_loc_pfe_state", &st, sizeof(st)), 0);
	KT_EXPECT_EQ(st.ready_normal, (1u << 2) | (1u << 6));
	struct fib_loc_configuration_t c;
	KT_ASSERT_EQ(sysctl_get("net.fib_loc_config", &c, sizeof(c)), 0);
	KT_EXPECT_EQ(c.local_slots, 1u << 2);
	KT_EXPECT_EQ(fib_loc_get_options(), 0u);
}

// FIB-remote engines: one entry each, forgotten at disconnection; a
// ready-normal engine only loses its bit.
KTEST(FibLoc, RemoteListAndDeletedEngines)
{
	fixture f;
	KT_EXPECT_EQ(fib_loc_add_fib_remote(3, 12), 0);
	KT_EXPECT_EQ(fib_loc_add_fib_remote(4, 12), 0);
	KT_EXPECT_EQ(fib_loc_add_fib_remote(3, 12), EEXIST);
	KT_ASSERT_TRUE(fib_loc_remote_list != nullptr);
	KT_EXPECT_EQ(fib_loc_remote_list->pfe_index, 4);   // new entries first
	struct fib_loc_runtime_state_t st;
	KT_ASSERT_EQ(sysctl_get("net.fib_loc_pfe_state", &st, sizeof(st)), 0);
	KT_EXPECT_EQ(st.remote_pfes, (1u << 3) | (1u << 4));
	fib_loc_process_deleted_pfe(3, 12, 9);
	KT_EXPECT_TRUE(fib_loc_find_fib_remote(fib_loc_remote_list, 3, 12) == nullptr);
	KT_EXPECT_TRUE(fib_loc_find_fib_remote(fib_loc_remote_list, 4, 12) != nullptr);
	configure(1, 1u << 1, 0);
	KT_EXPECT_EQ(write_addrs(1, { 5 }), 0);
	KT_EXPECT_EQ(fib_loc_engine_ready(1), 0);
	KT_EXPECT_EQ(fib_loc_engine_ready(8), 0);   // normal, deferred
	fib_loc_process_deleted_pfe(7, 12, 1);
	KT_EXPECT_EQ(fib_loc_get_ready_local_pfe_count(), 0);
	// A gone engine that was waiting for its addresses is not made ready by them.
	fib_loc_process_deleted_pfe(8, 12, 8);
	KT_EXPECT_EQ(write_addrs(8, { 30 }), 0);
	KT_ASSERT_EQ(sysctl_get("net.fib_loc_pfe_state", &st, sizeof(st)), 0);
	KT_EXPECT_EQ(st.ready_normal, 0u);
}

// Support: the platform's feature bit and the product type.
KTEST(FibLoc, Support)
{
	fixture f;
	KT_EXPECT_TRUE(fib_loc_is_supported());
	qzv_product_type = 75;
	KT_EXPECT_FALSE(fib_loc_is_supported());
	qzv_product_type = 8;
	KT_EXPECT_TRUE(fib_loc_is_supported());
	if (wpf != nullptr && wpf->props != nullptr) {
		uint32_t saved = wpf->props->feature_word;
		wpf->props->feature_word |= 0x4;
		KT_EXPECT_FALSE(fib_loc_is_supported());
		wpf->props->feature_word = saved;
	}
}

// The tokens: reserved once by the master as invalid indexes, carried by
// the system-configuration record, taken by the replicated kernel only when
// they differ.
KTEST(FibLoc, Tokens)
{
	fixture f;
	struct fib_loc_sysconf rec;
	KT_EXPECT_EQ(fib_loc_sysconf_tokens_get(&rec), 0);
	KT_EXPECT_EQ(rec.count, 0u);
	const struct fib_loc_tokens *t = fib_loc_get_res_tokens();
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_EQ(t->valid, 1);
	for (uint32_t i = 0; i < FIB_LOC_TOKENS; i++) {
		KT_EXPECT_NE(t->tokens[i], 0u);
		KT_EXPECT_TRUE(nhid_lookup_idx(t->tokens[i]) == nullptr);
		KT_EXPECT_EQ(nhid_lookup_idx_exact(t->tokens[i]), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_FIB_LOC));
	}
	uint32_t first = t->tokens[0];
	KT_EXPECT_TRUE(fib_loc_get_res_tokens() == t);
	KT_EXPECT_EQ(t->tokens[0], first);
	KT_EXPECT_EQ(fib_loc_sysconf_tokens_get(&rec), 0);
	KT_EXPECT_EQ(rec.count, 4u);
	KT_EXPECT_EQ(rec.tokens[0], first);
	// The master keeps them; a replicated list is refused there.
	u_int seq = msgbufp->write_seq;
	fib_loc_remove_tokens();
	KT_EXPECT_TRUE(log_has(seq, "fib_loc_remove_tokens: called while RE is master"));
	KT_EXPECT_EQ(fib_loc_reserve_tokens(rec.tokens), EINVAL);
	// On the replicated kernel: the same tokens are not taken again, others
	// are, a zero token is refused with nothing taken.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	KT_EXPECT_EQ(fib_loc_sysconf_tokens_set(&rec), 0);
	KT_EXPECT_EQ(t->tokens[0], first);
	struct fib_loc_sysconf bad = rec;
	bad.count = 3;
	KT_EXPECT_EQ(fib_loc_sysconf_tokens_set(&bad), EINVAL);
	struct fib_loc_sysconf zero = { 4, { 0x1e000, 0, 0x1e002, 0x1e003 } };
	KT_EXPECT_EQ(fib_loc_sysconf_tokens_set(&zero), EINVAL);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(0x1e000), (uintptr_t)0);
	struct fib_loc_sysconf other = { 4, { 0x1e010, 0x1e011, 0x1e012, 0x1e013 } };
	KT_EXPECT_EQ(fib_loc_sysconf_tokens_set(&other), 0);
	t = fib_loc_get_res_tokens();
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_EQ(t->tokens[2], 0x1e012u);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(first), (uintptr_t)0);
	fib_loc_remove_tokens();
	KT_EXPECT_EQ(nhid_lookup_idx_exact(0x1e012), (uintptr_t)0);
	KT_EXPECT_EQ(fib_loc_sysconf_tokens_get(&rec), 0);
	KT_EXPECT_EQ(rec.count, 0u);
	// Not master: no new tokens.
	KT_EXPECT_TRUE(fib_loc_get_res_tokens() == nullptr);
	struct fib_loc_runtime_state_t st;
	KT_ASSERT_EQ(sysctl_get("net.fib_loc_pfe_state", &st, sizeof(st)), 0);
	KT_EXPECT_EQ(st.not_master, 1);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
}

// Reads need room for the whole image and get exactly it; writes give
// exactly one image; the write-only node reads as nothing.
KTEST(FibLoc, SysctlLengths)
{
	fixture f;
	uint8_t buf[400];
	struct fib_loc_runtime_state_t st;
	KT_EXPECT_EQ(sysctl_get("net.fib_loc_pfe_state", buf, 20), EINVAL);
	KT_EXPECT_EQ(sysctl_set("net.fib_loc_pfe_state", &st, sizeof(st)), EINVAL);
	KT_EXPECT_EQ(sysctl_get("net.fib_loc_fpc_fe_addrs_all", buf, 383), EINVAL);
	KT_EXPECT_EQ(sysctl_set("net.fib_loc_fpc_fe_addrs", buf, 11), EINVAL);
	KT_EXPECT_EQ(sysctl_get("net.fib_loc_config", buf, 11), EINVAL);
	memset(buf, 0, sizeof(buf));
	KT_EXPECT_EQ(sysctl_set("net.fib_loc_config", buf, 13), EINVAL);
	static const struct {
		const char *name;
		size_t len;
	} reads[] = { { "net.fib_loc_pfe_state", 24 }, { "net.fib_loc_fpc_fe_addrs_all", 384 },
		{ "net.fib_loc_config", 12 }, { "net.fib_loc_fpc_fe_addrs", 0 } };
	for (const auto &r : reads) {
		size_t len = sizeof(buf), got = 0;
		KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, r.name, buf, &len, nullptr, 0, &got, 0), 0);
		KT_EXPECT_EQ(got, r.len);
	}
}
