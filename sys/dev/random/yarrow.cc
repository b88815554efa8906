// The Yarrow generator: harvested events alternate between a fast and a
// slow SHA-256 pool; a pool whose sources pass their thresholds reseeds
// the AES-256 key, and output is the key's encryption of a counter, with
// a rekey (gate) every gengateinterval blocks.
#include "sys/dev/random/yarrow.h"


#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/poll.h"
#include "sys/sys/priority.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

struct random_state random_state;
struct mtx random_reseed_mtx;

namespace {

inline constexpr int BLOCKSIZE = 32;          // two AES blocks, the counter's size
inline constexpr int KEYSIZE = 32;
inline constexpr u_int MAXBINS = 16;

// The output block and the bytes of it not yet handed out.
uint8_t outblock[BLOCKSIZE];
u_int cur;
// Set so that the first read rekeys.
bool gate = true;

static_assert(sizeof(random_state.counter) == BLOCKSIZE, "the counter is one output block");

// AES-256 in CBC mode with a zero initialisation vector over one
// 32-byte block.
void yarrow_encrypt(struct yarrow_key *k, const void *in, uint8_t out[BLOCKSIZE])
{
	const uint8_t *p = (const uint8_t *)in;
	uint8_t x[16];
	memset(k->cbc, 0, sizeof(k->cbc));
	for (int b = 0; b < BLOCKSIZE; b += 16) {
		for (int i = 0; i < 16; i++)
			x[i] = p[b + i] ^ k->cbc[i];
		rijndaelEncrypt(&k->sched, x, k->cbc);
		memcpy(out + b, k->cbc, 16);
	}
	explicit_bzero(x, sizeof(x));
}

void yarrow_makekey(struct yarrow_key *k, const uint8_t key[KEYSIZE])
{
	rijndaelKeySetupEnc(&k->sched, key, KEYSIZE * 8);
	memset(k->cbc, 0, sizeof(k->cbc));
}

void generator_gate(void)
{
	uint8_t temp[KEYSIZE];
	random_state.counter[0]++;
	yarrow_encrypt(&random_state.key, random_state.counter, temp);
	yarrow_makekey(&random_state.key, temp);
	explicit_bzero(temp, sizeof(temp));
}

// One block of output: the counter's next value encrypted, counted
// against the gate interval.
void next_block(uint8_t out[BLOCKSIZE])
{
	random_state.counter[0]++;
	yarrow_encrypt(&random_state.key, random_state.counter, out);
	if (++random_state.gate_count >= random_state.gengateinterval) {
		generator_gate();
		random_state.gate_count = 0;
	}
}

void reseed(int fastslow)
{
	struct sha256_ctx context;
	uint8_t v[MAXBINS][KEYSIZE];
	uint8_t temp[KEYSIZE];

	mtx_lock(&random_reseed_mtx);
	// V0 from the pools' running states themselves, not their digests.
	SHA256_Init(&context);
	if (fastslow == SLOW)
		SHA256_Update(&context, (const uint8_t *)&random_state.pools[SLOW].hash, sizeof(struct sha256_ctx));
	SHA256_Update(&context, (const uint8_t *)&random_state.pools[FAST].hash, sizeof(struct sha256_ctx));
	SHA256_Final(v[0], &context);

	if (random_state.bins > MAXBINS)
		random_state.bins = MAXBINS;
	for (u_int i = 1; i < random_state.bins; i++) {
		uint8_t le[4] = {(uint8_t)i, (uint8_t)(i >> 8), (uint8_t)(i >> 16), (uint8_t)(i >> 24)};
		SHA256_Init(&context);
		SHA256_Update(&context, v[i - 1], KEYSIZE);
		SHA256_Update(&context, v[0], KEYSIZE);
		SHA256_Update(&context, le, sizeof(le));
		SHA256_Final(v[i], &context);
	}

	SHA256_Init(&context);
	SHA256_Update(&context, (const uint8_t *)&random_state.key, KEYSIZE);
	for (u_int i = 1; i < random_state.bins; i++)
		SHA256_Update(&context, v[i], KEYSIZE);
	SHA256_Final(temp, &context);
	yarrow_makekey(&random_state.key, temp);

	memset(random_state.counter, 0, sizeof(random_state.counter));
	yarrow_encrypt(&random_state.key, random_state.counter, (uint8_t *)random_state.counter);

	for (int i = 0; i <= fastslow; i++)
		for (auto &s : random_state.pools[i].sources)
			s = {0, 0};

	explicit_bzero(v, sizeof(v));
	explicit_bzero(temp, sizeof(temp));
	explicit_bzero(&context, sizeof(context));

	random_yarrow_unblock();
	mtx_unlock(&random_reseed_mtx);
}

// The tunables are unsigned and stored clamped to [lo, hi], packed into
// arg2 as lo << 16 | hi.
int random_check_uint(SYSCTL_HANDLER_ARGS)
{
	u_int v = *(u_int *)arg1;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	u_int lo = (u_int)arg2 >> 16, hi = (u_int)arg2 & 0xffff;
	*(u_int *)arg1 = v < lo ? lo : v > hi ? hi : v;
	return 0;
}

constexpr int32_t range(u_int lo, u_int hi) { return (int32_t)(lo << 16 | hi); }

} // namespace

