// Start-up, main loop and watchdog.  Start-up order: system (random tables,
// signals, locks, the rules store), client registry, first configuration
// load with the uplinks, the local TAP/TUN/NAT devices, the start script, the
// worker threads, users and rules files; then the status server and the main
// loop, which runs for the life of the process.  Every end of the process
// uses status 0, so a supervisor restarts it whatever the cause.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "bonding/dispatch.h"
#include "config/config.h"
#include "config/config_check.h"
#include "config/link_decl.h"
#include "config/settings.h"
#include "devices/qln_interface.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "devices/tun_open.h"
#include "devices/tun_queues.h"
#include "devices/tun_vnet.h"
#include "devices/uplinks.h"
#include "local/icmp_probe.h"
#include "local/local_threads.h"
#include "local/nat.h"
#include "monitor/http_server.h"
#include "monitor/metrics.h"
#include "policy/ip_records.h"
#include "policy/ip_rules.h"
#include "runtime/definitions.h"
#include "runtime/fast_db.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "runtime/startup.h"
#include "runtime/version.h"
#include "tunnel/control_loop.h"
#include "tunnel/data_recv.h"
#include "tunnel/server.h"

static int domain_rules_loaded() { return max_dns_rules; }

void Fill_Call_Tables() {
    uplink_calls.incoming_data = Process_Incoming_Data;
    uplink_calls.find_reverse_nat = Find_Reverse_NAT_Session;
    uplink_calls.perform_nat = Perform_NAT;
    uplink_calls.count_ip = Count_IP_Traffic;
    uplink_calls.nat_in_use = NAT_In_Use;
    uplink_calls.icmp_probe_reply = ICMP_Probe_Reply;
    uplink_calls.domain_rules = domain_rules_loaded;
    uplink_calls.local_answers = Local_TUN_Take_Answers;
    data_recv_calls.count_ip = Count_IP_Traffic;
    dispatch_calls.count_ip = Count_IP_Traffic;
    dispatch_calls.dns_answers = Process_All_DNS_Answers;
    config_calls.set_ecc_public_key = Set_ECC_Public_Key;
}

void Init_Time() {
    pthread_spin_init(&counters_spinlock, PTHREAD_PROCESS_SHARED);
    pthread_spin_init(&tun_spinlock, PTHREAD_PROCESS_SHARED);
}

void Init_Random() {
    int fd = open("/dev/urandom", O_RDONLY);
    if (fd < 0) exit(0);
    uint32_t seed = 0;
    if (read(fd, &seed, sizeof(seed)) != (ssize_t)sizeof(seed) ||
        read(fd, RAND_SIGN, sizeof(RAND_SIGN)) != (ssize_t)sizeof(RAND_SIGN)) {
        // A short read would leave the handshake challenge predictable.
        close(fd);
        exit(0);
    }
    close(fd);
    srandom(seed % 0x7fffffff);
}

void signal_refresh(int signo) {
    if (signo != SIGUSR1) return;
    // write(), not printf(): only async-signal-safe calls in a handler.
    static const char msg[] = "reload signal received\n";
    ssize_t w = write(1, msg, sizeof(msg) - 1);
    (void)w;
    RELOAD_TRIGGER = RELOAD_TRIGGER + 1;
}

int Init_System() {
    // Filled before the generator is seeded: the same table at every start,
    // so flow hashes are stable across restarts.
    for (int i = 0; i < 65536; i++) rnd16[i] = (uint16_t)(rand() & 0xFFFF);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = signal_refresh;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);

    Main_Lock_Init();
    // The duplicate table is static and therefore zero here, before any thread.
    Init_Time();
    Init_Random();
    memset(ip_rules_counters, 0, sizeof(ip_rules_counters));

    static const uint32_t rules_index[1] = {IP_RULES_INDEX_VALUE};
    // Once per process; a second start-up in the same process (tests) keeps the store.
    if (p_ip_rules_db == nullptr) p_ip_rules_db = new (std::nothrow) FAST_DB(1, rules_index, nullptr);
    if (p_ip_rules_db == nullptr || p_ip_rules_db->error) {
        printf("no memory");
        exit(0);
    }
    return 1;
}

