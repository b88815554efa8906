#ifndef _SYS_STDARG_H_
#define _SYS_STDARG_H_
#include <cstdarg>
#endif
