// Selective acknowledgements: the blocks this end reports for data held
// out of order, and the scoreboard of holes the peer's blocks leave, which
// decides what is resent during recovery.
#include "sys/netinet/tcp/tcp_var.h"

#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"

// Keeps both sides of selective acknowledgement. For receiving, tcp_update_sack_list maintains the
// blocks to report, newest first. For sending, tcp_sack_doack turns the peer's blocks into an
// ordered list of holes between snd_una and snd_fack; tcp_sack_output picks the next hole to
// resend and tcp_sack_adjust moves snd_nxt past data the peer holds. sackhint_bytes_rexmit caches
// the sum of rxmit minus start over the holes, so code that alters a hole must correct it too.
int tcp_sack_maxholes = 128;
int tcp_sack_globalmaxholes = 65536;
int tcp_sack_globalholes;

namespace {

uma_zone_t sack_hole_zone;

uma_zone_t hole_zone(void)
{
	if (sack_hole_zone == nullptr)
		sack_hole_zone = uma_zcreate("sackhole", sizeof(struct sackhole), nullptr, nullptr, nullptr, nullptr,
		    UMA_ALIGN_PTR, UMAZ_NOFREE);
	return sack_hole_zone;
}

// snd_holes_tail is the address of the last hole's next field, so stepping back by that field's
// offset gives the hole. With an empty list it would point into the tcpcb, hence the test.
struct sackhole *last_hole(struct tcpcb *tp)
{
	if (tp->snd_holes == nullptr)
		return nullptr;
	return reinterpret_cast<struct sackhole *>(reinterpret_cast<char *>(tp->snd_holes_tail) -
	    offsetof(struct sackhole, next));
}

struct sackhole *prev_hole(struct tcpcb *tp, struct sackhole *h)
{
	if (h->prevp == &tp->snd_holes)
		return nullptr;
	return reinterpret_cast<struct sackhole *>(reinterpret_cast<char *>(h->prevp) - offsetof(struct sackhole, next));
}

} // namespace

void tcp_clean_sackreport(struct tcpcb *tp)
{
	tp->rcv_numsacks = 0;
	for (int i = 0; i < TCP_MAX_SACK; i++)
		tp->sackblks[i] = {};
}

// Merges the new range with the blocks it touches. With rcv_nxt 1000 and blocks 2000-2500 and
// 3000-3500, adding 2500-3000 leaves the single block 2000-3500.
void tcp_update_sack_list(struct tcpcb *tp, tcp_seq start, tcp_seq end)
{
	struct sackblk head = { start, end }, saved[TCP_MAX_SACK];
	int n = 0;
	for (int i = 0; i < tp->rcv_numsacks && i < TCP_MAX_SACK; i++) {
		tcp_seq s = tp->sackblks[i].start, e = tp->sackblks[i].end;
		// Empty blocks, and blocks the cumulative acknowledgement has reached, are dropped.
		if (SEQ_GEQ(s, e) || SEQ_LEQ(s, tp->rcv_nxt))
			continue;
		if (SEQ_LEQ(head.start, e) && SEQ_GEQ(head.end, s)) {
			if (SEQ_GT(head.start, s))
				head.start = s;
			if (SEQ_LT(head.end, e))
				head.end = e;
		} else {
			saved[n++] = tp->sackblks[i];
		}
	}
	int j = 0;
	// The newest block goes first, as RFC 2018 asks, and pushes out the last one if the table is
	// full. A range starting at or below rcv_nxt is not reported.
	if (SEQ_GT(head.start, tp->rcv_nxt)) {
		tp->sackblks[j++] = head;
		if (n == TCP_MAX_SACK)
			n--;
	}
	for (int i = 0; i < n; i++)
		tp->sackblks[j++] = saved[i];
	tp->rcv_numsacks = j;
	for (; j < TCP_MAX_SACK; j++)
		tp->sackblks[j] = {};
}

