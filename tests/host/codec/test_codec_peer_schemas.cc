// Field-level cases of the peer, reservation and socket-replication
// schemas: where the bytes land in the decoded records, what a run of
// repeated ids fills, and the images one byte short.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "schema/pfe_peer_net.h"
#include "schema/pfe_rcv.h"
#include "schema/wsr.h"
#include "tests/host/codec/codec_util.h"

namespace {

// Appends the low byte first, whatever the host's own order: 84 becomes 54 00 00 00. The
// host-order bodies below are built with it.
void put_le(std::vector<uint8_t> &v, uint32_t w)
{
	for (int i = 0; i < 4; i++)
		v.push_back((uint8_t)(w >> (8 * i)));
}

// Each byte is widened before its shift, because a promoted int with 0x80 or more moved up by 24
// bits would not fit its sign.
uint32_t be32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Counts down from the top byte, so 16 becomes 00 00 00 10, the order the peer info's own field
// headers use.
void put_be(std::vector<uint8_t> &v, uint32_t w)
{
	for (int i = 3; i >= 0; i--)
		v.push_back((uint8_t)(w >> (8 * i)));
}

// A receive-info body of `rows` id-3 fields, row t filled with t + 1.
std::vector<uint8_t> rcv_info_rows(unsigned rows)
{
	std::vector<uint8_t> b;
	for (unsigned t = 0; t < rows; t++) {
		// The outer length covers the whole nested field: 8 bytes of header, 73 of value and 3 of
		// padding make 84. The inner length stays at 73, without the padding.
		put_le(b, 3);
		put_le(b, 84);
		put_le(b, 1);
		put_le(b, 73);
		for (unsigned i = 0; i < 73; i++)
			b.push_back((uint8_t)(t + 1));
		b.insert(b.end(), 3, 0);
	}
	return b;
}

TEST(PeerSchemas, ReceiveInfoRunFillsItsRowsAndIgnoresTheRest)
{
	struct {
		const idl_schema *schema;
		unsigned rows;
		uint32_t row_off, ifm_off;
	} cases[] = {
		{ &idl_schema_pfe_peer_rcv_info, 49, offsetof(pfe_peer_rcv_info_rec, stype_rows),
		  offsetof(pfe_peer_rcv_info_rec, ifm_stypes) },
		{ &idl_schema_pfe_peer_rcv_info_v1, 36, offsetof(pfe_peer_rcv_info_v1_rec, stype_rows),
		  offsetof(pfe_peer_rcv_info_v1_rec, ifm_stypes) },
	};
	// Fifty rows overrun both record types with one body: one row too many for the 49-row record,
	// fourteen for the 36-row one.
	std::vector<uint8_t> body = rcv_info_rows(50);
	for (auto &c : cases) {
		SCOPED_TRACE(c.schema->name);
		low_arena arena;
		any_record rec(c.schema);
		// The result must be the full body size, so surplus rows are consumed and neither stop the
		// decode nor fail it.
		ASSERT_EQ(codec_decode(c.schema, GV_TLV, rec.rec(), nullptr, body.data(), (uint32_t)body.size(),
		    &arena), (int32_t)body.size());
		const uint8_t *r = (const uint8_t *)rec.rec();
		// Checks the last byte of a row, which shows both the 73-byte stride and that the row is
		// full. Row 48 ends at 73 * 48 + 72 = 3576 and must hold 49.
		for (unsigned t = 0; t < c.rows; t++)
			ASSERT_EQ(r[c.row_off + 73 * t + 72], t + 1) << "row " << t;
		// Nothing of the run past the last row lands in the record.
		EXPECT_EQ(r[c.ifm_off], 0);
	}
}

TEST(PeerSchemas, PeerInfoNestsTheReceiveInfoInHostOrder)
{
	low_arena arena;
	any_record rec(&idl_schema_pfe_msg_peer_info_cmd_idl);
	auto *pi = (pfe_msg_peer_info_cmd_idl_rec *)rec.rec();
	memset(pi, 0, sizeof(*pi));
	pi->peer_type = 2;
	// The bytes of this value and of the interests below differ from one another, so the dumps
	// show which order each was written in.
	pi->peer_vksid = 0x102;
	pi->rcv_info.ifs_interests = 0x0807060504030201ull;
	std::vector<uint8_t> out(8192);
	uint32_t n = tlv_encode_pfe_msg_peer_info_cmd_idl_0(pi, nullptr, out.data(), (uint32_t)out.size());
	// The encoder returns the size it needs, which can exceed the buffer, so this has to hold
	// before the output is walked.
	ASSERT_LE(n, out.size());

	// Walk the big-endian field headers to the receive info (id 13).
	uint32_t p = 0, inner = 0, inner_len = 0;
	// Stops when no whole 8-byte header is left. A value cannot start before offset 8, so inner ==
	// 0 can stand for "not found".
	while (p + 8 <= n) {
		uint32_t id = be32(out.data() + p), len = be32(out.data() + p + 4);
		if (id == 13) {
			inner = p + 8;
			inner_len = len;
		}
		if (id == 18) {
			EXPECT_EQ(hex(out.data() + p, 12), "00000012 00000002 01020000 ");
		}
		// Lengths leave out the padding: the 2-byte field 18 takes 8 + 4 = 12 bytes.
		p += 8 + ((len + 3) & ~3u);
	}
	ASSERT_NE(inner, 0u);
	// Inside the big-endian field the nested header is little-endian: id 1, length 8, then the
	// value from its low byte up.
	EXPECT_EQ(hex(out.data() + inner, 16), "01000000 08000000 01020304 05060708 ");

	// Ids 16 and 17 are skipped; a receive info one byte short of its
	// field's length is malformed.
	std::vector<uint8_t> in(out.begin(), out.begin() + n);
	// Twenty bytes go in front: id 16 with a 4-byte value and id 17 with none. They count in the
	// decoder's result though no record field takes them.
	std::vector<uint8_t> extra;
	put_be(extra, 16);
	put_be(extra, 4);
	put_be(extra, 7);
	put_be(extra, 17);
	put_be(extra, 0);
	in.insert(in.begin(), extra.begin(), extra.end());
	any_record back(&idl_schema_pfe_msg_peer_info_cmd_idl);
	ASSERT_EQ(codec_decode(&idl_schema_pfe_msg_peer_info_cmd_idl, GV_TLV, back.rec(), nullptr, in.data(),
	    (uint32_t)in.size(), &arena), (int32_t)in.size());
	auto *b = (pfe_msg_peer_info_cmd_idl_rec *)back.rec();
	EXPECT_EQ(b->peer_type, 2u);
	EXPECT_EQ(b->peer_vksid, 0x102);
	EXPECT_EQ((uint64_t)b->rcv_info.ifs_interests, 0x0807060504030201ull);

	std::vector<uint8_t> cut(out.begin(), out.begin() + n);
	// inner points at the value, so its header starts 8 bytes earlier and the length word 4 bytes
	// earlier.
	uint32_t hdr = inner - 8 + 4;
	uint32_t l = be32(cut.data() + hdr);
	cut[hdr] = (uint8_t)((l + 1) >> 24);
	cut[hdr + 1] = (uint8_t)((l + 1) >> 16);
	cut[hdr + 2] = (uint8_t)((l + 1) >> 8);
	cut[hdr + 3] = (uint8_t)(l + 1);
	// The added byte backs the raised length, but at the end of the nested value it is too short
	// to be another field header.
	cut.insert(cut.begin() + inner + inner_len, 0);
	any_record bad(&idl_schema_pfe_msg_peer_info_cmd_idl);
	EXPECT_EQ(codec_decode(&idl_schema_pfe_msg_peer_info_cmd_idl, GV_TLV, bad.rec(), nullptr, cut.data(),
	    (uint32_t)cut.size(), &arena), -1);
}

TEST(ReplicationSchemas, LeadingWordIsCarriedByNeitherForm)
{
	wsr_ipc_hdr_rec a {}, b {};
	// The two records differ in this word alone, so equal output shows it is not written, and it
	// must come back as 0, not 5.
	a.lead_[0] = 5;
	a.f1 = 9;
	b.f1 = 9;
	for (gv_form form : { GV_TLV, GV_IDR }) {
		uint8_t x[256], y[256];
		uint32_t nx = codec_encode(&idl_schema_wsr_ipc_hdr, form, &a, nullptr, x, sizeof(x));
		uint32_t ny = codec_encode(&idl_schema_wsr_ipc_hdr, form, &b, nullptr, y, sizeof(y));
		ASSERT_EQ(nx, ny);
		EXPECT_EQ(hex(x, nx), hex(y, ny));
		any_record back(&idl_schema_wsr_ipc_hdr);
		low_arena arena;
		ASSERT_EQ(codec_decode(&idl_schema_wsr_ipc_hdr, form, back.rec(), nullptr, x, nx, &arena), (int32_t)nx);
		EXPECT_EQ(((wsr_ipc_hdr_rec *)back.rec())->lead_[0], 0u);
		EXPECT_EQ(((wsr_ipc_hdr_rec *)back.rec())->f1, 9u);
	}
}

TEST(ReplicationSchemas, ImagesOneByteShortAreMalformed)
{
	struct {
		const idl_schema *s;
		uint32_t image;
	} cases[] = {
		{ &idl_schema_wsr_psrm_rep_msg, 224 },
		{ &idl_schema_wsr_ipc_sdrl_params, 56 },
		{ &idl_schema_wsr_prl_rep_msg, 64 },
		{ &idl_schema_wsr_ipc_sdrl_repl_ack, 48 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.s->name);
		any_record rec(c.s);
		memset(rec.rec(), 0, c.s->rec_size);
		std::vector<uint8_t> img(c.image + 8);
		ASSERT_EQ(codec_encode(c.s, GV_IDR, rec.rec(), nullptr, img.data(), (uint32_t)img.size()), c.image);
		low_arena arena;
		any_record back(c.s);
		EXPECT_EQ(codec_decode(c.s, GV_IDR, back.rec(), nullptr, img.data(), c.image, &arena), (int32_t)c.image);
		// Same bytes, with the length one lower: 223 for the first case. Success a line above
		// leaves the missing byte as the sole reason for -1.
		EXPECT_EQ(codec_decode(c.s, GV_IDR, back.rec(), nullptr, img.data(), c.image - 1, &arena), -1);
	}
}

TEST(ReplicationSchemas, EmptyTrailingArrayIsABareHeader)
{
	wsr_prl_rep_msg_rec r {};
	std::vector<uint8_t> out(512);
	uint32_t n = tlv_encode_wsr_prl_rep_msg_0(&r, nullptr, out.data(), (uint32_t)out.size());
	// Keeps n - 8 below from wrapping; the last 8 bytes are then read as a field header.
	ASSERT_GE(n, 8u);
	uint32_t id, len;
	memcpy(&id, out.data() + n - 8, 4);
	memcpy(&len, out.data() + n - 4, 4);
	EXPECT_EQ(id, 10u);
	EXPECT_EQ(len, 0u);
}

TEST(ReplicationSchemas, ArraysTakeWholeWordsAndScalarsTheirWidth)
{
	// Field 6 of the report is four words: a 10-byte value fills two.
	std::vector<uint8_t> b;
	// Length 10 covers two words and two bytes of 0x33; the two zeros after them are padding. The
	// odd bytes are dropped, so f6[2] stays 0 and does not become 0x3333.
	put_le(b, 6);
	put_le(b, 10);
	put_le(b, 0x11111111);
	put_le(b, 0x22222222);
	b.insert(b.end(), { 0x33, 0x33, 0, 0 });
	low_arena arena;
	any_record rec(&idl_schema_wsr_psrm_rep_msg);
	ASSERT_EQ(codec_decode(&idl_schema_wsr_psrm_rep_msg, GV_TLV, rec.rec(), nullptr, b.data(), (uint32_t)b.size(),
	    &arena), (int32_t)b.size());
	auto *r = (wsr_psrm_rep_msg_rec *)rec.rec();
	EXPECT_EQ(r->f6[0], 0x11111111u);
	EXPECT_EQ(r->f6[1], 0x22222222u);
	EXPECT_EQ(r->f6[2], 0u);
	EXPECT_EQ(r->f6[3], 0u);

	// A scalar is stricter than an array: four bytes for field 2 are not its width, and the whole
	// input fails.
	std::vector<uint8_t> s;
	put_le(s, 2);
	put_le(s, 4);
	put_le(s, 1);
	EXPECT_EQ(codec_decode(&idl_schema_wsr_psrm_rep_msg, GV_TLV, rec.rec(), nullptr, s.data(), (uint32_t)s.size(),
	    &arena), -1);
}

TEST(ReplicationSchemas, SharedMembersKeepTheirOwnSelector)
{
	// Selectors on both sides of 0x10000: the low ones come with a 32-byte member image, the high
	// ones with 44 bytes.
	for (uint32_t sel : { 2u, 3u, 4u, 0x10001u, 0x10003u }) {
		SCOPED_TRACE(sel);
		low_arena arena;
		std::vector<uint8_t> b;
		put_le(b, 0x7022);
		uint32_t member = sel < 0x10000 ? 32 : 44;
		put_le(b, member);
		put_le(b, sel);
		b.insert(b.end(), member, 0);
		any_record rec(&idl_schema_wsr_ipc_msg);
		ASSERT_EQ(codec_decode(&idl_schema_wsr_ipc_msg, GV_IDR, rec.rec(), nullptr, b.data(), (uint32_t)b.size(),
		    &arena), (int32_t)b.size());
		auto *m = (wsr_ipc_msg_rec *)rec.rec();
		// Several selectors share an image size, so the record must keep the exact value read, not
		// the first one that fits.
		EXPECT_EQ(m->wsr_ipc_msg_type, sel);
		EXPECT_TRUE(m->member);
		codec_release(&idl_schema_wsr_ipc_msg, GV_IDR, rec.rec(), nullptr, &arena);
		EXPECT_EQ(arena.live(), 0u);
	}
}

}  // namespace
