// Markers with stand-in peers: insertion every 333 appends and the choice
// between SAM and RRM, numbers given back without a backup, acknowledgements
// by forwarding engines and by the backup, refused acknowledgements, the
// backup's timers, and the marker message.
#include "schema/rts_marker.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/netrtsock/kt_rtsock.h"
#include "tests/sys/netrtsock/kt_markers.h"

using namespace ktm;

namespace {

using kta::giant_held;

// Shared by the tests below, each of which starts with setup(). The largest use of objs is six
// rounds of 332 records, 1992 slots.
mpeer fe[4], backup;
kta::robj *objs[4000];

// Zero is the answer for an empty list and also for a list ending in a head marker, whose number
// is 0. Tests that care about the difference look at rts_marker_head or rts_marker_tail.
uint32_t tail_seq() { return rts_marker_tail != nullptr ? rts_marker_tail->seq : 0; }

} // namespace

KTEST(Marker, EveryThirdMarkerIsAnRrmOnceTheLastWasAcknowledged)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open(&backup, PFE_PEER_SLAVE, 0), 0);
	KT_ASSERT_EQ(open(&fe[0], 10, 0), 0);
	// Registration with a backup present forces an RRM.
	KT_ASSERT_NE(rts_marker_tail, nullptr);
	KT_EXPECT_TRUE(rts_marker_is_rrm(rts_marker_tail));
	uint32_t first = tail_seq();
	proxy(&fe[0]);
	// This acknowledgement is what lets the third marker be an RRM. The next test leaves it out
	// and gets a SAM in the same place.
	KT_ASSERT_EQ(ack(&fe[0]), 0);
	// A marker is due at 333 records, so 332 must leave the tail alone and the single record after
	// them must move it.
	add_n(332, objs);
	KT_EXPECT_EQ(tail_seq(), first);   // one short
	add_n(1, objs + 332);
	KT_EXPECT_EQ(tail_seq(), first + 1);
	KT_EXPECT_TRUE(rts_marker_tail->flags & RTS_MARKER_SAM);
	add_n(333, objs + 333);
	KT_EXPECT_EQ(tail_seq(), first + 2);
	KT_EXPECT_TRUE(rts_marker_tail->flags & RTS_MARKER_SAM);
	add_n(333, objs + 666);
	KT_EXPECT_EQ(tail_seq(), first + 3);
	KT_EXPECT_TRUE(rts_marker_is_rrm(rts_marker_tail));
	// The trace block and line come from the record itself, with or
	// without its owner field.
	uint8_t info[8];
	// A filler that is not zero shows whether the two bytes expected to be 0 are really written.
	memset(info, 0xee, sizeof(info));
	KT_EXPECT_EQ(rts_marker_ifstate_info(nullptr, &rts_marker_tail->rts_if.rts_ifs_ident, info), 8);
	// The eight bytes are little-endian: flags in bytes 0 and 1, zero in 2 and 3, the sequence
	// number in 4 to 7.
	KT_EXPECT_EQ(le16dec(info), rts_marker_tail->flags);
	KT_EXPECT_EQ(le16dec(info + 2), 0);
	KT_EXPECT_EQ(le32dec(info + 4), first + 3);
	char line[96], want[96];
	rts_marker_log(&rts_marker_tail->rts_if, "t", line, sizeof(line), 0);
	snprintf(want, sizeof(want), "t MARKER: seqno %u type Resource Release Marker flags %u\n", first + 3,
	    (unsigned)rts_marker_tail->flags);
	KT_EXPECT_STREQ(line, want);
	teardown();
}

KTEST(Marker, DueRrmBecomesSamWhileEveryEngineOwesTheLast)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open(&backup, PFE_PEER_SLAVE, 0), 0);
	KT_ASSERT_EQ(open(&fe[0], 10, 0), 0);
	uint32_t first = tail_seq();
	// 999 records are three intervals of 333. The third marker would be an RRM by the ratio, but
	// the one engine still owes the forced RRM, so all three come out as SAMs.
	add_n(999, objs);   // nobody acknowledged the forced RRM
	KT_EXPECT_EQ(tail_seq(), first + 3);
	KT_EXPECT_EQ(count_markers(RTS_MARKER_SAM), 3);
	teardown();
}

