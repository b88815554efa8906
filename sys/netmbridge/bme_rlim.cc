// The management path's receive rate limiter: the classifier, the nine
// leaky buckets, the TTP fragment table, the measuring pass that throttles
// queues 0-7 under load, and the net.bme sysctls.
#include "sys/netmbridge/bme_rlim.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/muldiv.h"
#include "sys/sys/proc.h"
#include "sys/sys/sbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/timetc.h"

// Sorts received frames into nine queues and polices each queue with a leaky bucket.
// bme_rlim_process, installed as the platform hook by bme_platf_set, picks the queue from the
// headers, asks the bucket's check whether one more packet fits and charges it with add.
// bme_pkt_rate_kthread repeatedly runs bme_pkt_rate_pass, which sums the measured rates and lowers
// or restores the rates of queues 0-7. The sysctls change the configured rate and depth, and
// bucket_setup turns these into the scaled values that the packet path uses.
struct leaky_bucket bme_re_rate_limits[BME_RLIM_QUEUES];
const uint64_t bme_default_lb_rate[BME_RLIM_QUEUES] = { 16000, 8000, 8000, 4000, 12000, 48000, 8000, 32000, 200000 };
struct bme_rlim_frag bme_rlim_frag_data[BME_RLIM_FRAGS];
uint32_t bme_max_pkts_rate = 4000;
int bme_pkt_rate_kthread_freq = 100;
uint32_t bme_lb_all_qs_rate;
int bme_pkt_discard_en;
int bme_pkt_discard_cnt;
uint64_t (*bme_rlim_ticks)(void) = tc_cpu_ticks;
uint64_t (*bme_rlim_freq)(void) = tc_getfrequency;

namespace {

// Depths in packets, the burst a queue can take at once. At the default rates a full queue 3
// drains in 1024 / 4000 = 0.256 s and a full queue 8 in 16384 / 200000 = 0.082 s.
const int64_t default_depth[BME_RLIM_QUEUES] = { 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 16384 };
bool rlim_started;

// Offsets and types of the frame fields the classifier reads.
constexpr int ETH_DST = 0, ETH_TYPE = 12, VLAN_TYPE = 16;
constexpr uint16_t T_VLAN = 0x8100, T_8851 = 0x8851, T_MIM = 0x8852, T_TNP = 0x8850, T_IP = 0x0800, T_ARP = 0x0806;
constexpr int TTP_HDR_LEN = 20;
constexpr uint8_t TNP_PROTO_TTP = 5, IPPROTO_TTP = 84;
constexpr uint8_t QUEUE_OTHER = 8;

void bucket_stats_clear(struct leaky_bucket *b, uint64_t now)
{
	b->discards = b->bytes = b->pkts = 0;
	b->max_level = b->min_level = b->max_req = b->max_rate = b->min_rate = 0;
	b->since_clear = 0;
	b->clear_time = now;
}

// A bucket set up anew from its initial rate and depth.
void bucket_setup(struct leaky_bucket *b)
{
	uint64_t now = bme_rlim_ticks();
	b->scale = BME_RLIM_SCALE;
	b->eff_rate = b->init_rate * b->scale;
	b->eff_limit = b->init_limit * b->scale;
	b->freq = bme_rlim_freq();
	b->last_update = now;
	b->level = 0;
	b->pkts_since = b->lrate_time = b->last_rate = 0;
	bucket_stats_clear(b, now);
}

// Makes the first len bytes contiguous. Success may put a new mbuf in *mp, so pointers from mtod
// must be fetched again afterwards. On failure, which includes a packet shorter than len, m_pullup
// has freed the chain and *mp is null.
bool pull(struct mbuf **mp, int len)
{
	if ((*mp)->m_len >= len)
		return true;
	*mp = m_pullup(*mp, len);
	return *mp != nullptr;
}

} // namespace

