// Kernel-user acknowledgement memory driven through its sysctls and the
// event filter: a daemon's entry turns acknowledged after the last
// stand-in engine's acknowledgement, is released by index, and bad
// releases are refused and counted without freeing anything twice.
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/sysctl.h"
#include "tests/native/syscall_hosted.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_acks.h"

using namespace kta;

namespace {

standin fes[2];

struct proc *me() { return curthread->td_proc; }

int make_area()
{
	if (hosted_user_setup(curthread) != 0)
		return ENOMEM;
	uint32_t two = 2;
	return kernel_sysctlbyname(curthread, "vm.kuackmem", nullptr, nullptr, &two, sizeof(two), nullptr, 0);
}

int release(const uint32_t *idx, size_t bytes)
{
	return kernel_sysctlbyname(curthread, "vm.kuackmemrel", nullptr, nullptr, idx, bytes, nullptr, 0);
}

struct knote *attach_event(struct knote *kn, uint16_t flags = 0)
{
	memset(kn, 0, sizeof(*kn));
	kn->kn_fop = &ack_filtops;
	kn->kn_flags = flags;
	return filt_ackattach(kn) == 0 ? kn : nullptr;
}

// A fresh chain, the test process's area and an event watching it.
bool area_with_event(struct knote *kn)
{
	setup();
	mtx_unlock(&Giant);
	int error = make_area();
	mtx_lock(&Giant);
	return error == 0 && attach_event(kn) != nullptr;
}

// Engines take everything and acknowledge until their proposals stand
// after all of it.
void engines_ack(int n)
{
	for (int round = 0; round < 3; round++) {
		for (int i = 0; i < n; i++) {
			proxy(&fes[i]);
			if (fes[i].peer.pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr)
				ack(&fes[i]);
		}
		run_ticks(hz / 5);
	}
}

} // namespace

KTEST(AckMem, AreaLayoutAndNoAreaRefusals)
{
	giant_held g;
	setup();
	robj *o = add(1);
	// Without an area: no entry, and the request fails with ENOENT.
	KT_EXPECT_EQ(kuackmem_ackentry_alloc_check(me()), 1);
	KT_EXPECT_EQ(set_ack_expected(me(), o->ifs), ENOENT);
	uint32_t one = 1;
	KT_EXPECT_EQ(release(&one, 4), EINVAL);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(make_area(), 0);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(proc_needs_ack(me()), 1);
	KT_EXPECT_EQ(kuackmem_entry_state(me(), 0), (int)KUACK_RESERVED);
	KT_EXPECT_EQ(kuackmem_entry_state(me(), 1), (int)KUACK_FREE);
	KT_ASSERT_EQ(set_ack_expected(me(), o->ifs), 0);
	KT_EXPECT_EQ(ifstate_ack_index_get(o->ifs), 65535);   // from the top down
	KT_EXPECT_EQ(kuackmem_entry_state(me(), 65535), (int)KUACK_AWAIT);
	robj *p = add(2);
	KT_ASSERT_EQ(set_ack_expected(me(), p->ifs), 0);
	KT_EXPECT_EQ(ifstate_ack_index_get(p->ifs), 65534);
	// The area as the process sees it: read-only, state in the low bits,
	// the binding an index, never a kernel address.
	uint32_t uva = 0;
	size_t len = sizeof(uva);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "vm.kuackmem", &uva, &len, nullptr, 0, nullptr, 0), 0);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(uva, 0xbff7f000u);
	uint8_t bytes[8];
	KT_ASSERT_EQ(copyin((uvaddr_t)uva + 65535 * 8, bytes, 8), 0);
	KT_EXPECT_EQ(bytes[0] & 0xf, 2);
	KT_EXPECT_EQ(le32dec(bytes + 4), 65535u);
	KT_EXPECT_EQ(copyout(bytes, (uvaddr_t)uva, 8), EFAULT);
	// Lengths outside 4..262144 bytes are refused.
	static uint32_t big[65537];
	KT_EXPECT_EQ(release(big, 0), EINVAL);
	KT_EXPECT_EQ(release(big, sizeof(big)), EINVAL);
	KT_EXPECT_EQ(release(big, 6), EINVAL);
}

