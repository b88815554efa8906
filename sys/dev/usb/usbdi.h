/*
 * Describes how a transfer travels between a driver and a host controller. A driver opens a pipe
 * on one of an interface's endpoints, fills in a usbd_xfer and passes it to usbd_transfer; the
 * controller's side is reached through the method table the pipe points to. The outcome comes back
 * in the transfer's status, actlen and done fields and through its callback. Bus, device,
 * interface and endpoint records nest downward, with pointers back up, so code holding a pipe or
 * an interface can reach the device and bus it belongs to.
 */
#ifndef _DEV_USB_USBDI_H_
#define _DEV_USB_USBDI_H_
// The USB driver interface: the bus, device, interface, endpoint, pipe and
// transfer records that host controllers, enumeration, hubs and class
// drivers share, and the operations on them. A controller plugs in below
// through its bus and pipe method tables; class drivers see pipes,
// transfers and descriptors. Everything runs under Giant.
#include "machine/bus_dma.h"
#include "sys/abi/usb.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/queue.h"
#include "sys/time.h"
#include "sys/types.h"

MALLOC_DECLARE(M_USB);
MALLOC_DECLARE(M_USBDEV);
MALLOC_DECLARE(M_USBHC);

// Functions pass these values around as plain uint32_t. Zero is success, yet a transfer that was
// queued reports USBD_IN_PROGRESS, which is nonzero and no failure, so usbd_transfer's result must
// not be tested against zero alone. Values count up from 0, which makes USBD_ERROR_MAX 19, one
// past the last real code; a new code belongs before it.
enum usbd_status : uint32_t {
	USBD_NORMAL_COMPLETION = 0,
	USBD_IN_PROGRESS,
	USBD_PENDING_REQUESTS,
	USBD_NOT_STARTED,
	USBD_INVAL,
	USBD_NOMEM,
	USBD_CANCELLED,
	USBD_BAD_ADDRESS,
	USBD_IN_USE,
	USBD_NO_ADDR,
	USBD_SET_ADDR_FAILED,
	USBD_NO_POWER,
	USBD_TOO_DEEP,
	USBD_IOERROR,
	USBD_NOT_CONFIGURED,
	USBD_TIMEOUT,
	USBD_SHORT_XFER,
	USBD_STALLED,
	USBD_INTERRUPTED,
	USBD_ERROR_MAX,
};

// Transfer flags.
#define USBD_NO_COPY 0x01
#define USBD_SYNCHRONOUS 0x02
// Lets an answer shorter than the requested length complete normally. usbd_get_string_desc depends
// on this, since a device may send less than it announced.
#define USBD_SHORT_XFER_OK 0x04
#define USBD_FORCE_SHORT_XFER 0x08
// Pipe flags.
#define USBD_EXCLUSIVE_USE 0x01
// Pipe flags and transfer flags are separate sets that reuse the same bits: 0x01 is
// USBD_EXCLUSIVE_USE when opening a pipe but USBD_NO_COPY on a transfer.
#define USBD_DEFAULT_INTERVAL (-1)
#define USBD_DEFAULT_TIMEOUT 5000
#define USBD_NO_TIMEOUT 0

// Request kinds of a transfer.
#define URQ_REQUEST 0x01
#define URQ_AUTO_DMABUF 0x10
#define URQ_DEV_DMABUF 0x20

// Sizes dmamap_segs in every transfer, so a buffer's DMA mapping may not split into more pieces
// than this.
#define USB_MAX_DMA_SEGS 33

// A small answer read into the stack: whole cache lines of its own, so the
// invalidation after the device wrote it keeps nothing of its neighbours'.
#define USB_DMA_LINE 64
// The pad rounds the object up to a multiple of USB_DMA_LINE while alignas fixes its start. For an
// 18-byte T, (18 + 63) / 64 * 64 - 18 gives 46 bytes of pad and 64 in total. Pass the address of v
// to the request, and keep the object in scope until the transfer has ended.
template <typename T> struct alignas(USB_DMA_LINE) usb_dma_stackbuf {
	T v;
	uint8_t pad[(sizeof(T) + USB_DMA_LINE - 1) / USB_DMA_LINE * USB_DMA_LINE - sizeof(T)];
};

