// The boot flash's character device: one opener, reads through the back
// end's map, writes gathered a sector at a time in a pending block that is
// erased and programmed when the opener moves elsewhere, and the areas the
// loader's variables protect.
#include "sys/conf.h"
#include "sys/dev/cfi/cfi_var.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/platform_hooks.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

#define CFI_IOCTL(name, value) inline constexpr u_long name = value;
#include "sys/sys/abi/cfi.def"
#undef CFI_IOCTL

int cfi_nvmro;
SYSCTL_INT(_kern, OID_AUTO, nvmro, CTLFLAG_RW, &cfi_nvmro, 0, "Non-volatile memory is read-only");

namespace {

const char *const area_vars[CFI_AREA_COUNT][2] = {
	{nullptr, nullptr},
	{"boot.env.start", "boot.env.size"},
	{"boot.opqenv.start", "boot.opqenv.size"},
	{"boot.image0.start", "boot.image0.size"},
	{"boot.image1.start", "boot.image1.size"},
	{"boot.image2.start", "boot.image2.size"},
};

struct cfi_softc *softc_of(struct cdev *dev) { return static_cast<struct cfi_softc *>(dev->si_drv1); }
pid_t caller_pid(void) { return curthread->td_proc->p_pid; }

void mark_protected(struct cfi_softc *sc, uint32_t index)
{
	if (index < sc->nsectors)
		sc->protected_map[index / 8] |= (uint8_t)(1u << (index % 8));
}

bool is_protected(const struct cfi_softc *sc, uint32_t index)
{
	return index < sc->nsectors && (sc->protected_map[index / 8] & (1u << (index % 8)));
}

// Does [offset, offset + len) touch a protected sector?
bool range_protected(const struct cfi_softc *sc, uint32_t offset, uint32_t len)
{
	uint32_t at = offset;
	uint64_t end = (uint64_t)offset + len;
	while (at < end) {
		uint32_t start, index;
		int r = cfi_find_region(sc, at, &start, &index);
		if (r < 0)
			return false;
		if (is_protected(sc, index))
			return true;
		at = start + sc->regions[r].size;
	}
	return false;
}

} // namespace

int cfi_areas_init(struct cfi_softc *sc)
{
	if (sc->areas == nullptr) {
		sc->areas = static_cast<struct cfi_area *>(
		    malloc(sizeof(struct cfi_area) * CFI_AREA_COUNT, M_TEMP, M_WAITOK | M_ZERO));
		sc->protected_map = static_cast<uint8_t *>(malloc((sc->nsectors + 7) / 8 + 1, M_TEMP, M_WAITOK | M_ZERO));
	}
	sc->areas[0] = {0, sc->size};
	for (int i = 1; i < CFI_AREA_COUNT; i++) {
		sc->areas[i] = {0, 0};
		unsigned long start = 0, size = 0;
		if (!getenv_ulong(area_vars[i][0], &start))
			continue;
		if (qzv_re_type != 71)
			start &= 0x7fffff;
		if (start >= sc->size)
			continue;
		getenv_ulong(area_vars[i][1], &size);
		if (size > sc->size - start)
			size = sc->size - start;
		sc->areas[i] = {(uint32_t)start, (uint32_t)size};
		if (size == 0)
			continue;
		uint32_t first_start, first, last_start, last;
		if (cfi_find_region(sc, (uint32_t)start, &first_start, &first) < 0 ||
		    cfi_find_region(sc, (uint32_t)(start + size - 1), &last_start, &last) < 0)
			continue;
		for (uint32_t k = first; k <= last; k++)
			mark_protected(sc, k);
	}
	return 0;
}

int cfi_block_finish(struct cfi_softc *sc)
{
	if (!sc->block.pending)
		return 0;
	int error = sc->ops->protect(sc, sc->block.start, 0);
	int e = sc->ops->erase_block(sc, sc->block.start);
	if (error == 0)
		error = e;
	if (e == 0) {
		e = sc->ops->write_block(sc, sc->block.start, sc->block.buf);
		if (error == 0)
			error = e;
	}
	e = sc->ops->protect(sc, sc->block.start, 1);
	if (error == 0)
		error = e;
	free(sc->block.buf, M_TEMP);
	sc->block.buf = nullptr;
	sc->block.pending = 0;
	return error;
}