KTEST(AckMem, EntryTurnsAcknowledgedAfterTheLastEngine)
{
	giant_held g;
	struct knote kn;
	KT_ASSERT_TRUE(area_with_event(&kn));
	for (int i = 0; i < 2; i++)
		KT_ASSERT_EQ(peer_open(&fes[i], 10, (uint32_t)i), 0);
	robj *o = add(1);
	KT_ASSERT_EQ(set_ack_expected(me(), o->ifs), 0);
	uint16_t idx = ifstate_ack_index_get(o->ifs);
	engines_ack(1);   // one engine only
	KT_EXPECT_EQ(kuackmem_entry_state(me(), idx), (int)KUACK_AWAIT);
	KT_EXPECT_EQ(kn.kn_data, 0);
	engines_ack(2);
	KT_EXPECT_EQ(kuackmem_entry_state(me(), idx), (int)KUACK_ACKED);
	KT_EXPECT_EQ(kn.kn_data, 1);
	KT_EXPECT_TRUE(kn.kn_status & KN_ACTIVE);
	// A change asking again on the same record: the same entry waits again.
	KT_ASSERT_EQ(rts_ifstate_chg(o->ifs, nullptr, 0), 0);
	KT_ASSERT_EQ(set_ack_expected(me(), o->ifs), 0);
	KT_EXPECT_EQ(ifstate_ack_index_get(o->ifs), idx);
	KT_EXPECT_EQ(kn.kn_data, 0);
	KT_EXPECT_EQ(kuackmem_entry_state(me(), idx), (int)KUACK_AWAIT);
	engines_ack(2);
	KT_EXPECT_EQ(kuackmem_entry_state(me(), idx), (int)KUACK_ACKED);
	KT_EXPECT_EQ(kn.kn_data, 1);
	uint32_t rel = idx;
	KT_ASSERT_EQ(release(&rel, 4), 0);
	KT_EXPECT_EQ(kn.kn_data, 0);
	KT_EXPECT_EQ(kuackmem_entry_state(me(), idx), (int)KUACK_FREE);
	KT_EXPECT_EQ(o->ifs->rts_ifs_ident.ack_offset, 0u);
	// Released entries are handed out again first.
	robj *p = add(2);
	KT_ASSERT_EQ(set_ack_expected(me(), p->ifs), 0);
	KT_EXPECT_EQ(ifstate_ack_index_get(p->ifs), idx);
	filt_ackdetach(&kn);
	for (auto &s : fes)
		peer_close(&s);
}

namespace {

standin trio[3];

// The engines of the trio in `which` (bit i: engine i) take everything
// and acknowledge it.
void trio_ack(unsigned which)
{
	for (int round = 0; round < 3; round++) {
		for (int i = 0; i < 3; i++) {
			if (((which >> i) & 1) == 0)
				continue;
			proxy(&trio[i]);
			if (trio[i].peer.pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr)
				ack(&trio[i]);
		}
		run_ticks(hz / 5);
	}
}

} // namespace

