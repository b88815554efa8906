// The boot flash driver: probe, attach and detach with the back end's, and
// the SPI serial-flash back end. The parallel CFI back end is not built:
// this product line's boards carry only the serial flash.
#include "sys/dev/cfi/cfi_var.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/systm.h"

const char cfi_driver_name[] = "cfi";
devclass_t cfi_devclass;

namespace {

constexpr uint32_t SPI_FLASH_SIZE = 8u << 20;
constexpr uint32_t SPI_SECTOR = 64u << 10;
constexpr uint32_t SPI_PAGE = 256;
constexpr uint8_t SPI_WREN = 0x06, SPI_RDSR = 0x05, SPI_WRSR = 0x01, SPI_SE = 0xd8, SPI_PP = 0x02;
constexpr uint8_t SPI_SR_BUSY = 0x01, SPI_PROTECT_ON = 0x9c, SPI_PROTECT_OFF = 0x80;
// An erase of a 64 KB sector takes seconds at worst: poll the status that
// long, then give up rather than hang the caller.
constexpr int SPI_BUSY_POLLS = 500000;

void release_window(struct cfi_softc *sc)
{
	if (sc->res != nullptr)
		bus_release_resource(sc->dev, SYS_RES_MEMORY, sc->rid, sc->res);
	sc->res = nullptr;
}

int alloc_window(struct cfi_softc *sc)
{
	sc->rid = 0;
	sc->res = bus_alloc_resource_any(sc->dev, SYS_RES_MEMORY, &sc->rid, RF_ACTIVE);
	if (sc->res == nullptr)
		return ENXIO;
	sc->bst = rman_get_bustag(sc->res);
	sc->bsh = rman_get_bushandle(sc->res);
	return 0;
}

// ---- SPI back end ----

int spi_cmd(struct cfi_softc *sc, uint8_t op)
{
	return sc->spi_write(sc, &op, 1, nullptr, 0);
}

int spi_complete(struct cfi_softc *sc)
{
	uint8_t op = SPI_RDSR;
	for (int i = 0; i < SPI_BUSY_POLLS; i++) {
		uint8_t st = 0;
		int error = sc->spi_read(sc, &op, 1, &st, 1);
		if (error != 0)
			return error;
		if (!(st & SPI_SR_BUSY))
			return 0;
		DELAY(10);
	}
	return ETIMEDOUT;
}

void addr3(uint8_t *cmd, uint8_t op, uint32_t a)
{
	cmd[0] = op;
	cmd[1] = (uint8_t)(a >> 16);
	cmd[2] = (uint8_t)(a >> 8);
	cmd[3] = (uint8_t)a;
}

int spi_protect(struct cfi_softc *sc, uint32_t, int on)
{
	int error = spi_cmd(sc, SPI_WREN);
	if (error != 0)
		return error;
	uint8_t cmd[2] = {SPI_WRSR, on ? SPI_PROTECT_ON : SPI_PROTECT_OFF};
	if ((error = sc->spi_write(sc, cmd, 2, nullptr, 0)) != 0)
		return error;
	return spi_complete(sc);
}

int spi_erase(struct cfi_softc *sc, uint32_t offset)
{
	int error = spi_cmd(sc, SPI_WREN);
	if (error != 0)
		return error;
	uint8_t cmd[4];
	addr3(cmd, SPI_SE, offset);
	if ((error = sc->spi_write(sc, cmd, 4, nullptr, 0)) != 0)
		return error;
	return spi_complete(sc);
}

// The block at offset (one sector of its region), a page at a time.
int spi_write_block(struct cfi_softc *sc, uint32_t offset, const uint8_t *buf)
{
	uint32_t sector_start, index;
	int r = cfi_find_region(sc, offset, &sector_start, &index);
	if (r < 0)
		return EFAULT;
	uint32_t size = sc->regions[r].size;
	for (uint32_t done = 0; done < size; done += sc->page_size) {
		int error = spi_cmd(sc, SPI_WREN);
		if (error != 0)
			return error;
		uint8_t cmd[4];
		addr3(cmd, SPI_PP, offset + done);
		uint32_t n = size - done < sc->page_size ? size - done : sc->page_size;
		if ((error = sc->spi_write(sc, cmd, 4, const_cast<uint8_t *>(buf + done), (int)n)) != 0)
			return error;
		if ((error = spi_complete(sc)) != 0)
			return error;
	}
	return 0;
}

// The hosted board's window is a register model with no bytes behind its
// frames: the bytes are read out of it into a buffer of the driver's.
const uint8_t *spi_map_buffer(struct cfi_softc *sc, uint32_t offset, uint32_t *len)
{
	static uint32_t words[CFI_MAP_MAX / 4];
	if (offset >= sc->size) {
		*len = 0;
		return reinterpret_cast<const uint8_t *>(words);
	}
	uint32_t lead = offset & 3;
	uint32_t n = *len;
	if (n > CFI_MAP_MAX - lead)
		n = CFI_MAP_MAX - lead;
	if (n > sc->size - offset)
		n = sc->size - offset;
	uint32_t nwords = (lead + n + 3) / 4;
	bus_space_read_region_4(sc->bst2, sc->bsh2, offset - lead, words, nwords);
	*len = n;
	return reinterpret_cast<const uint8_t *>(words) + lead;
}

void spi_unmap_buffer(struct cfi_softc *, const uint8_t *) {}

const struct cfi_ops cfi_spi_ops = {spi_map_buffer, spi_unmap_buffer, spi_erase, spi_protect, spi_write_block};

} // namespace

