/*
 * One thread accepts connections and opens a matching one to the target; each pair then gets two
 * threads, one copying each way. Cut, Stall and Restore only set atomic flags that these threads
 * read as they go, and Cut also shuts the open sockets down to wake blocked reads. The mutex
 * guards the set of open sockets and the marker.
 */
#include "db/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace vesk::testsupport {

Relay::Relay(int target) : target_(target) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port was left at 0, so the system chose a free one; it is read back here for port().
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(listener_, 128);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined before threads_ is walked, since it is the one that adds to it. Cut ends
// the pumps, including stalled ones, so the joins return.
Relay::~Relay() {
  stopping_ = true;
  Cut();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  for (auto& t : threads_) t.join();
}

void Relay::Cut() {
  cut_ = true;
  std::lock_guard lock(mu_);
  // Shut down, not closed: the descriptors belong to the pair's thread, which closes them once
  // both pumps are done.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void Relay::Stall(bool upstream, bool downstream) {
  stallUp_ = upstream;
  stallDown_ = downstream;
}

void Relay::Restore() {
  stallUp_ = stallDown_ = false;
  cut_ = false;
}

void Relay::StallAnswersFrom(std::string marker) {
  std::lock_guard lock(mu_);
  marker_ = std::move(marker);
}

void Relay::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    if (cut_) {
      ::close(client);
      continue;
    }
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(server);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      open_.insert(client);
      open_.insert(server);
    }
    threads_.emplace_back([this, client, server] {
      std::thread back([this, client, server] { pump(server, client, false); });
      pump(client, server, true);
      back.join();
      // Erasing and closing under one lock keeps Cut from touching a descriptor number that has
      // since been reused.
      std::lock_guard lock(mu_);
      open_.erase(client);
      open_.erase(server);
      ::close(client);
      ::close(server);
    });
  }
}

// Copies one direction until either end closes or the relay is cut. A stall holds the block
// already read, at most 16384 bytes, and passes it on after Restore.
void Relay::pump(int from, int to, bool upstream) {
  char buf[16384];
  std::atomic<bool>& stalled = upstream ? stallUp_ : stallDown_;
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0 || cut_) break;
    if (upstream && !marked_) {
      std::lock_guard lock(mu_);
      if (!marker_.empty() && std::string_view(buf, static_cast<size_t>(n)).find(marker_) != std::string_view::npos) {
        // Set before the block is sent on, so the answer cannot slip through. It stalls answers on
        // every connection, and marked_ stays set after Restore, so a marker acts once per relay.
        stallDown_ = true;
        marked_ = true;
      }
    }
    while (stalled && !cut_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (cut_) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) goto done;
      off += w;
    }
  }
// Shutting both sockets wakes the opposite pump, so the pair ends together.
done:
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace vesk::testsupport
