#ifndef _LIBIDL_IDL_SCHEMA_H_
#define _LIBIDL_IDL_SCHEMA_H_

// Schema descriptors: what the generator emits for every schema and what the
// codec runtime walks. Every table is constant data.
#include "lib/libidl/idl.h"

// Field kinds.
enum : uint8_t {
	IDL_K_U8,        // u8, s8
	IDL_K_U16,       // u16, s16
	IDL_K_U32,       // u32, s32
	IDL_K_U64,       // u64, s64
	IDL_K_ANY32,     // u32 (any width)
	IDL_K_ANY64,     // u64 (any width)
	IDL_K_BYTEARR,   // byte[N], char[N]
	IDL_K_U32ARR,    // u32[N]
	IDL_K_OPTU8,     // optional u8
	IDL_K_BYTES,     // variable byte string
	IDL_K_U32VEC,    // variable array of u32
	IDL_K_NESTED,    // nested record or union
	IDL_K_RECARR,    // fixed array of records
	IDL_K_LIST,      // list of records
	IDL_K_PTRLIST,   // list of pointers to records
	IDL_K_U16VEC,    // variable array of u16
	IDL_K_ANY16,     // u16 (any width)
	IDL_K_BITS,      // bit field: count its width, map_off its shift
	IDL_K_U64VEC,    // variable array of u64
	IDL_K_OPTREC,    // optional nested record (pointer); map_off: its map
};

// Schema kinds.
enum : uint8_t {
	IDL_S_RECORD,
	IDL_S_UNION,     // union field or list entry; first word 0 on the wire
	IDL_S_ENVELOPE,  // union with its own magic, every member by pointer
	IDL_S_EXTERN,    // codecs written by hand (idl_extern_ops)
};

struct idl_schema;
namespace idl {
struct dctx;
}

// A schema's straight-line TLV encoder, which the generator writes for
// records, unions and envelopes: the generic encoder's result and bytes.
typedef uint64_t (*idl_tlv_enc_fn)(const uint8_t *rec, const uint8_t *map, uint8_t *buf,
    uint64_t len, uint32_t depth);
// A record's straight-line TLV decoder: the generic record decoder's result
// and record, below the depth check.
typedef int32_t (*idl_tlv_dec_fn)(uint8_t *rec, uint8_t *map, const uint8_t *in, uint32_t len,
    idl::dctx *c);

// A schema's straight-line IDR encoder and decoder, which the generator
// writes for records, unions and envelopes: the generic codec's result,
// bytes and record, below the depth check.
typedef uint64_t (*idl_idr_enc_fn)(const uint8_t *rec, uint8_t *buf, uint64_t len, uint32_t depth);
typedef int32_t (*idl_idr_dec_fn)(uint8_t *rec, const uint8_t *in, uint32_t len, idl::dctx *c);

struct idl_field {
	uint32_t id;              // TLV id
	uint8_t kind;
	uint8_t idr_align;
	uint16_t count;           // N of a fixed array
	uint32_t off;             // offset in the record
	uint32_t flag_word;       // byte offset of the presence word in the map
	uint32_t flag_mask;
	uint32_t map_off;         // embedded map, or the element-map pointer
	const idl_schema *sub;    // nested, element or union schema
	uint8_t secret;           // zeroed on release, never shown
	uint8_t image;            // compact: the value is the record's IDR image, or
	                          // an array's images in one item
};

struct idl_member {
	uint32_t sel;
	uint32_t byref;           // held by pointer
	const idl_schema *schema;
};

// Hand-written codecs of an extern schema, in the generic form.
struct idl_extern_ops {
	uint32_t (*tlv_encode)(const void *rec, const void *map, void *buf, uint32_t len);
	int32_t (*tlv_decode)(void *rec, void *map, const void *in, uint32_t len,
	    idl_alloc_fn alloc, void *arg);
	void (*tlv_release)(void *rec, void *map, idl_free_fn fr, void *arg);
	uint32_t (*idr_encode)(const void *rec, void *buf, uint32_t len);
	int32_t (*idr_decode)(void *rec, const void *in, uint32_t len,
	    idl_alloc_fn alloc, void *arg);
	void (*idr_release)(void *rec, idl_free_fn fr, void *arg);
};