KTEST(Marker, WithoutBackupSamsAreNotInsertedAndNumbersStayDense)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open(&fe[0], 10, 0), 0);
	KT_EXPECT_EQ(rts_marker_seqno, 0u);   // no forced RRM without a backup
	// The 333rd record makes a SAM due, which is dropped for want of a backup and its number given
	// back. The count of records is not restarted by that, so the very next record is due again.
	add_n(333, objs);
	add_n(1, objs + 333);
	KT_EXPECT_EQ(rts_marker_seqno, 0u);
	KT_EXPECT_EQ(count_markers(RTS_MARKER_SAM), 0);
	// The 333rd and 334th records stood for the two SAMs of the ratio, so the 335th brings the
	// RRM. This is why tests without a backup append 335 records for one RRM.
	add_n(1, objs + 334);   // the ratio is reached: an RRM, numbered 1
	KT_EXPECT_EQ(rts_marker_seqno, 1u);
	KT_EXPECT_EQ(tail_seq(), 1u);
	KT_EXPECT_TRUE(rts_marker_is_rrm(rts_marker_tail));
	teardown();
}

KTEST(Marker, NoEngineNoMarker)
{
	giant_held g;
	setup();
	// More than three intervals pass, yet with neither an engine nor a backup connected there is
	// nobody to mark for, and no number is used up.
	add_n(1200, objs);
	KT_EXPECT_EQ(rts_marker_head, nullptr);
	KT_EXPECT_EQ(rts_marker_seqno, 0u);
	teardown();
}

KTEST(Marker, TimerInsertsAfterAppendsAndStaysQuietWhenIdle)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open(&fe[0], 10, 0), 0);
	rts_markers_before_rr_marker = 2;   // the next due marker is an RRM
	// Five records are far short of 333, so the marker seen below can come from the timer alone.
	add_n(5, objs);
	rts_restart_marker_timer();
	kta::run_ticks(hz / 10);
	KT_EXPECT_EQ(tail_seq(), 1u);
	// The number is compared as well as the list, because a marker tried and dropped could
	// otherwise leave a gap that the list does not show.
	uint32_t seq = rts_marker_seqno;
	kta::run_ticks(hz);   // idle: no SAM without a backup, no more RRMs
	KT_EXPECT_EQ(rts_marker_seqno, seq);
	teardown();
}

KTEST(Marker, EngineAckTwoAheadReleasesBothIntervals)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open(&fe[0], 10, 0), 0);
	KT_ASSERT_EQ(open(&fe[1], 10, 1), 0);
	// A newly connected engine stands on the head marker, number 0. Acknowledgements are measured
	// from this position.
	rts_marker *start = fe[0].s.peer.pfe_cm_marker;
	KT_ASSERT_NE(start, nullptr);
	KT_EXPECT_EQ(start->seq, 0u);
	add_n(335, objs);          // RRM 1
	proxy(&fe[1]);
	// Were RRM 1 still owed by both engines, the next one due would become a SAM and, with no
	// backup, not be inserted at all.
	KT_ASSERT_EQ(ack(&fe[1]), 0);   // an engine past RRM 1 lets the next RRM come
	add_n(335, objs + 335);    // RRM 2
	KT_ASSERT_EQ(tail_seq(), 2u);
	proxy(&fe[0]);
	proxy(&fe[1]);
	KT_EXPECT_TRUE(kta::owes(objs[0]->ifs, &fe[0].s));
	KT_ASSERT_EQ(fe[0].rrm_seq, 2u);
	// The engine moves from 0 straight to 2, so records 0 to 334 before RRM 1 and 335 to 669
	// before RRM 2 must both be released by this one call.
	KT_ASSERT_EQ(ack(&fe[0]), 0);
	KT_EXPECT_EQ(fe[0].s.peer.pfe_cm_marker->seq, 2u);
	KT_EXPECT_FALSE(kta::owes(objs[0]->ifs, &fe[0].s));
	KT_EXPECT_FALSE(kta::owes(objs[669]->ifs, &fe[0].s));
	// The other engine has acknowledged RRM 1 and no more, so it has let go of the first interval
	// and still owes the second.
	KT_EXPECT_FALSE(kta::owes(objs[0]->ifs, &fe[1].s));
	KT_EXPECT_TRUE(kta::owes(objs[669]->ifs, &fe[1].s));
	// The last owed engine frees the deleted records.
	for (int i = 0; i < 10; i++)
		kta::del(objs[i]);
	proxy(&fe[0]);
	proxy(&fe[1]);
	KT_EXPECT_EQ(kta::freed, 0);
	KT_ASSERT_EQ(ack(&fe[1]), 0);
	KT_EXPECT_EQ(kta::freed, 0);   // fe[0] owes the deletes behind RRM 2
	add_n(335, objs + 670);        // RRM 3 after the deletes
	proxy(&fe[0]);
	proxy(&fe[1]);
	KT_ASSERT_EQ(ack(&fe[0]), 0);
	// With fe[0] already past RRM 3, this is the last debt on the ten deleted records, and they
	// are freed here, once each.
	KT_ASSERT_EQ(ack(&fe[1]), 0);
	KT_EXPECT_EQ(kta::freed, 10);
	KT_EXPECT_EQ(kta::freed_twice, 0);
	// Nobody stands on the head marker any more: it has left the list.
	KT_EXPECT_NE(rts_marker_head->seq, 0u);
	teardown();
}

