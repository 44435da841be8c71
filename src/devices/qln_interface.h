// Control interface of the maker's TUN/TAP kernel driver (/dev/net/quillon).
// The driver is optional: every TUN or TAP device is tried through it first
// and through the ordinary driver when it is missing or too old.
//
// Control call: ioctl(fd, QLN_IOCTL_CTRL, buf) with a 40-byte buffer: byte 0
// the record length, then the record, packed, little-endian.  The driver
// answers in the same buffer.
#pragma once

#include <linux/ioctl.h>
#include <stddef.h>
#include <stdint.h>

#define QLN_DEVICE_PATH "/dev/net/quillon"
#define QLN_IOCTL_CTRL _IOW('T', 254, int)
#define QLN_CTRL_BUF_LEN 40
#define QLN_MIN_DRIVER_VERSION 0x10000  // versions at or below this are not supported

#define QLN_IFACE_CMD_NACK 0
#define QLN_IFACE_CMD_ID_REQ 1
#define QLN_IFACE_CMD_ID_ACK 2
#define QLN_IFACE_CMD_SET_NAT_REQ 3
#define QLN_IFACE_CMD_SET_NAT_ACK 4
#define QLN_IFACE_CMD_ASSOCIATE_REQ 5
#define QLN_IFACE_CMD_ASSOCIATE_ACK 6
#define QLN_IFACE_CMD_STAT_REQ 7
#define QLN_IFACE_CMD_STAT_ACK 8
#define QLN_IFACE_CMD_SET_ADDR_REQ 9
#define QLN_IFACE_CMD_SET_ADDR_ACK 10

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "driver records are laid out for little-endian hosts");

#pragma pack(push, 1)
// Id request (cmd 1, id 255) and its answer (cmd 2, the id, the driver version).
struct QLN_IFACE_ID {
    uint8_t cmd;
    uint8_t id;
    uint32_t version;
};
// Which driver devices belong together: the local TUN and TAP devices and
// the uplink devices ("modems"), 0xFF where there is none.
struct QLN_ASSOCIATE {
    uint8_t cmd;
    uint8_t tun_device;
    uint8_t tap_device;
    uint8_t modems[18];
};
// A new translation over an uplink of the driver.  Addresses as held in the
// packet (network order), ports in host order, times in seconds.
struct QLN_IFACE_NAT {
    uint8_t cmd;
    uint8_t id_src;  // target device id
    uint8_t id_dst;  // uplink device id
    uint8_t ip_proto;
    uint32_t src_addr, dst_addr;    // inside tuple
    uint32_t src_addr_, dst_addr_;  // reply tuple: the remote, the translated source
    uint16_t src_port, dst_port;
    uint16_t src_port_, dst_port_;
    uint16_t exp_ts, extend_ts, inform_ts;
};
#pragma pack(pop)

static_assert(sizeof(QLN_IFACE_ID) == 6, "QLN_IFACE_ID");
static_assert(offsetof(QLN_IFACE_ID, version) == 2, "QLN_IFACE_ID.version");
static_assert(sizeof(QLN_ASSOCIATE) == 21, "QLN_ASSOCIATE");
static_assert(offsetof(QLN_ASSOCIATE, modems) == 3, "QLN_ASSOCIATE.modems");
static_assert(sizeof(QLN_IFACE_NAT) == 34, "QLN_IFACE_NAT");
static_assert(offsetof(QLN_IFACE_NAT, src_addr) == 4, "QLN_IFACE_NAT.src_addr");
static_assert(offsetof(QLN_IFACE_NAT, src_port) == 20, "QLN_IFACE_NAT.src_port");
static_assert(offsetof(QLN_IFACE_NAT, exp_ts) == 28, "QLN_IFACE_NAT.exp_ts");

// The control call.  Tests replace it to play the driver; by default ioctl().
typedef int (*QLN_CTRL_CALL)(int fd, unsigned long request, void *buf);
extern QLN_CTRL_CALL qln_ctrl_call;
// Device node opened by OpenTUN_qln/OpenTAP_qln (tests point it elsewhere).
extern const char *qln_device_path;

// Descriptor attached to tap_name through the driver, or -1.  *qln_id gets
// the driver's id when it answers; *V the driver version (0 when none).
int OpenTUN_qln(const char *tap_name, int *qln_id, int *V);
int OpenTAP_qln(const char *tap_name, int *qln_id, int *V);
// Opens TUN (tap 0) or TAP device name through the maker's driver, falling
// back to the ordinary driver; -1 when neither opens it.  *qln_id gets the
// maker's driver id and keeps its value when the ordinary driver is used (that
// device carries no id, so the association record must not name it).  A
// driver version at or below QLN_MIN_DRIVER_VERSION is refused, and so is one
// with bit 31 set (negative as the driver's signed word), with "kernel driver
// version not supported %08x".  open_plain, when given, opens the ordinary
// driver's device in place of OpenTUN / OpenTAP.
int Open_Device_With_Fallback(const char *name, int tap, int *qln_id, int (*open_plain)(const char *) = nullptr);
// Id or -1; *V = the version on success, else 0.
int Get_Quillon_ID(int fd, int *V);
// Sends the association record of the local and uplink devices (start-up).
void Inform_Qln_Associates();
// Sends one record (len bytes, at most 39) with the control call; its result.
int Send_Qln_Record(int fd, const void *record, int len);