struct idl_schema {
	const char *name;
	uint8_t kind;
	uint8_t netorder;         // network byte order family
	uint8_t owns;             // can own variable parts
	uint8_t compact;          // compact form: [u16 id][u16 length] big-endian
	uint32_t rec_size;
	uint32_t map_size;
	// records
	uint32_t nfields;
	const idl_field *fields;  // declaration order
	const uint16_t *by_id;    // field indexes sorted by id
	// unions and envelopes
	uint32_t nmembers;
	const idl_member *members;   // sorted by selector
	uint32_t storage_off;     // member storage (or member pointer) in the record
	uint32_t magic_tlv;
	uint32_t magic_idr;
	idl_free_fn mark;         // the generated file's tlv_mark_token
	const idl_extern_ops *ext;
	idl_tlv_enc_fn tlv_enc;   // generated encoder, or null: the generic one
	idl_tlv_dec_fn tlv_dec;   // generated decoder, or null: the generic one
	uint8_t secret;           // a field of it, or of a schema within, is secret
	idl_idr_enc_fn idr_enc;   // generated encoder, or null: the generic one
	idl_idr_dec_fn idr_dec;   // generated decoder, or null: the generic one
	// records: the indexes of the fields that are secret or whose schema can
	// hold a secret, in declaration order (the walk for secrets reads only
	// these: loading every field and its schema was most of a decode's walk)
	const uint16_t *secret_fields;
	uint32_t nsecret_fields;
};

// Generic codecs behind the six functions of every schema.
uint32_t idl_tlv_encode(const idl_schema *s, const void *rec, const void *map,
    void *buf, uint32_t len);
// The generic encoder alone, never a generated one (the fuzzers compare the two).
uint32_t idl_tlv_encode_generic(const idl_schema *s, const void *rec, const void *map,
    void *buf, uint32_t len);
int32_t idl_tlv_decode(const idl_schema *s, void *rec, void *map,
    const void *in, uint32_t len, idl_alloc_fn alloc, void *arg);
// The generic decoder alone, at every level (the fuzzers compare the two).
int32_t idl_tlv_decode_generic(const idl_schema *s, void *rec, void *map,
    const void *in, uint32_t len, idl_alloc_fn alloc, void *arg);
void idl_tlv_release(const idl_schema *s, void *rec, void *map,
    idl_free_fn fr, void *arg);
uint32_t idl_idr_encode(const idl_schema *s, const void *rec, void *buf,
    uint32_t len);
int32_t idl_idr_decode(const idl_schema *s, void *rec, const void *in,
    uint32_t len, idl_alloc_fn alloc, void *arg);
// The generic IDR codecs alone, at every level (the fuzzers compare them).
uint32_t idl_idr_encode_generic(const idl_schema *s, const void *rec, void *buf,
    uint32_t len);
int32_t idl_idr_decode_generic(const idl_schema *s, void *rec, const void *in,
    uint32_t len, idl_alloc_fn alloc, void *arg);
void idl_idr_release(const idl_schema *s, void *rec, idl_free_fn fr, void *arg);
// Whether a decoded record holds a field marked secret: walks only the parts
// whose schemas can hold one, and a union's member by its selector.
bool idl_holds_secret(const idl_schema *s, const void *rec);

// The compact network-order form, the only one of a compact schema: items of
// a 16-bit id and a 16-bit length, both big-endian, values big-endian,
// each padded to 4. No IDR form of its own; a field marked image carries the
// big-endian IDR image of a fixed-size record (fields at natural alignment,
// records on 4), a fixed array of records is an item per slot unless marked
// image, and a nested host-order record is its host-order TLV encoding.
uint32_t idl_ctlv_encode(const idl_schema *s, const void *rec, const void *map,
    void *buf, uint32_t len);
int32_t idl_ctlv_decode(const idl_schema *s, void *rec, void *map,
    const void *in, uint32_t len, idl_alloc_fn alloc, void *arg);
void idl_ctlv_release(const idl_schema *s, void *rec, idl_free_fn fr, void *arg);

#endif