void cfi_fmtsize(char *buf, size_t len, uint32_t size)
{
	static const char *const suffix[] = {"", "K", "M", "G"};
	int i = 0;
	while (size >= 1024 && i < 3) {
		size /= 1024;
		i++;
	}
	snprintf(buf, len, "%u%sB", size, suffix[i]);
}

int cfi_find_region(const struct cfi_softc *sc, uint32_t offset, uint32_t *sector_start, uint32_t *sector_index)
{
	uint64_t base = 0;
	uint32_t index = 0;
	for (int r = 0; r < sc->nregions; r++) {
		uint64_t span = (uint64_t)sc->regions[r].count * sc->regions[r].size;
		if (offset < base + span && sc->regions[r].size != 0) {
			uint32_t k = (uint32_t)((offset - base) / sc->regions[r].size);
			*sector_start = (uint32_t)(base + (uint64_t)k * sc->regions[r].size);
			*sector_index = index + k;
			return r;
		}
		base += span;
		index += sc->regions[r].count;
	}
	return -1;
}

int cfi_probe_spi(struct cfi_softc *sc)
{
	sc->size = SPI_FLASH_SIZE;
	return 0;
}

int cfi_attach_spi(struct cfi_softc *sc)
{
	sc->rid2 = 1;
	sc->res2 = bus_alloc_resource_any(sc->dev, SYS_RES_MEMORY, &sc->rid2, RF_ACTIVE);
	if (sc->res2 == nullptr)
		return ENXIO;
	sc->bst2 = rman_get_bustag(sc->res2);
	sc->bsh2 = rman_get_bushandle(sc->res2);
	sc->page_size = SPI_PAGE;
	sc->nregions = 1;
	sc->regions = static_cast<struct cfi_region *>(malloc(sizeof(struct cfi_region), M_DEVBUF, M_WAITOK | M_ZERO));
	sc->regions[0] = {sc->size / SPI_SECTOR, SPI_SECTOR};
	sc->ops = &cfi_spi_ops;
	return 0;
}

int cfi_detach_spi(struct cfi_softc *sc)
{
	if (sc->res2 != nullptr)
		bus_release_resource(sc->dev, SYS_RES_MEMORY, sc->rid2, sc->res2);
	sc->res2 = nullptr;
	return 0;
}

int cfi_probe(device_t dev, int type)
{
	auto sc = static_cast<struct cfi_softc *>(device_get_softc(dev));
	sc->dev = dev;
	sc->type = type;
	int error = alloc_window(sc);
	if (error != 0)
		return error;
	const char *name = nullptr;
	if (type == CFI_TYPE_SPI) {
		error = cfi_probe_spi(sc);
		name = "SPI flash";
	} else {
		error = ENODEV;
	}
	if (error == 0) {
		char size[16], desc[64];
		cfi_fmtsize(size, sizeof(size), sc->size);
		snprintf(desc, sizeof(desc), "%s - %s", name, size);
		device_set_desc_copy(dev, desc);
	}
	release_window(sc);
	return error;
}

int cfi_attach(device_t dev, int type)
{
	auto sc = static_cast<struct cfi_softc *>(device_get_softc(dev));
	sc->dev = dev;
	sc->type = type;
	int error = alloc_window(sc);
	if (error != 0)
		return error;
	error = type == CFI_TYPE_SPI ? cfi_attach_spi(sc) : ENODEV;
	if (error != 0) {
		release_window(sc);
		return error;
	}
	sc->nsectors = 0;
	for (int r = 0; r < sc->nregions; r++)
		sc->nsectors += sc->regions[r].count;
	if (bootverbose) {
		printf("[");
		for (int r = 0; r < sc->nregions; r++) {
			char size[16];
			cfi_fmtsize(size, sizeof(size), sc->regions[r].size);
			printf("%ux%s%s", sc->regions[r].count, size, r + 1 < sc->nregions ? "," : "]\n");
		}
	}
	return cfi_make_node(sc);
}

int cfi_detach(device_t dev)
{
	auto sc = static_cast<struct cfi_softc *>(device_get_softc(dev));
	cfi_destroy_node(sc);
	free(sc->regions, M_DEVBUF);
	sc->regions = nullptr;
	if (sc->type == CFI_TYPE_SPI)
		cfi_detach_spi(sc);
	release_window(sc);
	return 0;
}
