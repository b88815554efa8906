// The boot flash on the internal bus: always the serial flash behind the
// system-on-chip's SPI controller, whose registers are the first window.
#include "sys/dev/cfi/cfi_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {

constexpr bus_size_t SPI_CONTROL = 0x00, SPI_CONFIG = 0x04, SPI_DATA_OUT = 0x08, SPI_DATA_IN = 0x0c;
constexpr uint32_t CTL_CS = 0x1, CTL_READY = 0x2, CFG_16BIT = 0x20;
constexpr int READY_POLLS = 1000;
constexpr int SPI_NOT_READY = ECANCELED;

uint32_t rd(struct cfi_softc *sc, bus_size_t r) { return bus_space_read_4(sc->bst, sc->bsh, r); }
void wr(struct cfi_softc *sc, bus_size_t r, uint32_t v) { bus_space_write_4(sc->bst, sc->bsh, r, v); }

} // namespace

int cfi_mbus_spi_ready(struct cfi_softc *sc)
{
	for (int i = 0; i < READY_POLLS; i++) {
		if (rd(sc, SPI_CONTROL) & CTL_READY)
			return 0;
		DELAY(1);
	}
	return SPI_NOT_READY;
}

namespace {

void chip_select(struct cfi_softc *sc, bool on)
{
	uint32_t c = rd(sc, SPI_CONTROL);
	wr(sc, SPI_CONTROL, on ? c | CTL_CS : c & ~CTL_CS);
}

// Units of 16 bits for an even count, of 8 for an odd one.
bool wide_units(struct cfi_softc *sc, int n)
{
	bool wide = n % 2 == 0;
	uint32_t cfg = rd(sc, SPI_CONFIG);
	wr(sc, SPI_CONFIG, wide ? cfg | CFG_16BIT : cfg & ~CFG_16BIT);
	return wide;
}

} // namespace

int cfi_mbus_spi_out(struct cfi_softc *sc, const uint8_t *p, int n)
{
	int error = cfi_mbus_spi_ready(sc);
	if (error != 0 || n <= 0)
		return error;
	bool wide = wide_units(sc, n);
	for (int i = 0; i < n; i += wide ? 2 : 1) {
		if ((error = cfi_mbus_spi_ready(sc)) != 0)
			return error;
		uint32_t v = wide ? (uint32_t)p[i] | (uint32_t)p[i + 1] << 8 : p[i];
		wr(sc, SPI_DATA_OUT, v);
	}
	return cfi_mbus_spi_ready(sc);
}

int cfi_mbus_spi_write(struct cfi_softc *sc, const uint8_t *cmd, int cmd_len, uint8_t *data, int len)
{
	chip_select(sc, true);
	int error = cfi_mbus_spi_out(sc, cmd, cmd_len);
	if (error == 0 && data != nullptr && len > 0)
		error = cfi_mbus_spi_out(sc, data, len);
	chip_select(sc, false);
	return error;
}

int cfi_mbus_spi_read(struct cfi_softc *sc, const uint8_t *cmd, int cmd_len, uint8_t *buf, int len)
{
	chip_select(sc, true);
	int error = cfi_mbus_spi_out(sc, cmd, cmd_len);
	if (error == 0 && len > 0) {
		bool wide = wide_units(sc, len);
		for (int i = 0; i < len && error == 0; i += wide ? 2 : 1) {
			if ((error = cfi_mbus_spi_ready(sc)) != 0)
				break;
			wr(sc, SPI_DATA_OUT, 0xffffffff);
			if ((error = cfi_mbus_spi_ready(sc)) != 0)
				break;
			uint32_t v = rd(sc, SPI_DATA_IN);
			buf[i] = (uint8_t)v;
			if (wide)
				buf[i + 1] = (uint8_t)(v >> 8);
		}
	}
	chip_select(sc, false);
	return error;
}

namespace {

int cfi_mbus_probe(device_t dev) { return cfi_probe(dev, CFI_TYPE_SPI); }

int cfi_mbus_attach(device_t dev)
{
	auto sc = static_cast<struct cfi_softc *>(device_get_softc(dev));
	sc->spi_read = cfi_mbus_spi_read;
	sc->spi_write = cfi_mbus_spi_write;
	return cfi_attach(dev, CFI_TYPE_SPI);
}

struct kobj_method_entry cfi_mbus_methods[] = {
	KOBJMETHOD(device_probe, cfi_mbus_probe),
	KOBJMETHOD(device_attach, cfi_mbus_attach),
	KOBJMETHOD(device_detach, cfi_detach),
	KOBJMETHOD_END,
};

driver_t cfi_mbus_driver = {cfi_driver_name, cfi_mbus_methods, sizeof(struct cfi_softc), nullptr, 0, nullptr};

} // namespace

DRIVER_MODULE(cfi, mbus, cfi_mbus_driver, cfi_devclass, nullptr, nullptr);
