// UUIDs: the time-based generator, their text form and byte-order codecs.
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysproto.h"
#include "sys/time.h"
#include "sys/libkern.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/uuid.h"

// The 16 bytes as they travel; the time fields in either byte order.
struct uuid_bytes {
	uint8_t time_low[4];
	uint8_t time_mid[2];
	uint8_t time_hi_and_version[2];
	uint8_t clock_seq_hi_and_reserved;
	uint8_t clock_seq_low;
	uint8_t node[6];
};
// Only bytes and byte arrays go into the struct, so it has no padding and an alignment of 1; the
// codecs can lay it over a 16-byte buffer at any address.
static_assert(sizeof(struct uuid_bytes) == 16, "uuid wire layout");

// The two clock sequence bytes are read as one big-endian 16-bit value, so those fields must stay
// adjacent in struct uuid. The text is 32 digits and 4 dashes, 36 characters before the NUL.
int snprintf_uuid(char *buf, size_t sz, const struct uuid *uuid)
{
	const uint8_t *n = uuid->node;
	return snprintf(buf, sz, "%08x-%04x-%04x-%04x-%04x%04x%04x", uuid->time_low, uuid->time_mid,
	    uuid->time_hi_and_version, (unsigned)be16dec(&uuid->clock_seq_hi_and_reserved),
	    (unsigned)be16dec(n), (unsigned)be16dec(n + 2), (unsigned)be16dec(n + 4));
}

int sbuf_printf_uuid(struct sbuf *sb, const struct uuid *uuid)
{
	char buf[UUID_TEXT_SIZE];
	snprintf_uuid(buf, sizeof(buf), uuid);
	return sbuf_printf(sb, "%s", buf);
}

int printf_uuid(const struct uuid *uuid)
{
	char buf[UUID_TEXT_SIZE];
	snprintf_uuid(buf, sizeof(buf), uuid);
	return printf("%s", buf);
}

// Only the three time fields depend on big: time_low 0x01020304 is stored as 04 03 02 01 when
// false and 01 02 03 04 when true. Clock sequence and node are byte strings and keep their order.
static void uuid_enc(void *buf, const struct uuid *uuid, bool big)
{
	struct uuid_bytes *p = static_cast<struct uuid_bytes *>(buf);
	ord32enc(p->time_low, uuid->time_low, big);
	ord16enc(p->time_mid, uuid->time_mid, big);
	ord16enc(p->time_hi_and_version, uuid->time_hi_and_version, big);
	p->clock_seq_hi_and_reserved = uuid->clock_seq_hi_and_reserved;
	p->clock_seq_low = uuid->clock_seq_low;
	memcpy(p->node, uuid->node, sizeof(p->node));
}

static void uuid_dec(const void *buf, struct uuid *uuid, bool big)
{
	const struct uuid_bytes *p = static_cast<const struct uuid_bytes *>(buf);
	uuid->time_low = ord32dec(p->time_low, big);
	uuid->time_mid = ord16dec(p->time_mid, big);
	uuid->time_hi_and_version = ord16dec(p->time_hi_and_version, big);
	uuid->clock_seq_hi_and_reserved = p->clock_seq_hi_and_reserved;
	uuid->clock_seq_low = p->clock_seq_low;
	memcpy(uuid->node, p->node, sizeof(uuid->node));
}

void le_uuid_enc(void *buf, const struct uuid *uuid) { uuid_enc(buf, uuid, false); }
void le_uuid_dec(const void *buf, struct uuid *uuid) { uuid_dec(buf, uuid, false); }
void be_uuid_enc(void *buf, const struct uuid *uuid) { uuid_enc(buf, uuid, true); }
void be_uuid_dec(const void *buf, struct uuid *uuid) { uuid_dec(buf, uuid, true); }

// The generator: the last time stamp it gave out, with its clock
// sequence and node.
static struct mtx uuid_mutex;
MTX_SYSINIT(uuid_lock, &uuid_mutex, "UUID generator mutex lock", MTX_DEF);
// Guarded by uuid_mutex. issued separates the zeroed start state from a real stamp.
static struct {
	bool issued;
	uint64_t time;        // 60 bits
	uint16_t seq;         // 14 bits
	uint8_t node[6];
} uuid_last;

inline constexpr uint64_t UUID_TIME_MASK = (1ull << 60) - 1;
// 100-nanosecond units from 1582-10-15 to 1970-01-01.
inline constexpr uint64_t UUID_EPOCH = 0x01B21DD213814000ull;
inline constexpr int UUIDGEN_MAX = 2048;

int sys_uuidgen(struct thread *td, struct uuidgen_args *uap)
{
	if (uap->count < 1 || uap->count > UUIDGEN_MAX)
		return EINVAL;
	u_int count = (u_int)uap->count;
	uint8_t node[6];
	for (int i = 0; i < 3; i++)
		le16enc(node + 2 * i, (uint16_t)arc4random());
	node[0] |= 0x01;    // a multicast address: never a real card's
	// Wall-clock time, so that the stamps are dates.
	struct bintime bt;
	bintime(&bt);
	// The top half of the binary fraction is scaled to 100 ns units: half a second gives 2^31 *
	// 10000000 >> 32 = 5000000.
	uint64_t time = UUID_EPOCH + (uint64_t)bt.sec * 10000000ull + (((bt.frac >> 32) * 10000000ull) >> 32);
	time &= UUID_TIME_MASK;

	// The whole run of stamps is reserved under the mutex, which is dropped before copyout because
	// that can fault and sleep.
	mtx_lock(&uuid_mutex);
	uint16_t seq;
	// A new node needs no history and takes a random sequence. With the same node, a clock that
	// has not passed the last stamp bumps the sequence, 0x3fff wrapping to 0.
	if (!uuid_last.issued || memcmp(node, uuid_last.node, sizeof(node)) != 0)
		seq = (uint16_t)(arc4random() & 0x3fff);
	else if (uuid_last.time >= time)
		seq = (uint16_t)((uuid_last.seq + 1) & 0x3fff);
	else
		seq = uuid_last.seq;
	uuid_last.issued = true;
	memcpy(uuid_last.node, node, sizeof(node));
	uuid_last.seq = seq;
	// Records the last stamp of the run: count 3 from T uses T, T+1 and T+2.
	uuid_last.time = (time + count - 1) & UUID_TIME_MASK;
	mtx_unlock(&uuid_mutex);

	struct uuid u = {};
	// Sets the top two bits to binary 10, the variant: seq 0x1234 becomes bytes 92 34.
	be16enc(&u.clock_seq_hi_and_reserved, (uint16_t)(seq | 0x8000));
	memcpy(u.node, node, sizeof(node));
	uvaddr_t store = uap->store;
	for (u_int n = 0; n < count; n++) {
		// Time 0x0123456789ABCDEF splits into 89ABCDEF, 4567 and 1123, the leading 1 being the
		// version.
		u.time_low = (uint32_t)time;
		u.time_mid = (uint16_t)(time >> 32);
		u.time_hi_and_version = (uint16_t)(((time >> 48) & 0x0fff) | 0x1000);
		uint8_t out[sizeof(u)];
		le_uuid_enc(out, &u);
		// A failed copy ends the call; UUIDs already copied stay in the caller's buffer.
		int error = copyout(out, store, sizeof(out));
		if (error != 0)
			return error;
		store += sizeof(out);
		time++;
	}
	td->td_retval[0] = 0;
	return 0;
}
