/*
 * Turns inotify events for one folder into callbacks on a dedicated thread. start sets up the
 * inotify and eventfd descriptors, the watch and the callback before it launches the thread, which
 * then sleeps in poll on both descriptors. The destructor signals the eventfd and joins the
 * thread, so a callback already running finishes first.
 */
#include "platform/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/unique_fd.hpp"

namespace qv::platform {

struct FolderWatch::State {
  UniqueFd notify;
  UniqueFd stop;
  Callback callback;
  std::thread thread;

  void run() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    std::array<pollfd, 2> fds{pollfd{notify.get(), POLLIN, 0}, pollfd{stop.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is looked at before the events, so changes still queued in the kernel are dropped
      // once the watch is being destroyed.
      if (fds[1].revents != 0) return;
      ssize_t got = ::read(notify.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      for (ssize_t at = 0; at < got;) {
        inotify_event event;
        std::memcpy(&event, buffer.data() + at, sizeof event);
        std::string_view leaf;
        // The kernel pads the name with NUL bytes and counts them in len: "a.txt" with a len of 16
        // must come out as 5 characters.
        if (event.len > 0) leaf = std::string_view(buffer.data() + at + sizeof event, ::strnlen(buffer.data() + at + sizeof event, event.len));
        at += static_cast<ssize_t>(sizeof event + event.len);
        if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          callback({});
        } else if (!leaf.empty()) {
          callback(leaf);
        }
      }
    }
  }
};

FolderWatch::FolderWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<FolderWatch> FolderWatch::start(const std::filesystem::path& folder, Callback callback) {
  auto state = std::make_unique<State>();
  state->notify = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  state->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->notify.valid() || !state->stop.valid()) return nullptr;
  // Close-after-write and moved-in cover both plain writes and the atomic
  // replacement by rename; a link in place of the folder is not followed.
  constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
  if (::inotify_add_watch(state->notify.get(), folder.c_str(), kMask) < 0) return nullptr;
  state->callback = std::move(callback);
  // Moving the unique_ptr below does not move the State itself, so this pointer holds until the
  // destructor has joined the thread.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(state)));
}

FolderWatch::~FolderWatch() {
  // An eventfd takes an 8-byte count; any value above zero makes it readable and wakes the poll.
  std::uint64_t one = 1;
  (void)!::write(state_->stop.get(), &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace qv::platform