void bme_lb_init(void)
{
	for (int i = 0; i < BME_RLIM_QUEUES; i++) {
		struct leaky_bucket *b = &bme_re_rate_limits[i];
		b->check = leaky_bucket_check;
		b->add = leaky_bucket_add;
		b->lrate_calc = leaky_bucket_lrate_calc;
		b->scale = BME_RLIM_SCALE;
		// Defaults fill only a bucket with neither rate nor depth, so nonzero values set by sysctl
		// outlast a second run.
		if (b->init_rate == 0 && b->init_limit == 0) {
			b->init_rate = (int64_t)bme_default_lb_rate[i];
			b->init_limit = default_depth[i];
		}
		if (b->init_rate != 0)
			bucket_setup(b);
	}
	memset(bme_rlim_frag_data, 0, sizeof(bme_rlim_frag_data));
}

int leaky_bucket_check(struct leaky_bucket *b, uint64_t amount)
{
	if (b->eff_rate == 0)
		return 1;
	if ((uint64_t)b->level > b->max_level)
		b->max_level = (uint64_t)b->level;
	if (b->level != 0 && (b->min_level == 0 || (uint64_t)b->level < b->min_level))
		b->min_level = (uint64_t)b->level;
	// Counted before the verdict, so last_rate measures the arriving packets and not just the
	// admitted ones.
	b->pkts_since++;
	uint64_t now = bme_rlim_ticks();
	int64_t elapsed = (int64_t)(now - b->last_update);
	int64_t level = 0;
	if (elapsed > 0 && b->freq != 0) {
		// The drain can pass the level: only how far it falls matters.
		uint64_t drained = b->eff_rate > 0 ? muldiv64((uint64_t)b->eff_rate, (uint64_t)elapsed, b->freq) : 0;
		// Drains by elapsed time and stops at empty: at 8000 packets a second, 1 ms takes off 8
		// packets, so a level of 20 becomes 12 and one of 5 becomes 0.
		level = b->level <= 0 || drained >= (uint64_t)b->level ? 0 : b->level - (int64_t)drained;
	}
	if (amount > b->max_req)
		b->max_req = amount;
	// Reaching the limit exactly is allowed: with depth 1024, one packet fits on top of 1023 but
	// not on 1024. A refusal stores neither level nor last_update, so the next check drains from
	// the same starting point over a longer time.
	if ((int64_t)(amount * b->scale) + level > b->eff_limit)
		return 0;
	if (now > b->clear_time) {
		uint64_t span = now - b->clear_time;
		// The average since the last clear, with this request included because add has not counted
		// it yet: 99 packets before it over half a second give 200.
		uint64_t rate = muldiv64(amount + b->pkts, b->freq, span);
		if (rate > b->max_rate)
			b->max_rate = rate;
		if (b->min_rate == 0 || rate < b->min_rate)
			b->min_rate = rate;
		b->since_clear = span;
	}
	b->last_update = now;
	// Stores the drained level without the new amount; the caller has to follow with
	// leaky_bucket_add to charge it.
	b->level = level;
	return 1;
}

void leaky_bucket_add(struct leaky_bucket *b, uint64_t amount, int count_bytes)
{
	b->level += (int64_t)(amount * b->scale);
	if (count_bytes)
		b->bytes += amount;
	b->pkts++;
}

void leaky_bucket_lrate_calc(struct leaky_bucket *b)
{
	uint64_t now = bme_rlim_ticks();
	uint64_t span = now - b->lrate_time;
	b->last_rate = span != 0 ? muldiv64(b->pkts_since, b->freq, span) : 0;
	b->lrate_time = now;
	b->pkts_since = 0;
}

// Key 0 marks a free record and is never stored. A known key has its queue replaced; a new one
// takes the first free record, and when the table is full nothing is stored.
void bme_rlim_set_first_frag_qid(uint32_t key, uint8_t queue)
{
	struct bme_rlim_frag *free_rec = nullptr;
	for (auto &r : bme_rlim_frag_data) {
		if (r.key == key && key != 0) {
			r.queue = queue;
			return;
		}
		if (r.key == 0 && free_rec == nullptr)
			free_rec = &r;
	}
	if (free_rec != nullptr && key != 0) {
		free_rec->key = key;
		free_rec->queue = queue;
	}
}

uint8_t bme_rlim_get_first_frag_qid(uint32_t key)
{
	for (const auto &r : bme_rlim_frag_data)
		if (r.key == key && key != 0)
			return r.queue;
	return BME_RLIM_NO_QUEUE;
}

