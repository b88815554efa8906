// The kernel's fast pseudo-random bytes: an RC4 keystream, rekeyed from
// the random device every 300 seconds or 65536 bytes, or when asked.
#include "sys/sys/arc4.h"


#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/random.h"
#include "sys/sys/time.h"

// Hands out bytes from one shared RC4 state guarded by arc4_mtx. Each arc4rand call first checks
// the age and byte count, rekeys through arc4_randomstir if needed, then takes the mutex again to
// generate. The mutex is not held across the two steps, because arc4_randomstir locks it itself.
// arc4_init must run before any request.
struct arc4_state arc4;
struct mtx arc4_mtx;

namespace {

inline constexpr int ARC4_RESEED_BYTES = 65536;
inline constexpr int ARC4_RESEED_SECONDS = 300;
inline constexpr u_int ARC4_KEYBYTES = 32;
inline constexpr int ARC4_DISCARD = 1024;

// The caller must hold arc4_mtx, since every byte changes both indices and swaps two entries.
uint8_t arc4_randbyte(void)
{
	arc4.arc4_i++;
	uint8_t si = arc4.arc4_sbox[arc4.arc4_i];
	arc4.arc4_j += si;
	uint8_t sj = arc4.arc4_sbox[arc4.arc4_j];
	arc4.arc4_sbox[arc4.arc4_i] = sj;
	arc4.arc4_sbox[arc4.arc4_j] = si;
	// The cast wraps the sum to the table size: 200 + 100 = 300 gives index 44.
	return arc4.arc4_sbox[(uint8_t)(si + sj)];
}

time_t uptime(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	return tv.tv_sec;
}

void arc4_randomstir(void)
{
	uint8_t key[256] = {};
	u_int r = read_random(key, ARC4_KEYBYTES);
	time_t up = uptime();
	mtx_lock(&arc4_mtx);
	// A short read is repeated to fill the key: with r = 32, key[32] copies key[0].
	if (r > 0 && r < sizeof(key))
		for (u_int n = r; n < sizeof(key); n++)
			key[n] = key[n % r];
	for (int n = 0; n < 256; n++) {
		arc4.arc4_j = (uint8_t)(arc4.arc4_j + arc4.arc4_sbox[n] + key[n]);
		uint8_t t = arc4.arc4_sbox[n];
		arc4.arc4_sbox[n] = arc4.arc4_sbox[arc4.arc4_j];
		arc4.arc4_sbox[arc4.arc4_j] = t;
	}
	arc4.arc4_t_reseed = up + ARC4_RESEED_SECONDS;
	arc4.arc4_numruns = 0;
	// Early RC4 output is known to reveal key material, so it is thrown away.
	for (int n = 0; n < ARC4_DISCARD; n++)
		arc4_randbyte();
	mtx_unlock(&arc4_mtx);
	explicit_bzero(key, sizeof(key));
}

} // namespace

void arc4_init(void *)
{
	mtx_init(&arc4_mtx, "arc4_mtx", nullptr, MTX_DEF);
	arc4_reset();
}

void arc4_reset(void)
{
	arc4.arc4_i = arc4.arc4_j = 0;
	for (int n = 0; n < 256; n++)
		arc4.arc4_sbox[n] = (uint8_t)n;
	// Zero marks the state as unkeyed and forces a stir on the next request.
	arc4.arc4_t_reseed = 0;
	arc4.arc4_numruns = 0;
}

void arc4rand(void *ptr, u_int len, int reseed)
{
	time_t up = uptime();
	// Never keyed yet: at an uptime of 0 "past the reseed second" would not
	// hold, and the identity permutation would be handed out.
	if (reseed || arc4.arc4_numruns > ARC4_RESEED_BYTES || arc4.arc4_t_reseed == 0 || up > arc4.arc4_t_reseed)
		arc4_randomstir();
	mtx_lock(&arc4_mtx);
	arc4.arc4_numruns += (int)len;
	uint8_t *p = (uint8_t *)ptr;
	while (len-- > 0)
		*p++ = arc4_randbyte();
	mtx_unlock(&arc4_mtx);
}

uint32_t arc4random(void)
{
	uint32_t ret;
	arc4rand(&ret, sizeof(ret), 0);
	return ret;
}

SYSINIT(arc4_init, SI_SUB_LOCK, SI_ORDER_ANY, arc4_init, nullptr);