KTEST(Marker, BadEngineAcksAreRefusedAndCounted)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open(&backup, PFE_PEER_SLAVE, 0), 0);
	KT_ASSERT_EQ(open(&fe[0], 10, 0), 0);
	proxy(&fe[0]);
	KT_ASSERT_EQ(ack(&fe[0]), 0);     // the forced RRM
	// Both connections forced an RRM, so r1 is 2, and the markers below follow as r2 = 3 and sam =
	// 4.
	uint32_t r1 = fe[0].rrm_seq;
	// Setting the count to 2 makes the next marker due an RRM after a single interval, in place of
	// two SAMs first.
	rts_markers_before_rr_marker = 2;
	add_n(333, objs);                 // RRM r1 + 1
	proxy(&fe[0]);
	uint32_t r2 = fe[0].rrm_seq;
	KT_ASSERT_EQ(r2, r1 + 1);
	add_n(333, objs + 333);           // SAM r1 + 2
	KT_ASSERT_TRUE(rts_marker_tail->flags & RTS_MARKER_SAM);
	uint32_t sam = tail_seq();
	struct {
		const char *what;
		uint32_t cookie, seq;
		int error;
	} cases[] = {
		{"unknown cookie", 0x7fff0000u, r2, ENOENT},
		{"cookie zero", 0, r2, ENOENT},
		{"older than the next RRM", r1, r1, ESTALE},
		{"cookie names another marker", r1, r2, ESTALE},
		{"number not in the list", r2, r2 + 50, ENOENT},
		{"a SAM", sam, sam, ENOENT},   // only RRMs are acknowledged
		{"a proposal's cookie", rts_cp(fe[0].s.peer.pfe_commit_proposal_ifstate)->cookie, r2, EINVAL},
	};
	uint32_t refused = 0;
	int freed = kta::freed;
	for (auto &c : cases) {
		// Which of the three counters takes a refusal depends on the case, so their sum is
		// compared. A refusal that no counter noticed would fail the check after the call.
		uint32_t before = fe[0].s.peer.pfe_marker_refused + rts_cp_ack_stats.unknown_cookie +
		    rts_cp_ack_stats.foreign_cookie;
		int error = rts_pfe_ack_handler(&fe[0].s.peer, c.cookie, c.seq);
		KT_EXPECT_EQ(error, c.error);
		KT_EXPECT_GT(fe[0].s.peer.pfe_marker_refused + rts_cp_ack_stats.unknown_cookie +
		        rts_cp_ack_stats.foreign_cookie,
		    before);
		// A refused acknowledgement must leave the engine where it stood. Had it moved, the
		// following cases would be tested from another position.
		KT_EXPECT_EQ(fe[0].s.peer.pfe_cm_marker->seq, r1);
		refused++;
	}
	KT_EXPECT_EQ(kta::freed, freed);
	// The right acknowledgement still goes through, once.
	KT_EXPECT_EQ(rts_pfe_ack_handler(&fe[0].s.peer, r2, r2), 0);
	KT_EXPECT_EQ(fe[0].s.peer.pfe_cm_marker->seq, r2);
	// The same pair is refused the second time, as the engine now stands on r2 itself. Accepting
	// it again would risk releasing records twice.
	KT_EXPECT_NE(rts_pfe_ack_handler(&fe[0].s.peer, r2, r2), 0);
	KT_EXPECT_EQ(kta::freed_twice, 0);
	KT_EXPECT_EQ(refused, sizeof(cases) / sizeof(cases[0]));
	teardown();
}