static void reset_server_tables() {
    for (int i = 0; i < MAX_QLN_SERVERS * MAX_LINKS; i++) {
        QLN_PORTS_MAT[i] = -1;
        QLN_SERVERS_MAT[i] = 0;
    }
    memset(QLN_DOMAINS_MAT, 0, sizeof(QLN_DOMAINS_MAT));
    for (int i = 0; i < MAX_LINKS; i++) {
        DNS_ADDRESSES_0[i] = inet_addr(NAME_SERVER_0);
        DNS_ADDRESSES_1[i] = inet_addr(NAME_SERVER_1);
    }
}

// name: what the thread is called in /proc (profiles, top -H); at most 15 bytes.
static void start_thread(pthread_attr_t *attr, void *(*body)(void *), void *arg, const char *name) {
    pthread_t t;
    if (pthread_create(&t, attr, body, arg) != 0) return;  // a failure is ignored: start-up goes on
    pthread_setname_np(t, name);
}

// Round-robin choice of the first server: spreads restarting servers' links
// over the declared servers.
static void choose_first_server() {
    if (!SERVERS_ROUND_ROBIN || max_qln_servers <= 1) return;
    int r = (int)(((unsigned long)time(nullptr) + (unsigned long)rand()) % (unsigned long)max_qln_servers);
    for (int j = 0; j < MAX_LINKS; j++) {
        qln_links[j].remote_address = QLN_SERVERS_MAT[r * MAX_LINKS + j];
        if (QLN_PORTS_MAT[r * MAX_LINKS + j] > 0)
            qln_links[j].remote_port_min = qln_links[j].remote_port_max = QLN_PORTS_MAT[r * MAX_LINKS + j];
    }
    Log(2, "Set first server %d\n", r);
    active_qln_server = r;
}

// The ordinary driver's TUN device with the kernel's offloads, made the local
// TUN device's (its reads and writes carry the virtio-net header).
// Opened with the queues TUN_QUEUES asks for (one reader thread each).
static int open_tun_offloaded(const char *name) {
    int vnet_len = 0;
    unsigned offloads = 0;
    int fds[MAX_TUN_QUEUES];
    const int n = OpenTUN_Queues(name, Tun_Queues_Wanted(), fds, &vnet_len, &offloads);
    if (n < 1) return -1;
    Tun_Queues_Set(fds, n);
    Vnet_Use_Device(fds[0], vnet_len, offloads);
    return fds[0];
}

