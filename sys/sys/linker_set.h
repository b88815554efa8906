#ifndef _SYS_LINKER_SET_H_
#define _SYS_LINKER_SET_H_

// Linker sets: arrays of pointers collected in a named section. The linker
// provides __start_<section> and __stop_<section>. The arrays are writable:
// the start-up walk sorts its set in place.
#define __LS_CONCAT1(a, b) a##b
#define __LS_CONCAT(a, b) __LS_CONCAT1(a, b)
#define __LS_STRING1(x) #x
#define __LS_STRING(x) __LS_STRING1(x)

#define __MAKE_SET(set, sym)                                                   \
	static void *__LS_CONCAT(__set_##set##_sym_, sym)                     \
	    __attribute__((section("set_" #set), used, retain, aligned(sizeof(void *)))) = \
		(void *)&(sym)

#define TEXT_SET(set, sym) __MAKE_SET(set, sym)
#define DATA_SET(set, sym) __MAKE_SET(set, sym)

#define SET_DECLARE(set, ptype)                                                \
	extern "C" ptype *__start_set_##set[] __attribute__((weak));          \
	extern "C" ptype *__stop_set_##set[] __attribute__((weak))

#define SET_BEGIN(set) (__start_set_##set)
#define SET_LIMIT(set) (__stop_set_##set)
#define SET_FOREACH(pvar, set) for (pvar = SET_BEGIN(set); pvar < SET_LIMIT(set); pvar++)
#define SET_ITEM(set, i) ((SET_BEGIN(set))[i])
#define SET_COUNT(set) ((int)(SET_LIMIT(set) - SET_BEGIN(set)))

#endif