int bme_get_ttp_pkt_qid(struct mbuf **mp, uint8_t *queue, int *offset)
{
	if (!pull(mp, *offset + 26))
		return ENOBUFS;
	const uint8_t *p = mtod(*mp, const uint8_t *);
	const uint8_t *ttp = p + *offset;
	*offset += TTP_HDR_LEN;
	static const uint8_t a[6] = { 0x00, 0x01, 0x01, 0x01, 0x01, 0x02 }, b[6] = { 0x01, 0x80, 0xc2, 0, 0, 0 };
	// The destination tested is that of the outermost frame, at the start of the mbuf, whatever
	// the offset. Other packets name their own queue in byte 3 of the TTP header, which
	// bme_rlim_process checks against the range.
	if (memcmp(p + ETH_DST, a, 6) == 0 || memcmp(p + ETH_DST, b, 6) == 0)
		*queue = QUEUE_OTHER;
	else
		*queue = ttp[3];
	return 0;
}

// Returns 0 to accept, BME_RLIM_DROP to refuse with the packet still in *mp, or ENOBUFS when the
// packet is already freed and *mp is null.
int bme_rlim_process(struct mbuf **mp, void *, uint8_t *queue_out)
{
	// The hook can be in place before the boot step that sets up the buckets has run, so the first
	// packet does it too. Configured rates stay, but levels, statistics and fragment records start
	// afresh.
	if (!rlim_started) {
		rlim_started = true;
		bme_lb_init();
	}
	if (!pull(mp, 14))
		return ENOBUFS;
	const uint8_t *p = mtod(*mp, const uint8_t *);
	uint16_t type = be16dec(p + ETH_TYPE);
	int off = 14;
	if (type == T_VLAN) {
		if (!pull(mp, 18))
			return ENOBUFS;
		p = mtod(*mp, const uint8_t *);
		type = be16dec(p + VLAN_TYPE);
		off = 18;
	}
	uint8_t q = 0;
	if (type == T_8851) {
		q = QUEUE_OTHER;
		goto police;
	}
	if (type == T_MIM) {
		// A whole Ethernet header follows, possibly with two tags: its type is then at byte 20,
		// hence 22 bytes. An untagged outer frame with a doubly tagged inner one ends at offset 14
		// + 22 = 36.
		if (!pull(mp, off + 22))
			return ENOBUFS;
		p = mtod(*mp, const uint8_t *);
		const uint8_t *in = p + off;
		uint16_t it = be16dec(in + ETH_TYPE);
		if (it == T_TNP || it == T_IP) {
			off += 14;
		} else if (it == T_VLAN && be16dec(in + VLAN_TYPE) == T_VLAN) {
			it = be16dec(in + 20);
			off += 22;
		} else if (it == T_VLAN) {
			it = be16dec(in + VLAN_TYPE);
			off += 18;
		} else {
			off += 14;
		}
		type = it;
	}
	if (type == T_TNP) {
		if (!pull(mp, off + 16))
			return ENOBUFS;
		p = mtod(*mp, const uint8_t *);
		const uint8_t *tnp = p + off;
		int version = tnp[0] >> 4;
		bool v23 = version == 2 || version == 3;
		// Versions 2 and 3 have a 16-byte header with a 32-bit key at byte 12; the others have 8
		// bytes and use byte 7 alone.
		uint32_t key = v23 ? be32dec(tnp + 12) : tnp[7];
		off += v23 ? 16 : 8;
		// Byte 1 is 0 for a whole packet and 0x80 for a first fragment. Later fragments carry no
		// TTP header, so they take the queue recorded under key.
		if ((tnp[0] & 0xf) != TNP_PROTO_TTP) {
			q = QUEUE_OTHER;
		} else if (tnp[1] == 0 || tnp[1] == 0x80) {
			if (bme_get_ttp_pkt_qid(mp, &q, &off) != 0)
				return ENOBUFS;
			if (tnp[1] == 0x80)
				bme_rlim_set_first_frag_qid(key, q);
		} else {
			q = bme_rlim_get_first_frag_qid(key);
		}
	} else if (type == T_IP) {
		if (!pull(mp, off + 20))
			return ENOBUFS;
		p = mtod(*mp, const uint8_t *);
		const uint8_t *ip = p + off;
		int ihl = (ip[0] & 0xf) * 4;
		// Fragments are matched by source address with the top bit dropped, not by datagram id, so
		// a new first fragment from a source replaces its earlier queue. key and frag are read now
		// because the TTP call may replace the mbuf.
		uint32_t key = be32dec(ip + 12) & 0x7fffffff;
		uint16_t frag = be16dec(ip + 6);
		if (ip[9] != IPPROTO_TTP) {
			q = QUEUE_OTHER;
		} else {
			off += ihl;
			if (frag == 0 || frag == 0x2000) {
				if (bme_get_ttp_pkt_qid(mp, &q, &off) != 0)
					return ENOBUFS;
				if (frag == 0x2000)
					bme_rlim_set_first_frag_qid(key, q);
			} else {
				q = bme_rlim_get_first_frag_qid(key);
			}
		}
	} else if (type == T_ARP) {
		q = QUEUE_OTHER;
	} else {
		q = 0;
	}
police:
	if (queue_out != nullptr)
		*queue_out = q;
	// q may be byte 3 of the TTP header, which can hold up to 255, so this test guards the array
	// index below.
	if (q >= BME_RLIM_QUEUES)
		return BME_RLIM_DROP;
	struct leaky_bucket *b = &bme_re_rate_limits[q];
	if (b->check != nullptr && !b->check(b, 1)) {
		b->discards++;
		return BME_RLIM_DROP;
	}
	if (b->add != nullptr)
		b->add(b, 1, 0);
	return 0;
}

