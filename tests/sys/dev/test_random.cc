// The random device, its Yarrow generator and the RC4 generator keyed
// from it: keystreams against values worked out independently, the rekey
// and reseed rules at their thresholds, the settings' clamping and the
// harvest queues' limits.
#include "sys/dev/random/yarrow.h"
#include "sys/netkey/keydb.h"
#include "sys/sys/arc4.h"
#include "sys/sys/errno.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/ioflag.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/poll.h"
#include "sys/sys/proc.h"
#include "sys/sys/random.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/time.h"
#include "sys/sys/tty.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/kern/kt_ttyloop.h"

namespace {

// A generator that gives a fixed key and counts the draws.
const uint8_t *kt_key;
u_int kt_keylen;
int kt_draws;

u_int kt_read(void *buf, u_int count)
{
	kt_draws++;
	u_int n = count < kt_keylen ? count : kt_keylen;
	memcpy(buf, kt_key, n);
	return n;
}

struct fixed_key {
	random_read_fn *was = read_func;
	fixed_key(const void *key, u_int len)
	{
		use(key, len);
		read_func = kt_read;
		kt_draws = 0;
		mtx_lock(&arc4_mtx);
		arc4_reset();
		mtx_unlock(&arc4_mtx);
	}
	void use(const void *key, u_int len)
	{
		kt_key = (const uint8_t *)key;
		kt_keylen = len;
	}
	~fixed_key() { read_func = was; }
};

time_t uptime_now(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	return tv.tv_sec;
}

} // namespace

// The schedule runs over the state as it stands (its j carries on), 1024
// bytes are thrown away, and a short key is repeated to 256 bytes.
KTEST(Arc4, KeystreamsAfterRekeys)
{
	static const uint8_t k32[32] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
		22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
	struct kat {
		const char *what;
		const void *key;
		u_int len;
		const void *then;   // a second key forced in over the first, or null
		u_int then_len;
		uint8_t want[16];
	};
	static const kat cases[] = {
		{"3-byte key", "Key", 3, nullptr, 0,
		    {0x5b, 0x87, 0xd5, 0x8a, 0x62, 0x63, 0xb3, 0x37, 0x32, 0xbc, 0x8d, 0x5d, 0x3a, 0x76, 0x52, 0xb2}},
		{"32-byte key", k32, 32, nullptr, 0,
		    {0x76, 0x97, 0x68, 0x2e, 0x5c, 0x0d, 0x7f, 0x0c, 0xe5, 0x54, 0x9d, 0x60, 0xf7, 0xef, 0xc3, 0x93}},
		{"second key over the first", "Key", 3, "Wiki", 4,
		    {0x5f, 0x17, 0x10, 0xbd, 0xa1, 0xec, 0xc1, 0x9f, 0x9f, 0x86, 0x3f, 0x6c, 0x04, 0xbd, 0xf4, 0x04}},
	};
	for (const kat &c : cases) {
		fixed_key k(c.key, c.len);
		uint8_t out[16];
		arc4rand(out, sizeof(out), 0);
		if (c.then != nullptr) {
			k.use(c.then, c.then_len);
			arc4rand(out, sizeof(out), 1);
		}
		KT_EXPECT_EQ(memcmp(out, c.want, sizeof(out)), 0);
		KT_EXPECT_EQ(kt_draws, c.then != nullptr ? 2 : 1);
	}
}

KTEST(Arc4, RekeyRules)
{
	fixed_key k("Key", 3);
	static uint8_t big[65535];
	uint8_t b[4];

	// The first call rekeys, even at an uptime of 0; the next in the same
	// second does not.
	arc4rand(b, 1, 0);
	KT_EXPECT_EQ(kt_draws, 1);
	KT_EXPECT_EQ(arc4.arc4_t_reseed, uptime_now() + 300);
	arc4rand(big, sizeof(big), 0);
	KT_EXPECT_EQ(kt_draws, 1);
	KT_EXPECT_EQ(arc4.arc4_numruns, 65536);
	// 65536 handed out is not yet over the limit; 65537 is.
	arc4rand(b, 1, 0);
	KT_EXPECT_EQ(kt_draws, 1);
	KT_EXPECT_EQ(arc4.arc4_numruns, 65537);
	arc4rand(b, 1, 0);
	KT_EXPECT_EQ(kt_draws, 2);
	KT_EXPECT_EQ(arc4.arc4_numruns, 1);

	// Length 0 with reseed only rekeys.
	uint8_t before[256];
	memcpy(before, arc4.arc4_sbox, sizeof(before));
	arc4rand(nullptr, 0, 1);
	KT_EXPECT_EQ(kt_draws, 3);
	KT_EXPECT_EQ(arc4.arc4_numruns, 0);
	KT_EXPECT_TRUE(memcmp(before, arc4.arc4_sbox, sizeof(before)) != 0);

	// Past the reseed second.
	arc4.arc4_t_reseed = uptime_now() - 1;
	arc4random();
	KT_EXPECT_EQ(kt_draws, 4);
	KT_EXPECT_EQ(arc4.arc4_t_reseed, uptime_now() + 300);
}

