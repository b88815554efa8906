#ifndef _TESTS_SYS_NET_DFW_KT_DFW_H_
#define _TESTS_SYS_NET_DFW_KT_DFW_H_

// Images for the engine's tests: assembled, checked and installed as the
// firewall-filter handler does.
#include "sys/net/dfw/dfw.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tools/dfwasm/dfw_asm.h"

MALLOC_DECLARE(M_IPFW);

namespace ktdfw {

// A fresh image of the program, or null when it did not assemble.
inline uint8_t *image(const dfwasm::program &p, uint32_t *size, bool swapped = false)
{
	*size = dfwasm::image_size(&p);
	uint8_t *b = static_cast<uint8_t *>(malloc(*size, M_IPFW, M_WAITOK | M_ZERO));
	if (dfwasm::build(&p, b, *size, swapped) == 0) {
		free(b, M_IPFW);
		return nullptr;
	}
	return b;
}

// Checked and installed at an index: 0 or the error (the image is then gone).
inline int install(uint32_t index, const dfwasm::program &p, bool swapped = false)
{
	uint32_t size = 0;
	uint8_t *b = image(p, &size, swapped);
	if (b == nullptr)
		return -1;
	int e = dfw_check_image(size, b);
	struct dph *out = nullptr;
	if (e == 0)
		e = dfw_request(DFW_OP_ADD, 2, index, size, reinterpret_cast<struct dph *>(b), nullptr, nullptr, &out);
	if (e != 0)
		free(b, M_IPFW);
	return e;
}

inline void remove_all()
{
	for (struct dfw_filter *f = dfw_filter_next(0); f != nullptr; f = dfw_filter_next(0))
		dfw_request(DFW_OP_DELETE, 2, f->index, 0, nullptr, nullptr, nullptr, nullptr);
}

// The counter of a name in an installed filter, or null.
inline const struct dpc *counter(uint32_t index, const char *name)
{
	struct dfw_filter *f = dfw_filter_lookup(index);
	if (f == nullptr)
		return nullptr;
	struct dfw_sections s;
	dfw_sections_of(f->image, &s);
	for (uint32_t i = 0; i < s.ncounters; i++)
		if (s.counters[i].dpc_name_len == strlen(name) && memcmp(s.counters[i].dpc_name, name, strlen(name)) == 0)
			return &s.counters[i];
	return nullptr;
}

} // namespace ktdfw

#endif