void bme_pkt_rate_pass(void)
{
	uint32_t sum = 0;
	for (auto &b : bme_re_rate_limits) {
		if (b.lrate_calc != nullptr)
			b.lrate_calc(&b);
		sum += (uint32_t)b.last_rate;
	}
	bme_lb_all_qs_rate = sum;
	if (sum > bme_max_pkts_rate) {
		// Set up again on every pass, the buckets would be emptied each time and let through a
		// fresh burst, so a throttle already in force is left alone.
		if (bme_pkt_discard_en)
			return;
		for (int i = 0; i < QUEUE_OTHER; i++) {
			bme_re_rate_limits[i].init_rate = (int64_t)BME_RLIM_THROTTLE_PPS;
			bucket_setup(&bme_re_rate_limits[i]);
		}
		bme_pkt_discard_en = 1;
		bme_pkt_discard_cnt++;
	} else if (bme_pkt_discard_en) {
		for (int i = 0; i < QUEUE_OTHER; i++) {
			// The default comes back, not a rate set by sysctl before the throttle; the depth is
			// untouched throughout.
			bme_re_rate_limits[i].init_rate = (int64_t)bme_default_lb_rate[i];
			bucket_setup(&bme_re_rate_limits[i]);
		}
		bme_pkt_discard_en = 0;
	}
}

namespace {

int bme_pkt_rate_chan;

} // namespace

void bme_pkt_rate_kthread(void *)
{
	for (;;) {
		bme_pkt_rate_pass();
		// The timeout is in clock ticks, and 0 would mean sleeping until woken, so values below 1
		// become 1.
		tsleep(&bme_pkt_rate_chan, 0, "bme pkt rate sleep", bme_pkt_rate_kthread_freq > 0 ? bme_pkt_rate_kthread_freq : 1);
	}
}

void bme_platf_set(void)
{
	if (wpf != nullptr && wpf->props != nullptr)
		wpf->props->bme_rlim_hook = bme_rlim_process;
}

