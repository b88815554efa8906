#ifndef _NETDEVRT_DEVRT_IDL_H_
#define _NETDEVRT_DEVRT_IDL_H_

// Codecs of the device-route messages: the compact network-order TLV form
// ([16-bit id][16-bit length], both big-endian, value padded to 4) and the
// big-endian IDR images, for the device-route records, the two layer-2
// route-info records and the route opaque-info union around them.
// World-neutral: no state, memory only through the caller's callbacks.
// Presence maps are not kept: a later element of an id overwrites an
// earlier one.
#include "lib/libidl/idl.h"

struct devrt_sysid;
struct vc_port;
struct weighted_vc_port;
struct iri_addr_map;
struct vc_route;
struct vc_egress_filter;
struct unicast_trunk_mp;
struct multicast_ports_mp;
struct devrt_info;

struct rt_opaque_info_base {
	uint32_t opaque_base_word;
};
struct l2lrn_rtinfo {
	uint32_t rtinfo_a;
	uint16_t rtinfo_b;
	uint32_t rtinfo_c;
	uint16_t rtinfo_d;
	uint8_t rtinfo_e;
	uint16_t rtinfo_f;
	uint16_t rtinfo_g;
	uint32_t rtinfo_h;
};
struct l2lrn_rtinfo_enh {
	uint32_t enh_a;
	uint16_t enh_b;
	uint32_t enh_c;
	uint8_t enh_d;
	uint16_t enh_e;
	uint16_t enh_f;
	uint32_t enh_g;
	uint8_t enh_h[20];
	uint32_t enh_i;
	uint32_t enh_j;
	uint16_t enh_k;
	uint8_t enh_l[10];
	uint32_t enh_m;
};
static_assert(sizeof(struct l2lrn_rtinfo) == 24 && sizeof(struct l2lrn_rtinfo_enh) == 68);

// Selectors of the union's members.
inline constexpr int32_t RT_OPAQUE_BASE = 0;
inline constexpr int32_t RT_OPAQUE_L2LRN = 1;
inline constexpr int32_t RT_OPAQUE_DEVRT = 5;
inline constexpr int32_t RT_OPAQUE_L2LRN_ENH = 15;
inline constexpr uint32_t RT_OPAQUE_HDRLEN = 12;

struct rt_opaque_info {
	int32_t selector;
	idl_ptr<void> member;
};

#define DEVRT_CODECS(name)                                                                            \
	uint32_t tlv_encode_##name##_0(const struct name *rec, void *buf, uint32_t len);              \
	int32_t tlv_decode_##name##_0(struct name *rec, const void *in, uint32_t len, idl_alloc_fn alloc, \
	    void *arg);                                                                               \
	void tlv_release_##name##_0(struct name *rec, idl_free_fn fr, void *arg);                     \
	uint32_t idr_encode_##name##_0(const struct name *rec, void *buf, uint32_t len);              \
	int32_t idr_decode_##name##_0(struct name *rec, const void *in, uint32_t len, idl_alloc_fn alloc, \
	    void *arg);                                                                               \
	void idr_release_##name##_0(struct name *rec, idl_free_fn fr, void *arg);                     \
	extern const uint32_t tlv_rtti_sizeof_##name##_0, tlv_rtti_sizeof_map_##name##_0,             \
	    idr_rtti_sizeof_##name##_0;
DEVRT_CODECS(devrt_sysid)
DEVRT_CODECS(vc_port)
DEVRT_CODECS(weighted_vc_port)
DEVRT_CODECS(iri_addr_map)
DEVRT_CODECS(vc_route)
DEVRT_CODECS(vc_egress_filter)
DEVRT_CODECS(unicast_trunk_mp)
DEVRT_CODECS(multicast_ports_mp)
DEVRT_CODECS(devrt_info)
DEVRT_CODECS(l2lrn_rtinfo)
DEVRT_CODECS(l2lrn_rtinfo_enh)
#undef DEVRT_CODECS

uint32_t tlv_encode_rt_opaque_info_base_0(const struct rt_opaque_info_base *rec, void *buf, uint32_t len);
int32_t tlv_decode_rt_opaque_info_base_0(struct rt_opaque_info_base *rec, const void *in, uint32_t len,
    idl_alloc_fn alloc, void *arg);
void tlv_release_rt_opaque_info_base_0(struct rt_opaque_info_base *rec, idl_free_fn fr, void *arg);

uint32_t tlv_encode_rt_opaque_info_0(const struct rt_opaque_info *rec, void *buf, uint32_t len);
int32_t tlv_decode_rt_opaque_info_0(struct rt_opaque_info *rec, const void *in, uint32_t len, idl_alloc_fn alloc,
    void *arg);
void tlv_release_rt_opaque_info_0(struct rt_opaque_info *rec, idl_free_fn fr, void *arg);

#endif
