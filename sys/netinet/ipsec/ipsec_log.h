#ifndef _NETINET_IPSEC_IPSEC_LOG_H_
#define _NETINET_IPSEC_IPSEC_LOG_H_

// IPsec's messages: written only while ipsec_debug is non-zero and
// ipsec_debug_level is at least the message's priority. AH, ESP and the
// sockets' bindings log through it.
#include "sys/sys/types.h"

extern int ipsec_debug;
extern int ipsec_debug_level;
void ipsec_log(int pri, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Whether a message of the priority would be written: the texts below are
// built only for one that is.
bool ipsec_log_on(int pri);

// The texts of an SA and of a packet in the messages, each in a buffer of
// its own, valid until the function's next call. SPIs are printed in host
// order (the SA's and the packet's are stored in network order); the
// addresses are the packet header's.
struct ip;
struct ip6_hdr;
struct ipsec_sadb_entry;
const char *ipsec_logsastr(const struct ip *ip, const struct ipsec_sadb_entry *sa);
const char *ipsec6_logsastr(const struct ip6_hdr *ip6, const struct ipsec_sadb_entry *sa);
const char *ipsec4_logpacketstr(const struct ip *ip, uint32_t spi, uint32_t seq);
const char *ipsec6_logpacketstr(const struct ip6_hdr *ip6, uint32_t spi, uint32_t seq);
// The bytes of every buffer of a chain on the console.
struct mbuf;
void ipsec_dumpmbuf(const struct mbuf *m);

#endif