namespace {

void bme_platf_set_step(void *) { bme_platf_set(); }
void bme_lb_init_step(void *) { bme_lb_init(); }

// Sysctls.

int bme_set_rlim_pps(SYSCTL_HANDLER_ARGS)
{
	struct leaky_bucket *b = &bme_re_rate_limits[arg2];
	uint32_t v = (uint32_t)b->init_rate;
	int err = sysctl_handle_int(oidp, &v, 0, req);
	if (err != 0 || req->newptr == nullptr)
		return err;
	if (v > BME_RLIM_PPS_MAX)
		return 0;
	b->init_rate = v;
	if (v != 0)
		bucket_setup(b);
	return 0;
}

int bme_set_rlim_mbs(SYSCTL_HANDLER_ARGS)
{
	struct leaky_bucket *b = &bme_re_rate_limits[arg2];
	int32_t v = (int32_t)b->init_limit;
	int err = sysctl_handle_int(oidp, &v, 0, req);
	if (err != 0 || req->newptr == nullptr)
		return err;
	// The value is the bucket's depth, in packets here; setting it up again also empties the
	// bucket and clears its statistics.
	b->init_limit = v;
	if (b->init_rate != 0)
		bucket_setup(b);
	return 0;
}

int bme_rlim_q_stats_clear(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int err = sysctl_handle_int(oidp, &v, 0, req);
	if (err != 0 || req->newptr == nullptr)
		return err;
	if (arg2 < 0 || arg2 >= BME_RLIM_QUEUES)
		return EINVAL;
	if (v != 0)
		bucket_stats_clear(&bme_re_rate_limits[arg2], bme_rlim_ticks());
	return 0;
}

int bme_clear_rlim_stats_sysctl(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int err = sysctl_handle_int(oidp, &v, 0, req);
	if (err != 0 || req->newptr == nullptr)
		return err;
	if (v != 0)
		for (auto &b : bme_re_rate_limits)
			bucket_stats_clear(&b, bme_rlim_ticks());
	return 0;
}

int bme_display_rlim_stats_sysctl(SYSCTL_HANDLER_ARGS)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 128, SBUF_AUTOEXTEND);
	if (s == nullptr)
		return ENOMEM;
	sbuf_printf(s, "\n Current Resource Count From All Queues: %d", (int)bme_lb_all_qs_rate);
	for (int i = 0; i < BME_RLIM_QUEUES; i++) {
		const struct leaky_bucket *b = &bme_re_rate_limits[i];
		uint64_t scale = b->scale != 0 ? b->scale : 1;
		unsigned long long cum = b->pkts != 0 && b->since_clear != 0 ?
		    (unsigned long long)muldiv64(b->pkts, b->freq, b->since_clear) :
		    0;
		sbuf_printf(s, "\n BME_RLIM_Q:%d:last rate seen: %llu", i, (unsigned long long)b->last_rate);
		sbuf_printf(s, "\n BME_RLIM_Q:%d:last rate ts: %llu", i, (unsigned long long)b->lrate_time);
		sbuf_printf(s, "\n BME_RLIM_Q:%d:last rate pkts: %llu", i, (unsigned long long)b->pkts_since);
		sbuf_printf(s, "\n BME_RLIM_Q:%d:Initial Rate: %lld", i, (long long)b->init_rate);
		sbuf_printf(s, "\n BME_RLIM_Q:%d:Effective Rate: %lld", i, (long long)b->eff_rate);
		sbuf_printf(s, "\n BME_RLIM_Q:%d:Initial Resource lim: %lld", i, (long long)b->init_limit);
		sbuf_printf(s, "\n BME_RLIM_Q:%d:Effective Resource lim: %lld", i, (long long)b->eff_limit);
		sbuf_printf(s, "\n BME_RLIM_Q:%d:Resource Count: %lld", i, (long long)(b->level / (int64_t)scale));
		sbuf_printf(s, "\n BME_RLIM_Q:%d:pkt_discard count: %llu", i, (unsigned long long)b->discards);
		sbuf_printf(s, "\n BME_RLIM_Q:%d:bytes count: %llu", i, (unsigned long long)b->bytes);
		sbuf_printf(s, "\n BME_RLIM_Q:%d:pkts count: %llu", i, (unsigned long long)b->pkts);
		sbuf_printf(s, "\n BME_RLIM_Q:%d:max fill-level seen: %llu", i, (unsigned long long)(b->max_level / scale));
		sbuf_printf(s, "\n BME_RLIM_Q:%d:min fill-level seen: %llu", i, (unsigned long long)(b->min_level / scale));
		sbuf_printf(s, "\n BME_RLIM_Q:%d:max rate seen: %llu", i, (unsigned long long)b->max_rate);
		sbuf_printf(s, "\n BME_RLIM_Q:%d:min rate seen: %llu", i, (unsigned long long)b->min_rate);
		sbuf_printf(s, "\n BME_RLIM_Q:%d:max res seen: %llu", i, (unsigned long long)b->max_req);
		sbuf_printf(s, "\n BME_RLIM_Q:%d:cum rate last seen: %llu", i, cum);
		sbuf_printf(s, "\n BME_RLIM_Q:%d:delta since last clear: %llu", i, (unsigned long long)b->since_clear);
	}
	sbuf_trim(s);
	sbuf_finish(s);
	// The extra byte sends the terminating NUL.
	int err = SYSCTL_OUT(req, sbuf_data(s), (size_t)sbuf_len(s) + 1);
	sbuf_delete(s);
	return err;
}

} // namespace