// The backup acknowledges in two steps: seen marks the records up to a marker, and the later
// resource acknowledgement of an RRM ends the debt. The test holds the two apart by checking both
// states after each step.
KTEST(Marker, BackupSeenAckMarksEverythingBetweenAndRrmAckReleases)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open(&backup, PFE_PEER_SLAVE, 0), 0);
	add_n(5, objs);
	// The backup alone: a SAM is due after 333 records.
	add_n(328, objs + 5);
	KT_ASSERT_TRUE(rts_marker_tail->flags & RTS_MARKER_SAM);
	proxy(&backup);
	KT_EXPECT_TRUE(kta::owes(objs[0]->ifs, &backup.s));
	KT_EXPECT_FALSE(rts_slave_has_seen(objs[0]->ifs));
	KT_ASSERT_EQ(ack_seen(&backup), 0);
	KT_EXPECT_TRUE(rts_slave_has_seen(objs[0]->ifs));
	KT_EXPECT_TRUE(rts_slave_has_seen(objs[332]->ifs));
	KT_EXPECT_TRUE(kta::owes(objs[0]->ifs, &backup.s));   // seen is not programmed
	KT_ASSERT_EQ(backup.s.peer.pfe_seen_marker->seq, backup.any_seq);
	// A resource acknowledgement of the forced RRM releases nothing after it.
	KT_ASSERT_NE(backup.rrm_seq, 0u);
	// The forced RRM lies before the first of the appended records, so acknowledging it is valid
	// but leaves their debt in place.
	KT_ASSERT_EQ(ack_resource(&backup), 0);
	KT_EXPECT_TRUE(kta::owes(objs[0]->ifs, &backup.s));
	rts_markers_before_rr_marker = 2;
	// The seen marker was a SAM, which cannot release anything, so an RRM has to follow the 666
	// records before the backup can let them go.
	add_n(333, objs + 333);   // an RRM after everything
	proxy(&backup);
	KT_ASSERT_TRUE(rts_marker_is_rrm(rts_marker_tail));
	KT_ASSERT_EQ(ack_resource(&backup), 0);
	KT_EXPECT_FALSE(kta::owes(objs[0]->ifs, &backup.s));
	KT_EXPECT_FALSE(kta::owes(objs[665]->ifs, &backup.s));
	// Old and head-marker acknowledgements are refused.
	rts_marker *cm = backup.s.peer.pfe_cm_marker;
	KT_EXPECT_NE(rts_slave_ack_handler(&backup.s.peer, 0, 1, 1, 1), 0);
	KT_EXPECT_NE(rts_slave_ack_handler(&backup.s.peer, 0, 0, 1, 1), 0);
	// Both refusals must leave the backup's position untouched, since it decides which interval
	// the next acknowledgement releases.
	KT_EXPECT_EQ(backup.s.peer.pfe_cm_marker, cm);
	teardown();
}

KTEST(Marker, SilentBackupIsClosedAfterTheRrmWindow)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open(&backup, PFE_PEER_SLAVE, 0), 0);
	proxy(&backup);   // sent the forced RRM: the timers run
	// The seen acknowledgement is given, so that the missing resource acknowledgement is the one
	// thing left to run out.
	KT_ASSERT_EQ(ack_seen(&backup), 0);
	// Cleared here so that a reason found later was set while the clock ran.
	backup.s.peer.pfe_close_reason = 0;
	kta::run_ticks(300 * hz);
	KT_EXPECT_EQ(backup.s.peer.pfe_close_reason, 0);
	// 300 seconds pass without a close and 61 more bring it, so the window ends between 300 and
	// 361 seconds.
	kta::run_ticks(61 * hz);
	KT_EXPECT_EQ(backup.s.peer.pfe_close_reason, 10);
	teardown();
}

KTEST(Marker, LateEngineKeepsTheBackupConnected)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open(&fe[0], 10, 0), 0);
	// The order matters: the backup comes second, so the RRM it forces is placed after the engine
	// has joined and is owed by both.
	KT_ASSERT_EQ(open(&backup, PFE_PEER_SLAVE, 0), 0);   // forces an RRM both owe
	proxy(&fe[0]);
	proxy(&backup);
	KT_ASSERT_EQ(ack_seen(&backup), 0);
	// The same 361 seconds that close a silent backup in the test before. Here the engine is late
	// too, so the backup stays and its timer is still pending.
	kta::run_ticks(361 * hz);   // the engine owes the RRM as well
	KT_EXPECT_EQ(backup.s.peer.pfe_close_reason, 0);
	KT_EXPECT_TRUE(callout_pending(&slave_resource_ack_recv_timeout_marker[0]));
	teardown();
}

KTEST(Marker, SysctlsClampAndStats)
{
	giant_held g;
	setup();
	// Values out of range are accepted and pulled to the nearest bound, not refused: a timeout of
	// 1 reads back as 5 and one of 5000 as 1000.
	struct {
		const char *name;
		uint32_t set, want;
	} cases[] = {
		{"net.rts_marker_timeout_ms", 1, 5},
		{"net.rts_marker_timeout_ms", 5000, 1000},
		{"net.rts_marker_RRM_SAM_ratio", 0, 1},
		{"net.rts_marker_RRM_SAM_ratio", 11, 10},
		{"net.rts_marker_max_ifs", 3, 10},
		{"net.rts_marker_max_ifs", 20000, 10000},
	};
	// Giant is dropped around the sysctl calls and taken again for teardown and at the end, so
	// that the lock is back in the state in which g left it.
	mtx_unlock(&Giant);
	for (auto &c : cases) {
		uint32_t v = c.set, out = 0;
		size_t len = sizeof(out);
		KT_EXPECT_EQ(kernel_sysctlbyname(curthread, c.name, nullptr, nullptr, &v, sizeof(v), nullptr, 0), 0);
		KT_EXPECT_EQ(kernel_sysctlbyname(curthread, c.name, &out, &len, nullptr, 0, nullptr, 0), 0);
		KT_EXPECT_EQ(out, c.want);
	}
	char text[256] = {};
	// One byte less than the buffer, so the zero fill leaves a terminator for strstr whatever
	// length is written.
	size_t len = sizeof(text) - 1;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "net.marker_ifstate_stats", text, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_NE(strstr(text, "Number of RRMs"), nullptr);
	mtx_lock(&Giant);
	teardown();
	mtx_unlock(&Giant);
	// The earlier call stored the length of its text here, so the full size is set again before
	// the next one.
	len = sizeof(text);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "net.marker_ifstate_stats", text, &len, nullptr, 0, nullptr, 0),
	    EOPNOTSUPP);
	mtx_lock(&Giant);
}