// Links a hole behind after, or at the tail when after is null. Returns null at either limit or
// without memory, and callers must then leave the scoreboard consistent.
struct sackhole *tcp_sackhole_insert(struct tcpcb *tp, tcp_seq start, tcp_seq end, struct sackhole *after)
{
	if (tp->snd_numholes >= tcp_sack_maxholes || tcp_sack_globalholes >= tcp_sack_globalmaxholes) {
		tcpstat.c[TCPS_SACK_SBOVERFLOW]++;
		return nullptr;
	}
	auto *h = static_cast<struct sackhole *>(uma_zalloc(hole_zone(), M_NOWAIT));
	if (h == nullptr)
		return nullptr;
	h->start = start;
	h->end = end;
	h->rxmit = start;
	// On an empty list the tail must point at the head pointer, or the append below would write
	// through a stale address.
	if (tp->snd_holes == nullptr)
		tp->snd_holes_tail = &tp->snd_holes;
	struct sackhole **pp = after != nullptr ? &after->next : tp->snd_holes_tail;
	h->next = *pp;
	h->prevp = pp;
	if (*pp != nullptr)
		(*pp)->prevp = &h->next;
	else
		tp->snd_holes_tail = &h->next;
	*pp = h;
	tp->snd_numholes++;
	tcp_sack_globalholes++;
	if (tp->sackhint_nexthole == nullptr)
		tp->sackhint_nexthole = h;
	return h;
}

// Leaves sackhint_bytes_rexmit alone: the caller subtracts the hole's share beforehand, or resets
// the sum as tcp_free_sackholes does.
void tcp_sackhole_remove(struct tcpcb *tp, struct sackhole *h)
{
	if (tp->sackhint_nexthole == h)
		tp->sackhint_nexthole = h->next;
	if (h->next != nullptr)
		h->next->prevp = h->prevp;
	else
		tp->snd_holes_tail = h->prevp;
	*h->prevp = h->next;
	uma_zfree(hole_zone(), h);
	tp->snd_numholes--;
	tcp_sack_globalholes--;
}

void tcp_free_sackholes(struct tcpcb *tp)
{
	while (tp->snd_holes != nullptr)
		tcp_sackhole_remove(tp, tp->snd_holes);
	tp->sackhint_bytes_rexmit = 0;
	tp->sackhint_nexthole = nullptr;
}