// The phony filler answers in full, the last 4-byte piece cut to fit;
// the loaded device's generator is the one read_random reaches.
KTEST(RandomHarvest, PhonyFillerAndTheInstalledHooks)
{
	uint8_t buf[7];
	memset(buf, 0xa5, sizeof(buf));
	KT_EXPECT_EQ(read_random_phony(buf, 6), 6u);
	KT_EXPECT_EQ(buf[6], 0xa5);
	KT_EXPECT_TRUE(read_func == random_yarrow_read);
	KT_EXPECT_TRUE(reap_func == random_harvest_internal);
}

namespace {

// Pools with empty source slots and the default settings; restored after.
struct yarrow_fixture {
	struct random_state saved = random_state;
	yarrow_fixture()
	{
		for (auto &p : random_state.pools)
			for (auto &s : p.sources)
				s = {0, 0};
		random_state.next_pool = FAST;
		random_state.slowoverthresh = 2;
	}
	~yarrow_fixture() { random_state = saved; }
	static void event(enum random_entropy_source src, u_int bits, u_int frac = 0)
	{
		static uint64_t stamp;
		struct harvest e = {};
		e.cyclestamp = ++stamp;
		memcpy(e.entropy, &stamp, sizeof(stamp));
		e.size = 16;
		e.bits = bits;
		e.bitfrac = frac;
		e.source = src;
		random_process_event(&e);
	}
	static bool key_is(const struct yarrow_key &k)
	{
		return memcmp(&k.sched, &random_state.key.sched, sizeof(k.sched)) == 0;
	}
};

} // namespace

KTEST(Yarrow, FastReseedWhenTheFastSlotPasses192Bits)
{
	yarrow_fixture f;
	struct yarrow_key k = random_state.key;
	for (int n = 1; n <= 64; n++) {
		f.event(RANDOM_NET, 3);   // fast
		f.event(RANDOM_NET, 3);   // slow
	}
	KT_EXPECT_EQ(random_state.pools[FAST].sources[RANDOM_NET].bits, 192u);
	KT_EXPECT_TRUE(f.key_is(k));
	f.event(RANDOM_NET, 3);
	KT_EXPECT_EQ(random_state.pools[FAST].sources[RANDOM_NET].bits, 0u);
	KT_EXPECT_EQ(random_state.pools[SLOW].sources[RANDOM_NET].bits, 192u);
	KT_EXPECT_FALSE(f.key_is(k));
	KT_EXPECT_EQ(random_state.next_pool, SLOW);
}

KTEST(Yarrow, FractionsCarryIntoBits)
{
	yarrow_fixture f;
	f.event(RANDOM_KEYBOARD, 0, 700);
	f.event(RANDOM_KEYBOARD, 0, 0);
	f.event(RANDOM_KEYBOARD, 1, 700);
	KT_EXPECT_EQ(random_state.pools[FAST].sources[RANDOM_KEYBOARD].bits, 2u);
	KT_EXPECT_EQ(random_state.pools[FAST].sources[RANDOM_KEYBOARD].bitfrac, 376u);
}

