// The HID report-descriptor walk: variable items split into one item per
// field with their usages, usage ranges, saved global states, report
// sizes with and without ids, field extraction, and descriptors cut short.
#include "sys/dev/usb/hid.h"
#include "sys/libkern.h"
#include "tests/ktest.h"

namespace {

int kt_items(const uint8_t *d, int len, int kinds, struct hid_item *out, int max)
{
	struct hid_data *s = hid_start_parse(d, len, kinds);
	int n = 0;
	struct hid_item h;
	while (hid_get_item(s, &h))
		if (n < max)
			out[n++] = h;
	hid_end_parse(s);
	return n;
}

} // namespace

KTEST(Hid, variable_items_split_with_their_usages)
{
	// Usage page 1, usages 0x30 and 0x31, size 8, count 3, input (variable).
	const uint8_t d[] = {0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02,
		// then a constant item of 4 bits: whole, after the three.
		0x75, 0x04, 0x95, 0x01, 0x81, 0x01};
	struct hid_item it[8];
	KT_ASSERT_EQ(kt_items(d, sizeof(d), 1 << hid_input, it, 8), 4);
	const int32_t usages[] = {0x10030, 0x10031, 0x10031};
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(it[i].usage, usages[i]);
		KT_EXPECT_EQ(it[i].loc.pos, (uint32_t)(8 * i));
		KT_EXPECT_EQ(it[i].loc.size, 8u);
		KT_EXPECT_EQ(it[i].loc.count, 1u);
	}
	KT_EXPECT_EQ(it[3].loc.pos, 24u);
	KT_EXPECT_EQ(it[3].loc.count, 1u);
	KT_EXPECT_EQ(it[3].usage, 0);   // locals cleared after the split
	// Usage minimum 1 .. maximum 3.
	const uint8_t r[] = {0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02};
	KT_ASSERT_EQ(kt_items(r, sizeof(r), 1 << hid_input, it, 8), 3);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(it[i].usage, 0x90001 + i);
	// A range of four billion usages records 99 and goes on.
	const uint8_t big[] = {0x1b, 0, 0, 0, 0, 0x2b, 0xff, 0xff, 0xff, 0x7f, 0x75, 0x01, 0x95, 0x02, 0x81, 0x02};
	KT_EXPECT_EQ(kt_items(big, sizeof(big), 1 << hid_input, it, 8), 2);
}

KTEST(Hid, push_pop_and_collections)
{
	const uint8_t d[] = {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01,   // collection (application), usage 0x10002
		0x75, 0x08, 0x95, 0x01, 0xa4, 0x75, 0x02, 0x81, 0x00,   // push, size 2, input
		0xb4, 0x81, 0x00,                                       // pop: size 8 again, position kept
		0xb4,                                                   // pop of an empty stack
		0xc0};
	struct hid_item it[8];
	KT_ASSERT_EQ(kt_items(d, sizeof(d), 1 << hid_input, it, 8), 4);
	KT_EXPECT_EQ(it[0].kind, (int32_t)hid_collection);
	KT_EXPECT_EQ(it[0].collevel, 1);
	KT_EXPECT_EQ(it[1].loc.size, 2u);
	KT_EXPECT_EQ(it[2].loc.size, 8u);
	KT_EXPECT_EQ(it[2].loc.pos, 2u);
	KT_EXPECT_EQ(it[3].kind, (int32_t)hid_endcollection);
	KT_EXPECT_EQ(it[3].collevel, 0);
	KT_EXPECT_EQ(hid_is_collection(d, sizeof(d), 0x10002), 1);
	KT_EXPECT_EQ(hid_is_collection(d, sizeof(d), 0x10001), 0);
	// Pushes left on the stack are freed with the walk.
	const uint8_t pushes[] = {0xa4, 0xa4, 0xa4, 0x75, 0x01};
	KT_EXPECT_EQ(kt_items(pushes, sizeof(pushes), 7, it, 8), 0);
}

