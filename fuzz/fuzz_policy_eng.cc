// The policy engine's lists and limit expressions as a loader supplies
// them: the input is a capability or resource list handed to its convert
// function; a list it accepts is walked record by record and every limit's
// expression is evaluated as a test of a value from the input and for its
// lowest and highest bounds. The raw bytes are also evaluated as a limit
// entry at every offset without validation, since validation fixes only
// where expressions start. Answers are 0 or an errno, bounds are of the
// limit's type, and nothing is read outside the value.
//
// Input: [selector][8-byte variable][list bytes]
//   selector bit 0: resource list, else capability list; bit 1: loaded
//   first as some other kind of value, which is refused untouched.
#include <initializer_list>

#include "sys/errno.h"
#include "sys/fileassoc.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/policy_eng.h"
#include "sys/systm.h"

namespace {

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

void eval_all(const uint8_t *v, size_t len, size_t entry, int64_t x)
{
	for (uint8_t type : {POLICY_ENG_TYPE_INT32, POLICY_ENG_TYPE_INT64}) {
		policy_eng_typed t = {type, type == POLICY_ENG_TYPE_INT32 ? (int64_t)(int32_t)x : x};
		int e = policy_eng_eval_limit(v, len, entry, &t, POLICY_ENG_EVAL_TEST, nullptr);
		if (e < 0)
			panic("fuzz_policy_eng: a test answered %d", e);
	}
	for (int mode : {POLICY_ENG_EVAL_HIGH, POLICY_ENG_EVAL_LOW}) {
		policy_eng_typed out = {};
		int e = policy_eng_eval_limit(v, len, entry, nullptr, mode, &out);
		if (e < 0)
			panic("fuzz_policy_eng: a bound answered %d", e);
		if (e == 0 && out.type == POLICY_ENG_TYPE_INT32 && (out.value < INT32_MIN || out.value > INT32_MAX))
			panic("fuzz_policy_eng: a 32-bit bound of %lld", (long long)out.value);
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 9 || size - 9 > FILEASSOC_VALUELEN)
		return 0;
	bool res = data[0] & 1;
	int64_t x = 0;
	memcpy(&x, data + 1, 8);
	const uint8_t *list = data + 9;
	size_t len = size - 9;
	// Unvalidated: every offset as a limit entry.
	for (size_t e = 0; e + 4 <= len; e++)
		eval_all(list, len, e, x);
	if (len == 0)
		return 0;
	void *v = malloc(len, M_TEMP, M_WAITOK);
	memcpy(v, list, len);
	size_t vlen = len;
	void *release = nullptr;
	if (data[0] & 2) {
		int e = res ? policy_eng_add_resources(&v, &vlen, FILEASSOC_KIND_TABLE, &release)
			    : policy_eng_add_capabilities(&v, &vlen, FILEASSOC_KIND_TABLE, &release);
		if (e != EINVAL || v != nullptr || release == nullptr || memcmp(release, list, len) != 0)
			panic("fuzz_policy_eng: a value of another kind not refused untouched (%d)", e);
		v = release;
		release = nullptr;
	}
	int error = res ? policy_eng_add_resources(&v, &vlen, FILEASSOC_KIND_FILE, &release)
			: policy_eng_add_capabilities(&v, &vlen, FILEASSOC_KIND_FILE, &release);
	if (error != 0) {
		if (release == nullptr || v != nullptr)
			panic("fuzz_policy_eng: a refused value not handed back");
		free(release, M_TEMP);
		return 0;
	}
	const uint8_t *b = (const uint8_t *)v;
	size_t hdr = res ? 5 : 3;
	for (size_t pos = 0; pos + hdr <= vlen && b[pos + hdr - 1] != 0; pos += hdr + b[pos + hdr - 1]) {
		size_t lo = get16(b + pos);
		if (lo == 0)
			continue;
		for (size_t e = pos + lo; e + 4 <= vlen && b[e + 3] != 0; e += 4 + b[e + 3])
			eval_all(b, vlen, e, x);
	}
	free(v, M_TEMP);
	return 0;
}