// Shared masks running out at each allocation of an acknowledged add:
// either the add is refused, or every engine owes its acknowledgement and
// the daemon's entry turns acknowledged only after the last engine's,
// whichever engines acknowledge first.
KTEST(AckMem, NoEarlyAcknowledgementWhenSharedMasksRunOut)
{
	giant_held g;
	setup(1);
	mtx_unlock(&Giant);
	int error = make_area();
	mtx_lock(&Giant);
	KT_ASSERT_EQ(error, 0);
	struct knote kn;
	KT_ASSERT_TRUE(attach_event(&kn) != nullptr);
	for (int i = 0; i < 3; i++)
		KT_ASSERT_EQ(peer_open(&trio[i], 10, (uint32_t)i), 0);
	trio_ack(7);
	int refused = 0, held = 0;
	for (unsigned first = 1; first < 7; first++)   // the engines that acknowledge first
		for (int after = 0; after < 8; after++) {
			auto *o = static_cast<robj *>(malloc(sizeof(robj), M_TEMP, M_WAITOK | M_ZERO));
			auto *r = static_cast<rrec *>(malloc(sizeof(rrec), M_IFSTATE, M_WAITOK | M_ZERO));
			o->id = r->id = 100 + after;
			KT_ASSERT_EQ(ifs_mask_init(T_RT, &r->ack), 0);
			rts_ifstate_alloc_fail_after = after;
			int e = rts_ifstate_new(&r->base, T_RT, &o->ifs, nullptr, 0, 0);
			rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
			if (e != 0) {
				KT_EXPECT_EQ(e, ENOBUFS);
				KT_EXPECT_EQ(o->ifs, nullptr);
				KT_EXPECT_EQ(rts_ifstate_client_refs(&r->base), 0u);
				ifs_mask_release(T_RT, &r->ack);
				free(r, M_IFSTATE);
				free(o, M_TEMP);
				refused++;
				continue;
			}
			KT_ASSERT_EQ(set_ack_expected(me(), o->ifs), 0);
			uint16_t idx = ifstate_ack_index_get(o->ifs);
			for (auto &f : trio)
				KT_EXPECT_TRUE(owes(o->ifs, &f));
			for (auto &f : trio)
				proxy(&f);   // all hold it; none has acknowledged
			trio_ack(first);
			KT_EXPECT_EQ(kuackmem_entry_state(me(), idx), (int)KUACK_AWAIT);
			KT_EXPECT_EQ(kn.kn_data, 0);
			trio_ack(7);
			KT_EXPECT_EQ(kuackmem_entry_state(me(), idx), (int)KUACK_ACKED);
			uint32_t rel = idx;
			KT_EXPECT_EQ(release(&rel, 4), 0);
			held++;
		}
	KT_EXPECT_GT(refused, 0);
	KT_EXPECT_GT(held, 0);
	filt_ackdetach(&kn);
	for (auto &f : trio)
		peer_close(&f);
}

// An acknowledging client caught up at its open while shared masks run
// out: it is opened owing every record it was handed, or refused owing
// none, and no record is left held for it.
KTEST(AckMem, CatchUpOwesAllItHandsOrNothing)
{
	giant_held g;
	setup(1);
	for (int i = 0; i < 3; i++)
		KT_ASSERT_EQ(peer_open(&trio[i], 10, (uint32_t)i), 0);
	trio_ack(7);
	robj *o[4];
	uint32_t refs[4];
	for (int i = 0; i < 4; i++)
		o[i] = add(200 + i);
	for (int i = 0; i < 4; i++)
		refs[i] = rts_ifstate_client_refs(o[i]->ifs);
	int refused = 0, opened = 0;
	for (int after = 0; after < 24; after++) {
		rts_ifstate_client *cl = nullptr;
		rts_ifstate_alloc_fail_after = after;
		int e = rts_ifstate_client_open(&cl, IFSTATE_CLIENT_PFE_PEER, (uint32_t)PEER_TYPES,
		    (uint32_t)(PEER_TYPES >> 32), 0, 1, 1, 0, "late", 0xffff);
		rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
		if (e != 0) {
			KT_EXPECT_EQ(cl, nullptr);
			for (int i = 0; i < 4; i++) {
				KT_EXPECT_EQ(rts_ifstate_client_refs(o[i]->ifs), refs[i]);
				uint64_t w[IFS_MASK_MAX_WORDS];
				ifs_mask_read(T_RT, &reinterpret_cast<rrec *>(o[i]->ifs)->ack, w);
				uint64_t owing = 0;
				for (auto &f : trio)
					owing |= 1ull << f.peer.pfe_ifclient->rts_ifcl_num;
				KT_EXPECT_EQ(w[0] & ~owing, 0u);
				KT_EXPECT_EQ(w[1], 0u);
			}
			refused++;
			continue;
		}
		for (int i = 0; i < 4; i++) {
			bool handed = rts_ifstate_ops_per_client(o[i]->ifs, IFS_OP_ADD, cl->rts_ifcl_num) != 0;
			KT_EXPECT_EQ(ifs_mask_test(T_RT, &reinterpret_cast<rrec *>(o[i]->ifs)->ack, cl->rts_ifcl_num),
			    (int)handed);
		}
		rts_ifstate_clear_client_ack(cl, nullptr, 1);
		rts_ifstate_client_close(cl);
		opened++;
	}
	KT_EXPECT_GT(refused, 0);
	KT_EXPECT_GT(opened, 0);
	for (auto &f : trio)
		peer_close(&f);
}