struct usbd_bus;
struct usbd_device;
struct usbd_interface;
struct usbd_pipe;
struct usbd_xfer;
struct usbd_port;
struct usbd_hub;
struct usb_dma;
struct usbd_quirks;

// Called on completion with the priv pointer given at setup. The blocking helpers ignore priv and
// status and use the callback only to wake the thread sleeping on the transfer.
typedef void (*usbd_callback)(struct usbd_xfer *, void *priv, uint32_t status);

// One table per controller driver, reached through usbd_bus.methods. allocm pairs with freem and
// allocx with freex: what one hands out goes back through its partner on the same bus.
struct usbd_bus_methods {
	uint32_t (*open_pipe)(struct usbd_pipe *pipe);
	void (*soft_intr)(void *bus);
	void (*do_poll)(struct usbd_bus *bus);
	uint32_t (*allocm)(struct usbd_bus *bus, struct usb_dma *dma, uint32_t size);
	void (*freem)(struct usbd_bus *bus, struct usb_dma *dma);
	struct usbd_xfer *(*allocx)(struct usbd_bus *bus);
	void (*freex)(struct usbd_bus *bus, struct usbd_xfer *xfer);
};

// Operations that may differ from pipe to pipe on the same controller, which is why the table
// hangs off usbd_pipe and not off the bus. Those concerning a single request take the transfer;
// close and cleartoggle concern the endpoint's state and take the pipe.
struct usbd_pipe_methods {
	uint32_t (*transfer)(struct usbd_xfer *xfer);
	uint32_t (*start)(struct usbd_xfer *xfer);
	void (*abort)(struct usbd_xfer *xfer);
	void (*close)(struct usbd_pipe *pipe);
	void (*cleartoggle)(struct usbd_pipe *pipe);
	void (*done)(struct usbd_xfer *xfer);
};

// State shared by everything attached to one controller. The device table has a fixed
// USB_MAX_DEVICES slots, so an index into it must be below that limit.
struct usbd_bus {
	device_t bdev;
	const struct usbd_bus_methods *methods;
	uint32_t pipe_size;
	struct usbd_device *root_hub;
	struct usbd_device *devices[USB_MAX_DEVICES];
	uint8_t needs_explore;
	uint8_t use_polling;
	device_t usbctl;
	// Four entries are enough because USB encodes the transfer type in two bits: control 0,
	// isochronous 1, bulk 2, interrupt 3.
	uint32_t stats[4];   // completed transfers by endpoint type
	uint32_t intr_context;
	uint32_t no_intrs;
	uint32_t usbrev;
	bus_dma_tag_t parent_dmatag;
	bus_dma_tag_t buffer_dmatag;
};

// The revisions are numbered in ascending order, so they can be compared with less-than as well as
// for equality.
#define USBREV_UNKNOWN 0
#define USBREV_PRE_1_0 1
#define USBREV_1_0 2
#define USBREV_1_1 3
#define USBREV_2_0 4

// Endpoint state that belongs to the interface's current setting rather than to a pipe. Pipes
// point at this record, so it must outlive them.
struct usbd_endpoint {
	struct usb_endpoint_descriptor *edesc;
	int refcnt;
	int savedtoggle;
};

// index and altindex are positions within the configuration, whereas the numbers sent to the
// device are bInterfaceNumber and bAlternateSetting in idesc; the two need not agree. The
// endpoints array is M_USB memory that usbd_set_interface replaces, which it refuses to do while
// the pipes list has entries.
struct usbd_interface {
	struct usbd_device *device;
	struct usb_interface_descriptor *idesc;
	int index;
	int altindex;
	struct usbd_endpoint *endpoints;
	void *priv;
	LIST_HEAD(, usbd_pipe) pipes;
};

// One record per attached device. ifaces can be null, as can an entry's idesc, so readers such as
// usbd_devinfo test both before use.
struct usbd_device {
	struct usbd_bus *bus;
	struct usbd_pipe *default_pipe;
	uint8_t address;
	uint8_t config;
	uint8_t depth;
	uint8_t speed;
	uint8_t self_powered;
	uint16_t power;
	// Language used for string requests. The value -1 means it has not been asked for yet;
	// usbd_get_string then stores the device's first language, or 0 if none could be read.
	int16_t langid;
	uint32_t cookie;
	struct usbd_port *powersrc;
	struct usbd_device *myhub;
	struct usbd_port *myhsport;
	// Endpoint zero has no descriptor in a configuration, so the device carries its own endpoint
	// record and descriptor for the default pipe.
	struct usbd_endpoint def_ep;
	struct usb_endpoint_descriptor def_ep_desc;
	struct usbd_interface *ifaces;
	struct usb_device_descriptor ddesc;
	struct usb_config_descriptor *cdesc;
	const uint32_t *quirks;
	struct usbd_hub *hub;
	device_t *subdevs;
	int *ifacenums;
};

