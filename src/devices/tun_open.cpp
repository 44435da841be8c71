// TUN/TAP opening and interface requests.
#include "devices/tun_open.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// UDP segmentation offload flags, newer than some kernel headers.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

// Interface request for `name`, cut to IFNAMSIZ - 1 characters.
static void ifreq_for(struct ifreq *ifr, const char *name) {
    memset(ifr, 0, sizeof(*ifr));
    strncpy(ifr->ifr_name, name, IFNAMSIZ - 1);
}

void if_up_running(int fd, const char *name) {
    struct ifreq ifr;
    ifreq_for(&ifr, name);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) return;
    ifr.ifr_flags |= IF_UP_RUNNING;
    ioctl(fd, SIOCSIFFLAGS, &ifr);
}

void if_up_running_by_socket(const char *name) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return;
    if_up_running(s, name);
    close(s);
}

// Says on standard error why a TUN/TAP device could not be made: the caller's
// own message names only the device or the configuration file.
static void report_tun_failure(const char *name, const char *what, int err) {
    const char *hint = err == EPERM || err == EACCES    ? " (needs CAP_NET_ADMIN and access to " TUN_CLONE_DEVICE ")"
                       : err == ENOENT || err == ENODEV ? " (is the tun module loaded?)"
                       : err == EBUSY                   ? " (the name is in use by another device or process)"
                                                        : "";
    fprintf(stderr, "braidhub: device %s: %s: %s%s\n", name, what, strerror(err), hint);
}

// quiet: no message on failure (the caller tries again and reports then).
static int open_tun_tap(const char *name, short flags, bool quiet = false) {
    if (name == nullptr || name[0] == 0) return -1;
    int fd = open(TUN_CLONE_DEVICE, O_RDWR);
    if (fd < 0) {
        if (!quiet) report_tun_failure(name, "cannot open " TUN_CLONE_DEVICE, errno);
        return -1;
    }
    struct ifreq ifr;
    ifreq_for(&ifr, name);
    ifr.ifr_flags = flags;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        if (!quiet) report_tun_failure(name, "cannot create the device", errno);
        close(fd);
        return -1;
    }
    // A persistent device keeps the offloads an earlier owner asked for; a
    // reader without the virtio-net header would then get large segments and
    // partial checksums it cannot tell from packets.
    if (!(flags & IFF_VNET_HDR)) ioctl(fd, TUNSETOFFLOAD, 0);
    if_up_running(fd, name);
    if_up_running_by_socket(name);
    return fd;
}

int OpenTUN(const char *tap_name) { return open_tun_tap(tap_name, TUN_FLAGS_TUN); }
int OpenTAP(const char *tap_name) { return open_tun_tap(tap_name, TUN_FLAGS_TAP); }

// Offload sets asked for, best first: the UDP segmentation flags are known
// only to newer kernels, which refuse the whole request when they do not know
// one of its flags.
static const unsigned offload_choices[] = {
    TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6,
    TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6,
    TUN_F_CSUM,
};

// Asks for the best of offload_choices within `allowed`; the flags taken.
static unsigned set_offloads(int fd, unsigned allowed) {
    for (unsigned want : offload_choices) {
        want &= allowed;
        if (ioctl(fd, TUNSETOFFLOAD, want) == 0) return want;
    }
    return 0;
}

int OpenTUN_Offload(const char *tap_name, int *vnet_len, unsigned *offloads, unsigned allowed) {
    *vnet_len = 0;
    *offloads = 0;
    int fd = open_tun_tap(tap_name, TUN_FLAGS_TUN | IFF_VNET_HDR, true);
    if (fd < 0) return OpenTUN(tap_name);
    int sz = TUN_VNET_HDR_LEN;
    if (ioctl(fd, TUNSETVNETHDRSZ, &sz) < 0) {
        close(fd);  // the interface goes with its last descriptor
        return OpenTUN(tap_name);
    }
    *vnet_len = sz;
    *offloads = set_offloads(fd, allowed);
    return fd;
}

