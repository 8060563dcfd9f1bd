// thread_refusal_preload.cpp: a preload library for process tests that makes the system refuse
// threads as a process or address-space limit does: the first THREAD_REFUSAL_GRANTED calls of
// pthread_create start their thread, every later one fails with EAGAIN, always at the same call.
// With THREAD_REFUSAL_LOG set, each refusal appends a line to that file (so that a test knows
// that a thread was refused at all).
//     THREAD_REFUSAL_GRANTED=2 LD_PRELOAD=libthread_refusal_preload.so quadrel ...
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

std::atomic<long> calls{0};

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
    typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const create_fn real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    const char *granted = getenv("THREAD_REFUSAL_GRANTED");
    if (granted && calls.fetch_add(1) >= atol(granted)) {
        if (const char *log = getenv("THREAD_REFUSAL_LOG")) {
            int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
            if (fd >= 0) {
                (void)!write(fd, "refused\n", 8);
                close(fd);
            }
        }
        return EAGAIN;
    }
    return real ? real(thread, attr, fn, arg) : EAGAIN;
}