// An open channel to one endpoint. Transfers wait on queue, linked through usbd_xfer.next, and the
// pipe itself is linked through its own next field; one transfer can therefore sit on just one
// such queue at a time.
struct usbd_pipe {
	struct usbd_interface *iface;
	struct usbd_device *device;
	struct usbd_endpoint *endpoint;
	int refcnt;
	uint8_t running;
	uint8_t aborting;
	STAILQ_HEAD(, usbd_xfer) queue;
	LIST_ENTRY(usbd_pipe) next;
	struct usbd_xfer *intrxfer;
	uint8_t repeat;
	int interval;
	const struct usbd_pipe_methods *methods;
};

// One request and its result. length is what was asked for and actlen what was moved, so a reader
// of the buffer must go by actlen. request serves control transfers, while frlengths with nframes
// serves isochronous ones. The record contains its queue link and callout, so it must not be freed
// while either is active.
struct usbd_xfer {
	struct usbd_pipe *pipe;
	void *priv;
	void *buffer;
	uint32_t length;
	uint32_t actlen;
	uint16_t flags;
	uint32_t timeout;
	uint32_t status;
	usbd_callback callback;
	// Volatile because a waiter rereads it in a loop around its sleep while completion sets it
	// from elsewhere.
	volatile uint8_t done;
	struct usb_device_request request;
	uint16_t *frlengths;
	int nframes;
	struct usbd_device *device;
	bus_dma_segment_t dmamap_segs[USB_MAX_DMA_SEGS];
	int nsegs;
	bus_dmamap_t dmamap;
	void *allocbuf;
	uint32_t rqflags;
	STAILQ_ENTRY(usbd_xfer) next;
	void *hcpriv;
	struct callout timeout_handle;
};

// The caller supplies the storage, and the link lives inside it, so the memory must stay valid for
// as long as the task is queued.
struct usb_task {
	TAILQ_ENTRY(usb_task) next;
	void (*fun)(void *);
	void *arg;
	uint8_t onqueue;
};

// A hub's port, and the hub's record of them.
struct usbd_tt {
	struct usbd_hub *hub;
};

struct usbd_port {
	struct usb_port_status status;
	uint16_t power;   // budget in mA
	uint8_t portno;   // from 1
	uint8_t restartcnt;
	struct usbd_device *device;
	struct usbd_device *parent;
	struct usbd_tt *tt;
};

struct usbd_hub {
	uint32_t (*explore)(struct usbd_device *hub);
	void *hubsoftc;
	struct usb_hub_descriptor hubdesc;
	// A trailing array declared with one element. sizeof(struct usbd_hub) already counts that one,
	// so a 4-port hub needs room for 3 more usbd_port records.
	struct usbd_port ports[1];   // as many as the hub has
};

// What enumeration offers a driver (a child device's ivars).
struct usb_attach_arg {
	int port;
	int configno;   // -1: not probing a configuration
	int ifaceno;    // -1: the whole device
	int vendor;
	int product;
	int release;
	int matchlvl;
	struct usbd_device *device;
	struct usbd_interface *iface;   // null: the whole device
	int usegeneric;
	// A driver that scans this array must test each entry for null before using it.
	struct usbd_interface **ifaces;   // a claimed entry is null
	int nifaces;
};

// Enumeration and device records.
uint32_t usbd_new_device(device_t parent, struct usbd_bus *bus, int depth, int speed, int port,
    struct usbd_port *up);
