// Counting this process's open descriptors, so that a test can show that a
// failed or closed open leaves no socket behind.
#pragma once

#include <dirent.h>

// Descriptors open in this process, not counting the one used for counting;
// -1 when /proc cannot be read.
inline int openDescriptorCount() {
    DIR *directory = opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    int count = 0;
    while (const dirent *entry = readdir(directory)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    return count - 1;
}
