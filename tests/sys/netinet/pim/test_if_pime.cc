// PIM encapsulation unit requests: the link-level address checked and
// the Register template completed (protocol, TTL, version, the PIM type
// byte, the Register flags kept, the checksum over the Register header,
// the decapsulation key length), the rest refused.
#include "sys/netinet/pim/if_pime.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"

namespace {

struct kt_sa {
	uint8_t b[64];
};

// A request address: the header, the outer IPv4 header, slen PIM bytes,
// then the table id.
kt_sa kt_addr(uint8_t slen, uint32_t keylen, uint16_t table = 0)
{
	kt_sa s = {};
	struct pime_sdl h = {};
	h.len = (uint8_t)(sizeof(h) + 20 + slen + 2);
	h.family = 18;
	h.info_type = 1;
	h.keylen = keylen;
	h.type = 131;
	h.alen = 20;
	h.slen = slen;
	memcpy(s.b, &h, sizeof(h));
	be32enc(s.b + 12 + 12, 0xc0000201);
	be32enc(s.b + 12 + 16, 0xc0000202);
	memcpy(s.b + 12 + 20 + slen, &table, 2);
	return s;
}

uint8_t *kt_ip(kt_sa &s) { return s.b + 12; }
uint8_t *kt_pim(kt_sa &s) { return s.b + 32; }

} // namespace

// Fields left 0 are filled: protocol 103, the default TTL, version 4 with
// a 20-byte header; the Register type byte and a checksum over the PIM
// header alone (0xdeff without flags); key length at least 80; the table
// id read behind the PIM bytes.
KTEST(PimEncap, TemplateCompleted)
{
	kt_sa s = kt_addr(8, 0, 5);
	be16enc(kt_ip(s) + 2, 999);
	be16enc(kt_ip(s) + 4, 77);
	struct pime_taddr t;
	KT_ASSERT_EQ(pime_parse_sdl(nullptr, s.b, 0, &t), 0);
	KT_EXPECT_EQ(t.tmpl[0], 0x45);
	KT_EXPECT_EQ(t.tmpl[8], (uint8_t)ip_defttl);
	KT_EXPECT_EQ(t.tmpl[9], 103);
	KT_EXPECT_EQ(be16dec(t.tmpl + 2), 0);
	KT_EXPECT_EQ(be16dec(t.tmpl + 4), 0);
	KT_EXPECT_EQ(t.tmpl[20], 0x21);
	KT_EXPECT_EQ(t.tmpl[21], 0);
	KT_EXPECT_EQ(be16dec(t.tmpl + 22), 0xdeff);
	KT_EXPECT_EQ(t.keylen, 80u);
	KT_EXPECT_EQ(t.rtbid, 5);
}

// The Register flags: only Border and Null-Register are kept, and only
// when more than 4 PIM bytes were given; version 1 (IGMP) templates get
// their own header and a key of at least 88 bits.
KTEST(PimEncap, FlagsAndVersions)
{
	struct {
		uint8_t slen, flags, proto;
		uint32_t keylen;
		uint8_t want_vt, want_code, want_flags;
		uint32_t want_key;
	} cases[] = {
		{ 8, 0xff, 0, 0, 0x21, 0, 0xc0, 80 },
		{ 4, 0xff, 0, 96, 0x21, 0, 0x00, 96 },
		{ 8, 0x40, 103, 104, 0x21, 0, 0x40, 104 },
		{ 8, 0, 2, 80, 0x14, 0x01, 0x10, 88 },
		{ 8, 0, 2, 100, 0x14, 0x01, 0x10, 100 },
	};
	for (const auto &c : cases) {
		kt_sa s = kt_addr(c.slen, c.keylen);
		kt_ip(s)[9] = c.proto;
		if (c.slen > 4)
			kt_pim(s)[4] = c.flags;
		struct pime_taddr t;
		KT_ASSERT_EQ(pime_parse_sdl(nullptr, s.b, 0, &t), 0);
		KT_EXPECT_EQ(t.tmpl[20], c.want_vt);
		KT_EXPECT_EQ(t.tmpl[21], c.want_code);
		KT_EXPECT_EQ(t.tmpl[24], c.want_flags);
		KT_EXPECT_EQ(t.keylen, c.want_key);
		const auto *g = reinterpret_cast<const struct pim_reg_hdr *>(t.tmpl + 20);
		KT_EXPECT_EQ(be16dec(t.tmpl + 22), pim_reg_cksum(g));
		KT_EXPECT_EQ(in_cksum_buf(t.tmpl + 20, 8), 0);
	}
}

// Refused: a short or long address, wrong family, type or info type, an
// address length other than 20, more than 8 PIM bytes, a key over 104
// bits, another protocol or version, fragment bits but DF, a multicast or
// broadcast destination.
KTEST(PimEncap, RequestsRefused)
{
	struct {
		int at;
		uint8_t value;
	} cases[] = {
		{ 0, 31 }, { 0, 45 }, { 1, 17 }, { 8, 132 }, { 2, 0 }, { 10, 16 }, { 11, 9 },
		{ 12 + 9, 17 }, { 12 + 0, 0x46 }, { 12 + 6, 0x20 }, { 12 + 7, 0x01 }, { 12 + 16, 224 }, { 12 + 16, 239 },
	};
	for (const auto &c : cases) {
		kt_sa s = kt_addr(8, 0);
		s.b[c.at] = c.value;
		struct pime_taddr t;
		KT_EXPECT_EQ(pime_parse_sdl(nullptr, s.b, 0, &t), EINVAL);
	}
	kt_sa s = kt_addr(8, 105);
	struct pime_taddr t;
	KT_EXPECT_EQ(pime_parse_sdl(nullptr, s.b, 0, &t), EINVAL);
	s = kt_addr(8, 0);
	memset(kt_ip(s) + 16, 0xff, 4);
	KT_EXPECT_EQ(pime_parse_sdl(nullptr, s.b, 0, &t), EINVAL);
	// DF alone is kept
	s = kt_addr(8, 0);
	kt_ip(s)[6] = 0x40;
	KT_ASSERT_EQ(pime_parse_sdl(nullptr, s.b, 0, &t), 0);
	KT_EXPECT_EQ(be16dec(t.tmpl + 6), 0x4000);
}
