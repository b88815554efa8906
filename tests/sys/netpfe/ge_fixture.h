#ifndef _TESTS_SYS_NETPFE_GE_FIXTURE_H_
#define _TESTS_SYS_NETPFE_GE_FIXTURE_H_

// Helpers of the Ethernet media driver's tests: a superuser request context
// and the requests of a port.
#include "sys/net/if_req.h"
#include "sys/sys/libkern.h"
#include "tests/sys/kern/kt_cred.h"

namespace getest {

// A superuser's request context around the test.
struct su_ctx {
	struct if_req_ctx ctx = {};
	su_ctx()
	{
		ctx.cred = kt_cred(0);
		ctx.scope_mask = 7;
		if_req_enter(&ctx);
	}
	~su_ctx()
	{
		if_req_leave();
		crfree(ctx.cred);
	}
};

// A link-level address: name bytes, then the 6 address bytes.
inline void make_sdl(uint8_t *sa, uint8_t len, uint8_t family, uint8_t nlen, uint8_t alen)
{
	memset(sa, 0, 32);
	sa[0] = len;
	sa[1] = family;
	sa[8] = 6;
	sa[9] = nlen;
	sa[10] = alen;
	for (int i = 0; i < 6 && 12 + nlen + i < 32; i++)
		sa[12 + nlen + i] = (uint8_t)(0x10 + i);
}

inline struct ifd_req port_req(const char *name, const struct ifd_attrs *attrs)
{
	struct ifd_req r = {};
	strlcpy(r.name, name, sizeof(r.name));
	r.namelen = (uint32_t)strlen(name);
	r.attrs = attrs;
	return r;
}

} // namespace getest

#endif