KTEST(MarkerMsg, IdrImageOfAMarker)
{
	rts_marker_msg_rec m = {};
	m.hdr.version = 99;
	m.hdr.type = 102;
	m.hdr.op = 1;
	// The bytes of each value differ, so a field at a wrong offset, cut short or swapped cannot
	// pass by chance.
	m.cookie = 0x1122334455667788ull;
	m.seq = 0xa1a2a3a4;
	m.sync_val = 0xb1b2b3b4;
	m.flags = 2;
	uint8_t buf[64] = {};
	KT_ASSERT_EQ(idr_encode_rts_marker_msg_0(&m, buf, sizeof(buf)), (uint32_t)48);
	uint32_t seq, sync;
	uint64_t cookie;
	// Copied out with memcpy because offset 28 is not aligned for an 8-byte read.
	memcpy(&cookie, buf + 28, 8);
	memcpy(&seq, buf + 36, 4);
	memcpy(&sync, buf + 40, 4);
	KT_EXPECT_EQ(cookie, m.cookie);
	KT_EXPECT_EQ(seq, m.seq);
	KT_EXPECT_EQ(sync, m.sync_val);
	KT_EXPECT_EQ(buf[44], 2);
	// The flags take one byte at 44, and three zero bytes fill the image up to its 48.
	KT_EXPECT_EQ(buf[45] | buf[46] | buf[47], 0);
}

KTEST(MarkerMsg, BackupInjectsTheMastersMarkers)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open(&fe[0], 10, 0), 0);
	rts_marker_msg_rec m = {};
	m.hdr.op = 1;
	m.seq = 77;
	m.cookie = 0xdead0000beefull;
	// The master of the global chassis takes no marker messages.
	KT_EXPECT_EQ(rts_markermproc(&m, nullptr, nullptr), EOPNOTSUPP);
	rts_re_roles = {0, 0, 1, 0};
	// Number 0 belongs to the head marker, so a message carrying it is refused even in the role
	// that takes markers.
	m.seq = 0;
	KT_EXPECT_EQ(rts_markermproc(&m, nullptr, nullptr), EINVAL);
	m.seq = 77;
	KT_ASSERT_EQ(rts_markermproc(&m, nullptr, nullptr), 0);
	KT_ASSERT_NE(rts_marker_tail, nullptr);
	KT_EXPECT_EQ(rts_marker_tail->seq, 77u);
	// The low part of the cookie is what remains: 0xdead0000beef leaves 0xbeef.
	KT_EXPECT_EQ(rts_marker_tail->remote, 0xbeefu);
	KT_EXPECT_TRUE(rts_marker_is_rrm(rts_marker_tail));
	// The injected marker brings its own number, and the local counter follows it in place of
	// counting up from 0.
	KT_EXPECT_EQ(rts_marker_seqno, 77u);
	m.hdr.op = 2;
	KT_EXPECT_EQ(rts_markermproc(&m, nullptr, nullptr), EOPNOTSUPP);
	// Delete-all keeps the markers during an upgrade.
	m.hdr.op = 7;
	rts_upgrade_state = 100;
	KT_EXPECT_EQ(rts_markermproc(&m, nullptr, nullptr), 0);
	KT_EXPECT_NE(rts_marker_head, nullptr);
	rts_upgrade_state = 0;
	KT_EXPECT_EQ(rts_markermproc(&m, nullptr, nullptr), 0);
	KT_EXPECT_EQ(rts_marker_head, nullptr);
	// The engine's position has to go together with the list, or it would still point at a marker
	// that was removed.
	KT_EXPECT_EQ(fe[0].s.peer.pfe_cm_marker, nullptr);
	teardown();
}

