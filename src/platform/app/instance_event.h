// Named single-instance events between processes of the same user.
//
// An event is a lock file held with flock by its owner plus a listening Unix socket beside it, both in
// the per-user runtime folder. Signalling connects and sends one byte; the owner's waiter accepts it
// (only from a peer of the same user). The lock goes away with its owner, so a killed owner leaves no
// stale event behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace korvo::platform {

// The per-user 0700 folder for events and hand-off files: $XDG_RUNTIME_DIR/app.korvo.desktop when that
// variable names a folder of this user, else app.korvo.desktop/run-<machine id> in the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache), where no other user can take the name first. Created when missing.
// A folder that cannot be used (a link, someone else's, open to others) is refused with a sentence
// that names it and says what to do.
Result<std::filesystem::path> runtime_dir();

// When this process was made, in clock ticks since boot, as the kernel recorded it at the fork: processes
// started one after another have it in that order, however long each then takes to reach its first
// line. The boot clock now, in the same ticks, when the record cannot be read.
std::uint64_t process_start_ticks();

class InstanceEvent {
 public:
  ~InstanceEvent();
  InstanceEvent(const InstanceEvent&) = delete;
  InstanceEvent& operator=(const InstanceEvent&) = delete;

  // Blocks until the event is signalled once; false when waiting itself failed. One thread waits.
  bool wait();

  // The descriptor of the held lock. A program started to replace this one inherits it and opens the
  // event with it (adopt_lent_locks), so the event is never free in between for another start to take.
  // The socket stays this holder's until that program makes its own.
  int lock_descriptor() const { return lock_fd_; }
  // Makes the socket at the name anew once a program this holder lent the event to has gone with the
  // socket it made there; the waiter then listens on it, so later signals reach this holder again.
  Status listen_again();

 private:
  friend struct InstanceEventAccess;
  InstanceEvent(int lock_fd, int listen_fd, std::string name)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), name_(std::move(name)) {}
  int lock_fd_;
  std::atomic<int> listen_fd_;       // replaced only by the waiter
  std::atomic<int> replacement_{-1};  // a new listening socket for the waiter to take up
  std::string name_;
  std::deque<int> quiet_;  // accepted connections that have not sent their byte yet, oldest first
  int signals_ = 0;        // bytes received and not yet handed out by wait()
};

enum class EventOpen { created, already_exists, failed };

struct EventOpenResult {
  EventOpen status = EventOpen::failed;
  std::unique_ptr<InstanceEvent> event;  // set when created
  std::string error;                     // set when failed
};

// Creates the event, or reports that another process holds it. `name` is a Windows-style event name
// ("Local\..." or "Global\..."); it becomes a file name in the runtime folder.
EventOpenResult open_instance_event(std::string_view name);

// Takes the lock descriptors the program this one replaces handed over: an event whose lock file one of
// them holds is opened with that descriptor, as its lock is held already. They are kept from this
// program's own children.
void adopt_lent_locks(const std::vector<int>& fds);
// Closes the lent locks no event was opened with.
void drop_unused_lent_locks();

// Whether a process holds the event now. Nothing is signalled or made.
bool instance_event_held(std::string_view name);

// Wakes the holder's waiter once. False when there is no holder to reach.
bool signal_instance_event(std::string_view name);

}  // namespace korvo::platform
