#include "interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tessik {

Interrupt::Interrupt() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();  // no descriptors left: nothing can work
  read_ = fds[0];
  write_ = fds[1];
}

Interrupt::~Interrupt() {
  close(read_);
  close(write_);
}

void Interrupt::trigger() noexcept {
  if (triggered_.exchange(true)) return;
  char byte = 1;
  while (write(write_, &byte, 1) < 0 && errno == EINTR) {
  }
}

bool Interrupt::triggered() const noexcept { return triggered_.load(); }

int Interrupt::fd() const noexcept { return read_; }

bool Interrupt::sleepFor(std::chrono::milliseconds period) const {
  auto until = std::chrono::steady_clock::now() + period;
  while (!triggered()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{read_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

}  // namespace tessik