KTEST(AckMem, DeletedObjectCountsAsAcknowledged)
{
	giant_held g;
	struct knote kn;
	KT_ASSERT_TRUE(area_with_event(&kn));
	robj *o = add(1);
	KT_ASSERT_EQ(set_ack_expected(me(), o->ifs), 0);
	ku_ack_ident id = {o->ifs->rts_ifs_ident.ifs_pid, o->ifs->rts_ifs_ident.ack_offset};
	KT_ASSERT_EQ(ku_ackentry_clear(&id), 0);
	KT_EXPECT_EQ(kuackmem_entry_state(me(), id.ack_offset / 8), (int)KUACK_ACKED);
	KT_EXPECT_EQ(o->ifs->rts_ifs_ident.ack_offset, 0u);
	KT_EXPECT_EQ(kn.kn_data, 1);
	ku_ack_ident none = {0, id.ack_offset}, nosuch = {999999, id.ack_offset};
	KT_EXPECT_EQ(ku_ackentry_clear(&none), EINVAL);
	KT_EXPECT_EQ(ku_ackentry_clear(&nosuch), EINVAL);
	filt_ackdetach(&kn);
}

// Releases: only valid, acknowledged or awaited entries are freed, each
// once; the event count drops only by entries that were acknowledged.
KTEST(AckMem, BadReleasesAreRefusedAndCounted)
{
	giant_held g;
	struct knote kn;
	KT_ASSERT_TRUE(area_with_event(&kn));
	robj *a = add(1), *b = add(2);
	KT_ASSERT_EQ(set_ack_expected(me(), a->ifs), 0);
	KT_ASSERT_EQ(set_ack_expected(me(), b->ifs), 0);
	uint32_t ia = ifstate_ack_index_get(a->ifs), ib = ifstate_ack_index_get(b->ifs);
	ku_ack_ident id = {a->ifs->rts_ifs_ident.ifs_pid, a->ifs->rts_ifs_ident.ack_offset};
	KT_ASSERT_EQ(ku_ackentry_clear(&id), 0);   // a acknowledged; b still awaited
	KT_EXPECT_EQ(kn.kn_data, 1);
	ku_ack_stats_t before = ku_ack_stats;
	uint32_t list[] = {0, 65536, 0xffffffffu, 100 /* free */, ia, ia /* again */, ib /* awaited */};
	KT_ASSERT_EQ(release(list, sizeof(list)), 0);
	KT_EXPECT_EQ(ku_ack_stats.freeinval - before.freeinval, 5u);   // 0, 65536, ~0, free 100, ia twice
	KT_EXPECT_EQ(ku_ack_stats.freeawait - before.freeawait, 1u);
	KT_EXPECT_EQ(ku_ack_stats.freed - before.freed, 2u);   // ia and ib, once each
	KT_EXPECT_EQ(ku_ack_stats.calls_freed - before.calls_freed, 1u);
	KT_EXPECT_EQ(kn.kn_data, 0);
	KT_EXPECT_EQ(ku_ack_stats.negcount, before.negcount);
	// The awaited entry is not lost: unbound, it is free again, and its
	// record never acknowledges it later.
	KT_EXPECT_EQ(kuackmem_entry_state(me(), ib), (int)KUACK_FREE);
	KT_EXPECT_EQ(b->ifs->rts_ifs_ident.ack_offset, 0u);
	KT_EXPECT_EQ(ifstate_ack_notify(b->ifs), 0);
	KT_EXPECT_EQ(kuackmem_entry_state(me(), ib), (int)KUACK_FREE);
	// Both come back, each once, from the top of the free list.
	robj *c = add(3), *d = add(4);
	KT_ASSERT_EQ(set_ack_expected(me(), c->ifs), 0);
	KT_ASSERT_EQ(set_ack_expected(me(), d->ifs), 0);
	uint32_t ic = ifstate_ack_index_get(c->ifs), id2 = ifstate_ack_index_get(d->ifs);
	KT_EXPECT_TRUE((ic == ia && id2 == ib) || (ic == ib && id2 == ia));
	robj *e = add(5);
	KT_ASSERT_EQ(set_ack_expected(me(), e->ifs), 0);
	KT_EXPECT_EQ(ifstate_ack_index_get(e->ifs), 65533);
	filt_ackdetach(&kn);
}

