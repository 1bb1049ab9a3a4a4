// Loaded into a converter under test (LD_PRELOAD): its syncs fail on request,
// as on a disk that filled up before the data reached it or on a failing
// device. The file VYX_TEST_SYNC_FAULTS names is read at every sync, so a
// test turns faults on and off while the program runs; a line "file ENOSPC"
// or "dir EIO" makes the syncs of regular files or of folders fail so. A
// line "zip ENOSPC" makes every write into a file whose name ends in ".zip"
// fail as on a full disk, in the programs the converter starts too (the
// packer inherits the preload).

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int faultFor(int fd)
{
    const char *control = std::getenv("VYX_TEST_SYNC_FAULTS");
    if (!control)
        return 0;
    const int c = ::open(control, O_RDONLY | O_CLOEXEC);
    if (c < 0)
        return 0;
    char text[256];
    const ssize_t n = ::read(c, text, sizeof text - 1);
    ::close(c);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return 0;
    const char *kind = S_ISDIR(st.st_mode) ? "dir " : S_ISREG(st.st_mode) ? "file " : nullptr;
    const char *line = kind ? std::strstr(text, kind) : nullptr;
    if (!line)
        return 0;
    line += std::strlen(kind);
    if (std::strncmp(line, "ENOSPC", 6) == 0)
        return ENOSPC;
    if (std::strncmp(line, "EIO", 3) == 0)
        return EIO;
    return 0;
}

// Whether writes into fd fail for a full disk: a "zip ENOSPC" line and a
// regular file named *.zip.
bool zipFull(int fd)
{
    const char *control = std::getenv("VYX_TEST_SYNC_FAULTS");
    if (!control)
        return false;
    const int c = ::open(control, O_RDONLY | O_CLOEXEC);
    if (c < 0)
        return false;
    char text[256];
    const ssize_t n = ::read(c, text, sizeof text - 1);
    ::close(c);
    if (n <= 0)
        return false;
    text[n] = '\0';
    struct stat st = {};
    if (!std::strstr(text, "zip ENOSPC") || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    char link[64], name[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = ::readlink(link, name, sizeof name - 1);
    return len > 4 && std::strncmp(name + len - 4, ".zip", 4) == 0;
}

template <class F> F next(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fsync(int fd)
{
    if (const int e = faultFor(fd)) {
        errno = e;
        return -1;
    }
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    if (const int e = faultFor(fd)) {
        errno = e;
        return -1;
    }
    static const auto real = next<int (*)(int)>("fdatasync");
    return real(fd);
}

extern "C" ssize_t write(int fd, const void *data, size_t size)
{
    if (zipFull(fd)) {
        errno = ENOSPC;
        return -1;
    }
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    return real(fd, data, size);
}
