#ifndef _NETKEY_KEY_DEBUG_H_
#define _NETKEY_KEY_DEBUG_H_

// Console dumps of PF_KEY messages and key-engine records (an exported
// debugging interface). No dump prints key bytes.
#include "sys/sys/types.h"

struct sadb_msg;
struct sadb_ext;
struct sockaddr;
struct secpolicy;
struct secpolicyindex;
struct secasindex;
struct secasvar;

struct key_typestr {
	const char *name;
	unsigned number;
};
extern const struct key_typestr key_msgtypes[];
extern const struct key_typestr key_exttypes[];

// The table's name of number, else the number in a static buffer the next
// call overwrites.
const char *kdebug_typestr(unsigned number, const struct key_typestr *table);
void kdebug_sadb(const struct sadb_msg *msg);
void kdebug_sadb_x_policy(const struct sadb_ext *ext);
void kdebug_sadb_lifetime(const struct sadb_ext *ext);
void kdebug_sadb_key(const struct sadb_ext *ext);
void kdebug_keychain(const struct sadb_msg *msg);
void kdebug_sockaddr(const struct sockaddr *sa);
void kdebug_secpolicy(const struct secpolicy *sp);
void kdebug_secpolicyindex(const struct secpolicyindex *spidx);
void kdebug_secasindex(const struct secasindex *saidx);
void kdebug_secasv(const struct secasvar *sav);
void ipsec_hexdump(const void *p, int len);
void ipsec_bindump(const void *p, int len);

#endif
