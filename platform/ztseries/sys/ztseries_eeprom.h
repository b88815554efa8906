#ifndef _ZTSERIES_EEPROM_H_
#define _ZTSERIES_EEPROM_H_

// The board's identity EEPROM as the routing-engine code reads it. The
// hosted board has none programmed: its contents start empty (present 0)
// and the board driver, or a test, fills them.
#include "sys/types.h"

struct ztseries_eeprom_contents {
	int present;
	char serialid[32];
	uint8_t base_mac[6];
	int mac_count;
	int major_version;
	int oem_id;
};
extern struct ztseries_eeprom_contents ztseries_eeprom;

int eeprom_get_macinfo(uint8_t *base);             // copies 6 bytes, returns the count
int eeprom_get_board_major_version(void);          // 0 without contents
int eeprom_get_serialid(char *buf, size_t size);   // -1 too small or no contents
int eeprom_get_oem_id(void);

#endif
