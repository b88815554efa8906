// UUIDs: their text form and byte-order codecs.
#include "sys/endian.h"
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
static_assert(sizeof(struct uuid_bytes) == 16, "uuid wire layout");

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