KTEST(AckMem, DebugSwitchAndStats)
{
	int v = -1;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "net.ku_acks_debug_enable", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
	    EINVAL);
	v = 5;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "net.ku_acks_debug_enable", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
	    0);
	KT_EXPECT_EQ(ku_acks_debug_enable, 1);
	v = 0;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "net.ku_acks_debug_enable", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
	    0);
	char text[1024];
	size_t len = sizeof(text);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.dump_kuack_stats", text, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_TRUE(strstr(text, "kuack stats are \n 1)ku_acks_req = ") == text);
	KT_EXPECT_TRUE(strstr(text, "12)ku_acks_calls_freed = ") != nullptr);
}

// Exec leaves no area: its table entries go with the old space and its
// 512 KB go back to the kernel map; a new one can be made after.
KTEST(AckMem, ExecLeavesNoArea)
{
	KT_ASSERT_EQ(make_area(), 0);
	uint32_t uva = 1;
	size_t len = sizeof(uva);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "vm.kuackmem", &uva, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(uva, 0xbff7f000u);
	const vm_size_t used = vm_map_used(kernel_map);
	KT_ASSERT_EQ(vmspace_exec(me(), M_WAITOK), 0);
	KT_EXPECT_EQ(proc_needs_ack(me()), 0);
	KT_EXPECT_EQ(vm_map_used(kernel_map), used - KUACK_AREA_SIZE);
	len = sizeof(uva);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "vm.kuackmem", &uva, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(uva, 0u);
	KT_ASSERT_EQ(make_area(), 0);
	KT_EXPECT_EQ(proc_needs_ack(me()), 1);
}

// A peer whose connection is lost is offered again what followed its
// commit point. While shared masks run out that walk stops short: the peer
// keeps its rewalk mark (it would otherwise resume over the records the
// walk missed), and the walk made again at its return hands it every
// record, owing each.
KTEST(PeerReplay, ACatchUpThatFailsIsMadeAgain)
{
	giant_held g;
	setup(1);
	for (int i = 0; i < 3; i++)
		KT_ASSERT_EQ(peer_open(&trio[i], 10, (uint32_t)i), 0);
	robj *o[4];
	for (int i = 0; i < 4; i++)
		o[i] = add(300 + i);
	trio_ack(7);
	standin &s = trio[0];
	const uint32_t n = s.peer.pfe_ifclient->rts_ifcl_num;
	int failed = 0;
	bool reached = false;   // a walk that no injected failure met
	for (int after = 0; after < 64 && !reached; after++) {
		s.peer.pfe_commit_ifstate = o[0]->ifs;
		rts_ifstate_alloc_fail_after = after;
		int e = peer_replay_after_commit(&s.peer);
		reached = rts_ifstate_alloc_fail_after >= 0;
		rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
		if (e != 0) {
			KT_EXPECT_EQ(e, ENOBUFS);
			KT_EXPECT_TRUE((s.peer.pfe_flags & PFE_F_REWALK) != 0);
			failed++;
			KT_EXPECT_EQ(peer_replay_after_commit(&s.peer), 0);
		}
		KT_EXPECT_EQ(s.peer.pfe_flags & PFE_F_REWALK, 0);
		for (robj *r : o) {
			KT_EXPECT_NE(rts_ifstate_ops_per_client(r->ifs, IFS_OP_ADD, n), 0);
			KT_EXPECT_TRUE(owes(r->ifs, &s));
		}
		KT_EXPECT_GE(proxy(&s), 4);   // and the commit records after them
	}
	KT_EXPECT_TRUE(reached);
	KT_EXPECT_GT(failed, 0);
	for (auto &f : trio)
		peer_close(&f);
}
