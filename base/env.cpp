// env.cpp: the program's environment variables read once each, with one warning for a bad value.
// The values read are kept in a small table under a lock: the variables are read from the
// main thread and from the reading and exporting workers, whichever comes first.
#include "env.h"

#include "fail.h"

#include <atomic>
#include <cassert>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct env_read {
    const char *name; // null: a free entry
    char *text;       // the value read (null: not set or empty)
    bool warned;
    bool valid;
    uint64_t value;
};

enum { ENV_MAX_NAMES = 8 };

std::mutex env_mu;
env_read env_table[ENV_MAX_NAMES];

// Each variable by its name written out, so that a search of the sources for getenv finds every
// variable the program reads (the manual page's test lists them so).
const char *env_get(const char *name)
{
    if (!strcmp(name, "QUADREL_THREADS")) return getenv("QUADREL_THREADS");
    if (!strcmp(name, "QUADREL_PLAYER_MEMORY")) return getenv("QUADREL_PLAYER_MEMORY");
    if (!strcmp(name, "QUADREL_RESTART_SPACING")) return getenv("QUADREL_RESTART_SPACING");
    if (!strcmp(name, "QUADREL_PLAIN")) return getenv("QUADREL_PLAIN");
    assert(!"env_get: a variable of ours not listed");
    return nullptr;
}

bool env_same(const char *a, const char *b) { return a == b || (a && b && !strcmp(a, b)); }

// e's value parsed from v; a bad one warned about unless e was warned about before.
void env_parse(env_read *e, const char *v, uint64_t lo, uint64_t hi, const char *unit)
{
    free(e->text);
    e->text = v ? strdup(v) : nullptr;
    e->valid = false;
    e->value = 0;
    if (!v) return;
    const char *end = v + strlen(v);
    uint64_t n = 0;
    std::from_chars_result res = std::from_chars(v, end, n);
    if (res.ec == std::errc() && res.ptr == end && n >= lo && n <= hi) {
        e->valid = true;
        e->value = n;
        return;
    }
    if (e->warned) return;
    e->warned = true;
    // The name and the value as the file part, so that fail_warn escapes the value's control bytes.
    size_t room = strlen(e->name) + strlen(v) + 2;
    char *place = (char *)malloc(room);
    if (!place) return;
    snprintf(place, room, "%s=%s", e->name, v);
    fail_warn(place, 0, 0, "not a whole number%s%s from %" PRIu64 " to %" PRIu64 "; using the default",
              *unit ? " of " : "", unit, lo, hi);
    free(place);
}

} // namespace

bool env_uint(const char *name, uint64_t lo, uint64_t hi, const char *unit, uint64_t *out)
{
    assert(name && lo <= hi && out);
    std::lock_guard<std::mutex> hold(env_mu);
    int k = 0;
    while (k < ENV_MAX_NAMES && env_table[k].name && strcmp(env_table[k].name, name) != 0) ++k;
    assert(k < ENV_MAX_NAMES);
    if (k == ENV_MAX_NAMES) return false;
    env_read *e = &env_table[k];
    const char *v = env_get(name);
    if (v && !*v) v = nullptr;
    if (!e->name) {
        e->name = name;
        env_parse(e, v, lo, hi, unit);
    } else if (!env_same(e->text, v)) {
        env_parse(e, v, lo, hi, unit); // set again in this process (the tests do)
    }
    if (e->valid) *out = e->value;
    return e->valid;
}

// QUADREL_PLAIN is asked for every frame drawn: its answer is kept (until env_forget) so that
// drawing takes no lock and reads no environment.
static std::atomic<int> env_plain_answer{-1};

bool env_plain(void)
{
    int answer = env_plain_answer.load(std::memory_order_relaxed);
    if (answer < 0) {
        uint64_t v = 0;
        answer = env_uint("QUADREL_PLAIN", 0, 1, "", &v) && v == 1;
        env_plain_answer.store(answer, std::memory_order_relaxed);
    }
    return answer == 1;
}

void env_forget(void)
{
    env_plain_answer.store(-1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(env_mu);
    for (env_read &e : env_table) {
        free(e.text);
        e = {nullptr, nullptr, false, false, 0};
    }
}