// Returns true when the acknowledgement shows the peer holds data not reported before.
bool tcp_sack_doack(struct tcpcb *tp, const struct tcp_rcvd_opts *to, tcp_seq ack)
{
	struct sackblk blocks[TCP_MAX_SACK + 1];
	const bool had_holes = tp->snd_holes != nullptr;
	int n = 0;
	// The cumulative acknowledgement is treated as one more block, so the walk below clears the
	// holes it covers.
	if (SEQ_LT(tp->snd_una, ack) && tp->snd_holes != nullptr)
		blocks[n++] = { tp->snd_una, ack };
	for (int i = 0; i < to->nsacks && to->sacks != nullptr && i < 4; i++) {
		struct sackblk b = { be32dec(to->sacks + 8 * i), be32dec(to->sacks + 8 * i + 4) };
		// Keeps non-empty blocks that start above the acknowledgement and end no later than
		// snd_max; duplicate reports of older data fall out here.
		if (SEQ_GT(b.end, b.start) && SEQ_GT(b.start, tp->snd_una) && SEQ_GT(b.start, ack) &&
		    SEQ_LT(b.start, tp->snd_max) && SEQ_GT(b.end, tp->snd_una) && SEQ_LEQ(b.end, tp->snd_max))
			blocks[n++] = b;
	}
	if (n == 0)
		return false;
	// Sorted by ascending end, because the walk goes from the highest block and the last hole
	// downwards.
	for (int i = 0; i < n; i++)
		for (int j = i + 1; j < n; j++)
			if (SEQ_GT(blocks[i].end, blocks[j].end)) {
				struct sackblk t = blocks[i];
				blocks[i] = blocks[j];
				blocks[j] = t;
			}
	if (tp->snd_holes == nullptr)
		tp->snd_fack = SEQ_MAX(tp->snd_una, ack);
	// Data not SACKed before: a block on an empty scoreboard, the highest
	// SACKed moving up, or a hole that shrinks.
	bool added = !had_holes;
	const tcp_seq fack = tp->snd_fack;
	int k = n - 1;
	// The gap up to the highest block becomes a hole: with snd_fack 1000 and block 3000-4000, the
	// hole is 1000-3000 and snd_fack becomes 4000.
	if (SEQ_LT(tp->snd_fack, blocks[k].start)) {
		if (tcp_sackhole_insert(tp, tp->snd_fack, blocks[k].start, nullptr) != nullptr) {
			tp->snd_fack = blocks[k].end;
			k--;
		} else {
			// With no hole to record the gap, moving snd_fack across it would count missing data
			// as received. Blocks beyond it are skipped, and one that reaches back to snd_fack may
			// still extend it.
			while (k >= 0 && SEQ_GT(blocks[k].start, tp->snd_fack))
				k--;
			if (k >= 0 && SEQ_GT(blocks[k].end, tp->snd_fack))
				tp->snd_fack = blocks[k].end;
		}
	} else if (SEQ_LT(tp->snd_fack, blocks[k].end)) {
		tp->snd_fack = blocks[k].end;
	}
	struct sackhole *cur = last_hole(tp);
	while (k >= 0 && cur != nullptr) {
		struct sackblk *b = &blocks[k];
		if (SEQ_GEQ(b->start, cur->end)) {
			k--;
			continue;
		}
		if (SEQ_LEQ(b->end, cur->start)) {
			cur = prev_hole(tp, cur);
			continue;
		}
		// Takes the hole's share out of the cached sum before its bounds change; the line after
		// the cases adds the new share back, unless the hole was removed.
		tp->sackhint_bytes_rexmit -= (int32_t)(cur->rxmit - cur->start);
		if (SEQ_LEQ(b->start, cur->start)) {
			added = true;
			if (SEQ_GEQ(b->end, cur->end)) {
				struct sackhole *p = prev_hole(tp, cur);
				tcp_sackhole_remove(tp, cur);
				cur = p;
				continue;
			}
			cur->start = b->end;
			cur->rxmit = SEQ_MAX(cur->rxmit, cur->start);
		} else if (SEQ_GEQ(b->end, cur->end)) {
			added = true;
			cur->end = b->start;
			cur->rxmit = SEQ_MIN(cur->rxmit, cur->end);
		} else {
			// The block lies inside the hole. Hole 1000-4000 resent up to 3000, with block
			// 2000-2500, becomes 1000-2000 and 2500-4000; the resent bytes go from 2000 to 1000 +
			// 500. If no hole can be added, the old one stays whole.
			struct sackhole *t = tcp_sackhole_insert(tp, b->end, cur->end, cur);
			if (t != nullptr) {
				added = true;
				if (SEQ_GT(cur->rxmit, t->start)) {
					t->rxmit = cur->rxmit;
					tp->sackhint_bytes_rexmit += (int32_t)(t->rxmit - t->start);
				}
				cur->end = b->start;
				cur->rxmit = SEQ_MIN(cur->rxmit, cur->end);
			}
		}
		tp->sackhint_bytes_rexmit += (int32_t)(cur->rxmit - cur->start);
		// A block that may reach below this hole is tried on the previous one; otherwise it is
		// used up.
		if (SEQ_LEQ(b->start, cur->start))
			cur = prev_hole(tp, cur);
		else
			k--;
	}
	return added || SEQ_GT(tp->snd_fack, fack);
}

// Counts SACKed bytes above the first hole. With snd_fack 7000 and holes 1000-2500 and 4000-4500,
// that is 6000 - 2000 = 4000, a loss for 1000-byte segments since it is at least 3000.
bool tcp_sack_islost(const struct tcpcb *tp)
{
	const struct sackhole *first = tp->snd_holes;
	if (first == nullptr)
		return false;
	uint32_t sacked = tp->snd_fack - first->start;
	for (const struct sackhole *h = first; h != nullptr; h = h->next)
		sacked -= h->end - h->start;
	return sacked >= 3 * tp->t_maxseg;
}

