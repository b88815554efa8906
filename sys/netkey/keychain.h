#ifndef _NETKEY_KEYCHAIN_H_
#define _NETKEY_KEYCHAIN_H_

// Authentication key chains (the records are TCP's to read:
// sys/netinet/tcp/tcp_sig.h).
#include "sys/netkey/keydb.h"
#include "sys/sys/types.h"

struct keychain;
struct keychain_elem;

void keychain_init(void);
// One request in place; *buf may be replaced by a larger reply. The
// header's length field holds the reply's byte length on return.
int keychain_parse(uint8_t **buf);
int keychain_get(const char *name, int len, struct keychain **out);
struct keychain *keychain_ref(struct keychain *chain);
void keychain_deref(struct keychain *chain);
int keychain_elem_get_byid(const char *name, int len, uint16_t id, struct keychain_elem **elem,
    struct keychain **chain);
// 0 with the element in force at time; -1 when none has started (0 with
// the outputs untouched when there is no such chain).
int keychain_elem_get_bytime(const char *name, int len, uint32_t time, struct keychain_elem **elem,
    struct keychain **chain);
struct keychain_elem *keychain_elem_time_next(struct keychain *chain, struct keychain_elem *elem);

#endif
