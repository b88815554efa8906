#ifndef _DEV_USB_HID_H_
#define _DEV_USB_HID_H_
// A walk over a HID report descriptor that yields one item per main item
// with the global and local state applied, and the lookups drivers build
// on it: where a usage lives in a report, how long a report is, and a
// field's value.
#include "sys/types.h"

enum hid_kind { hid_input = 0, hid_output = 1, hid_feature = 2, hid_collection = 3, hid_endcollection = 4 };

#define HIO_CONST 0x001
#define HIO_VARIABLE 0x002
#define HID_MAX_USAGES 100
#define HID_MAX_SPLIT 1024   // fields of one variable item handed out singly

struct hid_location {
	uint32_t size;
	uint32_t count;
	uint32_t pos;
};

struct hid_item {
	int32_t _usage_page;   // shifted left by 16
	int32_t logical_minimum;
	int32_t logical_maximum;
	int32_t physical_minimum;
	int32_t physical_maximum;
	int32_t unit_exponent;
	int32_t unit;
	int32_t report_ID;
	int32_t usage;
	int32_t usage_minimum;
	int32_t usage_maximum;
	int32_t designator_index;
	int32_t designator_minimum;
	int32_t designator_maximum;
	int32_t string_index;
	int32_t string_minimum;
	int32_t string_maximum;
	int32_t set_delimiter;
	int32_t collection;
	int32_t collevel;
	int32_t kind;
	uint32_t flags;
	struct hid_location loc;
	struct hid_item *next;
};

struct hid_data;

struct hid_data *hid_start_parse(const void *d, int len, int kindset);
void hid_end_parse(struct hid_data *s);
int hid_get_item(struct hid_data *s, struct hid_item *h);
int hid_report_size(const void *buf, int len, enum hid_kind k, uint8_t *id);
int hid_locate(const void *desc, int size, uint32_t usage, enum hid_kind kind, struct hid_location *loc,
    uint32_t *flags);
int32_t hid_get_data(const uint8_t *buf, const struct hid_location *loc);
int hid_is_collection(const void *desc, int size, uint32_t usage);

#endif
