// Files that never end or are not files at all, for the readers of the
// configuration, users and rules files: a character device, a FIFO with no
// writer, a FIFO that holds data, a directory and a sparse file just past the
// size limit.  An alarm ends the test process if a reader hangs on one.
#pragma once

#include <string>
#include <vector>

struct EndlessFiles {
    struct Entry {
        std::string path;
        std::string refusal;  // the part of the message that gives the reason
    };
    std::vector<Entry> entries;

    // Creates what it needs inside dir (which must exist) and arms a 30 s alarm.
    explicit EndlessFiles(const std::string &dir);
    ~EndlessFiles();

  private:
    int fifo_fd = -1;  // keeps the second FIFO open with data in it
};
