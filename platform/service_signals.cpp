// Receives the service's signals on a thread of its own.
#include "platform/service_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kx_platform_ns {
namespace {

// SIGHUP: the terminal of a console run has gone; the run stops as on SIGTERM (a service ignores
// it). A program that handles or ignores SIGHUP itself (the daemon restarts on it; nohup ignores
// it) keeps that.
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr unsigned char kStopByte = 0;

std::mutex g_lock;
int g_pipe[2] = {-1, -1};
std::thread g_thread;
struct sigaction g_previous[kSignalCount];
bool g_exitHookRegistered = false;

void OnSignal(int signalNumber) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

void Run(ServiceSignalCallback callback, int readFd) {
  ::pthread_setname_np(::pthread_self(), "ServiceSignals");
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(readFd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kStopByte) return;
    callback(byte);
  }
}

// A process that ends through exit() while the thread runs (a fatal log line, a failed start)
// ends it first: a joinable thread destroyed with the statics would abort the process. From
// the thread itself (its callback ended the process) it can only be let go.
void StopAtExit() {
  if (g_thread.joinable() && g_thread.get_id() == std::this_thread::get_id()) {
    g_thread.detach();
    return;
  }
  StopServiceSignalThread();
}

}  // namespace

bool StartServiceSignalThread(ServiceSignalCallback callback) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_pipe[0] >= 0 || callback == nullptr) return false;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  try {
    g_thread = std::thread(Run, callback, g_pipe[0]);
  } catch (const std::exception&) {
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    return false;
  }
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == SIGHUP) {
      ::sigaction(SIGHUP, nullptr, &g_previous[i]);
      if (g_previous[i].sa_handler != SIG_DFL) continue;
    }
    ::sigaction(kSignals[i], &action, &g_previous[i]);
  }
  // A mask inherited from whoever started the program (a supervisor that blocked these) would
  // keep them pending for ever: the calling thread, which runs the program, takes them.
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signalNumber : kSignals) sigaddset(&handled, signalNumber);
  ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
  // Registered after the statics above were built, so it runs before they are destroyed.
  if (!g_exitHookRegistered) g_exitHookRegistered = std::atexit(&StopAtExit) == 0;
  return true;
}

void StopServiceSignalThread() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_pipe[0] < 0) return;
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  const unsigned char stop = kStopByte;
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &stop, 1);
  if (g_thread.joinable()) g_thread.join();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace kx_platform_ns