uint32_t usbd_reset_port(struct usbd_device *dev, int port, struct usb_port_status *ps);
uint32_t usbd_reload_device_desc(struct usbd_device *dev);
void usb_disconnect_port(struct usbd_port *up, device_t parent);
void usbd_remove_device(struct usbd_device *dev, struct usbd_port *up);
void usb_free_device(struct usbd_device *dev);
void usbd_kill_pipe(struct usbd_pipe *pipe);
void usbd_fill_deviceinfo(struct usbd_device *dev, struct usb_device_info *di, int usedev);
void usbd_init(void);
void usbd_finish(void);

// Tasks run by the USB task thread; a controller defers sleeping work here.
void usb_add_task(device_t dev, struct usb_task *task);
void usb_rem_task(device_t dev, struct usb_task *task);
void usb_schedsoftintr(struct usbd_bus *bus);
// The bus device: exploration on request, and the system's queue of events.
void usb_needs_explore(struct usbd_device *dev);
void usbd_add_dev_event(int type, struct usbd_device *dev);
void usbd_add_drv_event(int type, struct usbd_device *dev, device_t child);
// The hub driver's explore function, and the order it visits ports in.
uint32_t uhub_explore(struct usbd_device *hub);
extern int uhub_explore_direction;
// Start the task thread (the first bus device does).
void usb_task_thread_start(void);

// Transfers.
struct usbd_xfer *usbd_alloc_xfer(struct usbd_device *dev);
uint32_t usbd_free_xfer(struct usbd_xfer *xfer);
void *usbd_alloc_buffer(struct usbd_xfer *xfer, uint32_t size);
void usbd_free_buffer(struct usbd_xfer *xfer);
void *usbd_get_buffer(struct usbd_xfer *xfer);
void usbd_setup_xfer(struct usbd_xfer *xfer, struct usbd_pipe *pipe, void *priv, void *buffer, uint32_t length,
    uint16_t flags, uint32_t timeout, usbd_callback callback);
void usbd_setup_default_xfer(struct usbd_xfer *xfer, struct usbd_device *dev, void *priv, uint32_t timeout,
    const struct usb_device_request *req, void *buffer, uint32_t length, uint16_t flags, usbd_callback callback);
void usbd_setup_isoc_xfer(struct usbd_xfer *xfer, struct usbd_pipe *pipe, void *priv, uint16_t *frlengths,
    uint32_t nframes, uint16_t flags, usbd_callback callback);
// The out pointers for values the caller does not want may be null; the blocking helpers pass null
// for priv and buffer.
void usbd_get_xfer_status(struct usbd_xfer *xfer, void **priv, void **buffer, uint32_t *count, uint32_t *status);
// USBD_IN_PROGRESS means the transfer was accepted and its result will come later; with any other
// value the blocking helpers return at once and do not wait.
uint32_t usbd_transfer(struct usbd_xfer *xfer);
uint32_t usbd_sync_transfer(struct usbd_xfer *xfer);
void usb_transfer_complete(struct usbd_xfer *xfer);
uint32_t usb_insert_transfer(struct usbd_xfer *xfer);

// Pipes.
uint32_t usbd_open_pipe(struct usbd_interface *iface, uint8_t address, uint8_t flags, struct usbd_pipe **pipe);
uint32_t usbd_open_pipe_ival(struct usbd_interface *iface, uint8_t address, uint8_t flags, struct usbd_pipe **pipe,
    int ival);
uint32_t usbd_open_pipe_intr(struct usbd_interface *iface, uint8_t address, uint8_t flags, struct usbd_pipe **pipe,
    void *priv, void *buffer, uint32_t length, usbd_callback cb, int ival);
uint32_t usbd_setup_pipe(struct usbd_device *dev, struct usbd_interface *iface, struct usbd_endpoint *ep, int ival,
    struct usbd_pipe **pipe);
uint32_t usbd_close_pipe(struct usbd_pipe *pipe);
// Acts on the whole pipe, so other transfers queued there are cancelled too.
uint32_t usbd_abort_pipe(struct usbd_pipe *pipe);
void usbd_abort_default_pipe(struct usbd_device *dev);
uint32_t usbd_clear_endpoint_stall(struct usbd_pipe *pipe);
uint32_t usbd_clear_endpoint_stall_async(struct usbd_pipe *pipe);
void usbd_clear_endpoint_toggle(struct usbd_pipe *pipe);
struct usbd_device *usbd_pipe2device_handle(struct usbd_pipe *pipe);