SYSINIT(bme_platf_set, SI_SUB_DRIVERS, SI_ORDER_ANY, bme_platf_set_step, nullptr);
SYSINIT(bme_lb_init, SI_SUB_CLOCKS, SI_ORDER_ANY, bme_lb_init_step, nullptr);

SYSCTL_NODE(_net, OID_AUTO, bme, CTLFLAG_RW, nullptr, "");
// Three controls for one queue; n becomes arg2, the index into bme_re_rate_limits.
#define BME_RLIM_Q(n)                                                                                            \
	SYSCTL_PROC(_net_bme, OID_AUTO, rlim_q##n##_set_pps, CTLTYPE_UINT | CTLFLAG_RW, nullptr, n, bme_set_rlim_pps, \
	    "IU", "bme rlim q" #n " pps");                                                                           \
	SYSCTL_PROC(_net_bme, OID_AUTO, rlim_q##n##_set_mbs, CTLTYPE_UINT | CTLFLAG_RW, nullptr, n, bme_set_rlim_mbs, \
	    "IU", n == 0 ? "bme rlim  q0 mbs" : "bme rlim q" #n " mbs");                                            \
	SYSCTL_PROC(_net_bme, OID_AUTO, rlim_q##n##_clear, CTLTYPE_INT | CTLFLAG_RW, nullptr, n, bme_rlim_q_stats_clear, \
	    "I", "clear bme rlim q" #n " stats");
BME_RLIM_Q(0)
BME_RLIM_Q(1)
BME_RLIM_Q(2)
BME_RLIM_Q(3)
BME_RLIM_Q(4)
BME_RLIM_Q(5)
BME_RLIM_Q(6)
BME_RLIM_Q(7)
BME_RLIM_Q(8)
#undef BME_RLIM_Q
SYSCTL_PROC(_net_bme, OID_AUTO, rlim_stats_clear, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, bme_clear_rlim_stats_sysctl,
    "I", "CLear RLIM Queue Stats");
SYSCTL_PROC(_net_bme, OID_AUTO, rlim_stats, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, bme_display_rlim_stats_sysctl,
    "A", "RLIM Queue Stats");
SYSCTL_INT(_net_bme, OID_AUTO, bme_lb_all_qs_rate, CTLFLAG_RD, &bme_lb_all_qs_rate, 0, "");
SYSCTL_UINT(_net_bme, OID_AUTO, bme_max_pkts_rate, CTLFLAG_RW, &bme_max_pkts_rate, 0, "");
SYSCTL_INT(_net_bme, OID_AUTO, bme_pkt_rate_kthread_freq, CTLFLAG_RW, &bme_pkt_rate_kthread_freq, 0, "");
SYSCTL_INT(_net_bme, OID_AUTO, bme_pkt_discard_en, CTLFLAG_RD, &bme_pkt_discard_en, 0, "");
// Counts how often throttling began, not packets.
SYSCTL_INT(_net_bme, OID_AUTO, bme_pkt_discard_cnt, CTLFLAG_RD, &bme_pkt_discard_cnt, 0, "");
