/* dc_clockshift: an LD_PRELOAD library for the end-to-end tests that moves a process's
 * wall clock while it runs, and leaves its monotonic clock alone.
 *
 *   LD_PRELOAD=.../libdc_clockshift.so DC_CLOCK_SHIFT_FILE=/path/to/offset program
 *
 * The file holds one signed 64-bit integer in the machine's byte order: nanoseconds added
 * to CLOCK_REALTIME and CLOCK_REALTIME_COARSE as clock_gettime(), gettimeofday() and
 * time() report them. The file is mapped shared on first use, so a test steps the clock
 * by rewriting those 8 bytes in place; every later reading sees the new offset. Without
 * the variable, or with a file that cannot be mapped, the clock is not moved.
 *
 * Native Linux builds only (the Windows program runs under Wine, which has clocks of its
 * own). Built without sanitizers: it is loaded before any sanitizer runtime is ready. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
typedef int (*gettimeofday_fn)(struct timeval*, void*);
typedef time_t (*time_fn)(time_t*);

static clock_gettime_fn real_clock_gettime;
static gettimeofday_fn real_gettimeofday;
static time_fn real_time;

/* NULL: not looked at yet; &no_offset: no file; else the mapped offset. */
static const int64_t no_offset = 0;
static const volatile int64_t* offset_ptr;

static const volatile int64_t* offset_cell(void) {
    const volatile int64_t* cell = __atomic_load_n(&offset_ptr, __ATOMIC_ACQUIRE);
    if (cell) return cell;
    const volatile int64_t* found = &no_offset;
    const char* path = getenv("DC_CLOCK_SHIFT_FILE");
    if (path && *path) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && st.st_size >= (off_t)sizeof(int64_t)) {
                void* map = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
                if (map != MAP_FAILED) found = (const volatile int64_t*)map;
            }
            close(fd);
        }
    }
    const volatile int64_t* expected = NULL;
    if (!__atomic_compare_exchange_n(&offset_ptr, &expected, found, 0, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        /* Another thread got there first: keep its mapping, drop ours. */
        if (found != &no_offset) munmap((void*)found, sizeof(int64_t));
        return expected;
    }
    return found;
}

static int64_t offset_ns(void) {
    return __atomic_load_n((const int64_t*)offset_cell(), __ATOMIC_RELAXED);
}

static void shift(struct timespec* ts, int64_t ns) {
    int64_t total = (int64_t)ts->tv_nsec + ns % 1000000000LL;
    ts->tv_sec += (time_t)(ns / 1000000000LL);
    if (total < 0) {
        total += 1000000000LL;
        ts->tv_sec -= 1;
    } else if (total >= 1000000000LL) {
        total -= 1000000000LL;
        ts->tv_sec += 1;
    }
    ts->tv_nsec = (long)total;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    if (!real_clock_gettime) real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    int rc = real_clock_gettime(clock, ts);
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        int64_t ns = offset_ns();
        if (ns) shift(ts, ns);
    }
    return rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
    if (!real_gettimeofday) real_gettimeofday = (gettimeofday_fn)dlsym(RTLD_NEXT, "gettimeofday");
    int rc = real_gettimeofday(tv, tz);
    if (rc == 0) {
        int64_t ns = offset_ns();
        if (ns) {
            struct timespec ts = {tv->tv_sec, (long)tv->tv_usec * 1000L};
            shift(&ts, ns);
            tv->tv_sec = ts.tv_sec;
            tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000L);
        }
    }
    return rc;
}

time_t time(time_t* out) {
    if (!real_time) real_time = (time_fn)dlsym(RTLD_NEXT, "time");
    int64_t ns = offset_ns();
    time_t now;
    if (ns) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    } else {
        now = real_time(NULL);
    }
    if (out) *out = now;
    return now;
}