namespace {

int cfi_devopen(struct cdev *dev, int oflags, int, struct thread *)
{
	struct cfi_softc *sc = softc_of(dev);
	if (sc == nullptr)
		return ENXIO;
	if ((oflags & FWRITE) && cfi_nvmro == 1)
		return EPERM;
	if (sc->opener != 0) {
		// An opener that went away without its close gives the flash up
		// to the next one; what it wrote still reaches the flash.
		if (pid_exists(sc->opener) != nullptr)
			return EBUSY;
		(void)cfi_block_finish(sc);
	}
	sc->opener = caller_pid();
	sc->protect = 1;
	return cfi_areas_init(sc);
}

int cfi_devclose(struct cdev *dev, int, int, struct thread *)
{
	struct cfi_softc *sc = softc_of(dev);
	if (sc == nullptr || sc->opener != caller_pid())
		return ENXIO;
	int error = cfi_block_finish(sc);
	sc->opener = 0;
	return error;
}

// EIO past the device (or past 4 GB); 0 with nothing to move at its end.
int bounds(struct cfi_softc *sc, struct uio *uio)
{
	if (uio->uio_offset < 0 || uio->uio_offset > 0xffffffffll || (uint64_t)uio->uio_offset > sc->size)
		return EIO;
	return 0;
}

int cfi_devread(struct cdev *dev, struct uio *uio, int)
{
	struct cfi_softc *sc = softc_of(dev);
	int error = cfi_block_finish(sc);
	if (error != 0)
		return error;
	if ((error = bounds(sc, uio)) != 0)
		return error;
	while (uio->uio_resid > 0 && (uint64_t)uio->uio_offset < sc->size) {
		uint32_t off = (uint32_t)uio->uio_offset;
		uint32_t aligned = off & ~3u, lead = off - aligned;
		uint32_t remaining = (uint32_t)uio->uio_resid;
		uint32_t want = sc->size - aligned;
		if (want > remaining + lead)
			want = remaining + lead;
		uint32_t len = want;
		const uint8_t *p = sc->ops->map_buffer(sc, aligned, &len);
		if (p == nullptr || len <= lead) {
			sc->ops->unmap_buffer(sc, p);
			return EIO;
		}
		uint32_t n = len - lead < remaining ? len - lead : remaining;
		// The map of the SPI back end starts at the aligned offset.
		error = uiomove(const_cast<uint8_t *>(p) + lead, (int)n, uio);
		sc->ops->unmap_buffer(sc, p);
		if (error != 0)
			return error;
	}
	return 0;
}

int cfi_devwrite(struct cdev *dev, struct uio *uio, int)
{
	struct cfi_softc *sc = softc_of(dev);
	int error = bounds(sc, uio);
	if (error != 0)
		return error;
	uint64_t room = sc->size - (uint64_t)uio->uio_offset;
	uint32_t total = (uint64_t)uio->uio_resid < room ? (uint32_t)uio->uio_resid : (uint32_t)room;
	if (total == 0)
		return 0;
	if (sc->protect && range_protected(sc, (uint32_t)uio->uio_offset, total))
		return EPERM;
	while (total > 0) {
		uint32_t off = (uint32_t)uio->uio_offset;
		if (!(sc->block.pending && off >= sc->block.start && off < sc->block.start + sc->block.size)) {
			if ((error = cfi_block_finish(sc)) != 0)
				return error;
			uint32_t start, index;
			int r = cfi_find_region(sc, off, &start, &index);
			if (r < 0)
				return EFAULT;
			uint32_t size = sc->regions[r].size;
			sc->block.buf = static_cast<uint8_t *>(malloc(size, M_TEMP, M_WAITOK));
			sc->block.size = size;
			sc->block.start = start;
			for (uint32_t done = 0; done < size;) {
				uint32_t len = size - done;
				const uint8_t *p = sc->ops->map_buffer(sc, start + done, &len);
				if (p == nullptr || len == 0) {
					sc->ops->unmap_buffer(sc, p);
					free(sc->block.buf, M_TEMP);
					sc->block.buf = nullptr;
					return EIO;
				}
				memcpy(sc->block.buf + done, p, len);
				sc->ops->unmap_buffer(sc, p);
				done += len;
			}
			sc->block.pending = 1;
		}
		uint32_t end = sc->block.start + sc->block.size;
		uint32_t n = end - off < total ? end - off : total;
		if ((error = uiomove(sc->block.buf + (off - sc->block.start), (int)n, uio)) != 0)
			return error;
		total -= n;
	}
	return 0;
}

int cfi_devioctl(struct cdev *dev, u_long cmd, void *data, int, struct thread *)
{
	struct cfi_softc *sc = softc_of(dev);
	int error = cfi_block_finish(sc);
	if (error != 0)
		return error;
	switch (cmd) {
	case CFI_IOC_QRY:
		// Only a parallel flash has a query structure, and no board of
		// this line carries one.
		return ENODEV;
	case CFI_IOC_AREA: {
		auto req = static_cast<struct cfi_area_req *>(data);
		if (req->index > CFI_AREA_MAX || sc->areas == nullptr || sc->areas[req->index].size == 0)
			return ENOSYS;
		req->start = sc->areas[req->index].start;
		req->size = sc->areas[req->index].size;
		return 0;
	}
	case CFI_IOC_PROTECT_ON:
		sc->protect = 1;
		return 0;
	case CFI_IOC_PROTECT_OFF:
		sc->protect = 0;
		return 0;
	}
	return ENOIOCTL;
}

struct cdevsw cfi_cdevsw = {D_VERSION, 0, cfi_driver_name, cfi_devopen, cfi_devclose, cfi_devread, cfi_devwrite,
	cfi_devioctl, nullptr, nullptr, nullptr, nullptr, nullptr, {}};

} // namespace

int cfi_make_node(struct cfi_softc *sc)
{
	sc->node = make_dev(&cfi_cdevsw, device_get_unit(sc->dev), 0, 0, 0600, "%s%u", cfi_driver_name,
	    (unsigned)device_get_unit(sc->dev));
	if (sc->node == nullptr)
		return ENXIO;
	sc->node->si_drv1 = sc;
	return 0;
}

void cfi_destroy_node(struct cfi_softc *sc)
{
	if (sc->node != nullptr)
		destroy_dev(sc->node);
	sc->node = nullptr;
	if (sc->block.buf != nullptr)
		free(sc->block.buf, M_TEMP);
	sc->block = {};
	free(sc->areas, M_TEMP);
	free(sc->protected_map, M_TEMP);
	sc->areas = nullptr;
	sc->protected_map = nullptr;
}
