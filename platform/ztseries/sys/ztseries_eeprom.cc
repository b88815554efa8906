// Reads of the board's identity EEPROM.
#include "platform/ztseries/sys/ztseries_eeprom.h"
#include "sys/systm.h"

// Serves identity queries from one in-memory copy; while its present flag is 0, counts and numbers
// read as 0 and the serial fails.
struct ztseries_eeprom_contents ztseries_eeprom;

int eeprom_get_macinfo(uint8_t *base)
{
	memcpy(base, ztseries_eeprom.base_mac, sizeof(ztseries_eeprom.base_mac));
	return ztseries_eeprom.present ? ztseries_eeprom.mac_count : 0;
}

int eeprom_get_board_major_version(void) { return ztseries_eeprom.present ? ztseries_eeprom.major_version : 0; }

int eeprom_get_serialid(char *buf, size_t size)
{
	// The terminator needs a byte too, so a 31-character serial needs size 32.
	if (!ztseries_eeprom.present || strlen(ztseries_eeprom.serialid) >= size)
		return -1;
	strlcpy(buf, ztseries_eeprom.serialid, size);
	return 0;
}

int eeprom_get_oem_id(void) { return ztseries_eeprom.present ? ztseries_eeprom.oem_id : 0; }