KTEST(Marker, SequenceNumbersWrapToOne)
{
	giant_held g;
	setup();
	rts_marker_seqno = 0xfffffffeu;
	KT_EXPECT_EQ(rts_marker_get_next_seqno(), 0xffffffffu);
	// The counter steps over 0 when it wraps, because 0 is the head marker's number.
	KT_EXPECT_EQ(rts_marker_get_next_seqno(), 1u);
	KT_ASSERT_EQ(open(&fe[0], 10, 0), 0);
	rts_marker_seqno = 0xfffffff0u;
	rts_markers_before_rr_marker = 2;
	add_n(333, objs);
	KT_EXPECT_EQ(tail_seq(), 0xfffffff1u);
	KT_EXPECT_EQ(rts_marker_seqno_wrapped, 0);   // the head marker is 0: no wrap
	rts_marker_seqno = 0xffffffffu;
	rts_markers_before_rr_marker = 2;
	// The engine has not acknowledged the RRM before this one, which would normally turn it into a
	// SAM, and a SAM is dropped without a backup. The raised count lets the RRM through.
	rts_ifstates_since_last_rrm = 1000;
	add_n(333, objs + 333);
	KT_EXPECT_EQ(tail_seq(), 1u);
	// The new number 1 follows 0xfffffff1 in the list, which is a real wrap, unlike the step from
	// 0 above.
	KT_EXPECT_EQ(rts_marker_seqno_wrapped, 1);
	teardown();
}

KTEST(Marker, ForwardedAckIsTheRrmBeforeTheEnginesOwn)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open(&backup, PFE_PEER_SLAVE, 0), 0);   // forces RRM 1
	KT_ASSERT_EQ(open(&fe[0], 10, 0), 0);                // forces RRM 2
	// The engine still owes RRM 2, so the count is raised to get RRM 3 regardless of that debt.
	rts_ifstates_since_last_rrm = 1000;
	rts_markers_before_rr_marker = 2;
	add_n(333, objs);                                     // RRM 3
	KT_ASSERT_EQ(tail_seq(), 3u);
	KT_ASSERT_TRUE(rts_marker_is_rrm(rts_marker_tail));
	proxy(&backup);
	proxy(&fe[0]);
	KT_ASSERT_EQ(ack(&fe[0]), 0);
	rts_commit_proposal *cp = rts_cp(fe[0].s.peer.pfe_commit_proposal_ifstate);
	// The acknowledgement leaves the engine's marker in slot 0 of its proposal. Slot 1 holds the
	// marker forwarded last, which the update below fills.
	KT_ASSERT_EQ(cp->marker_ref[0], static_cast<void *>(rts_marker_tail));
	KT_EXPECT_TRUE(cp->flags & RTS_COMMIT_ADVANCE_MARKER);
	KT_EXPECT_EQ(rts_marker_has_slave_seen_rrm(0, 3, 0, rts_marker_tail), 1);
	KT_EXPECT_EQ(rts_marker_has_slave_seen_rrm(0, 2, 0, rts_marker_tail), 0);   // number and marker differ
	KT_EXPECT_EQ(rts_marker_has_slave_seen_rrm(0, 2, RTS_CP_MARKER, nullptr), 1);
	KT_EXPECT_EQ(rts_marker_has_slave_seen_rrm(0, 5, 0, nullptr), 0);
	// The engine's own RRM is never forwarded: the one before it is.
	KT_ASSERT_EQ(rts_update_last_fwd_marker_ack(cp), 1);
	KT_EXPECT_EQ(static_cast<rts_marker *>(cp->marker_ref[1])->seq, 2u);
	// RRM 2 is already recorded as forwarded and the engine has not moved on, so a second call
	// finds nothing new to send.
	KT_EXPECT_EQ(rts_update_last_fwd_marker_ack(cp), 0);
	teardown();
}

KTEST(Marker, BackupAppliesAnEnginesForwardedAck)
{
	giant_held g;
	setup();
	rts_re_roles = {0, 0, 1, 0};
	KT_ASSERT_EQ(open(&fe[0], 10, 0), 0);   // the mirrored engine
	rts_marker_msg_rec m = {};
	m.hdr.op = 1;
	m.seq = 10;
	KT_ASSERT_EQ(rts_markermproc(&m, nullptr, nullptr), 0);
	add_n(5, objs);
	m.seq = 11;
	KT_ASSERT_EQ(rts_markermproc(&m, nullptr, nullptr), 0);
	proxy(&fe[0]);
	// Debts are looked at just when client acknowledgements are enabled, while the engine's marker
	// position is checked in both settings.
	bool acks = rts_ifs_client_ack_enabled != 0;
	if (acks)
		KT_EXPECT_TRUE(kta::owes(objs[0]->ifs, &fe[0].s));
	// Number 11 lies behind the five records and 10 before them, so applying 11 has to end the
	// engine's debt for them.
	KT_ASSERT_EQ(rts_ifstate_pfe_marker_ack_update_to_slave(&fe[0].s.peer, 11), 0);
	KT_EXPECT_EQ(fe[0].s.peer.pfe_cm_marker->seq, 11u);
	if (acks)
		KT_EXPECT_FALSE(kta::owes(objs[0]->ifs, &fe[0].s));
	m.seq = 12;
	KT_ASSERT_EQ(rts_markermproc(&m, nullptr, nullptr), 0);
	KT_EXPECT_EQ(rts_ifstate_pfe_marker_ack_update_to_slave(&fe[0].s.peer, 10), ESTALE);
	KT_EXPECT_EQ(rts_ifstate_pfe_marker_ack_update_to_slave(&fe[0].s.peer, 40), ENOENT);
	// Neither the older number nor the one absent from the list may move the engine off 11.
	KT_EXPECT_EQ(fe[0].s.peer.pfe_cm_marker->seq, 11u);
	teardown();
}

