#ifndef _DEV_CFI_CFI_VAR_H_
#define _DEV_CFI_CFI_VAR_H_

// The boot flash: one driver, back ends behind one operations table, the
// character device with its pending block and protected areas.
#include "machine/bus.h"
#include "sys/bus.h"
#include "sys/sys/abi/cfi.h"
#include "sys/types.h"

struct cdev;

inline constexpr int CFI_TYPE_CFI = 1;
inline constexpr int CFI_TYPE_SPI = 2;
inline constexpr uint32_t CFI_MAP_MAX = 1024;      // bytes one map of the buffer gives at most

struct cfi_softc;

struct cfi_region {
	uint32_t count;             // sectors
	uint32_t size;              // bytes a sector
};

struct cfi_area {
	uint32_t start;
	uint32_t size;
};

// A back end's operations, in this order.
struct cfi_ops {
	const uint8_t *(*map_buffer)(struct cfi_softc *sc, uint32_t offset, uint32_t *len);
	void (*unmap_buffer)(struct cfi_softc *sc, const uint8_t *p);
	int (*erase_block)(struct cfi_softc *sc, uint32_t offset);
	int (*protect)(struct cfi_softc *sc, uint32_t offset, int on);
	int (*write_block)(struct cfi_softc *sc, uint32_t offset, const uint8_t *buf);
};

typedef int cfi_spi_fn(struct cfi_softc *sc, const uint8_t *cmd, int cmd_len, uint8_t *buf, int len);

struct cfi_softc {
	device_t dev;
	int type;                   // CFI_TYPE_*
	struct resource *res;
	int rid;
	bus_space_tag_t bst;
	bus_space_handle_t bsh;
	uint32_t size;              // bytes
	int nregions;
	struct cfi_region *regions;
	struct cdev *node;
	pid_t opener;               // 0: not open
	struct {
		uint8_t *buf;
		uint32_t size;
		uint32_t start;
		int pending;
	} block;
	struct cfi_area *areas;     // CFI_AREA_COUNT entries, once opened
	uint8_t *protected_map;     // a bit a sector, every region in order
	uint32_t nsectors;
	int protect;                // the protection switch
	const struct cfi_ops *ops;
	// SPI back end.
	struct resource *res2;      // the direct-read window
	int rid2;
	bus_space_tag_t bst2;
	bus_space_handle_t bsh2;
	uint32_t page_size;
	cfi_spi_fn *spi_read;
	cfi_spi_fn *spi_write;
	// SPI transfers fail with this once the controller stops answering.
	int spi_error;
};

extern devclass_t cfi_devclass;
extern const char cfi_driver_name[];
extern int cfi_nvmro;

int cfi_probe(device_t dev, int type);
int cfi_attach(device_t dev, int type);
int cfi_detach(device_t dev);
int cfi_probe_spi(struct cfi_softc *sc);
int cfi_attach_spi(struct cfi_softc *sc);
int cfi_detach_spi(struct cfi_softc *sc);
// "8MB": the size divided by 1024 while it is at least 1024, three times at most.
void cfi_fmtsize(char *buf, size_t len, uint32_t size);

// The character device (cfi_dev.cc).
int cfi_make_node(struct cfi_softc *sc);
void cfi_destroy_node(struct cfi_softc *sc);
int cfi_block_finish(struct cfi_softc *sc);
// The areas and protected sectors from the loader's variables.
int cfi_areas_init(struct cfi_softc *sc);
// The region holding offset and its sector's start; -1 when none.
int cfi_find_region(const struct cfi_softc *sc, uint32_t offset, uint32_t *sector_start, uint32_t *sector_index);

// The system-on-chip's SPI controller (cfi_mbus.cc).
int cfi_mbus_spi_ready(struct cfi_softc *sc);
int cfi_mbus_spi_out(struct cfi_softc *sc, const uint8_t *p, int n);
int cfi_mbus_spi_write(struct cfi_softc *sc, const uint8_t *cmd, int cmd_len, uint8_t *data, int len);
int cfi_mbus_spi_read(struct cfi_softc *sc, const uint8_t *cmd, int cmd_len, uint8_t *buf, int len);

#endif