void tcp_sack_partialack(struct tcpcb *tp, const struct tcphdr *th)
{
	tcp_timer_stop(tp, TT_REXMT);
	tp->t_rtttime = 0;
	// Must run before snd_una advances. For 1000-byte segments, an acknowledgement of 3000 new
	// bytes allows two segments; with 4000 bytes resent and 1000 new ones sent, the window is
	// 7000, capped at snd_ssthresh.
	uint32_t segs = (th->th_ack - tp->snd_una) / tp->t_maxseg >= 3 ? 2 : 1;
	uint32_t cwnd = (uint32_t)tp->sackhint_bytes_rexmit + (tp->snd_nxt - tp->sack_newdata) + segs * tp->t_maxseg;
	tp->snd_cwnd = cwnd < tp->snd_ssthresh ? cwnd : tp->snd_ssthresh;
	tp->t_flags |= TF_ACKNOW;
	(void)tcp_output(tp);
}

// Returns the first hole with bytes left to resend, or null. The walk's own result is what counts:
// a disagreement with the cached hint or sum is just logged.
struct sackhole *tcp_sack_output(struct tcpcb *tp, int *bytes)
{
	struct sackhole *answer = nullptr;
	int sum = 0;
	for (struct sackhole *h = tp->snd_holes; h != nullptr; h = h->next) {
		if (SEQ_LT(h->rxmit, h->end)) {
			if (SEQ_LT(h->rxmit, tp->snd_una))
				continue;
			sum += (int)(h->rxmit - h->start);
			answer = h;
			break;
		}
		sum += (int)(h->rxmit - h->start);
	}
	struct sackhole *hint = tp->sackhint_nexthole;
	if (hint != nullptr && SEQ_GEQ(hint->rxmit, hint->end)) {
		for (struct sackhole *h = hint->next; h != nullptr; h = h->next)
			if (SEQ_LT(h->rxmit, h->end)) {
				tp->sackhint_nexthole = h;
				break;
			}
	}
	// A hint left on a hole already resent (no later one waits) names none.
	hint = tp->sackhint_nexthole;
	if (hint != nullptr && !SEQ_LT(hint->rxmit, hint->end))
		hint = nullptr;
	if (answer != hint)
		log(LOG_ERR, "%s: Computed sack hole not the same as cached value\n", "tcp_sack_output");
	if (sum != tp->sackhint_bytes_rexmit)
		log(LOG_ERR, "%s: Computed sack_bytes_retransmitted (%d) not the same as cached value (%d)\n",
		    "tcp_sack_output", sum, tp->sackhint_bytes_rexmit);
	*bytes = sum;
	return answer;
}

// With holes 1000-2000 and 3000-4000 and snd_fack 5000, a snd_nxt of 2500 moves to 3000, 4200
// moves to 5000, and 3500 stays.
void tcp_sack_adjust(struct tcpcb *tp)
{
	if (tp->snd_holes == nullptr || !SEQ_LT(tp->snd_nxt, tp->snd_fack))
		return;
	for (struct sackhole *h = tp->snd_holes; h != nullptr; h = h->next) {
		// Below the first hole, or inside one: nothing to skip.
		if (SEQ_LT(tp->snd_nxt, h->end))
			return;
		if (h->next == nullptr)
			break;
		if (SEQ_LT(tp->snd_nxt, h->next->start)) {
			tp->snd_nxt = h->next->start;
			return;
		}
	}
	tp->snd_nxt = tp->snd_fack;
}

SYSCTL_DECL(_net_inet_tcp_sack);
// Applied when a hole is added, so lowering it removes no existing holes.
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, maxholes, CTLFLAG_RW, &tcp_sack_maxholes, 0,
    "Maximum number of TCP SACK holes allowed per connection");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, globalmaxholes, CTLFLAG_RW, &tcp_sack_globalmaxholes, 0,
    "Global maximum number of TCP SACK holes");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, globalholes, CTLFLAG_RD, &tcp_sack_globalholes, 0,
    "Global number of TCP SACK holes currently allocated");