KTEST(Hid, report_size_locate_and_data)
{
	// Report id 2, two 8-bit variable inputs (usages X, Y).
	const uint8_t d[] = {0x05, 0x01, 0x85, 0x02, 0x09, 0x30, 0x09, 0x31, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02};
	uint8_t id = 0;
	KT_EXPECT_EQ(hid_report_size(d, sizeof(d), hid_input, &id), 3);
	KT_EXPECT_EQ(id, 2);
	KT_EXPECT_EQ(hid_report_size(d, sizeof(d), hid_output, &id), 0);
	struct hid_location loc;
	uint32_t flags = 0;
	KT_ASSERT_EQ(hid_locate(d, sizeof(d), 0x10031, hid_input, &loc, &flags), 1);
	KT_EXPECT_EQ(loc.pos, 8u);
	KT_EXPECT_EQ(flags, (uint32_t)HIO_VARIABLE);
	KT_EXPECT_EQ(hid_locate(d, sizeof(d), 0x10038, hid_input, &loc, nullptr), 0);
	KT_EXPECT_EQ(loc.size, 0u);
	struct {
		uint8_t bytes[6];
		struct hid_location loc;
		int32_t value;
	} const rows[] = {
		{{0xf0}, {4, 1, 4}, -1},
		{{0x70}, {4, 1, 4}, 7},
		{{0x80, 0x01}, {4, 1, 6}, 6},   // bits 6-7 of the first byte, 0-1 of the second
		{{0x12, 0x34}, {16, 1, 0}, 0x3412},
		{{0, 0xff, 0xff, 0xff, 0x7f}, {32, 1, 8}, 0x7fffffff},
		{{0xf0, 0xff, 0xff, 0xff, 0x0f}, {32, 1, 4}, -1},
		{{0xff}, {0, 1, 0}, 0},
		{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {200, 1, 4}, -1},   // wider than a field can be: 32 bits
	};
	for (const auto &r : rows)
		KT_EXPECT_EQ(hid_get_data(r.bytes, &r.loc), r.value);
}

KTEST(Hid, descriptors_cut_short_end_the_walk)
{
	const uint8_t d[] = {0x05, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x26, 0xff};   // 2-byte item, 1 byte
	struct hid_item it[4];
	KT_EXPECT_EQ(kt_items(d, sizeof(d), 1 << hid_input, it, 4), 1);
	const uint8_t lng[] = {0xfe, 0x10, 0x00, 1, 2, 3};   // long item claims 16 bytes
	KT_EXPECT_EQ(kt_items(lng, sizeof(lng), 7, it, 4), 0);
	const uint8_t lng_ok[] = {0xfe, 0x03, 0x00, 1, 2, 3, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00};
	KT_EXPECT_EQ(kt_items(lng_ok, sizeof(lng_ok), 1 << hid_input, it, 4), 1);
	KT_EXPECT_EQ(kt_items(d, 0, 7, it, 4), 0);
}

KTEST(Hid, counts_are_unsigned_and_huge_ones_end)
{
	// Report count 0x83 in one byte is 131 fields, not a negative count.
	const uint8_t d[] = {0x75, 0x01, 0x95, 0x83, 0x81, 0x02, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00};
	static struct hid_item it[2048];
	KT_ASSERT_EQ(kt_items(d, sizeof(d), 1 << hid_input, it, 2048), 132);
	KT_EXPECT_EQ(it[130].loc.pos, 130u);
	KT_EXPECT_EQ(it[131].loc.pos, 131u);
	uint8_t id;
	KT_EXPECT_EQ(hid_report_size(d, sizeof(d), hid_input, &id), 18);   // 131 + 8 bits
	// A count of billions hands out a bounded number of fields and keeps the
	// layout of what follows.
	const uint8_t big[] = {0x75, 0x01, 0x97, 0x00, 0x00, 0x00, 0x01, 0x81, 0x02, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00};
	int n = kt_items(big, sizeof(big), 1 << hid_input, it, 2048);
	KT_EXPECT_EQ(n, HID_MAX_SPLIT + 1);
	KT_EXPECT_EQ(it[n - 1].loc.pos, 0x01000000u);
	// Report id 0x85 in one byte is 133.
	const uint8_t rid[] = {0x85, 0x85, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00};
	KT_EXPECT_EQ(hid_report_size(rid, sizeof(rid), hid_input, &id), 2);
	KT_EXPECT_EQ(id, 0x85);
}