// The slow pool reseeds once slowoverthresh of its sources are over 256
// bits; that empties both pools' slots.
KTEST(Yarrow, SlowReseedNeedsSlowoverthreshSources)
{
	static const u_int overs[] = {1, 2};
	for (u_int over : overs) {
		yarrow_fixture f;
		random_state.slowoverthresh = over;
		// 86 slow events of 3 bits make 258
		for (int n = 0; n < 86; n++) {
			f.event(RANDOM_NET, 3);
			f.event(RANDOM_NET, 3);
		}
		u_int net = random_state.pools[SLOW].sources[RANDOM_NET].bits;
		KT_EXPECT_EQ(net, over == 1 ? 0u : 258u);
		if (over == 1)
			continue;
		for (int n = 0; n < 85; n++) {
			f.event(RANDOM_INTERRUPT, 3);
			f.event(RANDOM_INTERRUPT, 3);
		}
		KT_EXPECT_EQ(random_state.pools[SLOW].sources[RANDOM_INTERRUPT].bits, 255u);
		KT_EXPECT_EQ(random_state.pools[SLOW].sources[RANDOM_NET].bits, 258u);
		struct yarrow_key k = random_state.key;
		f.event(RANDOM_INTERRUPT, 3);   // fast
		KT_EXPECT_TRUE(f.key_is(k));
		f.event(RANDOM_INTERRUPT, 3);   // slow: 258, the second source over
		KT_EXPECT_FALSE(f.key_is(k));
		for (int p = FAST; p <= SLOW; p++)
			for (const auto &s : random_state.pools[p].sources)
				KT_EXPECT_EQ(s.bits, 0u);
	}
}

KTEST(Yarrow, GateEveryGengateintervalBlocks)
{
	yarrow_fixture f;
	static uint8_t buf[320];
	random_yarrow_read(buf, 32);   // past the first read's gate
	random_state.gengateinterval = 10;
	random_state.gate_count = 0;
	struct yarrow_key k = random_state.key;
	KT_EXPECT_EQ(random_yarrow_read(buf, 288), 288u);
	KT_EXPECT_EQ(random_state.gate_count, 9u);
	KT_EXPECT_TRUE(f.key_is(k));
	random_state.gate_count = 0;
	KT_EXPECT_EQ(random_yarrow_read(buf, 320), 320u);
	KT_EXPECT_EQ(random_state.gate_count, 0u);
	KT_EXPECT_FALSE(f.key_is(k));
}

// Short reads share one block: 5 then 30 gets 5 then the 27 left.
KTEST(Yarrow, ShortReadsShareABlock)
{
	yarrow_fixture f;
	uint8_t a[32], b[32];
	random_yarrow_read(a, 32);
	u_int blocks = random_state.gate_count;
	KT_EXPECT_EQ(random_yarrow_read(a, 5), 5u);
	KT_EXPECT_EQ(random_yarrow_read(b, 30), 27u);
	KT_EXPECT_EQ(random_yarrow_read(b, 30), 30u);
	KT_EXPECT_EQ((random_state.gate_count - blocks + 10) % 10, 2u);
	// read_random passes the short count on
	KT_EXPECT_EQ(read_random(b, 30), 2u);
}

namespace {

int sysctl_int(const char *name, int32_t *out, const int32_t *in)
{
	size_t len = sizeof(*out);
	return kernel_sysctlbyname(&thread0, name, out, out != nullptr ? &len : nullptr, in,
	    in != nullptr ? sizeof(*in) : 0, nullptr, 0);
}

} // namespace

KTEST(RandomSysctl, WritesAreClampedOrNormalised)
{
	yarrow_fixture f;
	struct harvest_select was = harvest;
	int seeded = random_systat.seeded;
	struct sw {
		const char *name;
		int32_t write, reads;
	};
	static const sw cases[] = {
		{"kern.random.yarrow.bins", 1, 2},
		{"kern.random.yarrow.bins", 17, 16},
		{"kern.random.yarrow.fastthresh", 100, 100},
		{"kern.random.yarrow.fastthresh", 300, 256},
		{"kern.random.yarrow.slowthresh", 10, 64},
		{"kern.random.yarrow.gengateinterval", 3, 4},
		{"kern.random.yarrow.gengateinterval", 65, 64},
		{"kern.random.yarrow.slowoverthresh", 0, 1},
		{"kern.random.yarrow.slowoverthresh", 6, 5},
		{"kern.random.yarrow.slowoverthresh", -1, 5},
		{"kern.random.sys.harvest.swi", 7, 1},
		{"kern.random.sys.harvest.ethernet", 0, 0},
		{"kern.random.sys.seeded", -3, 1},
	};
	for (const sw &c : cases) {
		int32_t v = 0;
		KT_EXPECT_EQ(sysctl_int(c.name, nullptr, &c.write), 0);
		KT_EXPECT_EQ(sysctl_int(c.name, &v, nullptr), 0);
		KT_EXPECT_EQ(v, c.reads);
	}
	KT_EXPECT_EQ(random_state.bins, 16u);
	KT_EXPECT_EQ(random_state.pools[FAST].threshold, 256u);
	KT_EXPECT_EQ(random_state.pools[SLOW].threshold, 64u);
	KT_EXPECT_EQ(harvest.swi, 1);
	harvest = was;
	random_systat.seeded = seeded;
}