int Start_TUN(const char *fname) {
    snprintf(CONFIG_FNAME, sizeof(CONFIG_FNAME), "%s", fname);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, THREAD_STACK_MAX);
    // Without PTHREAD_EXPLICIT_SCHED these two only record intent: the
    // threads run with the main thread's scheduling.
    pthread_attr_setschedpolicy(&attr, SCHED_RR);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);

    reset_server_tables();
    if (!Load_Config(fname, 0)) {
        // A file that was read failed on a link line, which said why.
        if (access(fname, R_OK) != 0) fprintf(stderr, "braidhub: cannot read %s: %s\n", fname, strerror(errno));
        printf("can't open %s\n", fname);
        pthread_attr_destroy(&attr);
        return 0;
    }
    CONFIG_FIRST_TIME = 0;

    // Lifetimes by IP protocol, as configured at start-up; not refilled on reload.
    for (int i = 0; i < 256; i++) nat_session_expire[i] = NAT_EXPIRE_DEFAULT;
    nat_session_expire[6] = NAT_EXPIRE_TCP;
    nat_session_expire[17] = NAT_EXPIRE_UDP;
    nat_session_expire[1] = NAT_EXPIRE_ICMP;

    tap_fd = Open_Device_With_Fallback(tap_interface, 1, &quillon_tap_id);
    tun_fd = Open_Device_With_Fallback(tun_interface, 0, &quillon_tun_id,
                                       TUN_OFFLOAD               ? open_tun_offloaded
                                       : Tun_Queues_Wanted() > 1 ? Open_TUN_With_Queues
                                                                 : nullptr);
    nat_fd = Open_Device_With_Fallback(nat_interface, 0, &quillon_nat_id);
    if (tap_fd >= 0) {
        TAP_HW_ADDR = Fill_HW_address(tap_interface);
        Set_IP_Addr(tap_interface, TAP_ADDR, TAP_MASK);
        Set_MTU(tap_interface, INTERFACE_MTU);
        Raise_Tx_Queue_Len(tap_interface, DEVICE_TX_QUEUE_MIN);
    }
    if (tun_fd >= 0) {
        Set_IP_Addr(tun_interface, main_tun_addr, main_tun_mask);
        Set_MTU(tun_interface, INTERFACE_MTU);
        Raise_Tx_Queue_Len(tun_interface, DEVICE_TX_QUEUE_MIN);
    }
    if (nat_fd >= 0) {
        Set_IP_Addr(nat_interface, nat_tun_addr, nat_tun_mask);
        Set_MTU(nat_interface, INTERFACE_MTU);
        Raise_Tx_Queue_Len(nat_interface, DEVICE_TX_QUEUE_MIN);
    }
    if (tap_fd < 0 && tun_fd < 0 && nat_fd < 0) {
        printf("can't open tap / tun / nat %s /  %s / %s\n", tap_interface, tun_interface, nat_interface);
        pthread_attr_destroy(&attr);
        return 0;
    }

    printf("tap_fd = %d, tun_fd = %d, nat = %d\n", tap_fd, tun_fd, nat_fd);
    printf("run %s\n", STARTUP_SCRIPT);
    fflush(stdout);  // the script's own output follows ours
    int rc = system(STARTUP_SCRIPT);
    (void)rc;

    choose_first_server();

    if (tun_fd >= 0) {
        start_thread(&attr, Thread_Main_TUN, nullptr, "bh-tun");
        for (long q = 1; q < Tun_Queues_Count(tun_fd); q++) {
            char name[16];
            snprintf(name, sizeof(name), "bh-tun-%d", (int)q % MAX_TUN_QUEUES);  // one reader per queue of the device
            start_thread(&attr, Thread_Main_TUN, (void *)q, name);
        }
        if (PIPE_MODE) {
            fd_pipe_tun[2] = tun_fd;
            start_thread(&attr, Thread_Pipe, fd_pipe_tun, "bh-pipe-tun");
        }
    }
    if (tap_fd >= 0) {
        start_thread(&attr, Thread_Main_TAP, nullptr, "bh-tap");
        if (PIPE_MODE) {
            fd_pipe_tap[2] = tap_fd;
            start_thread(&attr, Thread_Pipe, fd_pipe_tap, "bh-pipe-tap");
        }
    }
    if (nat_fd >= 0) {
        start_thread(&attr, Thread_Main_NAT, nullptr, "bh-nat");
        if (PIPE_MODE) {
            fd_pipe_nat[2] = nat_fd;
            start_thread(&attr, Thread_Pipe, fd_pipe_nat, "bh-pipe-nat");
        }
    }
    start_thread(&attr, Thread_Link_Control, nullptr, "bh-control");
    for (long j = 0; j < max_tun; j++) {
        char name[16];
        snprintf(name, sizeof(name), "bh-recv-%u", (unsigned)j % MAX_TUN);  // the uplink device's receive loop
        start_thread(&attr, Thread_TUN_Recv, (void *)j, name);
    }
    start_thread(&attr, Thread_ICMP_Probe, nullptr, "bh-probe");
    if (tun_fd >= 0) printf("tun addr %08x\n", Get_IP_Addr(tun_interface));
    if (WATCHDOG_TIMER) start_thread(&attr, Thread_WATCHDOG, nullptr, "bh-watchdog");
    pthread_attr_destroy(&attr);

    Reload_Clients(HASH_AUTH_FILE);
    Reload_IP_Rules(IP_RULES_FNAME);
    if (quillon_tun_id >= 0 || quillon_tap_id >= 0) Inform_Qln_Associates();
    Log(1, "Start with ini %s\n", fname);
    return 1;
}

