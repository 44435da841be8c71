// Maker's driver: opening through it, the id query, the association record.
#include "devices/qln_interface.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "devices/qln_tun.h"
#include "devices/tun_open.h"
#include "runtime/globals.h"

// Devices are opened through the driver node first, and through the ordinary driver when that
// yields no supported version. Opening attaches the name, brings the interface up and asks for id
// and version over the replaceable control call. The ids end up in one association record, so
// Inform_Qln_Associates has to run after the devices are open.
static int ioctl_ctrl(int fd, unsigned long request, void *buf) { return ioctl(fd, request, buf); }

QLN_CTRL_CALL qln_ctrl_call = ioctl_ctrl;
const char *qln_device_path = QLN_DEVICE_PATH;

int Send_Qln_Record(int fd, const void *record, int len) {
    uint8_t buf[QLN_CTRL_BUF_LEN];
    // Bytes past the record stay 0xFF: a 21-byte association record sets byte 0 to 21, fills bytes
    // 1 to 21 and leaves 22 to 39.
    memset(buf, 0xFF, sizeof(buf));
    if (len < 0 || len > QLN_CTRL_BUF_LEN - 1) return -1;
    buf[0] = (uint8_t)len;
    memcpy(buf + 1, record, len);
    return qln_ctrl_call(fd, QLN_IOCTL_CTRL, buf);
}

int Get_Quillon_ID(int fd, int *V) {
    *V = 0;
    uint8_t buf[QLN_CTRL_BUF_LEN];
    memset(buf, 0, sizeof(buf));
    QLN_IFACE_ID req = {QLN_IFACE_CMD_ID_REQ, 255, 0};
    buf[0] = sizeof(req);
    memcpy(buf + 1, &req, sizeof(req));
    if (qln_ctrl_call(fd, QLN_IOCTL_CTRL, buf) < 0) return -1;
    QLN_IFACE_ID ack;
    memcpy(&ack, buf + 1, sizeof(ack));
    // The answer overwrites the request in buf, so a call that succeeds without touching it still
    // shows command 1 and fails here.
    if (ack.cmd != QLN_IFACE_CMD_ID_ACK) return -1;
    *V = (int)ack.version;
    printf("Got quillon_dev_id %d V=%08x\n", ack.id, ack.version);
    return ack.id;
}

static int open_qln(const char *name, short flags, bool tap, int *qln_id, int *V) {
    *V = 0;
    if (name == nullptr || name[0] == 0) return -1;
    int fd = open(qln_device_path, O_RDWR);
    if (fd < 0) return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_flags = flags;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    if (tap) if_up_running(fd, name);
    if_up_running_by_socket(name);
    // A failed id query still returns the open descriptor, with *V 0 and *qln_id untouched; the
    // caller judges the version.
    int id = Get_Quillon_ID(fd, V);
    if (id >= 0) *qln_id = id;
    return fd;
}

int OpenTUN_qln(const char *tap_name, int *qln_id, int *V) {
    return open_qln(tap_name, TUN_FLAGS_TUN, false, qln_id, V);
}
int OpenTAP_qln(const char *tap_name, int *qln_id, int *V) {
    return open_qln(tap_name, TUN_FLAGS_TAP, true, qln_id, V);
}

static uint8_t id_byte(int id) { return id < 0 ? 0xFF : (uint8_t)id; }

void Inform_Qln_Associates() {
    if (quillon_tun_id < 0 && quillon_tap_id < 0) return;
    QLN_ASSOCIATE rec;
    memset(&rec, 0xFF, sizeof(rec));
    rec.cmd = QLN_IFACE_CMD_ASSOCIATE_REQ;
    rec.tun_device = id_byte(quillon_tun_id);
    rec.tap_device = id_byte(quillon_tap_id);
    // Slots without an uplink keep the 0xFF from the memset, the same value id_byte gives for a
    // negative id.
    for (int i = 0; i < max_tun && i < 16; i++) rec.modems[i] = id_byte(tun_pool[i].quillon_id);
    Send_Qln_Record(tun_fd >= 0 ? tun_fd : tap_fd, &rec, sizeof(rec));
}

int Open_Device_With_Fallback(const char *name, int tap, int *qln_id, int (*open_plain)(const char *)) {
    // open_qln stores the id before the version is checked below, so a refused driver's id must be
    // undone.
    int saved_id = *qln_id;
    int version = 0;
    int fd = tap ? OpenTAP_qln(name, qln_id, &version) : OpenTUN_qln(name, qln_id, &version);
    // Version 0 from an unanswered id query is refused here too, which closes the descriptor
    // before the fallback opens the same name.
    if (fd >= 0 && version <= QLN_MIN_DRIVER_VERSION) {
        printf("kernel driver version not supported %08x\n", version);
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        *qln_id = saved_id;
        fd = open_plain ? open_plain(name) : tap ? OpenTAP(name) : OpenTUN(name);
    }
    return fd;
}
