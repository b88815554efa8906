// What the board's I2C devices and its loader hand the kernel about the
// board: an identity EEPROM image in the cache with every accessor and
// every cached read a transfer may ask for, the 8564's register block and
// the DS1672's counter as the clocks decode them, a MAC block stepped by
// the increment rule, and the boot flash's area variables as the flash
// device turns them into areas and protected sectors. Whatever the bytes
// hold, nothing reads or writes outside its buffer, a decoded time is a
// valid one, and every area lies inside the device.
//
// Input: [256 bytes EEPROM][9 bytes 8564 registers][4 bytes DS1672 counter]
//        [4 bytes increment][4 bytes span offset][4 bytes span length]
//        [10 words: start and size of areas 1 to 5]; short inputs are zero-filled.
#include "sys/clock.h"
#include "sys/dev/cfi/cfi_var.h"
#include "sys/dev/i2c/i2c_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

struct fz_input {
	uint8_t eeprom[I2C_EEPROM_SIZE];
	uint8_t rtc[9];
	uint8_t ds[4];
	uint8_t inc[4];
	uint8_t span_off[4];
	uint8_t span_len[4];
	uint8_t areas[10][4];
};

const char *const fz_vars[5][2] = {
	{"boot.env.start", "boot.env.size"},
	{"boot.opqenv.start", "boot.opqenv.size"},
	{"boot.image0.start", "boot.image0.size"},
	{"boot.image1.start", "boot.image1.size"},
	{"boot.image2.start", "boot.image2.size"},
};

uint64_t mac48(const uint8_t *m)
{
	uint64_t v = 0;
	for (int i = 0; i < 6; i++)
		v = v << 8 | m[i];
	return v;
}

void fz_eeprom(const fz_input &in)
{
	struct i2c_eeprom_cache saved = i2c_eeprom;
	memcpy(i2c_eeprom.content, in.eeprom, sizeof(in.eeprom));
	i2c_eeprom.valid = 1;
	if (eeprom_get_content() != i2c_eeprom.content)
		panic("fuzz_i2c_ident: the cache was read again");
	(void)eeprom_get_board_major_version();
	(void)eeprom_get_oem_id();
	(void)eeprom_get_assmid();
	char id[EEPROM_SERIAL_LEN + 1];
	memset(id, 'x', sizeof(id));
	if (eeprom_get_serialid(id, EEPROM_SERIAL_LEN) != -1 || id[0] != 'x')
		panic("fuzz_i2c_ident: a 12-byte buffer took the serial id");
	if (eeprom_get_serialid(id, sizeof(id)) != 0 || id[EEPROM_SERIAL_LEN] != '\0')
		panic("fuzz_i2c_ident: serial id not terminated");
	uint8_t mac[6];
	int count = eeprom_get_macinfo(mac);
	if (count < 0 || count > 0xffff)
		panic("fuzz_i2c_ident: MAC count %d", count);
	uint32_t n = le32dec(in.inc);
	uint64_t before = mac48(mac);
	macaddr_increment(mac, n);
	// The low 32 bits carry into the high 16; the whole wraps at 48.
	uint64_t want = (before & 0xffff00000000ull) + ((before & 0xffffffffull) + n);
	if (mac48(mac) != (want & 0xffffffffffffull))
		panic("fuzz_i2c_ident: increment");
	const uint8_t *p = nullptr;
	uint32_t off = le32dec(in.span_off), len = le32dec(in.span_len);
	int error = i2c_eeprom_cache_span(off, len, &p);
	if (error == 0) {
		if (p < i2c_eeprom.content || p + len > i2c_eeprom.content + I2C_EEPROM_SIZE)
			panic("fuzz_i2c_ident: span outside the cache");
		volatile uint8_t sink = 0;
		for (uint32_t i = 0; i < len; i++)
			sink = sink + p[i];
	} else if (error != EINVAL && error != ENOENT) {
		panic("fuzz_i2c_ident: span error %d", error);
	}
	i2c_eeprom = saved;
}

void fz_clocks(const fz_input &in)
{
	struct timespec base;
	i2c_genclock_baseline(&base);
	struct timespec ts = base;
	int error = i2c_8564_decode(in.rtc, &ts);
	if (error == 0) {
		struct clock_calendar ct;
		clock_ts_to_ct(&ts, &ct);
		if (ct.year < 2000 || ct.year > 2099 || ct.second != ((in.rtc[2] >> 4 & 7) * 10 + (in.rtc[2] & 0xf)))
			panic("fuzz_i2c_ident: 8564 time");
	} else if (error != EINVAL || ts.tv_sec != base.tv_sec) {
		panic("fuzz_i2c_ident: 8564 error %d", error);
	}
	ts = base;
	i2c_ds1672_decode(in.ds, &ts);
	if (ts.tv_sec < base.tv_sec || ts.tv_nsec != 0)
		panic("fuzz_i2c_ident: DS1672 older than the baseline");
}

void fz_areas(const fz_input &in)
{
	static struct cfi_region region = {128, 0x10000};
	struct cfi_softc sc = {};
	sc.size = 8u << 20;
	sc.nregions = 1;
	sc.regions = &region;
	sc.nsectors = 128;
	char text[16];
	for (int i = 0; i < 5; i++) {
		// An all-ones start word: the variable is not set.
		uint32_t start = le32dec(in.areas[2 * i]), size = le32dec(in.areas[2 * i + 1]);
		if (start == 0xffffffffu) {
			unsetenv(fz_vars[i][0]);
		} else {
			snprintf(text, sizeof(text), "0x%x", start);
			setenv(fz_vars[i][0], text);
		}
		snprintf(text, sizeof(text), "%u", size);
		setenv(fz_vars[i][1], text);
	}
	cfi_areas_init(&sc);
	for (int i = 0; i < CFI_AREA_COUNT; i++)
		if ((uint64_t)sc.areas[i].start + sc.areas[i].size > sc.size)
			panic("fuzz_i2c_ident: area %d outside the device", i);
	free(sc.areas, M_TEMP);
	free(sc.protected_map, M_TEMP);
	for (auto &v : fz_vars) {
		unsetenv(v[0]);
		unsetenv(v[1]);
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	fz_input in;
	memset(&in, 0, sizeof(in));
	memcpy(&in, data, size < sizeof(in) ? size : sizeof(in));
	fz_eeprom(in);
	fz_clocks(in);
	fz_areas(in);
	return 0;
}
