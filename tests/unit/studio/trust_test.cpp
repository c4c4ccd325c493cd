// Trust in the Studio: finding the port's listener in the kernel's tables, and a trust that ends the
// moment the trusted process ends, with real processes holding a real socket.
#include "studio/trust.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvo {
namespace {
using namespace std::chrono_literals;

// The column titles that open the kernel's /proc/net/tcp table; the only-the-header case checks
// that this line alone yields no listener.
constexpr std::string_view header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Builds one table row with the given local address, state and inode, all other columns fixed.
// Local addresses are hex address, colon, hex port, so port 4317 is 10DD. The inode lands in the
// tenth column, after the uid 1000 and a timeout of 0.
std::string row(std::string_view local, std::string_view state, std::string_view inode) {
  return "   0: " + std::string(local) + " 00000000:0000 " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + std::string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(StudioTrust, ListenerInTheKernelTable) {
  using O = std::optional<std::uint64_t>;
  // Thirty-two zero hex digits: the IPv6 any address in the table's notation.
  const std::string any_v6(32, '0');
  struct Case {
    const char* name;
    std::string table;
    bool v6;
    O want;
  } cases[] = {
      {"listening on 127.0.0.1", std::string(header) + row("0100007F:10DD", "0A", "111"), false, 111},
      {"listening on every address", std::string(header) + row("00000000:10DD", "0A", "112"), false, 112},
      {"127.0.0.1 wins over every address, whatever the order",
       std::string(header) + row("00000000:10DD", "0A", "1") + row("0100007F:10DD", "0A", "2"), false, 2},
      {"another port", std::string(header) + row("0100007F:10DE", "0A", "113"), false, std::nullopt},
      {"a port that only ends the same", std::string(header) + row("0100007F:110DD", "0A", "113"), false, std::nullopt},
      {"a connection, not a listener", std::string(header) + row("0100007F:10DD", "01", "114"), false, std::nullopt},
      {"another address", std::string(header) + row("0200007F:10DD", "0A", "115"), false, std::nullopt},
      {"a listener without an inode yet", std::string(header) + row("0100007F:10DD", "0A", "0"), false, std::nullopt},
      {"only the header", std::string(header), false, std::nullopt},
      {"a cut row", std::string(header) + "   0: 0100007F:10DD 00000000:0000 0A\n", false, std::nullopt},
      {"IPv6 on every address", std::string(header) + row(any_v6 + ":10DD", "0A", "116"), true, 116},
      {"IPv6 mapped 127.0.0.1", std::string(header) + row("0000000000000000FFFF00000100007F:10DD", "0A", "117"), true, 117},
      {"IPv6 ::1 is not reached by 127.0.0.1",
       std::string(header) + row("00000000000000000000000001000000:10DD", "0A", "118"), true, std::nullopt},
  };
  // Every case asks for port 4317; v6 selects reading the rows as IPv6, whose addresses have 32
  // hex digits instead of 8.
  for (const Case& c : cases) EXPECT_EQ(listener_in_table(c.table, 4317, c.v6), c.want) << c.name;
}

// A listening socket on 127.0.0.1 with a port of the system's choosing.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // Binds the zeroed address with port 0, so the system picks a free port, then reads it back with
  // getsockname. If any step fails, port stays 0, which each test checks before use.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Listener() { close(); }
  // Setting fd to -1 makes a second call close nothing, as when the destructor runs after an
  // explicit close.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

TEST(StudioTrust, TheListenerAndItsHolderOnThisMachine) {
  Listener l;
  ASSERT_NE(l.port, 0);
  const auto inode = port_listener(l.port);
  ASSERT_TRUE(inode.has_value());
  const auto holders = socket_holders(*inode);
  EXPECT_NE(std::find(holders.begin(), holders.end(), ::getpid()), holders.end());
  // Once this process closes the socket, the lookup finds no listener for the port.
  l.close();
  EXPECT_EQ(port_listener(l.port), std::nullopt);
}

// A process that only waits to be killed; it holds whatever descriptors it inherited.
pid_t idle_child() {
  // The forked copy loops in pause until a signal ends it, so it never returns into the test's
  // code.
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

// Reaping after the kill leaves no zombie behind, so the id is truly gone when the watch looks.
void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// What the watch reported, and when.
struct Ends {
  std::mutex m;
  std::condition_variable cv;
  std::vector<pid_t> pids;
  // Runs on the watch's thread: the lock and the notify let wait_for on the test thread see each
  // reported id.
  StudioTrust::OnEnd handler() {
    return [this](pid_t pid) {
      std::lock_guard g(m);
      pids.push_back(pid);
      cv.notify_all();
    };
  }
  // True once at least n ends are reported, false if `within` passes first; with 0 ms it only
  // looks at what is already there.
  bool wait_for(std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock g(m);
    return cv.wait_for(g, within, [&] { return pids.size() >= n; });
  }
};

// The socket's holders as the test sets them, with the kernel's inode of a stand-in. The watch's thread
// keeps its own reference: it may still look once after a test has ended.
struct FakePort {
  struct Data {
    std::mutex m;
    // 42 is also set()'s default. Setting another value, as 43 below, shows the watch a different
    // socket on the port, and nullopt shows no listener at all.
    std::optional<std::uint64_t> inode = 42;
    std::vector<pid_t> holders;
    bool proves = true;
  };
  std::shared_ptr<Data> d = std::make_shared<Data>();
  void set(std::vector<pid_t> holders, std::optional<std::uint64_t> inode = 42) {
    std::lock_guard g(d->m);
    d->holders = std::move(holders);
    d->inode = inode;
  }
  TrustIo io() const {
    return TrustIo{
        .prove = [d = d] { return d->proves; },
        .listener = [d = d] {
          std::lock_guard g(d->m);
          return d->inode;
        },
        .holders = [d = d](std::uint64_t) {
          std::lock_guard g(d->m);
          return d->holders;
        },
        .check_every = 50ms,
    };
  }
};

// threads: StudioTrust
TEST(StudioTrust, EndsTheMomentTheTrustedProcessEnds) {
  FakePort port;
  const pid_t studio = idle_child();
  port.set({studio});
  Ends ends;
  StudioTrust trust;
  ASSERT_TRUE(trust.prove_and_watch(port.io(), ends.handler()));
  EXPECT_TRUE(trust.holds());
  end_child(studio);
  // Nothing waits for the watch: the very next look refuses.
  EXPECT_FALSE(trust.holds());
  // The watch reports the ended process by its own id, exactly once.
  ASSERT_TRUE(ends.wait_for(1, 5s));
  std::lock_guard g(ends.m);
  EXPECT_EQ(ends.pids, std::vector<pid_t>{studio});
  EXPECT_FALSE(trust.holds());
}

TEST(StudioTrust, WhatEndsTheTrustAndWhatIsReported) {
  struct Case {
    const char* name;
    bool proves;
    bool has_holder;
    bool forget;               // the shell stops the Studio itself
    bool socket_replaced;      // another socket took the port while the process runs
    bool prove_again;          // a later proof replaces this one
    std::vector<pid_t> want;   // reported ends (0 stands for the watched process)
  } cases[] = {
      {"a program that does not prove itself", false, true, false, false, false, {}},
      {"no process of this user holds the socket", true, false, false, false, false, {}},
      {"the shell stops it: no report", true, true, true, false, false, {}},
      {"the port's socket is replaced", true, true, false, true, false, {-1}},
      {"a later proof: only that one reports", true, true, false, false, true, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort port;
    port.d->proves = c.proves;
    const pid_t studio = idle_child();
    if (c.has_holder) port.set({studio});
    Ends ends;
    StudioTrust trust;
    const bool proved = trust.prove_and_watch(port.io(), ends.handler());
    // The trust holds only when the program proves itself and some process holds the socket; if
    // either is missing, nothing is watched or reported.
    EXPECT_EQ(proved, c.proves && c.has_holder);
    EXPECT_EQ(trust.holds(), proved);
    if (c.prove_again) {
      // A second proof with a handler on the same Ends; since the case expects a single report,
      // the first watch must stay silent.
      ASSERT_TRUE(trust.prove_and_watch(port.io(), ends.handler()));
    }
    if (c.forget) trust.forget();
    if (c.socket_replaced) {
      // Same holder, new inode: the watch reports -1 rather than a process id, before the process
      // has ended.
      port.set({studio}, 43);
      ASSERT_TRUE(ends.wait_for(1, 5s));
    }
    end_child(studio);
    if (!c.want.empty()) {
      // Only cases that expect reports wait here; cases expecting none go straight to the pause
      // below.
      ASSERT_TRUE(ends.wait_for(c.want.size(), 5s));
    }
    std::this_thread::sleep_for(200ms);  // a report that should not come has had its chance
    std::vector<pid_t> want;
    // A 0 in the table becomes this case's studio id, known only after the fork.
    for (pid_t p : c.want) want.push_back(p == 0 ? studio : p);
    std::lock_guard g(ends.m);
    EXPECT_EQ(ends.pids, want);
    EXPECT_FALSE(trust.holds());
  }
}

TEST(StudioTrust, ASocketHeldByAnotherProcessStillTrustsUntilTheLastEnds) {
  FakePort port;
  const pid_t first = idle_child();
  const pid_t second = idle_child();
  port.set({first, second});
  Ends ends;
  StudioTrust trust;
  ASSERT_TRUE(trust.prove_and_watch(port.io(), ends.handler()));
  // The first process leaves the socket before it ends, so its end alone must not end the trust.
  port.set({second});
  end_child(first);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(trust.holds()) << "the socket still listens in the second process";
  EXPECT_FALSE(ends.wait_for(1, 0ms));
  end_child(second);
  // With the last holder gone and no listener left, the watch reports the second id, not the
  // first.
  port.set({}, std::nullopt);
  ASSERT_TRUE(ends.wait_for(1, 5s));
  std::lock_guard g(ends.m);
  EXPECT_EQ(ends.pids, std::vector<pid_t>{second});
}

}  // namespace
}  // namespace korvo
