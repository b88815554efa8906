// Hand-written codecs of the extern test schema t_ext.
#include "schema_test/codec_test.h"

// Codes t_ext by casting its record and map to those of t_bytes and handing the call on, with
// results returned unchanged. The casts need both pairs of types to keep the same layout. Every
// entry point first adds one to a shared counter, so a caller can tell that these functions ran;
// nothing here resets it or guards it against threads.
unsigned t_ext_calls;

uint32_t tlv_encode_t_ext_0(const t_ext_rec *rec, const t_ext_map *map, void *buf, uint32_t len)
{
	t_ext_calls++;
	return tlv_encode_t_bytes_0((const t_bytes_rec *)rec, (const t_bytes_map *)map, buf, len);
}

int32_t tlv_decode_t_ext_0(t_ext_rec *rec, t_ext_map *map, const void *in, uint32_t len,
    idl_alloc_fn alloc, void *arg)
{
	t_ext_calls++;
	return tlv_decode_t_bytes_0((t_bytes_rec *)rec, (t_bytes_map *)map, in, len, alloc, arg);
}

void tlv_release_t_ext_0(t_ext_rec *rec, t_ext_map *map, idl_free_fn fr, void *arg)
{
	t_ext_calls++;
	tlv_release_t_bytes_0((t_bytes_rec *)rec, (t_bytes_map *)map, fr, arg);
}

uint32_t idr_encode_t_ext_0(const t_ext_rec *rec, void *buf, uint32_t len)
{
	t_ext_calls++;
	return idr_encode_t_bytes_0((const t_bytes_rec *)rec, buf, len);
}

int32_t idr_decode_t_ext_0(t_ext_rec *rec, const void *in, uint32_t len, idl_alloc_fn alloc,
    void *arg)
{
	t_ext_calls++;
	return idr_decode_t_bytes_0((t_bytes_rec *)rec, in, len, alloc, arg);
}

void idr_release_t_ext_0(t_ext_rec *rec, idl_free_fn fr, void *arg)
{
	t_ext_calls++;
	idr_release_t_bytes_0((t_bytes_rec *)rec, fr, arg);
}