int Main_Loop_Step(uint64_t *t_reload, uint64_t t_dns_stat) {
    pthread_spin_lock(&tun_spinlock);
    TAP_USED_TIME = TAP_USED_TIME_CURR;
    TAP_USED_TIME_CURR = 0;
    PIPE_USED_TIME = PIPE_USED_TIME_CURR;
    PIPE_USED_TIME_CURR = 0;
    pthread_spin_unlock(&tun_spinlock);

    // Signals counted before the reload are consumed by it; one arriving
    // while the file is read causes another reload at the next pass.
    int signals = RELOAD_TRIGGER;
    if (signals || (RELOAD_CONFIG_INTERVAL > 0 && *t_reload + (uint64_t)RELOAD_CONFIG_INTERVAL < sectime())) {
        Load_Config(CONFIG_FNAME, 0);  // a missing file leaves the settings as they are
        if (signals) Reload_IP_Rules(IP_RULES_FNAME);
        *t_reload = sectime();
        RELOAD_TRIGGER = RELOAD_TRIGGER - signals;
    }

    if (DNS_STAT_INTERVAL > 0 && t_dns_stat + (uint64_t)DNS_STAT_INTERVAL < sectime()) {
        Export_DNS_Stat(DNS_STAT_FNAME);
        return 1;
    }
    return 0;
}

static void Main_Loop() {
    uint64_t t_reload = sectime();
    for (;;) {
        uint64_t t_dns_stat = sectime();
        do {
            sleep(1);
        } while (!Main_Loop_Step(&t_reload, t_dns_stat));
    }
}

int Watchdog_Expired(uint64_t now_s) {
    // WATCHDOG_TIMER is read afresh on every check, so a reload changes it.
    return (uint64_t)LAST_CUSTOMER_TRAFFIC + (uint64_t)(int64_t)WATCHDOG_TIMER < now_s;
}

void *Thread_WATCHDOG(void *) {
    LAST_CUSTOMER_TRAFFIC = (time_t)sectime();
    sleep(1);
    Log(1, "Start watchdog thread with value %d %d\n", WATCHDOG_TIMER, (int)syscall(SYS_gettid));
    for (;;) {
        if (Watchdog_Expired(sectime())) {
            Log(1, "Watchdog timer exceed\n");
            fflush(stdout);
            // _exit: the other threads keep running, so static objects must
            // not be destroyed under them.
            _exit(0);
        }
        sleep(1);
    }
    return nullptr;
}

static const char USAGE[] =
    "usage: braidhub [CONFIG_FILE]        run with CONFIG_FILE (default: server.ini in the working directory)\n"
    "       braidhub --check CONFIG_FILE  read CONFIG_FILE and the users and rules files it names, open no device\n"
    "                                     or socket, print one line per problem; exit 1 if any, else 0\n"
    "       braidhub --version            print the version and the build's git description\n"
    "       braidhub --help               print this text\n"
    "SIGUSR1 reloads the configuration and the rules file; SIGHUP is ignored.\n";

// braidhub --check: the configuration, then the users and rules files it names.
static int Check_Configuration(const char *fname) {
    Config_ECC_Key_Check = ECC_Key_Valid;
    static CONFIG_CHECK_RESULT res;
    Config_Check(fname, stdout, &res);
    int problems = res.problems;
    if (res.users_file[0]) problems += Check_Users_File(res.users_file, stdout);
    if (res.rules_file[0]) problems += Check_IP_Rules_File(res.rules_file, res.names, res.n_names, stdout);
    fflush(stdout);
    fprintf(stderr, "%s: %d problem%s\n", fname, problems, problems == 1 ? "" : "s");
    return problems ? 1 : 0;
}

int braidhub_main(int argc, char **argv) {
    // Line-buffered even into a pipe or file, so a supervisor sees each
    // message when it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Fill_Call_Tables();
    if (argc > 1 && (strcmp(argv[1], "--help") == 0)) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--check") == 0) return Check_Configuration(argc > 2 ? argv[2] : "server.ini");
    printf("Soft version : %s\n", SOFT_VERSION);
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("build %s\n", BUILD_DESCRIPTION);
        return 0;
    }
    if (!Init_System()) {
        printf("can't init system, exit");
        return 0;
    }
    Init_Server();
    const char *fname = argc > 1 ? argv[1] : "server.ini";
    if (!Start_TUN(fname)) {
        printf("can't init tun devices, exit");
        return 0;
    }
    Start_HTTP_Server();
    Start_Metrics_Server();
    Main_Loop();
    return 0;
}
