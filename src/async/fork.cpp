#include "async/fork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

namespace vardimont::async {

namespace {

// Asio keeps the reactor's epoll descriptor private and has no accessor for
// it. A pointer to the member may be named in an explicit instantiation,
// where access is not checked; the friend function defined there hands it out.
static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "the fork handling reads the descriptors that an epoll reactor watches");
int asio::detail::epoll_reactor::*epoll_descriptor_member() noexcept;
template <int asio::detail::epoll_reactor::*Member>
struct EpollDescriptorAccess {
  friend int asio::detail::epoll_reactor::*epoll_descriptor_member() noexcept { return Member; }
};
template struct EpollDescriptorAccess<&asio::detail::epoll_reactor::epoll_fd_>;

std::atomic<std::uint64_t> g_fork_generation{0};

void count_fork_in_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const int generation_handler = ::pthread_atfork(nullptr, nullptr, count_fork_in_child);

// The number at the start of `text` (in `base`), skipping blanks; false when
// there is none.
bool parse_number(std::string_view text, int base, unsigned long long& out) noexcept {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const std::size_t first = i;
  unsigned long long value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) break;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  out = value;
  return i > first;
}

// One line of an epoll descriptor's fdinfo: "tfd: N events: ... ino:HEX ..."
// names a descriptor that it watches. Closes that descriptor when it is still
// the file that was registered (same inode).
void close_watched(std::string_view line) noexcept {
  constexpr std::string_view TFD = "tfd:";
  constexpr std::string_view INO = " ino:";
  if (line.substr(0, TFD.size()) != TFD) return;
  unsigned long long fd = 0;
  unsigned long long ino = 0;
  const std::size_t at = line.find(INO);
  if (!parse_number(line.substr(TFD.size()), 10, fd) || at == std::string_view::npos ||
      !parse_number(line.substr(at + INO.size()), 16, ino)) {
    return;  // without the inode the number may name another file by now
  }
  struct stat st {};
  if (fd > static_cast<unsigned long long>(std::numeric_limits<int>::max())) return;
  if (::fstat(static_cast<int>(fd), &st) != 0) return;
  if (static_cast<unsigned long long>(st.st_ino) == ino) ::close(static_cast<int>(fd));
}

}  // namespace

std::uint64_t fork_generation() noexcept { return g_fork_generation.load(std::memory_order_relaxed); }

int reactor_descriptor(asio::io_context& ctx) {
  return asio::use_service<asio::detail::epoll_reactor>(ctx).*epoll_descriptor_member();
}

// The kernel lists what an epoll descriptor watches in
// /proc/self/fdinfo/<epoll_fd>, all of it produced at the first read, so
// closing them meanwhile changes nothing of what is read.
void close_reactor_in_child(int epoll_fd) noexcept {
  char path[32] = "/proc/self/fdinfo/";
  std::size_t len = std::strlen(path);
  char digits[12];
  std::size_t n = 0;
  for (unsigned v = static_cast<unsigned>(epoll_fd); n == 0 || v != 0; v /= 10) {
    digits[n++] = static_cast<char>('0' + v % 10);
  }
  while (n > 0) path[len++] = digits[--n];
  path[len] = '\0';

  const int info = ::open(path, O_RDONLY | O_CLOEXEC);
  if (info >= 0) {
    char buf[4096];
    std::size_t have = 0;
    bool overlong = false;  // inside a line longer than the buffer: not one of an item
    for (;;) {
      const ssize_t got = ::read(info, buf + have, sizeof buf - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
      std::size_t start = 0;
      for (std::size_t i = 0; i < have; ++i) {
        if (buf[i] != '\n') continue;
        if (!overlong) close_watched(std::string_view(buf + start, i - start));
        overlong = false;
        start = i + 1;
      }
      std::memmove(buf, buf + start, have - start);
      have -= start;
      if (have == sizeof buf) {
        overlong = true;
        have = 0;
      }
    }
    ::close(info);
  }
  ::close(epoll_fd);
}

}  // namespace vardimont::async
