#ifndef _NETINET_IPSEC_IPSEC_LOG_H_
#define _NETINET_IPSEC_IPSEC_LOG_H_

// IPsec's messages: written only while ipsec_debug is non-zero and
// ipsec_debug_level is at least the message's priority. AH, ESP and the
// sockets' bindings log through it.
extern int ipsec_debug;
extern int ipsec_debug_level;
void ipsec_log(int pri, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#endif
