// IPsec's messages (the switches' sysctls are the IPsec policy's).
#include "sys/netinet/ipsec/ipsec_log.h"

#include <cstdarg>

#include "sys/sys/syslog.h"
#include "sys/systm.h"

int ipsec_debug = 1;
int ipsec_debug_level = LOG_INFO;

void ipsec_log(int pri, const char *fmt, ...)
{
	if (ipsec_debug == 0 || ipsec_debug_level < pri)
		return;
	va_list ap;
	va_start(ap, fmt);
	vlog(pri, fmt, ap);
	va_end(ap);
}