int OpenTUN_Queues(const char *tap_name, int n, int *fds, int *vnet_len, unsigned *offloads, unsigned allowed) {
    const bool vnet = vnet_len && offloads;
    if (n <= 1) {
        fds[0] = vnet ? OpenTUN_Offload(tap_name, vnet_len, offloads, allowed) : OpenTUN(tap_name);
        return fds[0] >= 0 ? 1 : 0;
    }
    short flags = TUN_FLAGS_TUN | IFF_MULTI_QUEUE;
    if (vnet) {
        *vnet_len = 0;
        *offloads = 0;
    }
    int fd = open_tun_tap(tap_name, vnet ? (short)(flags | IFF_VNET_HDR) : flags, true);
    if (fd >= 0 && vnet) {
        // Header size and offloads belong to the device: set once, through
        // its first queue.
        int sz = TUN_VNET_HDR_LEN;
        if (ioctl(fd, TUNSETVNETHDRSZ, &sz) < 0) {
            close(fd);
            fd = open_tun_tap(tap_name, flags, true);
        } else {
            *vnet_len = sz;
            flags |= IFF_VNET_HDR;
            *offloads = set_offloads(fd, allowed);
        }
    }
    if (fd < 0) return OpenTUN_Queues(tap_name, 1, fds, vnet_len, offloads, allowed);
    fds[0] = fd;
    int k = 1;
    for (; k < n; k++) {
        // Every queue attaches with the flags the device was made with.
        int q = open_tun_tap(tap_name, flags, true);
        if (q < 0) break;
        fds[k] = q;
    }
    return k;
}

// One interface request on a temporary datagram socket; false on failure.
static bool ifreq_call(unsigned long request, struct ifreq *ifr) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    bool ok = ioctl(s, request, ifr) >= 0;
    close(s);
    return ok;
}

uint64_t Fill_HW_address(const char *dev) {
    struct ifreq ifr;
    ifreq_for(&ifr, dev);
    if (!ifreq_call(SIOCGIFHWADDR, &ifr) || ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) return 0;
    uint64_t mac = 0;
    memcpy(&mac, ifr.ifr_hwaddr.sa_data, 6);
    return mac;
}

uint32_t Get_IP_Addr(const char *dev) {
    struct ifreq ifr;
    ifreq_for(&ifr, dev);
    if (!ifreq_call(SIOCGIFADDR, &ifr)) return 0;
    struct sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
    return sin.sin_addr.s_addr;
}

static void set_inet(struct ifreq *ifr, uint32_t addr) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    memcpy(&ifr->ifr_addr, &sin, sizeof(sin));
}

int Set_IP_Addr(const char *dev, uint32_t addr, uint32_t mask) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return 0;
    struct ifreq ifr;
    if (addr != 0) {
        ifreq_for(&ifr, dev);
        set_inet(&ifr, addr);
        ioctl(s, SIOCSIFADDR, &ifr);
        ifreq_for(&ifr, dev);
        set_inet(&ifr, mask);
        ioctl(s, SIOCSIFNETMASK, &ifr);
    }
    if_up_running(s, dev);
    close(s);
    return 0;
}

int Set_MTU(const char *dev, int mtu) {
    struct ifreq ifr;
    ifreq_for(&ifr, dev);
    ifr.ifr_mtu = mtu;
    ifreq_call(SIOCSIFMTU, &ifr);
    return 0;
}

int Raise_Tx_Queue_Len(const char *dev, int len) {
    struct ifreq ifr;
    ifreq_for(&ifr, dev);
    if (!ifreq_call(SIOCGIFTXQLEN, &ifr)) return -1;
    if (ifr.ifr_qlen >= len) return ifr.ifr_qlen;
    ifreq_for(&ifr, dev);
    ifr.ifr_qlen = len;
    return ifreq_call(SIOCSIFTXQLEN, &ifr) ? len : -1;
}