namespace {
// The hook is a plain function with no argument for test state, so its results are kept in these
// variables.
uint32_t done_seq, done_sync;
int done_calls;
void record_done(struct rts_marker *m, uint32_t sync)
{
	done_calls++;
	done_seq = m->seq;
	done_sync = sync;
}
} // namespace

KTEST(MarkerMsg, InjectedMarkerCompletesOnceEveryLocalEngineHasIt)
{
	giant_held g;
	setup();
	rts_re_roles = {0, 0, 1, 0};
	ksync_substruct_alldone_hook = record_done;
	// The variables outlive a test, so the count is set back before the first marker can complete.
	done_calls = 0;
	KT_ASSERT_EQ(open(&fe[0], 10, 0), 0);
	KT_ASSERT_EQ(open(&fe[1], 10, 1), 0);
	rts_marker_msg_rec m = {};
	m.hdr.op = 1;
	m.seq = 31;
	m.sync_val = 4;
	// Both engines are connected before the marker is injected, so both count towards its
	// completion. One acknowledgement must therefore leave the hook uncalled, and the second calls
	// it once.
	KT_ASSERT_EQ(rts_markermproc(&m, nullptr, nullptr), 0);
	proxy(&fe[0]);
	KT_ASSERT_EQ(ack(&fe[0]), 0);
	KT_EXPECT_EQ(done_calls, 0);   // fe[1] has not had it
	proxy(&fe[1]);
	KT_ASSERT_EQ(ack(&fe[1]), 0);
	KT_EXPECT_EQ(done_calls, 1);
	KT_EXPECT_EQ(done_seq, 31u);
	KT_EXPECT_EQ(done_sync, 4u);   // the backup passes the master's value on
	// The hook is global and would go on pointing at this test's function in later ones.
	ksync_substruct_alldone_hook = nullptr;
	teardown();
	KT_EXPECT_EQ(done_calls, 1);
}

KTEST(Marker, OutOfMemoryLeavesNoMarkerAndNoGap)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open(&fe[0], 10, 0), 0);
	uint32_t seq = rts_marker_seqno;
	rts_marker *tail = rts_marker_tail;
	rts_ifstate_alloc_fail_after = 0;   // its ack mask cannot be had
	rts_marker_register_callback(0, 0, 0, 1, nullptr, 0, 1);
	// The failure is switched off before anything else runs, so that the checks and the later
	// insertions are not hit by it.
	rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
	KT_EXPECT_EQ(rts_marker_tail, tail);
	KT_EXPECT_EQ(rts_marker_seqno, seq);
	// Each round moves the failure one allocation further. Either the marker is missing and the
	// number unchanged, or it is in the list with the next number.
	for (int after = 1; after < 6; after++) {   // the chain's own masks
		rts_ifstate_alloc_fail_after = after;
		rts_marker_register_callback(0, 0, 0, 1, nullptr, 0, 1);
		rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
		if (rts_marker_tail != tail) {
			KT_EXPECT_EQ(rts_marker_tail->seq, seq + 1);   // inserted after all: no number skipped
			break;
		}
		KT_EXPECT_EQ(rts_marker_seqno, seq);
	}
	rts_marker_register_callback(0, 0, 0, 1, nullptr, 0, 1);
	KT_EXPECT_EQ(rts_marker_tail->seq, rts_marker_seqno);
	teardown();
}

