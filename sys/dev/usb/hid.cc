// HID report descriptors come from the device: the walk stops where the
// descriptor ends, even inside an item, and no item's numbers steer a loop
// or a shift past what the records hold.
#include "sys/dev/usb/hid.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/malloc.h"
#include "sys/systm.h"

// Walks a HID report descriptor and hands back a snapshot for each main item. hid_start_parse
// allocates the walk, hid_get_item advances it until it returns 0, and hid_end_parse frees it, in
// that order. The record cur gathers global values, which last until changed, and local values,
// which belong to one main item; its next field heads the stack of pushed copies. The lookup
// functions each run a private walk, and hid_get_data reads a field at the location hid_locate
// found.
struct hid_data {
	const uint8_t *start;
	const uint8_t *end;
	const uint8_t *p;
	struct hid_item cur;
	int32_t usages[HID_MAX_USAGES];
	int nu;
	int minset;
	int splitting;
	uint32_t multi;
	uint32_t multimax;
	uint32_t multiskip;   // fields of a split item beyond those handed out
	int kindset;
};

namespace {

void hid_clear_local(struct hid_item *c)
{
	c->usage = 0;
	c->usage_minimum = 0;
	c->usage_maximum = 0;
	c->designator_index = 0;
	c->designator_minimum = 0;
	c->designator_maximum = 0;
	c->string_index = 0;
	c->string_minimum = 0;
	c->string_maximum = 0;
	c->set_delimiter = 0;
}

} // namespace

struct hid_data *hid_start_parse(const void *d, int len, int kindset)
{
	// The zeroed record is relied on: the counters, the flags and the empty push stack all start
	// from it.
	auto *s = static_cast<struct hid_data *>(malloc(sizeof(struct hid_data), M_TEMP, M_WAITOK | M_ZERO));
	s->start = s->p = static_cast<const uint8_t *>(d);
	s->end = s->start + (len > 0 ? len : 0);
	s->kindset = kindset;
	return s;
}

void hid_end_parse(struct hid_data *s)
{
	// Pushes without a matching pop, or a walk given up early, leave saved copies on the stack.
	while (s->cur.next != nullptr) {
		struct hid_item *hi = s->cur.next->next;
		free(s->cur.next, M_TEMP);
		s->cur.next = hi;
	}
	free(s, M_TEMP);
}