void random_yarrow_init_alg(struct sysctl_ctx_list *clist, struct sysctl_oid *in_o)
{
	struct sysctl_oid *o = SYSCTL_ADD_NODE(clist, SYSCTL_CHILDREN(in_o), OID_AUTO, "yarrow", CTLFLAG_RW, nullptr,
	    "Yarrow Parameters");
	struct sysctl_oid_list *l = SYSCTL_CHILDREN(o);
	SYSCTL_ADD_PROC(clist, l, OID_AUTO, "gengateinterval", CTLTYPE_INT | CTLFLAG_RW, &random_state.gengateinterval,
	    range(4, 64), random_check_uint, "IU", "Generation gate interval");
	SYSCTL_ADD_PROC(clist, l, OID_AUTO, "bins", CTLTYPE_INT | CTLFLAG_RW, &random_state.bins, range(2, MAXBINS),
	    random_check_uint, "IU", "Execution time tuner");
	SYSCTL_ADD_PROC(clist, l, OID_AUTO, "fastthresh", CTLTYPE_INT | CTLFLAG_RW,
	    &random_state.pools[FAST].threshold, range(64, 256), random_check_uint, "IU", "Fast reseed threshold");
	SYSCTL_ADD_PROC(clist, l, OID_AUTO, "slowthresh", CTLTYPE_INT | CTLFLAG_RW,
	    &random_state.pools[SLOW].threshold, range(64, 256), random_check_uint, "IU", "Slow reseed threshold");
	SYSCTL_ADD_PROC(clist, l, OID_AUTO, "slowoverthresh", CTLTYPE_INT | CTLFLAG_RW, &random_state.slowoverthresh,
	    range(1, 5), random_check_uint, "IU", "Slow over-threshold reseed");

	random_state.gengateinterval = 10;
	random_state.bins = 10;
	random_state.pools[FAST].threshold = 192;
	random_state.pools[SLOW].threshold = 256;
	random_state.slowoverthresh = 2;
	random_state.next_pool = FAST;
	for (auto &p : random_state.pools) {
		for (auto &s : p.sources)
			s = {0, 0};
		SHA256_Init(&p.hash);
	}
	memset(random_state.counter, 0, sizeof(random_state.counter));
	// The key of 32 zero bytes until the first reseed or gate: a schedule
	// of all zeros would have no rounds to run.
	static const uint8_t zero[KEYSIZE] = {};
	yarrow_makekey(&random_state.key, zero);
	random_state.gate_count = 0;
	cur = 0;
	gate = true;
	mtx_init(&random_reseed_mtx, "random reseed", nullptr, MTX_DEF);
}

void random_yarrow_deinit_alg(void)
{
	mtx_destroy(&random_reseed_mtx);
	explicit_bzero(&random_state, sizeof(random_state));
	explicit_bzero(outblock, sizeof(outblock));
	cur = 0;
}

// Harvesting thread only.
void random_process_event(struct harvest *event)
{
	struct pool *p = &random_state.pools[random_state.next_pool];
	SHA256_Update(&p->hash, event->entropy, sizeof(event->entropy));
	SHA256_Update(&p->hash, (const uint8_t *)&event->cyclestamp, sizeof(event->cyclestamp));

	struct source *s = &p->sources[event->source];
	s->bitfrac += event->bitfrac;
	s->bits += event->bits + (s->bitfrac >> 10);
	s->bitfrac &= 0x3ff;

	u_int overthreshhold[2] = {0, 0};
	for (int i = FAST; i <= SLOW; i++)
		for (const auto &src : random_state.pools[i].sources)
			if (src.bits > random_state.pools[i].threshold)
				overthreshhold[i]++;

	if (overthreshhold[FAST] != 0)
		reseed(FAST);
	if (overthreshhold[SLOW] >= random_state.slowoverthresh)
		reseed(SLOW);

	random_state.next_pool = !random_state.next_pool;
}

u_int random_yarrow_read(void *buf, u_int count)
{
	uint8_t *out = (uint8_t *)buf;
	u_int retval;

	mtx_lock(&random_reseed_mtx);
	if (gate) {
		generator_gate();
		random_state.gate_count = 0;
		gate = false;
	}
	if (count >= (u_int)BLOCKSIZE) {
		for (u_int i = 0; i < count; i += BLOCKSIZE) {
			next_block(outblock);
			u_int n = count - i < (u_int)BLOCKSIZE ? count - i : (u_int)BLOCKSIZE;
			memcpy(out + i, outblock, n);
		}
		cur = 0;
		retval = count;
	} else if (cur == 0) {
		next_block(outblock);
		memcpy(out, outblock, count);
		cur = BLOCKSIZE - count;
		retval = count;
	} else {
		retval = count < cur ? count : cur;
		memcpy(out, outblock + BLOCKSIZE - cur, retval);
		cur -= retval;
	}
	mtx_unlock(&random_reseed_mtx);
	return retval;
}

void random_yarrow_reseed(void) { reseed(SLOW); }

// Under random reseed.
void random_yarrow_unblock(void)
{
	if (!random_systat.seeded) {
		random_systat.seeded = 1;
		selwakeuppri(&random_systat.rsel, PUSER);
		wakeup(&random_systat);
	}
}