KTEST(RandomDevice, UnseededBlocksUntilAReseed)
{
	int32_t zero = 0;
	KT_ASSERT_EQ(sysctl_int("kern.random.sys.seeded", nullptr, &zero), 0);
	KT_EXPECT_EQ(random_systat.block(IO_NDELAY), EWOULDBLOCK);
	KT_EXPECT_EQ(random_systat.poll(POLLIN, curthread), 0);
	random_yarrow_reseed();
	KT_EXPECT_EQ(random_systat.seeded, 1);
	KT_EXPECT_EQ(random_systat.block(IO_NDELAY), 0);
	KT_EXPECT_EQ(random_systat.poll(POLLIN | POLLRDNORM | POLLOUT, curthread), POLLIN | POLLRDNORM);
}

namespace {

int queued(int src)
{
	mtx_lock_spin(&harvest_mtx);
	int n = harvestfifo[src].count;
	mtx_unlock_spin(&harvest_mtx);
	return n;
}

} // namespace

// A source holds at most 256 records; the 257th is dropped and other
// sources still queue.
KTEST(RandomHarvest, ASourceQueueHoldsAtMost256)
{
	uint8_t s[16] = {1};
	for (int n = queued(RANDOM_INTERRUPT); n < RANDOM_FIFO_MAX; n++)
		random_harvest(s, sizeof(s), 2, 0, RANDOM_INTERRUPT);
	KT_EXPECT_EQ(queued(RANDOM_INTERRUPT), RANDOM_FIFO_MAX);
	int free_before = emptyfifo.count;
	random_harvest(s, sizeof(s), 2, 0, RANDOM_INTERRUPT);
	KT_EXPECT_EQ(queued(RANDOM_INTERRUPT), RANDOM_FIFO_MAX);
	KT_EXPECT_EQ(emptyfifo.count, free_before);
	int net = queued(RANDOM_NET);
	random_harvest(s, sizeof(s), 3, 0, RANDOM_NET);
	KT_EXPECT_EQ(queued(RANDOM_NET), net + 1);
	// and a source number out of range is refused
	random_harvest_internal(0, s, sizeof(s), 1, 0, (enum random_entropy_source)ENTROPYSOURCE);
	KT_EXPECT_EQ(emptyfifo.count, free_before - 1);
}

// A 40-byte write is queued as 16, 16 and 8 bytes credited nothing.
KTEST(RandomHarvest, WritesAreQueuedIn16BytePieces)
{
	uint8_t data[40];
	for (int i = 0; i < 40; i++)
		data[i] = (uint8_t)(i + 1);
	int before = queued(RANDOM_WRITE);
	random_systat.write(data, sizeof(data));
	KT_ASSERT_EQ(queued(RANDOM_WRITE), before + 3);
	struct harvest *e = STAILQ_FIRST(&harvestfifo[RANDOM_WRITE].head);
	for (int i = 0; i < before; i++)
		e = STAILQ_NEXT(e, next);
	static const u_int sizes[] = {16, 16, 8};
	for (int i = 0; i < 3; i++, e = STAILQ_NEXT(e, next)) {
		KT_EXPECT_EQ(e->size, sizes[i]);
		KT_EXPECT_EQ(e->bits, 0u);
		KT_EXPECT_EQ(e->source, RANDOM_WRITE);
		KT_EXPECT_EQ(memcmp(e->entropy, data + 16 * i, sizes[i]), 0);
	}
}

// The thread empties the queues into the pools.
KTEST(RandomHarvest, TheThreadDrainsTheQueues)
{
	uint8_t s[16] = {7};
	random_harvest(s, sizeof(s), 1, 0, RANDOM_KEYBOARD);
	KT_EXPECT_TRUE(queued(RANDOM_KEYBOARD) > 0);
	random_yarrow_flush_reseed();
	for (int src = 0; src < (int)ENTROPYSOURCE; src++)
		KT_EXPECT_EQ(queued(src), 0);
	KT_EXPECT_EQ(emptyfifo.count, EMPTYBUFFERS);
}

