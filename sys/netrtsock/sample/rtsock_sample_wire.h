#ifndef _NETRTSOCK_SAMPLE_RTSOCK_SAMPLE_WIRE_H_
#define _NETRTSOCK_SAMPLE_RTSOCK_SAMPLE_WIRE_H_

// The inline-sampling entries as the engines get them, declared once for
// the kernel and its test peers (world-neutral).
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SAMPLE_MAX_INLINE = 8;      // templates, and collectors
inline constexpr uint32_t SAMPLE_TMPL_DATA_MAX = 3;

// One inline-sampling template and collector, host order, laid out as
// the engines get them (the relay converts the numbers when it sends).
struct sample_tmpl_entry {
	uint32_t w0, w1;
	uint32_t addr[4];
	uint8_t v6;
	uint8_t pad0[5];
	uint8_t b30, b31, b32;
	uint8_t data_len;
	uint8_t data[SAMPLE_TMPL_DATA_MAX];
	char name[32];
	uint8_t pad1[3];
	uint32_t w72, w76, w80, w84, w88;
	uint16_t h92, h94;
	uint32_t w96;
} __attribute__((packed));
static_assert(sizeof(sample_tmpl_entry) == 100);
static_assert(offsetof(sample_tmpl_entry, name) == 37 && offsetof(sample_tmpl_entry, w72) == 72);

struct sample_coll_entry {
	uint32_t addr[4];
	uint8_t v6;
	uint8_t pad0[4];
	uint8_t b21;
	uint16_t h22, h24;
	char name[32];
	char text[128];
	uint8_t pad1[2];
} __attribute__((packed));
static_assert(sizeof(sample_coll_entry) == 188);
static_assert(offsetof(sample_coll_entry, name) == 26 && offsetof(sample_coll_entry, text) == 58);

// The four lists, in wire order: input and output units, input and
// output VLANs (16-bit values kept widened).
enum { SAMPLE_INGR_IFL, SAMPLE_EGR_IFL, SAMPLE_INGR_VLAN, SAMPLE_EGR_VLAN, SAMPLE_NLISTS };
#endif
