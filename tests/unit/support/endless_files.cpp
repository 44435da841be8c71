/*
 * Creates the unreadable inputs one by one and pairs each path with the refusal text expected for
 * it, for a test to walk through entries. The busy FIFO keeps its data only while this object
 * holds it open. The destructor cancels the alarm, so the object must outlive the reads it guards.
 */
#include "endless_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/functions.h"

EndlessFiles::EndlessFiles(const std::string &dir) {
    const std::string not_regular = " is not a regular file; not read\n";
    entries.push_back({"/dev/zero", not_regular});

    std::string idle = dir + "/fifo-idle";
    mkfifo(idle.c_str(), 0600);
    entries.push_back({idle, not_regular});

    std::string busy = dir + "/fifo-busy";
    mkfifo(busy.c_str(), 0600);
    // Read-write mode opens a FIFO without waiting for a peer, and O_NONBLOCK makes the fill loop
    // stop at a full pipe.
    fifo_fd = open(busy.c_str(), O_RDWR | O_NONBLOCK);
    std::string line = "LOG_LEVEL 4\n";
    for (int i = 0; i < 1000; i++)
        if (write(fifo_fd, line.data(), line.size()) <= 0) break;
    entries.push_back({busy, not_regular});

    std::string sub = dir + "/subdir";
    mkdir(sub.c_str(), 0700);
    entries.push_back({sub, not_regular});

    std::string big = dir + "/big";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        if (ftruncate(fd, (off_t)TEXT_FILE_MAX + 1) != 0) {
        }
        close(fd);
    }
    entries.push_back({big, " is larger than 16777216 bytes; not read\n"});

    alarm(30);
}

EndlessFiles::~EndlessFiles() {
    alarm(0);
    if (fifo_fd >= 0) close(fifo_fd);
}
