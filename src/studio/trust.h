// Trust in the Studio behind the pages. The program that proved itself on the Studio port is trusted
// while the process holding the port's listening socket runs and that socket stays the one that
// proved itself. Its end ends the trust at once, so nothing a later program on the port serves to the
// pages can reach the shell's commands.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace korvo {

// The inode of the socket listening on `port` for connections to 127.0.0.1 (bound there, or to every
// address), found in the text of /proc/net/tcp (with `v6`, of /proc/net/tcp6); nothing when none does.
std::optional<std::uint64_t> listener_in_table(std::string_view table, std::uint16_t port, bool v6);
// The same for this machine, read afresh.
std::optional<std::uint64_t> port_listener(std::uint16_t port);
// The processes of this user that hold the socket with that inode.
std::vector<pid_t> socket_holders(std::uint64_t inode);

// What proving and watching reach outside the record; the machine's own from `trust_io`.
struct TrustIo {
  std::function<bool()> prove;  // the program on the port proves itself afresh
  std::function<std::optional<std::uint64_t>()> listener;
  std::function<std::vector<pid_t>(std::uint64_t inode)> holders;
  // How often the port's listener is looked at again while its process runs.
  std::chrono::milliseconds check_every{1000};
};
TrustIo trust_io(std::uint16_t port);

class StudioTrust {
 public:
  // Told, on the watch's own thread, which process ended the trust (-1: the port's listener changed).
  using OnEnd = std::function<void(pid_t pid)>;
  StudioTrust();
  ~StudioTrust();
  StudioTrust(const StudioTrust&) = delete;
  StudioTrust& operator=(const StudioTrust&) = delete;

  // Finds the process listening on the port, has the program on the port prove itself, and trusts it
  // from then on while it lasts: true then. `on_end` runs once when the trusted Studio ends or its
  // port's listener changes, unless `forget` or a later proof came first. A failed proof leaves an
  // earlier trust as it is.
  bool prove_and_watch(const TrustIo& io, OnEnd on_end);
  // Whether the trusted Studio still runs, looked at now; cheap enough to ask before every command.
  bool holds();
  // Ends the trust without a report: the shell stops the Studio itself.
  void forget();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The shell's one trust record.
StudioTrust& studio_trust();

}  // namespace korvo
