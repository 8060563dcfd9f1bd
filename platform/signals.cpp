// signals.cpp: SIGINT, SIGTERM and SIGHUP. While graphics are open or a key is awaited, a
// signal only marks itself pending and the program ends itself at its next safe point (a
// frame's end, a pump, a key wait) with 128 + the signal, window closed and terminal restored;
// elsewhere, or at a second signal, the terminal is restored and the signal ends the program.
// A recorded run of a followed drawlog (gfx_stop_log_on_signals) takes its first SIGINT or
// SIGTERM as q instead: the log ends at its next wait and the export is finished; the signals
// after it act as above.
// That hard way out also removes the run's temporary files (temp_files.h), which the exit
// handlers would have removed on the clean way.
#include "gfx_internal.h"
#include "temp_files.h"

#include "fail.h"

#include <csignal>
#include <unistd.h>

volatile int gfx_signal_pending = 0;
volatile sig_atomic_t gfx_in_console_wait = 0;
volatile sig_atomic_t gfx_log_stop_signal = 0;

namespace {

// The seconds a deferred interrupt may wait for the program to reach a safe point before it
// ends the program the hard way.
enum { INTERRUPT_GRACE_S = 1 };

bool grace_alarm_ours = false; // SIGALRM is handled by on_grace_over
volatile sig_atomic_t log_stops_on_signals = 0; // gfx_stop_log_on_signals

void on_signal(int sig)
{
    if (log_stops_on_signals && (sig == SIGINT || sig == SIGTERM) && !gfx_log_stop_signal && !gfx_signal_pending) {
        // The first one ends the followed log at its next wait; no grace alarm, since
        // finishing the export may take longer than that. A second one interrupts as ever.
        gfx_log_stop_signal = sig;
        return;
    }
    if ((gfx_graphics_on || gfx_in_console_wait) && !gfx_signal_pending) {
        gfx_signal_pending = sig;
        // A program blocked elsewhere (a drawlog pipe whose writer is silent, with a reader that
        // retries after EINTR) never reaches a safe point: the alarm ends it within a second.
        if (grace_alarm_ours) alarm(INTERRUPT_GRACE_S);
        return;
    }
    gfx_end_by_signal(sig);
}

void on_grace_over(int)
{
    gfx_end_by_signal(gfx_signal_pending ? gfx_signal_pending : SIGALRM);
}

} // namespace

void gfx_end_by_signal(int sig)
{
    gfx_temp_remove_all();
    gfx_terminal_restore();
    gfx_terminal_screen_restore();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void gfx_signals_install(void)
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : sigs) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if (old.sa_handler == SIG_IGN) continue; // e.g. under nohup: keep it ignored
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: a blocked read returns so the program can end
        sigaction(sig, &sa, nullptr);
    }
    struct sigaction old;
    if (sigaction(SIGALRM, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
        struct sigaction sa = {};
        sa.sa_handler = on_grace_over;
        sigemptyset(&sa.sa_mask);
        grace_alarm_ours = sigaction(SIGALRM, &sa, nullptr) == 0;
    }
}

void gfx_stop_log_on_signals(void)
{
    log_stops_on_signals = 1;
    gfx_signals_install();
}

void gfx_check_interrupt(void)
{
    if (int sig = gfx_signal_pending) fail_quit(128 + sig);
}