namespace {

struct sample {
	u_int count, bits;
	enum random_entropy_source source;
	uint8_t bytes[16];
};
struct sample seen[8];
int nseen;

void catch_sample(uint64_t, const void *entropy, u_int count, u_int bits, u_int, enum random_entropy_source source)
{
	if (nseen < 8) {
		seen[nseen] = {count, bits, source, {}};
		memcpy(seen[nseen].bytes, entropy, count < 16 ? count : 16);
	}
	nseen++;
}

struct catcher {
	random_reap_fn *was = reap_func;
	catcher()
	{
		nseen = 0;
		reap_func = catch_sample;
	}
	~catcher() { reap_func = was; }
};

void nop(void *) {}

} // namespace

// Terminal input offers each character word, 1 bit; an interrupt
// thread's scheduling offers 8 bytes, 2 bits, when the interrupt switch
// is on and some handler of the event is an entropy source.
KTEST(RandomHarvest, TerminalAndInterruptFeeders)
{
	struct ttyloop *l = ttyloop_create(7);
	{
		catcher c;
		mtx_lock(&Giant);
		ttyinput('q', l->tp);
		mtx_unlock(&Giant);
		KT_EXPECT_EQ(nseen, 1);
		KT_EXPECT_EQ(seen[0].count, 4u);
		KT_EXPECT_EQ(seen[0].bits, 1u);
		KT_EXPECT_EQ(seen[0].source, RANDOM_KEYBOARD);
		int q = 'q';
		KT_EXPECT_EQ(memcmp(seen[0].bytes, &q, 4), 0);
	}
	struct intr_event *plain, *ent;
	void *cp, *ce;
	KT_ASSERT_EQ(intr_event_create(&plain, nullptr, 0, 3, nullptr, nullptr, "hw%d:", 3), 0);
	KT_ASSERT_EQ(intr_event_create(&ent, nullptr, 0, 9, nullptr, nullptr, "hw%d:", 9), 0);
	KT_ASSERT_EQ(intr_event_add_handler(plain, "p", nop, nullptr, 10, INTR_MPSAFE, &cp), 0);
	KT_ASSERT_EQ(intr_event_add_handler(ent, "e", nop, nullptr, 10, INTR_MPSAFE | INTR_ENTROPY, &ce), 0);
	struct {
		int on, expect;
	} cases[] = {{1, 1}, {0, 0}};
	int was = harvest.interrupt;
	for (const auto &k : cases) {
		harvest.interrupt = k.on;
		catcher c;
		KT_EXPECT_EQ(intr_event_schedule_thread(plain), 0);
		KT_EXPECT_EQ(nseen, 0);
		KT_EXPECT_EQ(intr_event_schedule_thread(ent), 0);
		KT_EXPECT_EQ(nseen, k.expect);
		if (nseen == 1) {
			KT_EXPECT_EQ(seen[0].count, 8u);
			KT_EXPECT_EQ(seen[0].bits, 2u);
			KT_EXPECT_EQ(seen[0].source, RANDOM_INTERRUPT);
		}
		kt_settle();
	}
	KT_EXPECT_EQ(intr_event_remove_handler(cp), 0);
	KT_EXPECT_EQ(intr_event_remove_handler(ce), 0);
	KT_EXPECT_EQ(intr_event_destroy(plain), 0);
	KT_EXPECT_EQ(intr_event_destroy(ent), 0);
	harvest.interrupt = was;
}

namespace {

// A source that hands out a counting pattern, at most 3 bytes a call.
u_int kt_trickle_max;
uint8_t kt_trickle_next;
u_int kt_trickle(void *buf, u_int count)
{
	u_int n = count < kt_trickle_max ? count : kt_trickle_max;
	for (u_int i = 0; i < n; i++)
		((uint8_t *)buf)[i] = kt_trickle_next++;
	return n;
}

} // namespace

// The key engine's fill takes short answers until the request is met
// rather than filling the rest from the simple generator.
KTEST(RandomCallers, KeyFillTakesShortAnswers)
{
	random_read_fn *was = read_func;
	read_func = kt_trickle;
	kt_trickle_max = 3;
	kt_trickle_next = 1;
	uint8_t buf[20];
	key_randomfill(buf, sizeof(buf));
	for (int i = 0; i < 20; i++)
		KT_EXPECT_EQ(buf[i], (uint8_t)(i + 1));
	read_func = was;
}