// A due marker that cannot be had is logged once and made at the timer's
// next run, with the number it would have had: the counts that made it
// due stand, whichever allocation failed.
KTEST(Marker, ADueMarkerThatCannotBeHadIsMadeAtTheTimer)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open(&backup, PFE_PEER_SLAVE, 0), 0);
	KT_ASSERT_EQ(open(&fe[0], 10, 0), 0);
	int fd = kt_klog_open();
	int refused = 0;
	for (int after = 0; after < 6; after++) {
		// One record short of an interval, so no marker comes from the appends and the direct call
		// below is what meets the failure. Each round uses its own 332 slots of objs.
		add_n(332, objs + 332 * after);
		const uint32_t seq = rts_marker_seqno, due = rts_ifstates_since_last_marker;
		KT_ASSERT_TRUE(due > 0);
		rts_marker *tail = rts_marker_tail;
		// The log position before the attempt, so that a message left by an earlier round does not
		// count for this one.
		u_int logged = msgbufp->write_seq;
		rts_ifstate_alloc_fail_after = after;
		rts_marker_register_callback(0, 0, 0, 1, nullptr, 0, 0);
		rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
		if (rts_marker_tail == tail) {
			refused++;
			KT_EXPECT_EQ(rts_marker_seqno, seq);
			// Were the count cleared by the failed attempt, the timer would find nothing due and
			// the marker would be lost.
			KT_EXPECT_EQ(rts_ifstates_since_last_marker, due);
			KT_EXPECT_TRUE(kt_rts_logged(logged, "no memory for marker"));
			rts_restart_marker_timer();
			kta::run_ticks(hz / 10);
			KT_ASSERT_TRUE(rts_marker_tail != tail);
		}
		// Holds on both paths: the retried marker gets the number the refused one would have had,
		// and the count starts again from 0.
		KT_EXPECT_EQ(rts_marker_tail->seq, seq + 1);
		KT_EXPECT_EQ(rts_ifstates_since_last_marker, 0u);
	}
	// If no round had hit a failing allocation, the retry would not have been tested at all.
	KT_EXPECT_GT(refused, 0);
	kt_klog_close(fd);
	teardown();
}

// An engine whose head marker cannot be had is refused at its connection:
// standing on no marker, every acknowledgement it sent would be refused.
KTEST(Marker, AnEngineWithoutItsHeadMarkerIsRefused)
{
	giant_held g;
	setup();
	int refused = 0, stands = 0;
	// The failure moves one allocation further each time until the connection succeeds, so each
	// allocation failure before that point is tried once.
	for (int after = 0; after < 24 && stands == 0; after++) {
		rts_ifstate_alloc_fail_after = after;
		int e = open(&fe[0], 10, 0);
		rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
		if (e == 0) {
			KT_EXPECT_TRUE(fe[0].s.peer.pfe_cm_marker != nullptr);
			stands++;
		} else {
			KT_EXPECT_TRUE(e == ENOBUFS || e == ENOMEM);
			KT_EXPECT_TRUE(fe[0].s.peer.pfe_cm_marker == nullptr);
			// A refused peer must be gone from the table. The same fe[0] is opened again in the
			// next round, and a leftover entry would still name it.
			for (pfe_peer_t *p : pfe_peers)
				KT_EXPECT_TRUE(p != &fe[0].s.peer);
			refused++;
		}
		// Closed after a refusal as well as after a success, so that the next round or teardown
		// starts from a closed peer.
		kta::peer_close(&fe[0].s);
	}
	KT_EXPECT_GT(refused, 0);
	// A run of refusals alone would also pass the checks in the loop, so one connection must have
	// succeeded.
	KT_EXPECT_GT(stands, 0);
	teardown();
}

KTEST(MarkerMsg, TlvFieldLengths)
{
	struct {
		uint32_t id, len;
		int ok;
	} cases[] = {
		{2, 8, 1}, {2, 4, 0},   // the cookie wants all 8 bytes
		{3, 4, 1}, {3, 2, 0}, {4, 2, 0},
		{5, 1, 1}, {5, 4, 1}, {5, 0, 0},   // the flags take the first byte
	};
	for (auto &c : cases) {
		uint8_t buf[32] = {};
		// A field is a 4-byte id, a 4-byte length and then the value, so the value starts at byte
		// 8.
		memcpy(buf, &c.id, 4);
		memcpy(buf + 4, &c.len, 4);
		buf[8] = 0x02;
		rts_marker_msg_rec rec = {};
		rts_marker_msg_map map = {};
		// The value is padded to a multiple of 4 in the size passed on: a length of 1 gives 8 + 4
		// = 12 bytes, and a length of 0 gives 8. A short field is thus refused for its stated
		// length, not for a truncated buffer.
		int32_t r = tlv_decode_rts_marker_msg_0(&rec, &map, buf, 8 + ((c.len + 3) & ~3u), nullptr, nullptr);
		if (c.ok) {
			KT_EXPECT_GT(r, -1);
			// With length 4 the flags still come from the first byte, 0x02, and the three bytes
			// after it do not count.
			if (c.id == 5)
				KT_EXPECT_EQ(rec.flags, 2);
		} else {
			KT_EXPECT_EQ(r, -1);
		}
	}
}