// Requests.
uint32_t usbd_do_request_flags_pipe(struct usbd_device *dev, struct usbd_pipe *pipe,
    const struct usb_device_request *req, void *data, uint16_t flags, int *actlen, uint32_t timeout);
uint32_t usbd_do_request_flags(struct usbd_device *dev, const struct usb_device_request *req, void *data,
    uint16_t flags, int *actlen, uint32_t timeout);
uint32_t usbd_do_request(struct usbd_device *dev, const struct usb_device_request *req, void *data);
uint32_t usbd_do_request_async(struct usbd_device *dev, const struct usb_device_request *req, void *data);

// Descriptors and handles.
struct usb_config_descriptor *usbd_get_config_descriptor(struct usbd_device *dev);
struct usb_device_descriptor *usbd_get_device_descriptor(struct usbd_device *dev);
struct usb_interface_descriptor *usbd_get_interface_descriptor(struct usbd_interface *iface);
int usbd_get_speed(struct usbd_device *dev);
const uint32_t *usbd_get_quirks(struct usbd_device *dev);
uint32_t usbd_interface_count(struct usbd_device *dev, uint8_t *count);
uint32_t usbd_endpoint_count(struct usbd_interface *iface, uint8_t *count);
uint32_t usbd_device2interface_handle(struct usbd_device *dev, uint8_t ifaceno, struct usbd_interface **iface);
struct usbd_device *usbd_interface2device_handle(struct usbd_interface *iface);
struct usb_endpoint_descriptor *usbd_interface2endpoint_descriptor(struct usbd_interface *iface, uint8_t index);
struct usb_endpoint_descriptor *usbd_get_endpoint_descriptor(struct usbd_interface *iface, uint8_t address);
int usbd_get_interface_altindex(struct usbd_interface *iface);
int usbd_get_no_alts(struct usb_config_descriptor *cdesc, int ifaceno);

// A half-open range: cur is the next descriptor to look at and end is one past the last byte of
// the image.
struct usbd_desc_iter {
	const uint8_t *cur;
	const uint8_t *end;
};
void usb_desc_iter_init(struct usbd_device *dev, struct usbd_desc_iter *iter);
// The walk over any configuration image (the device's own, or one a caller holds).
void usb_desc_iter_init_buf(const void *cdesc, size_t len, struct usbd_desc_iter *iter);
const struct usb_descriptor *usb_desc_iter_next(struct usbd_desc_iter *iter);
const struct usb_descriptor *usb_find_desc(struct usbd_device *dev, int type, int subtype);

// Descriptor search within a configuration image (enumeration's).
struct usb_interface_descriptor *usbd_find_idesc(struct usb_config_descriptor *cd, int ifaceidx, int altidx);
struct usb_endpoint_descriptor *usbd_find_edesc(struct usb_config_descriptor *cd, int ifaceidx, int altidx,
    int endptidx);

// Others.
const char *usbd_errstr(uint32_t err);
void usbd_set_polling(struct usbd_device *dev, int on);
void usbd_dopoll(struct usbd_interface *iface);
int usbd_ratecheck(struct timeval *last);
// The table is untyped, so sz gives the size of one entry in bytes and nentries the number of
// entries.
const void *usb_match_device(const void *tbl, size_t nentries, size_t sz, uint16_t vendor, uint16_t product);
void usb_detach_wait(device_t dv);
void usb_detach_wakeup(device_t dv);
int usbd_driver_load(struct module *mod, int what, void *arg);
int usbd_printBCD(char *cp, size_t l, int bcd);

// Quirks.
#define UQ_SWAP_UNICODE 0x0002
// Makes usbd_get_string return USBD_STALLED without sending the device anything.
#define UQ_NO_STRINGS 0x0008
#define UQ_BUS_POWERED 0x0020
#define UQ_POWER_CLAIM 0x0200
struct usbd_quirk_entry {
	uint16_t idVendor;
	uint16_t idProduct;
	uint16_t bcdDevice;
	uint32_t flags;
};
#define USBD_ANY_RELEASE 0xffff
extern const struct usbd_quirk_entry usb_quirks[];
// Quirks are passed around as a pointer to a flag word, so a device without any needs a word to
// point at.
extern const uint32_t usbd_no_quirk;
const uint32_t *usbd_find_quirk(const struct usb_device_descriptor *d);

#endif