int hid_get_item(struct hid_data *s, struct hid_item *h)
{
	struct hid_item *c = &s->cur;
top:
	if (s->splitting) {
		if (s->multi < s->multimax) {
			// Fields take the collected usages in order and the last usage repeats: with two
			// usages X and Y and four fields the result is X, Y, Y, Y.
			c->usage = s->nu == 0 ? c->usage : s->usages[MIN(s->multi, (uint32_t)s->nu - 1)];
			s->multi++;
			*h = *c;
			// The copy in h keeps this field's own position and only cur moves on, so 8-bit fields
			// from position 0 come out at 0, 8 and 16.
			c->loc.pos += c->loc.size;
			h->next = nullptr;
			return 1;
		}
		// Fields that were not handed out still take room in the report. With a count of 1500 the
		// walk hands out 1024 and steps over 476 here. The count then returns to 1500, because it
		// is a global value the next main item may reuse.
		c->loc.pos += c->loc.size * s->multiskip;
		c->loc.count = s->multimax + s->multiskip;
		s->splitting = 0;
		s->nu = 0;
		hid_clear_local(c);
	}
	for (;;) {
		const uint8_t *p = s->p;
		if (p >= s->end)
			return 0;
		uint32_t bSize;
		int bType, bTag;
		uint8_t bSizeByte = *p++;
		if (bSizeByte == 0xfe) {
			// Long item: size, tag, data.
			if (s->end - p < 2)
				return 0;
			bSize = *p++;
			bTag = *p++;
			bType = 0xff;
		} else {
			// A short item packs size, type and tag in one byte: 0x75 gives size 1, type 1 and tag
			// 7, a report size with one data byte. Size code 3 stands for four bytes.
			bSize = bSizeByte & 3;
			if (bSize == 3)
				bSize = 4;
			bTag = (bSizeByte >> 4) & 15;
			bType = (bSizeByte >> 2) & 3;
		}
		// An item the descriptor cuts short ends the walk.
		if ((uint32_t)(s->end - p) < bSize)
			return 0;
		const uint8_t *data = p;
		// The walk moves past the item before acting on it, so each continue below resumes at the
		// next item.
		s->p = p + bSize;
		int32_t dval;
		uint32_t uval = 0;   // report sizes, counts and ids are unsigned
		for (uint32_t i = 0; i < bSize && i < 4; i++)
			uval |= (uint32_t)data[i] << (8 * i);
		switch (bSize) {
		case 0:
			dval = 0;
			break;
		case 1:
			// Signed reading: the byte 0xff gives -1 here, while uval holds 255.
			dval = (int8_t)data[0];
			break;
		case 2:
			dval = (int16_t)(data[0] | data[1] << 8);
			break;
		case 4:
			dval = (int32_t)((uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 |
			    (uint32_t)data[3] << 24);
			break;
		default:
			printf("BAD LENGTH %d\n", (int)bSize);
			continue;
		}
		switch (bType) {
		case 0:   // main
			switch (bTag) {
			case 8:    // input
			case 9:    // output
			case 11:   // feature
			{
				int kind = bTag == 8 ? hid_input : bTag == 9 ? hid_output : hid_feature;
				// An unwanted kind does not advance loc.pos, so positions count the bits of the
				// wanted kinds alone.
				if (!(s->kindset & (1 << kind)))
					continue;
				c->kind = kind;
				c->flags = (uint32_t)dval;
				if (c->flags & HIO_VARIABLE) {
					s->splitting = 1;
					s->multimax = c->loc.count;
					// Fields past HID_MAX_SPLIT are not handed out one by one:
					// a count of billions would keep every walk going for ever.
					s->multiskip = 0;
					if (s->multimax > HID_MAX_SPLIT) {
						s->multiskip = s->multimax - HID_MAX_SPLIT;
						s->multimax = HID_MAX_SPLIT;
					}
					s->multi = 0;
					c->loc.count = 1;
					if (s->minset) {
						// The 64-bit index lets the loop end even when usage_maximum is the
						// largest int32_t.
						for (int64_t i = c->usage_minimum; i <= c->usage_maximum && s->nu < HID_MAX_USAGES - 1;
						     i++)
							s->usages[s->nu++] = (int32_t)i;
						s->minset = 0;
					}
					goto top;
				}
				*h = *c;
				h->next = nullptr;
				c->loc.pos += c->loc.size * c->loc.count;
				hid_clear_local(c);
				s->minset = 0;
				return 1;
			}
			case 10:   // collection
				c->kind = hid_collection;
				c->collection = dval;
				c->collevel++;
				*h = *c;
				h->next = nullptr;
				hid_clear_local(c);
				s->nu = 0;
				return 1;
			case 12:   // end collection
				c->kind = hid_endcollection;
				c->collevel--;
				*h = *c;
				h->next = nullptr;
				hid_clear_local(c);
				s->nu = 0;
				return 1;
			default:
				printf("Main bTag=%d\n", bTag);
				break;
			}
			break;
		case 1:   // global
			switch (bTag) {
			case 0:
				c->_usage_page = (int32_t)((uint32_t)dval << 16);
				break;
			case 1:
				c->logical_minimum = dval;
				break;
			case 2:
				c->logical_maximum = dval;
				break;
			case 3:
				c->physical_minimum = dval;
				break;
			case 4:
				c->physical_maximum = dval;
				break;
			case 5:
				c->unit_exponent = dval;
				break;
			case 6:
				c->unit = dval;
				break;
			case 7:
				c->loc.size = uval;
				break;
			case 8:
				c->report_ID = (int32_t)uval;
				break;
			case 9:
				c->loc.count = uval;
				break;
			case 10: {
				auto *hi = static_cast<struct hid_item *>(malloc(sizeof(struct hid_item), M_TEMP, M_WAITOK));
				*hi = *c;
				// The copy holds the previous next pointer, so nested pushes form a stack.
				c->next = hi;
				break;
			}
			case 11: {
				struct hid_item *hi = c->next;
				if (hi == nullptr)
					break;
				// A pop restores the global values but not the position, since the fields already
				// passed still occupy the report.
				uint32_t pos = c->loc.pos;
				*c = *hi;
				c->loc.pos = pos;
				free(hi, M_TEMP);
				break;
			}
			default:
				printf("Global bTag=%d\n", bTag);
				break;
			}
			break;
		case 2:   // local
			switch (bTag) {
			case 0:
				// A one- or two-byte usage is completed with the current page: 0x30 under page 1
				// becomes 0x10030. A four-byte usage brings its own upper half.
				if (bSize == 1 || bSize == 2)
					dval = (int32_t)((uint32_t)c->_usage_page | ((uint32_t)dval & 0xffff));
				c->usage = dval;
				if (s->nu < HID_MAX_USAGES)
					s->usages[s->nu++] = dval;
				break;
			case 1:
				s->minset = 1;
				if (bSize == 1 || bSize == 2)
					dval = (int32_t)((uint32_t)c->_usage_page | ((uint32_t)dval & 0xffff));
				c->usage_minimum = dval;
				break;
			case 2:
				if (bSize == 1 || bSize == 2)
					dval = (int32_t)((uint32_t)c->_usage_page | ((uint32_t)dval & 0xffff));
				c->usage_maximum = dval;
				break;
			case 3:
				c->designator_index = dval;
				break;
			case 4:
				c->designator_minimum = dval;
				break;
			case 5:
				c->designator_maximum = dval;
				break;
			case 7:
				c->string_index = dval;
				break;
			case 8:
				c->string_minimum = dval;
				break;
			case 9:
				c->string_maximum = dval;
				break;
			case 10:
				c->set_delimiter = dval;
				break;
			default:
				printf("Local bTag=%d\n", bTag);
				break;
			}
			break;
		default:
			printf("default bType=%d\n", bType);
			break;
		}
	}
}

// Measures from the start of the first matching item to the end of the last one and rounds up to
// bytes. The first nonzero report ID met selects the report and adds 8 bits for the ID byte: 24
// bits of fields give 3 bytes without an ID and 4 with one.
int hid_report_size(const void *buf, int len, enum hid_kind k, uint8_t *idp)
{
	struct hid_data *d = hid_start_parse(buf, len, 1 << k);
	struct hid_item h;
	int id = 0;
	uint32_t lo = 0, hi = 0;
	bool any = false;
	while (hid_get_item(d, &h)) {
		if (h.report_ID != 0 && id == 0)
			id = h.report_ID;
		if ((int)h.kind == (int)k && h.report_ID == id) {
			if (!any)
				lo = h.loc.pos;
			any = true;
			hi = h.loc.pos + h.loc.size * h.loc.count;
		}
	}
	hid_end_parse(d);
	uint64_t bits = hi >= lo ? hi - lo : 0;
	if (id != 0)
		bits += 8;
	if (idp != nullptr)
		*idp = (uint8_t)id;
	return (int)MIN((bits + 7) / 8, (uint64_t)INT32_MAX);
}

// Returns the first non-constant field with the full 32-bit usage, page included. On a miss
// loc->size becomes 0, for which hid_get_data returns 0, while flags stays untouched.
int hid_locate(const void *desc, int size, uint32_t u, enum hid_kind k, struct hid_location *loc, uint32_t *flags)
{
	struct hid_data *d = hid_start_parse(desc, size, 1 << k);
	struct hid_item h;
	while (hid_get_item(d, &h)) {
		if ((int)h.kind == (int)k && !(h.flags & HIO_CONST) && (uint32_t)h.usage == u) {
			if (loc != nullptr)
				*loc = h.loc;
			if (flags != nullptr)
				*flags = h.flags;
			hid_end_parse(d);
			return 1;
		}
	}
	hid_end_parse(d);
	if (loc != nullptr)
		loc->size = 0;
	return 0;
}

// The buffer must reach the field's last byte, as no length is passed. Five bytes are enough,
// since 32 bits starting at bit 7 span 39. The result is sign-extended from its top bit: four bits
// at position 12 of the bytes 0x00 0xf0 read as -1.
int32_t hid_get_data(const uint8_t *buf, const struct hid_location *loc)
{
	uint32_t hpos = loc->pos, hsize = loc->size;
	if (hsize == 0)
		return 0;
	// A field is at most 32 bits wide, whatever the descriptor said.
	if (hsize > 32)
		hsize = 32;
	uint64_t data = 0;
	uint32_t s = hpos / 8, e = (hpos + hsize - 1) / 8;
	for (uint32_t i = s; i <= e && i - s < 5; i++)
		data |= (uint64_t)buf[i] << ((i - s) * 8);
	data >>= hpos % 8;
	data &= hsize == 32 ? 0xffffffffull : (1ull << hsize) - 1;
	uint32_t v = (uint32_t)data;
	if (hsize < 32 && (v & (1u << (hsize - 1))))
		v |= ~((1u << hsize) - 1);
	return (int32_t)v;
}

// Kind set 0 filters out inputs, outputs and features, so the first item returned is a collection
// or its end, and just that one is compared.
int hid_is_collection(const void *desc, int size, uint32_t usage)
{
	struct hid_data *hd = hid_start_parse(desc, size, 0);
	struct hid_item hi;
	int err = hid_get_item(hd, &hi) && hi.kind == hid_collection && (uint32_t)hi.usage == usage;
	hid_end_parse(hd);
	return err;
}
